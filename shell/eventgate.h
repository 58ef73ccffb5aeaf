#pragma once
// How many events the page is handed at once. A progress event carries the whole state of a scan or an
// export, so while the page is still busy with one, a newer one makes those queued behind it pointless:
// the gate holds back all but the newest of them, and lets it through when the page has taken the one
// before. An export of thousands of small files otherwise queued tens of thousands of calls in the web
// process, which it worked through for minutes after the engine had finished. Every other event is
// handed on at once, and whatever is held back goes first, so the page still sees everything in the order
// it happened and the last of a burst always arrives. Main loop only.
#include <map>
#include <string>
#include <vector>

namespace shell {

struct GatedEvent {
    std::string name;
    std::string payload;
};

class EventGate {
public:
    // The events to hand to the page now, in order, for one event produced.
    std::vector<GatedEvent> offer(const std::string& name, std::string payload);
    // The page has taken an event of this name (or failed to): the newest one held back, if any.
    std::vector<GatedEvent> taken(const std::string& name);
    // Everything held back, to go before an answer to a command.
    std::vector<GatedEvent> flush();

    static bool replaceable(const std::string& name);

private:
    struct Slot {
        int in_flight = 0;
        bool held = false;
        std::string payload;
    };
    std::map<std::string, Slot> slots_;
};

}  // namespace shell

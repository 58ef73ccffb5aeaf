#pragma once
// How many events the page is handed at once. A progress event carries the whole state of a scan or an
// export, so while the page is still busy with one, a newer one makes those queued behind it pointless:
// the gate holds back all but the newest of them, and lets it through when the page has taken the one
// before. An export of thousands of small files otherwise queued tens of thousands of calls in the web
// process, which it worked through for minutes after the engine had finished. A scan's records of found
// files, some fifty a second from a fast card, were each a call into the page too: a message to the web
// process and its answer back, each met by the window's and the web process's allocators. They wait
// instead as one batch, which the caller sends when its timer for the batch runs out. Every other event is
// handed on at once, and whatever waits goes first (the batch, then held progress), so the page still sees
// everything in the order it happened and the last of a burst always arrives. Main loop only.
#include <map>
#include <string>
#include <vector>

namespace shell {

struct GatedEvent {
    std::string name;
    std::string payload;
    // A batch: the payload is a JSON array of [name, payload], in the order they happened, and the name
    // is empty.
    bool list = false;
};

class EventGate {
public:
    // The events to hand to the page now, in order, for one event produced. A record joins the waiting
    // batch; batch_started says it is the first of a new one, for the caller to time the batch.
    std::vector<GatedEvent> offer(const std::string& name, std::string payload, bool& batch_started);
    // The page has taken an event of this name (or failed to): the newest one held back, if any.
    std::vector<GatedEvent> taken(const std::string& name);
    // The waiting batch, if any, when its time has come.
    std::vector<GatedEvent> take_batch();
    // Everything waiting or held back, to go before an answer to a command.
    std::vector<GatedEvent> flush();

    static bool replaceable(const std::string& name);

private:
    struct Slot {
        int in_flight = 0;
        bool held = false;
        std::string payload;
    };
    void release_held(std::vector<GatedEvent>& out);
    std::vector<GatedEvent> behind_batch(std::vector<GatedEvent> events);

    std::map<std::string, Slot> slots_;
    std::string batch_;  // the waiting records as elements of a JSON array
};

}  // namespace shell

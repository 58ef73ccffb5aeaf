/*
 * Decides for each event whether it goes to the page now, joins the waiting batch or is held as
 * the newest of its name. offer counts a progress event in flight when it hands it out, and the
 * caller must report each one back through taken, or later ones of that name stay held until
 * another event or flush releases them.
 */
#include "shell/frame/eventgate.h"

#include <iterator>

namespace shell {

namespace {

bool batchable(const std::string& name) { return name == "scan-live"; }

}  // namespace

bool EventGate::replaceable(const std::string& name) { return name == "scan-progress" || name == "export-progress"; }

std::vector<GatedEvent> EventGate::offer(const std::string& name, std::string payload, bool& batch_started) {
    batch_started = false;
    if (batchable(name)) {
        std::vector<GatedEvent> out;
        release_held(out);
        out = behind_batch(std::move(out));
        // Asked only after behind_batch, which empties batch_ when held progress goes out: this
        // record then opens a new batch, and the caller has to time it afresh.
        batch_started = batch_.empty();
        if (!batch_started) batch_ += ',';
        batch_ += "[\"" + name + "\"," + payload + "]";
        return out;
    }
    if (!replaceable(name)) {
        std::vector<GatedEvent> out;
        release_held(out);
        out.push_back({name, std::move(payload)});
        return behind_batch(std::move(out));
    }
    Slot& slot = slots_[name];
    if (slot.in_flight > 0) {
        slot.payload = std::move(payload);
        slot.held = true;
        return {};
    }
    ++slot.in_flight;
    return behind_batch({{name, std::move(payload)}});
}

std::vector<GatedEvent> EventGate::taken(const std::string& name) {
    auto it = slots_.find(name);
    if (it == slots_.end() || it->second.in_flight == 0) return {};
    Slot& slot = it->second;
    // Progress 1 goes out, 2 is held, 3 replaces 2; taken then lets 3 go. If release_held had
    // already sent 3, two are in flight, and the first taken only lowers the count to 1.
    if (--slot.in_flight > 0 || !slot.held) return {};
    slot.held = false;
    ++slot.in_flight;
    return behind_batch({{name, std::move(slot.payload)}});
}

std::vector<GatedEvent> EventGate::take_batch() {
    if (batch_.empty()) return {};
    std::vector<GatedEvent> out{{"", "[" + batch_ + "]", true}};
    batch_.clear();
    return out;
}

std::vector<GatedEvent> EventGate::flush() {
    std::vector<GatedEvent> out = take_batch();
    release_held(out);
    return out;
}

void EventGate::release_held(std::vector<GatedEvent>& out) {
    for (auto& [name, slot] : slots_) {
        if (!slot.held) continue;
        slot.held = false;
        ++slot.in_flight;
        out.push_back({name, std::move(slot.payload)});
    }
}

// The records waiting happened before any event that goes now, so they go first.
std::vector<GatedEvent> EventGate::behind_batch(std::vector<GatedEvent> events) {
    if (events.empty()) return events;
    std::vector<GatedEvent> out = take_batch();
    out.insert(out.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    return out;
}

}  // namespace shell

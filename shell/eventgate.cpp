/*
 * Tracks, per replaceable event name, how many events the page has not yet taken and at most one
 * waiting payload. offer() sends or parks, and taken() must follow each delivery, or that name
 * stays blocked until a flush.
 */
#include "shell/eventgate.h"

namespace shell {

bool EventGate::replaceable(const std::string& name) { return name == "scan-progress" || name == "export-progress"; }

std::vector<GatedEvent> EventGate::offer(const std::string& name, std::string payload) {
    if (!replaceable(name)) {
        std::vector<GatedEvent> out = flush();
        out.push_back({name, std::move(payload)});
        return out;
    }
    Slot& slot = slots_[name];
    if (slot.in_flight > 0) {
        slot.payload = std::move(payload);
        slot.held = true;
        return {};
    }
    ++slot.in_flight;
    return {{name, std::move(payload)}};
}

std::vector<GatedEvent> EventGate::taken(const std::string& name) {
    auto it = slots_.find(name);
    if (it == slots_.end() || it->second.in_flight == 0) return {};
    Slot& slot = it->second;
    // flush() can raise in_flight from 1 to 2; the first taken() then only lowers it to 1, and a
    // newly held payload waits for the second.
    if (--slot.in_flight > 0 || !slot.held) return {};
    slot.held = false;
    ++slot.in_flight;
    return {{name, std::move(slot.payload)}};
}

std::vector<GatedEvent> EventGate::flush() {
    std::vector<GatedEvent> out;
    for (auto& [name, slot] : slots_) {
        if (!slot.held) continue;
        slot.held = false;
        ++slot.in_flight;
        out.push_back({name, std::move(slot.payload)});
    }
    return out;
}

}  // namespace shell

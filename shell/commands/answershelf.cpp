/*
 * Keeps large answers in a short queue under addresses made from a counter: hand_over stores the
 * value and returns a note with its address, and take moves the value out when that address is
 * asked for.
 */
#include "shell/commands/answershelf.h"

namespace shell {

std::string AnswerShelf::hand_over(Answer&& answer) {
    if (!answer.ok) return answer_text(answer);
    Value value;
    if (answer.value_writer) {
        value = std::move(answer.value_writer);
    } else {
        std::string text = dump_compact(answer.value);
        // Exactly 65536 bytes still go inline.
        if (text.size() <= kInlineLimit) return answer_text(answer);
        answer.value = nullptr;
        value = std::move(text);
    }
    std::string address = kAnswerAddress + std::to_string(next_++);
    std::string note = "{\"fetch\":\"" + address + "\",\"ok\":true}";
    // With four waiting, a fifth pushes out the oldest, whose address then finds nothing.
    if (waiting_.size() >= kKept) waiting_.pop_front();
    waiting_.emplace_back(std::move(address), std::move(value));
    return note;
}

bool AnswerShelf::is_answer_address(std::string_view uri) { return uri.starts_with(kAnswerAddress); }

std::optional<AnswerShelf::Value> AnswerShelf::take(std::string_view uri) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->first != uri) continue;
        Value value = std::move(it->second);
        waiting_.erase(it);
        return value;
    }
    return std::nullopt;
}

}  // namespace shell

/*
 * Answers that are too long to send inline wait here under a numbered address, and the page's side
 * gets a short JSON note naming it. Each text can be taken once.
 */
#include "shell/answershelf.h"

namespace shell {

std::string AnswerShelf::hand_over(Answer&& answer) {
    if (!answer.ok) return answer_text(answer);
    std::string text = take_value_text(answer);
    if (text.size() <= kInlineLimit) {
        answer.value_text = std::move(text);
        return answer_text(answer);
    }
    std::string address = kAnswerAddress + std::to_string(next_++);
    std::string note = "{\"fetch\":\"" + address + "\",\"ok\":true}";
    // Dropping the oldest first bounds the memory held; a later take of its address finds nothing.
    if (waiting_.size() >= kKept) waiting_.pop_front();
    waiting_.emplace_back(std::move(address), std::move(text));
    return note;
}

bool AnswerShelf::is_answer_address(std::string_view uri) { return uri.starts_with(kAnswerAddress); }

std::optional<std::string> AnswerShelf::take(std::string_view uri) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->first != uri) continue;
        std::string text = std::move(it->second);
        waiting_.erase(it);
        return text;
    }
    return std::nullopt;
}

}  // namespace shell

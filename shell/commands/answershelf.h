#pragma once
// Answers to the page's calls that are too large to hand over as one script value. Such a value becomes a
// script string in the window process, is copied again to be sent and once more into the message that
// carries it, and the script heap keeps all of it until it is next collected: for the preview of a card of
// thousands of photos that was several times the answer's size in the window process, growing with the
// card. A large value waits here instead and the page is told where to read it; served through the
// application scheme like the page's own files, it goes over in pieces, as text held here once or as it
// is written (an organize answer is never held whole). Main loop only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "shell/commands/commands.h"

namespace shell {

inline constexpr const char* kAnswerAddress = "lumivor://app/answer/";

class AnswerShelf {
public:
    // Values up to this size go to the page inside the answer.
    static constexpr size_t kInlineLimit = 64 * 1024;

    // A value waiting: its JSON text, or what writes it.
    using Value = std::variant<std::string, ValueWriter>;

    // What to hand to the page for an answer: its text (answer_text) when it is small; otherwise
    // {"fetch":ADDRESS,"ok":true}, and the value waits at that address. A written value always waits.
    std::string hand_over(Answer&& answer);

    // Whether `uri` is an address answers wait at (served by nothing else, found or not).
    static bool is_answer_address(std::string_view uri);

    // The answer waiting at `uri`, taken off the shelf: each is read once. Nothing when none waits there.
    std::optional<Value> take(std::string_view uri);

private:
    // A page that went away never reads what waits for it: the oldest answers give way.
    static constexpr size_t kKept = 4;
    uint64_t next_ = 1;
    std::deque<std::pair<std::string, Value>> waiting_;  // address, value
};

}  // namespace shell

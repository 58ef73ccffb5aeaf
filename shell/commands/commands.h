#pragma once
// The command handler: every request of the page arrives here as a name and a JSON object of
// arguments, and gets exactly one answer, a JSON value or an error text. Window commands run at once on
// the main loop; task commands run as one job on an unbounded thread pool and answer from the main loop.
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/base/jsontext.h"
#include "shell/frame/appstate.h"
#include "shell/runner/devicelist.h"

namespace shell {

struct Answer {
    bool ok = true;
    nlohmann::json value;      // when ok
    std::string error;         // otherwise: user-facing Chinese text
    ValueWriter value_writer;  // when ok and set: writes the value (`value` is then null)

    static Answer of(nlohmann::json v) { return {true, std::move(v), {}, {}}; }
    // A value that is never held whole: an organize answer lists every file of the card.
    static Answer of_writer(ValueWriter writer) { return {true, nullptr, {}, std::move(writer)}; }
    static Answer fail(std::string text) { return {false, nullptr, std::move(text), {}}; }
};

// What the commands may ask of the program around them (the window, or lumivor-invoke).
class Host {
public:
    virtual ~Host() = default;
    // Main loop only: ends the application with `code` once the current call has returned.
    virtual void exit_app(int code) = 0;
    // Main loop only: the application has begun to end; a window goes out of sight at once.
    virtual void hide() {}
};

// Main loop only: quitting as the quit command does: the host hides, all engine work is stopped off the
// main loop, then the application ends with `code` (quit_app).
void quit_through(Host& host, AppState& state, int code);

struct Call {
    std::string name;
    nlohmann::json args;  // an object; keys the command does not read are ignored
    AppState& state;
    Host& host;
};

// An argument that is missing, null where a value is needed, or of the wrong JSON type.
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Argument readers: text; optional text (absent or null: none); list of texts; optional list.
std::string arg_text(const Call& call, const char* key);
std::optional<std::string> arg_opt_text(const Call& call, const char* key);
std::vector<std::string> arg_texts(const Call& call, const char* key);
std::optional<std::vector<std::string>> arg_opt_texts(const Call& call, const char* key);
// The card the page chose, absent or null when it names none: {"fingerprint": text, "size": number}.
std::optional<ChosenCard> arg_opt_card(const Call& call, const char* key);

enum class Runs { window, task };

struct Command {
    std::string_view name;
    Runs runs;
    Answer (*body)(const Call& call);  // reads its arguments first; may throw ArgumentError
};

// The program's commands (commandlist.cpp).
std::span<const Command> command_table();

// Takes the answer: a large one is handed on without a copy.
using Responder = std::function<void(Answer&&)>;

// The answer as one line of JSON: {"ok":true,"value":V} or {"ok":false,"error":T}, after an "id" member
// when given. A value that could not be written whole makes it an error answer with the writer's text.
std::string answer_text(const Answer& a, const nlohmann::json* id = nullptr);


// Main loop: finds the command by its exact name and answers through `respond` exactly once, at once
// (window commands, unknown names: "未知命令：{name}") or later from the main loop (task commands).
void handle_call(std::span<const Command> table, Call call, Responder respond);

// Main loop: handle_call for a message of the page. The answer given while this runs is returned, to go
// back as the message's own reply; one that comes later (a task command) goes to `later` instead, once.
// What the web view lends with a message (its script context above all) is only sure to live while the
// message is handled: a late answer must not reach for it.
std::optional<Answer> answer_now_or_later(std::span<const Command> table, Call call, Responder later);

}  // namespace shell

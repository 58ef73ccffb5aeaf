/*
 * Checks how answers reach the page through AnswerShelf. Failures and small values are returned
 * whole, while large values and those made by a writer wait at an address that can be read once. A
 * waiting value is either finished text or a writer that is run when it is read, and served turns
 * both into one string for comparison. When newer values come in, the oldest unread one gives way.
 * The last test covers answer_text, which has to run a writer to its end before it can say whether
 * the answer is ok.
 */
#include "shell/commands/answershelf.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace shell {
namespace {

using nlohmann::json;

std::string address_in(const std::string& note) {
    const json j = json::parse(note);
    EXPECT_EQ(j.at("ok"), true);
    return j.at("fetch").get<std::string>();
}

// What waits at an address, as the page gets it; "-" when nothing waits there.
std::string served(AnswerShelf& shelf, const std::string& address) {
    auto value = shelf.take(address);
    if (!value) return "-";
    // get_if gives null when the other kind is held, and then the value must be a ValueWriter.
    if (auto* text = std::get_if<std::string>(&*value)) return *text;
    std::string text;
    // The writer passes its text on in pieces and returns an error message, so an empty string
    // means that the value was written whole.
    EXPECT_EQ(std::get<ValueWriter>(*value)([&](std::string_view piece) { text += piece; }), "");
    return text;
}

std::string large(char c) { return std::string(AnswerShelf::kInlineLimit, c); }

TEST(AnswerShelf, SmallAnswersGoWholeLargeOnesWaitToBeReadOnce) {
    AnswerShelf shelf;
    const json small{{"n", 1}};
    EXPECT_EQ(shelf.hand_over(Answer::of(small)), answer_text(Answer::of(small)));
    // The length that makes a value wait does not matter for a failure, which still goes whole.
    EXPECT_EQ(shelf.hand_over(Answer::fail(large('e'))), answer_text(Answer::fail(large('e'))));

    const std::string tree = address_in(shelf.hand_over(Answer::of(large('t'))));
    // A written value waits however small: it is written only as the page reads it.
    const std::string written = address_in(shelf.hand_over(Answer::of_writer([](const auto& put) {
        put("[1,");
        put("2]");
        return std::string();
    })));
    EXPECT_NE(tree, written);
    EXPECT_EQ(served(shelf, written), "[1,2]");
    // What is served is the value's JSON text, so the string comes with its quotes.
    EXPECT_EQ(served(shelf, tree), json(large('t')).dump());
    // Read once: the address is still one of the shelf's, served by nothing else, but empty.
    EXPECT_EQ(served(shelf, tree), "-");
    EXPECT_TRUE(AnswerShelf::is_answer_address(tree));
    EXPECT_FALSE(AnswerShelf::is_answer_address("lumivor://app/index.html"));
    EXPECT_EQ(served(shelf, "lumivor://app/index.html"), "-");
}

TEST(AnswerShelf, AnswersNobodyReadsGiveWayToNewerOnes) {
    AnswerShelf shelf;
    std::vector<std::string> addresses;
    for (int i = 0; i < 20; ++i) addresses.push_back(address_in(shelf.hand_over(Answer::of(large('a' + i)))));
    EXPECT_EQ(served(shelf, addresses.front()), "-");
    EXPECT_EQ(served(shelf, addresses.back()), json(large('a' + 19)).dump());
}

TEST(AnswerText, AValueNotWrittenWholeIsAnErrorAnswer) {
    // This writer has already put "[1," when it reports its error. The piece must be dropped and
    // only the error sent, or the answer would not parse as JSON.
    const Answer cut = Answer::of_writer([](const auto& put) {
        put("[1,");
        return std::string("预览报告解析失败：x");
    });
    EXPECT_EQ(json::parse(answer_text(cut)), (json{{"ok", false}, {"error", "预览报告解析失败：x"}}));
    const json id = 7;
    const Answer whole = Answer::of_writer([](const auto& put) {
        put("{\"a\":");
        put("[1]}");
        return std::string();
    });
    // The id goes in front, and the two pieces are joined as the value without being parsed and
    // written anew.
    EXPECT_EQ(answer_text(whole, &id), "{\"id\":7,\"ok\":true,\"value\":{\"a\":[1]}}");
}

}  // namespace
}  // namespace shell

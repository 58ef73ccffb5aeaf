/*
 * Checks how AnswerShelf hands an answer over: a small value or a failure comes back as the whole
 * answer text, while a large value stays on the shelf and the caller gets a note with an address
 * under "fetch". Taking that address yields the value's JSON text once and nothing afterwards.
 * Values left unread are dropped, oldest first, as newer ones arrive.
 */
#include "shell/answershelf.h"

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

// The JSON text of a string has a quote at each end, so this is kInlineLimit + 2 bytes long, just
// past the limit.
std::string large(char c) { return json(std::string(AnswerShelf::kInlineLimit, c)).dump(); }

TEST(AnswerShelf, SmallAnswersGoWholeLargeValuesWaitToBeReadOnce) {
    AnswerShelf shelf;
    const json small{{"n", 1}};
    EXPECT_EQ(shelf.hand_over(Answer::of(small)), answer_text(Answer::of(small)));
    EXPECT_EQ(shelf.hand_over(Answer::of_text("[1,2]")), "{\"ok\":true,\"value\":[1,2]}");
    // A failure goes whole even at 200000 characters, so an error can be read without a second
    // fetch.
    EXPECT_EQ(shelf.hand_over(Answer::fail(std::string(200000, 'e'))), answer_text(Answer::fail(std::string(200000, 'e'))));

    // A tree and a text alike: what waits is the value's text.
    const std::string tree_address = address_in(shelf.hand_over(Answer::of(json::parse(large('t')))));
    const std::string text_address = address_in(shelf.hand_over(Answer::of_text(large('x'))));
    EXPECT_NE(tree_address, text_address);
    EXPECT_TRUE(AnswerShelf::is_answer_address(tree_address));
    EXPECT_EQ(shelf.take(text_address), large('x'));
    EXPECT_EQ(shelf.take(tree_address), large('t'));
    // Read once: the address is still one of the shelf's, served by nothing else, but empty.
    EXPECT_EQ(shelf.take(text_address), std::nullopt);
    EXPECT_TRUE(AnswerShelf::is_answer_address(text_address));
    EXPECT_FALSE(AnswerShelf::is_answer_address("lumivor://app/index.html"));
    EXPECT_EQ(shelf.take("lumivor://app/index.html"), std::nullopt);
}

TEST(AnswerShelf, AnswersNobodyReadsGiveWayToNewerOnes) {
    AnswerShelf shelf;
    std::vector<std::string> addresses;
    // The letters run from 'a' to 't', so each value can be told from the others. Only the first
    // and the last are asked for, which leaves the exact number the shelf keeps open.
    for (int i = 0; i < 20; ++i) addresses.push_back(address_in(shelf.hand_over(Answer::of_text(large('a' + i)))));
    EXPECT_EQ(shelf.take(addresses.front()), std::nullopt);
    EXPECT_EQ(shelf.take(addresses.back()), large('a' + 19));
}

}  // namespace
}  // namespace shell

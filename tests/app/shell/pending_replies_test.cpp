// The pages' calls that wait for an answer: each answered once, and none left waiting when
// the windows go (each would keep the engine's reply and a reference to its context).
#include "app/shell/pending_replies.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace mirevo {
namespace {

// What each reply was finished with, by its number: its answer's text or "error: ...".
struct Finished {
    std::map<std::uint64_t, std::vector<std::string>> by_reply;
    PendingReplies::Finish finish_of(const std::uint64_t* id) {
        return [this, id](const CommandReply& answer) {
            by_reply[*id].push_back(answer ? answer->dump() : "error: " + answer.error());
        };
    }
};

TEST(PendingReplies, EachReplyIsFinishedOnceAndTheWaitingOnesAtTheRelease) {
    Finished seen;
    std::uint64_t ids[3] = {};
    {
        PendingReplies replies;
        for (std::uint64_t& id : ids) id = replies.add(seen.finish_of(&id));
        replies.answer(ids[1], nlohmann::ordered_json(true));
        replies.answer(ids[1], nlohmann::ordered_json(false));  // answered already
        EXPECT_EQ(replies.waiting(), 2u);
        replies.release("the window was closed");
        EXPECT_EQ(replies.waiting(), 0u);
        // An answer that comes after the release finds its reply finished.
        replies.answer(ids[0], nlohmann::ordered_json(1));
        replies.answer(99, nlohmann::ordered_json(1));  // never given
    }
    EXPECT_EQ(seen.by_reply, (std::map<std::uint64_t, std::vector<std::string>>{
                                 {ids[0], {"error: the window was closed"}},
                                 {ids[1], {"true"}},
                                 {ids[2], {"error: the window was closed"}}}));
}

TEST(PendingReplies, WhatStillWaitsIsFinishedWhenTheBookGoes) {
    Finished seen;
    std::uint64_t id = 0;
    {
        PendingReplies replies;
        id = replies.add(seen.finish_of(&id));
    }
    EXPECT_EQ(seen.by_reply[id], std::vector<std::string>{"error: the window was closed"});
}

// A finish that answers another reply (a page's answer leading to the next) sees this one
// answered and finishes the other once.
TEST(PendingReplies, AFinishMayAnswerAnotherReply) {
    PendingReplies replies;
    std::vector<std::string> order;
    std::uint64_t second = 0;
    const std::uint64_t first = replies.add([&](const CommandReply&) {
        order.push_back("first");
        replies.answer(second, nlohmann::ordered_json(nullptr));
    });
    second = replies.add([&](const CommandReply&) { order.push_back("second"); });
    replies.release("gone");
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    replies.answer(first, nlohmann::ordered_json(nullptr));
    EXPECT_EQ(order.size(), 2u);
}

}  // namespace
}  // namespace mirevo

#pragma once
// The replies that the pages wait for. A page's call holds the engine's reply and its script
// context until the program answers, which may be long after (a task command) and after the
// windows were released: each reply is kept here under a number, answered at most once, and
// every one still waiting when the windows go is finished then with an error, so that none
// keeps its reply or its context's reference for ever.
//
// Threads: the event-loop thread only (the engine's objects live there).
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "app/commands/command_call.hpp"

namespace mirevo {

class PendingReplies {
public:
    // Answers the page and lets go of the reply's objects; called exactly once.
    using Finish = std::function<void(const CommandReply& answer)>;

    PendingReplies() = default;
    PendingReplies(const PendingReplies&) = delete;
    PendingReplies& operator=(const PendingReplies&) = delete;
    // Finishes what still waits, as release does.
    ~PendingReplies();

    // Keeps a reply until it is answered; its number.
    [[nodiscard]] std::uint64_t add(Finish finish);
    // The program's answer to reply `id`: a reply answered already, or finished at the
    // release, takes none.
    void answer(std::uint64_t id, const CommandReply& answer);
    // Finishes every waiting reply with `error`.
    void release(const std::string& error);
    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_.size(); }

private:
    std::map<std::uint64_t, Finish> waiting_;
    std::uint64_t next_ = 1;
};

}  // namespace mirevo

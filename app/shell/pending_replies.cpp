#include "app/shell/pending_replies.hpp"

#include <utility>

namespace mirevo {

PendingReplies::~PendingReplies() { release("the window was closed"); }

std::uint64_t PendingReplies::add(Finish finish) {
    const std::uint64_t id = next_++;
    waiting_.emplace(id, std::move(finish));
    return id;
}

void PendingReplies::answer(std::uint64_t id, const CommandReply& answer) {
    const auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    // Out of the book first: a finish that leads back here finds the reply answered.
    Finish finish = std::move(it->second);
    waiting_.erase(it);
    finish(answer);
}

void PendingReplies::release(const std::string& error) {
    while (!waiting_.empty()) answer(waiting_.begin()->first, std::unexpected(error));
}

}  // namespace mirevo

#pragma once
// The one thread that sends a queue's requests (telemetry, crash reports), and how its owner
// lets it go.
#include <functional>
#include <thread>

namespace mirevo::online {

// Starts `run` as `sender`, a thread named `name` with an alternate signal stack. False, said
// on standard error, when no thread can be started: that queue then sends nothing.
[[nodiscard]] bool start_sender(std::thread& sender, const char* name, std::function<void()> run);

// Lets the sender go once its queue is closed: an idle one is joined (it ends at once), one
// inside a request is left to end by itself, so that a hanging service never holds up the
// caller. On the sender's own thread it is only detached.
void release_sender(std::thread& sender, bool idle);

}  // namespace mirevo::online

/*
 * Starts a sender's thread, turning a system_error into false, and later joins or detaches it.
 */
#include "app/online/sender_thread.hpp"

#include <iostream>
#include <system_error>

#include "app/state/panic_hook.hpp"

namespace mirevo::online {

bool start_sender(std::thread& sender, const char* name, std::function<void()> run) {
    try {
        sender = start_named_thread(name, std::move(run));
        return true;
    } catch (const std::system_error& error) {
        std::cerr << "mirevo: thread " << name << ": " << error.what() << std::endl;
        return false;
    }
}

void release_sender(std::thread& sender, bool idle) {
    if (!sender.joinable()) return;
    // Destroying a joinable std::thread ends the program, so one branch must run. A thread cannot
    // join itself, and a busy one is not waited for.
    if (idle && sender.get_id() != std::this_thread::get_id()) {
        sender.join();
    } else {
        sender.detach();
    }
}

}  // namespace mirevo::online

// The process entry of Mirevo desktop.
#include <cstdio>
#include <cstdlib>

#include "app/shell/run_shell.hpp"
#include "platform/child_environment.hpp"
#include "platform/display_threads.hpp"

int main(int argc, char** argv) {
    // Before anything else touches the X library or starts a thread.
    mirevo::platform::prepare_display_threads();
    // While the process has one thread. A limit that cannot be raised leaves the user's, which
    // the run task's live-socket limit then follows.
    (void)mirevo::platform::raise_descriptor_limit();
    const int code = mirevo::run_shell(argc, argv);
    // The loop is gone and the quit sequence has run; the worker threads and tasks are
    // never joined, so the process ends here without unwinding them.
    std::fflush(nullptr);
    std::_Exit(code);
}

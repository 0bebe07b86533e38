// The process entry of Mirevo desktop.
#include <cstdio>
#include <cstdlib>

#include "app/shell/run_shell.hpp"

int main(int argc, char** argv) {
    const int code = mirevo::run_shell(argc, argv);
    // The loop is gone and the quit sequence has run; the worker threads and tasks are
    // never joined, so the process ends here without unwinding them.
    std::fflush(nullptr);
    std::_Exit(code);
}

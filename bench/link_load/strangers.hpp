#pragma once

// Strangers' bare TLS handshakes, made from a process of their own: in the world the
// strangers are other machines, and only the server's half of each handshake is this PC's.
// The bench runs itself again (/proc/self/exe, a clean exec, not a fork of a process whose
// threads use OpenSSL) in a hidden mode that makes only these handshakes and prints how
// many it made.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace mirevo::link_load {

// The hidden mode's flag: `--stranger-handshakes PORT PIN SECONDS`.
inline constexpr const char* stranger_handshakes_flag = "--stranger-handshakes";

// The hidden mode itself: 1,000 bare TLS handshakes a second (250 on each of four threads)
// from 127.5.0.1 to 127.5.0.20 in turn to 127.0.0.1:PORT, checking the certificate against
// PIN (its SHA-256 as hex), for SECONDS or until its standard input ends; then it prints
// the handshakes made on standard output. The exit status: 0, or 2 for bad arguments.
int run_stranger_handshakes(int argc, char** argv);

// The hidden mode running in a child process, from its start until finish().
class StrangerHandshakes {
public:
    // Starts the child; `seconds` bounds how long it runs should this process never
    // call finish(). On failure, failed() says why.
    StrangerHandshakes(std::uint16_t port, const std::string& pin, double seconds);
    ~StrangerHandshakes();
    StrangerHandshakes(const StrangerHandshakes&) = delete;
    StrangerHandshakes& operator=(const StrangerHandshakes&) = delete;

    [[nodiscard]] const std::string& failed() const { return error_; }
    // Tells the child to stop (its standard input ends), waits for it and returns the
    // handshakes it made; nullopt, with failed() saying why, when it did not say.
    std::optional<long> finish();

private:
    pid_t pid_ = -1;
    int to_child_ = -1;    // the child's standard input
    int from_child_ = -1;  // its standard output
    std::string error_;
};

}  // namespace mirevo::link_load

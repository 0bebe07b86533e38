#pragma once
// One running instance per user: the first start holds a lock file and listens on a unix
// socket beside it, both in the user's runtime folder and named after the identifier; a
// later start finds the lock taken, hands its argument list and working directory to the
// running instance through the socket and ends. The running instance answers one byte: "1"
// when it took the hand-over, "0" when it is ending; no answer is a hung one. A start told
// "0" waits, within a bound, for the ending instance to let go of the lock and then runs as
// the instance itself: a start during the quit is a start, not lost.
//
// Only the same user's processes are answered (the peer's credentials are checked), and a
// hand-over is bounded in count and size, so a stray client can neither confuse the running
// instance nor make it hold memory.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace mirevo {

// A hand-over carries at most this many arguments of at most this many bytes each.
inline constexpr std::size_t instance_max_arguments = 256;
inline constexpr std::size_t instance_max_argument_bytes = 64 * 1024;
// and at most this many bytes in all.
inline constexpr std::size_t instance_max_message_bytes = 1024 * 1024;
// A client that does not finish its message in this time is dropped.
inline constexpr std::chrono::seconds instance_client_timeout{2};
// A later start waits this long for the running instance to take its hand-over; a running
// instance that does not (its event loop hangs, it is stopped) is reported, not trusted.
inline constexpr std::chrono::seconds instance_answer_limit{10};
// A later start waits this long for an ending instance to end: its quit waits up to about
// 4 s for phones, input and telemetry, and a loaded machine takes longer to get through it.
inline constexpr std::chrono::seconds instance_ending_limit{20};

struct InstancePaths {
    std::filesystem::path lock;
    std::filesystem::path socket;
};

// $XDG_RUNTIME_DIR when it is an absolute path, else $XDG_CACHE_HOME (absolute), else
// $HOME/.cache, as the XDG rules fall back.
[[nodiscard]] std::expected<std::filesystem::path, std::string> runtime_folder(
    std::optional<std::string_view> xdg_runtime_dir, std::optional<std::string_view> xdg_cache_home,
    std::optional<std::string_view> home);
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_runtime_folder();

// "<identifier>.lock" and "<identifier>.sock" in `folder`.
[[nodiscard]] InstancePaths instance_paths(const std::filesystem::path& folder, std::string_view identifier);

// What a later start hands over: its arguments (the program path first) and its working
// directory.
struct Handover {
    std::vector<std::string> arguments;
    std::string working_directory;
    bool operator==(const Handover&) const = default;
};

// Called on the listener's own thread for each hand-over; the program posts it on to the
// event loop and waits there, within a bound, until the loop has run it. True when the
// hand-over was taken: only then is the later start told so. The stop token is stopped
// once the program ends (InstanceGuard::end or the guard's end): a wait must end with it,
// so that the program's exit never waits on a hand-over.
using HandoverCallback = std::function<bool(Handover, std::stop_token)>;

// The callback of a program whose event loop runs the hand-over: `post` hands a task to the
// loop, `run` is what the loop does with the hand-over. Waits at most `limit` for the loop,
// and not past the stop: a loop that has ended, or is about to, never runs the task, and a
// task that the loop comes to after the stop does nothing (the later start was told "0").
[[nodiscard]] HandoverCallback handover_through_loop(std::function<void(std::function<void()>)> post,
                                                    std::function<void(const Handover&)> run,
                                                    std::chrono::milliseconds limit);

// The running instance's side: holds the lock and serves the socket until destroyed.
class InstanceGuard {
public:
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;
    // Ends as end() does, stops the listener, removes the socket and releases the lock.
    ~InstanceGuard();

    // Starts answering hand-overs; before this, later starts wait in the socket's backlog.
    void listen(HandoverCallback callback);
    // The program is ending (its quit has begun): the hand-over being waited for, and every
    // later one, is answered at once that the running instance is ending, and those starts
    // wait for the lock. Any thread; more than once is harmless.
    void end();

private:
    friend struct InstanceAccess;
    InstanceGuard(int lock_fd, int listen_fd, int wake_fd, std::filesystem::path socket);
    void serve(HandoverCallback callback);

    int lock_fd_;
    int listen_fd_;
    int wake_fd_;
    std::filesystem::path socket_;
    std::stop_source ending_;
    std::thread thread_;
};

struct HandedOver {};

// Either this process becomes the running instance, or it hands `handover` to the one that
// runs and is done. Waits at most `patience` for a running instance that has taken the
// lock but does not listen yet, and at most `answer_limit` for its answer to the hand-over;
// an instance that does not take it is an error that says so. An instance that answers it
// is ending is waited for, at most `ending_limit`, and this process then becomes the running
// instance; one that has not ended by then is an error.
[[nodiscard]] std::expected<std::variant<std::unique_ptr<InstanceGuard>, HandedOver>, std::string> claim_instance(
    const InstancePaths& paths, const Handover& handover,
    std::chrono::milliseconds patience = std::chrono::milliseconds(5000),
    std::chrono::milliseconds answer_limit = instance_answer_limit,
    std::chrono::milliseconds ending_limit = instance_ending_limit);

// The wire form of a hand-over (for tests): counts and lengths as 32-bit little-endian
// numbers, the working directory first.
[[nodiscard]] std::string encode_handover(const Handover& handover);
// Reads one whole message; none when it is malformed or over the limits.
[[nodiscard]] std::optional<Handover> decode_handover(std::string_view bytes);

}  // namespace mirevo

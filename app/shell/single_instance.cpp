/*
 * Lets one process per user run as the instance and turns later starts into messages to it.
 * claim_instance loops over a file lock: whoever gets it goes through become_instance and receives
 * an InstanceGuard, and whoever does not encodes its hand-over and sends it with deliver. On the
 * other side the guard's thread runs serve, which reads and decodes a message, passes it to the
 * callback and answers with one byte. handover_through_loop makes such a callback, joining that
 * thread to the event loop. The lock outlives the socket on both ends: it is taken before the
 * socket is bound and released after the socket is removed.
 */
#include "app/shell/single_instance.hpp"
#include "app/state/panic_hook.hpp"
#include "platform/os_error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace mirevo {
namespace {

std::string os_error(std::string_view what, int error) {
    return std::string(what) + ": " + platform::os_error_text(error);
}

// Keeps an unset variable (none) apart from one set to nothing (an empty view). The view points
// into the environment itself, so it holds only as long as the variable is not changed.
std::optional<std::string_view> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

bool absolute(std::optional<std::string_view> path) { return path && !path->empty() && path->front() == '/'; }

// Lowest byte first, whatever the machine's own byte order: 258 (0x0102) goes out as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Consumes four bytes from the front of `in`, or leaves it untouched when fewer remain. The cast
// through unsigned char keeps a byte such as 0xFF from being sign-extended and filling the higher
// bits.
bool take_u32(std::string_view& in, std::uint32_t& value) {
    if (in.size() < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return true;
}

// The length is checked against both the limit and the bytes really present before anything is
// copied, so a false length cannot cause a large allocation or a read past the end. After a
// failure `in` may already be past the length, so the caller must give up the whole message.
bool take_string(std::string_view& in, std::string& out) {
    std::uint32_t length = 0;
    if (!take_u32(in, length) || length > instance_max_argument_bytes || length > in.size()) return false;
    out.assign(in.substr(0, length));
    in.remove_prefix(length);
    return true;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path needs room for its closing zero byte as well: with Linux's 108-byte sun_path, 107
    // bytes fit and 108 do not. Cutting the path short would name a different socket.
    if (text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A stream socket may take only part of the bytes, so the loop goes on with the rest.
        // MSG_NOSIGNAL turns a peer that has gone into an error return; without it SIGPIPE could
        // end the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer shuts its sending side, within the size limit. Given up at the
// deadline, and at once when `wake_fd` (an eventfd, -1 for none) becomes readable: the
// running instance is going away, and a client that stalls halfway through its message must
// not hold that up.
std::optional<std::string> read_message(int fd, std::chrono::steady_clock::time_point deadline, int wake_fd = -1) {
    std::string message;
    char buffer[4096];
    for (;;) {
        // The time left is worked out anew on each pass, so the deadline bounds the whole message
        // and a client sending a byte now and then cannot stretch it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // Without a wake descriptor the count is 1: poll leaves the second entry alone and its
        // revents stays 0 for the test below.
        const int ready = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p[1].revents & POLLIN) != 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // The peer's shutdown is the only end mark. The message may be empty, which is what a
        // client gets when the instance closes the connection without answering.
        if (n == 0) return message;
        message.append(buffer, static_cast<std::size_t>(n));
        // Checked after each piece, so at most one buffer (4096 bytes) beyond the limit is ever
        // held.
        if (message.size() > instance_max_message_bytes) return std::nullopt;
    }
}

// Asks the kernel who is at the other end, so nothing the client sends can affect the result. A
// failed query counts as another user.
bool same_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::geteuid();
}

// One hand-over to the running instance: connect, send, shut the sending side, wait for
// the one-byte answer.
enum class Delivery { Delivered, Ending, NoListener, Failed };
// NoListener is the one failure worth trying again, as the instance may not have bound its socket
// yet. Failed covers other errors, a missed deadline and a connection closed without an answer.
Delivery deliver(const sockaddr_un& address, const std::string& message, std::chrono::milliseconds answer_limit) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Delivery::Failed;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        // ENOENT means there is no socket file; ECONNREFUSED means the file is there but nobody
        // listens on it, as after a crash or between bind and listen.
        return error == ENOENT || error == ECONNREFUSED ? Delivery::NoListener : Delivery::Failed;
    }
    Delivery result = Delivery::Failed;
    // Shutting the sending side marks the message's end for read_message at the other end, while
    // this side can still receive the answer.
    if (write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0) {
        const auto answer = read_message(fd, std::chrono::steady_clock::now() + answer_limit);
        if (answer && *answer == "1") result = Delivery::Delivered;
        if (answer && *answer == "0") result = Delivery::Ending;
    }
    ::close(fd);
    return result;
}

}  // namespace

// InstanceGuard's constructor is private; this friend gives the file's local functions a way to
// it, which std::make_unique would not have.
struct InstanceAccess {
    static std::unique_ptr<InstanceGuard> make(int lock_fd, int listen_fd, int wake_fd, std::filesystem::path socket) {
        return std::unique_ptr<InstanceGuard>(new InstanceGuard(lock_fd, listen_fd, wake_fd, std::move(socket)));
    }
};

namespace {

// The running instance from now on: `lock_fd` holds the lock. A socket left by an instance
// that died is stale.
std::expected<std::variant<std::unique_ptr<InstanceGuard>, HandedOver>, std::string> become_instance(
    int lock_fd, const InstancePaths& paths, const sockaddr_un& address) {
    ::unlink(paths.socket.c_str());
    // This function owns `lock_fd` from its call on: each failure below closes it, so another
    // start can take the lock, and success passes it to the guard.
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        const int error = errno;
        ::close(lock_fd);
        return std::unexpected(os_error("cannot create the instance socket", error));
    }
    // bind creates the socket file with the mode the mask leaves, here the owner's rights alone.
    // The mask belongs to the whole process, so the old one is put back right after.
    const mode_t old_mask = ::umask(0077);
    const int bound = ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bind_error = errno;
    ::umask(old_mask);
    if (bound != 0 || ::listen(listen_fd, 16) != 0) {
        const int error = bound != 0 ? bind_error : errno;
        ::close(listen_fd);
        ::close(lock_fd);
        return std::unexpected(os_error("cannot listen on " + paths.socket.string(), error));
    }
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) {
        const int error = errno;
        ::close(listen_fd);
        ::close(lock_fd);
        return std::unexpected(os_error("cannot create an event descriptor", error));
    }
    return InstanceAccess::make(lock_fd, listen_fd, wake_fd, paths.socket);
}

}  // namespace

// An empty or relative value counts as unset. With "run", none and "/home/u" the result is
// /home/u/.cache.
std::expected<std::filesystem::path, std::string> runtime_folder(std::optional<std::string_view> xdg_runtime_dir,
                                                                 std::optional<std::string_view> xdg_cache_home,
                                                                 std::optional<std::string_view> home) {
    if (absolute(xdg_runtime_dir)) return std::filesystem::path(*xdg_runtime_dir);
    if (absolute(xdg_cache_home)) return std::filesystem::path(*xdg_cache_home);
    if (absolute(home)) return std::filesystem::path(*home) / ".cache";
    return std::unexpected("no runtime folder: neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor HOME is set");
}

std::expected<std::filesystem::path, std::string> default_runtime_folder() {
    return runtime_folder(env("XDG_RUNTIME_DIR"), env("XDG_CACHE_HOME"), env("HOME"));
}

InstancePaths instance_paths(const std::filesystem::path& folder, std::string_view identifier) {
    return {folder / (std::string(identifier) + ".lock"), folder / (std::string(identifier) + ".sock")};
}

// One argument "a" with the directory "/" gives 14 bytes: the count 1, the length 1 and "/", the
// length 1 and "a", each number taking four bytes. No limit is checked here; decode_handover
// refuses what is too large.
std::string encode_handover(const Handover& handover) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(handover.arguments.size()));
    put_u32(out, static_cast<std::uint32_t>(handover.working_directory.size()));
    out += handover.working_directory;
    for (const std::string& argument : handover.arguments) {
        put_u32(out, static_cast<std::uint32_t>(argument.size()));
        out += argument;
    }
    return out;
}

std::optional<Handover> decode_handover(std::string_view bytes) {
    if (bytes.size() > instance_max_message_bytes) return std::nullopt;
    std::uint32_t count = 0;
    // Bounded before the resize below, so a few bytes claiming a huge count cannot make it
    // allocate for them.
    if (!take_u32(bytes, count) || count > instance_max_arguments) return std::nullopt;
    Handover handover;
    if (!take_string(bytes, handover.working_directory)) return std::nullopt;
    handover.arguments.resize(count);
    for (std::string& argument : handover.arguments) {
        if (!take_string(bytes, argument)) return std::nullopt;
    }
    // Left-over bytes mean that the counts do not describe the message, so it is refused whole.
    if (!bytes.empty()) return std::nullopt;
    return handover;
}

InstanceGuard::InstanceGuard(int lock_fd, int listen_fd, int wake_fd, std::filesystem::path socket)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), wake_fd_(wake_fd), socket_(std::move(socket)) {}

// The order matters. The stop comes first so that a callback waiting on the event loop returns;
// the wake then ends poll or a half-read message, and join can finish. The socket goes while the
// lock is still held: once it is released, a new instance may bind the same path, and removing it
// then would cut that instance off.
InstanceGuard::~InstanceGuard() {
    end();
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);
    ::close(listen_fd_);
    ::close(wake_fd_);
    ::close(lock_fd_);  // releases the lock
}

void InstanceGuard::listen(HandoverCallback callback) {
    // A second call does nothing, and its callback is dropped.
    if (thread_.joinable()) return;
    thread_ = start_named_thread("mv-instance", [this, callback = std::move(callback)]() mutable {
        serve(std::move(callback));
    });
}

// Stops the token but not the thread, which stays to answer "0" until the destructor wakes it.
void InstanceGuard::end() { (void)ending_.request_stop(); }

// Clients are served one after another on this thread, so a callback still waiting keeps the next
// client in the backlog.
void InstanceGuard::serve(HandoverCallback callback) {
    const std::stop_token ending = ending_.get_token();
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The wake descriptor is never read, so it stays readable: a wake that cuts read_message
        // short is seen again here and ends the loop.
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (same_user(client)) {
            const auto message =
                read_message(client, std::chrono::steady_clock::now() + instance_client_timeout, wake_fd_);
            // A message that cannot be read or decoded gets no answer, and neither does a callback
            // that returns false while the program is not ending. The client sees the closed
            // connection as Failed.
            if (auto handover = message ? decode_handover(*message) : std::nullopt) {
                if (ending.stop_requested()) {
                    (void)write_all(client, "0");
                } else if (callback(std::move(*handover), ending)) {
                    (void)write_all(client, "1");
                } else if (ending.stop_requested()) {
                    (void)write_all(client, "0");
                }
            }
        }
        ::close(client);
    }
}

// The returned callback blocks the listener's thread until the loop takes the task, so it must not
// be called on the loop's own thread.
HandoverCallback handover_through_loop(std::function<void(std::function<void()>)> post,
                                      std::function<void(const Handover&)> run, std::chrono::milliseconds limit) {
    return [post = std::move(post), run = std::move(run), limit](Handover handover, std::stop_token ending) {
        struct Taking {
            std::mutex mutex;
            std::condition_variable_any ran;
            bool taken = false;
        };
        // Shared with the task, since the loop may come to it after this wait has given up and its
        // stack is gone.
        auto taking = std::make_shared<Taking>();
        post([taking, run, handover = std::move(handover), ending] {
            // Taken once the loop runs the task: what the task then does (building the
            // windows, under a loaded machine seconds) does not count against the limit.
            {
                // The stop check and the flag change under one lock, so both sides agree: if the
                // wait ended with the stop and `taken` was false, the task finds the stop and does
                // nothing.
                std::lock_guard lock(taking->mutex);
                if (ending.stop_requested()) return;  // that start was told this run is ending
                taking->taken = true;
                taking->ran.notify_all();
            }
            run(handover);
        });
        std::unique_lock lock(taking->mutex);
        // Returns the flag's value however the wait ends, so a task that ran before this line or
        // just before the stop still counts as taken.
        return taking->ran.wait_for(lock, ending, limit, [&] { return taking->taken; });
    };
}

std::expected<std::variant<std::unique_ptr<InstanceGuard>, HandedOver>, std::string> claim_instance(
    const InstancePaths& paths, const Handover& handover, std::chrono::milliseconds patience,
    std::chrono::milliseconds answer_limit, std::chrono::milliseconds ending_limit) {
    const auto address = socket_address(paths.socket);
    if (!address) return std::unexpected("the instance socket's path is too long: " + paths.socket.string());

    // A failure here is left to the open below, which then reports it.
    std::error_code ignored;
    std::filesystem::create_directories(paths.lock.parent_path(), ignored);
    // The lock belongs to this open descriptor, not to the file's existence, so the kernel frees
    // it even when the process crashes. O_CLOEXEC keeps programs started later from inheriting and
    // holding it.
    const int lock_fd = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return std::unexpected(os_error("cannot open " + paths.lock.string(), errno));

    const std::string message = encode_handover(handover);
    auto give_up = std::chrono::steady_clock::now() + patience;
    bool ending = false;
    for (;;) {
        // Tried first on each pass, so a start that was waiting becomes the instance as soon as
        // the old one lets go.
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return become_instance(lock_fd, paths, *address);
        if (errno != EWOULDBLOCK) {
            const int lock_error = errno;
            ::close(lock_fd);
            return std::unexpected(os_error("cannot lock " + paths.lock.string(), lock_error));
        }
        // Another instance holds the lock; it may still be on its way to listening, or on its
        // way out.
        const Delivery delivery = deliver(*address, message, answer_limit);
        if (delivery == Delivery::Delivered) {
            ::close(lock_fd);
            return HandedOver{};
        }
        if (delivery == Delivery::Ending && !ending) {
            // From now on only its end is waited for: its socket goes before its lock does.
            ending = true;
            // Set once, at the first "0"; later "0" answers do not extend the wait.
            give_up = std::chrono::steady_clock::now() + ending_limit;
        }
        const bool late = std::chrono::steady_clock::now() >= give_up;
        if (ending && late) {
            ::close(lock_fd);
            return std::unexpected(std::string("Mirevo is still ending and did not take this start; start it again "
                                               "once it has ended"));
        }
        // Before a "0", Failed ends the attempt at once while NoListener is retried until
        // `give_up`. After a "0" both are expected, as the socket vanishes before the lock is
        // free, and only the time limit counts.
        if (!ending && (delivery == Delivery::Failed || late)) {
            ::close(lock_fd);
            return std::unexpected("Mirevo is already running but does not answer (on " + paths.socket.string() +
                                   "); end it and start again");
        }
        // With the default patience of 5000 ms this allows about 100 tries for an instance that is
        // not listening yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace mirevo

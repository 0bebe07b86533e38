#include "platform/linux/hid_uevents.hpp"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "platform/named_thread.hpp"
#include "platform/os_error.hpp"

namespace mirevo::platform {
namespace {

// The kernel's own multicast group of the uevent socket (udev's rebroadcast is group 2).
constexpr unsigned kernel_uevent_group = 1;

}  // namespace

bool is_hid_arrival_or_removal(std::string_view message) {
    // The header names the action; the fields say it again, with the subsystem.
    std::string_view action;
    bool hid = false;
    std::size_t at = message.find('\0');
    if (at == std::string_view::npos) return false;
    while (at < message.size()) {
        const std::size_t end = std::min(message.find('\0', at + 1), message.size());
        const std::string_view field = message.substr(at + 1, end - at - 1);
        if (field.starts_with("ACTION=")) action = field.substr(7);
        if (field == "SUBSYSTEM=hid") hid = true;
        at = end;
    }
    return hid && (action == "add" || action == "remove");
}

std::expected<UniqueFd, std::string> open_kernel_uevents() {
    UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
    if (socket.get() < 0) return std::unexpected("cannot open the kernel's uevent socket: " + os_error_text(errno));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kernel_uevent_group;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        return std::unexpected("cannot join the kernel's uevents: " + os_error_text(errno));
    }
    return socket;
}

struct HidUeventWatch::State {
    UniqueFd source;
    UniqueFd stop;  // an eventfd, written once to end the watch
    std::function<void()> changed;
    std::thread thread;

    void run() {
        prepare_named_thread("mv-hid-watch");
        // A uevent message is at most a few KiB (the kernel's buffer is 2 KiB of fields).
        std::array<char, 8192> buffer{};
        for (;;) {
            std::array<pollfd, 2> wait{{{source.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}}};
            if (::poll(wait.data(), wait.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (wait[1].revents != 0) return;
            if ((wait[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (wait[0].revents & POLLIN) == 0) return;
            for (;;) {
                sockaddr_nl sender{};
                iovec part{buffer.data(), buffer.size()};
                msghdr header{};
                header.msg_name = &sender;
                header.msg_namelen = sizeof sender;
                header.msg_iov = &part;
                header.msg_iovlen = 1;
                const ssize_t got = ::recvmsg(source.get(), &header, MSG_DONTWAIT);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    // ENOBUFS: the kernel dropped messages while we were slow; one of them may
                    // have been a HID device's, so look again.
                    if (errno == ENOBUFS && changed) changed();
                    break;
                }
                if (got == 0) return;  // the other end has gone (a test's socket pair)
                // Only the kernel speaks on its group; on netlink, a sender other than it
                // (port 0) is some process's message.
                const bool named = header.msg_namelen >= sizeof(sa_family_t) && sender.nl_family == AF_NETLINK;
                if (named && sender.nl_pid != 0) continue;
                if ((header.msg_flags & MSG_TRUNC) != 0) continue;
                if (is_hid_arrival_or_removal(std::string_view(buffer.data(), static_cast<std::size_t>(got))) &&
                    changed) {
                    changed();
                }
            }
        }
    }
};

HidUeventWatch::HidUeventWatch(UniqueFd source, std::function<void()> changed) : state_(std::make_unique<State>()) {
    state_->source = std::move(source);
    state_->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (state_->stop.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    state_->changed = std::move(changed);
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

HidUeventWatch::~HidUeventWatch() {
    const std::uint64_t one = 1;
    (void)!::write(state_->stop.get(), &one, sizeof one);
    if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace mirevo::platform

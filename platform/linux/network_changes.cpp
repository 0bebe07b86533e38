// The network's changes from the kernel's rtnetlink multicast groups. The socket is never
// polled: the messages wait in its receive buffer until the next question drains them, so a
// change costs nothing until the watcher's next pass and a quiet network costs one recv.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/network_changes.hpp"
#include "platform/unique_fd.hpp"

namespace mirevo::platform {
namespace {

// Everything the adapters' listing and the route probe read: the links (names, flags, the
// carrier), the IPv4 addresses, and the IPv4 routes and rules that pick the route's address.
constexpr unsigned watched_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_RULE;

class NetlinkNetworkChanges final : public NetworkChanges {
public:
    NetlinkNetworkChanges() {
        UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
        if (fd.get() < 0) return;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = watched_groups;
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
        // A few messages are all it needs to hold: more than that between two questions runs
        // over, which says "changed" just as well, and a busy network (a Wi-Fi link's frequent
        // link messages) keeps no more of the kernel's memory waiting for us.
        const int buffer = 4096;
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        socket_ = std::move(fd);
    }

    bool changed() override {
        if (socket_.get() < 0) return true;
        bool any = std::exchange(first_, false);
        // What the messages say does not matter, only that one came: each is read whole into
        // a small buffer and dropped (MSG_TRUNC keeps a long one from being read in parts).
        char buffer[512];
        for (;;) {
            const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
            if (got >= 0) {
                any = true;
                continue;
            }
            if (errno == EINTR) continue;
            // ENOBUFS: the buffer ran over and messages were lost; what came after is read
            // too, so that the next question starts from nothing.
            if (errno == ENOBUFS) {
                any = true;
                continue;
            }
            // Any other error leaves us just as unsure.
            if (errno != EAGAIN && errno != EWOULDBLOCK) any = true;
            return any;
        }
    }

private:
    UniqueFd socket_;
    bool first_ = true;
};

}  // namespace

std::unique_ptr<NetworkChanges> create_network_changes() { return std::make_unique<NetlinkNetworkChanges>(); }

}  // namespace mirevo::platform

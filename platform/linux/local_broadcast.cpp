// Interface addresses from getifaddrs; each datagram from a socket of its own.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/local_broadcast.hpp"
#include "platform/os_error.hpp"

namespace mirevo::platform {
namespace {


Ipv4Address octets_of(const sockaddr* address) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    Ipv4Address octets{};
    std::memcpy(octets.data(), &in->sin_addr.s_addr, octets.size());
    return octets;
}

class LinuxLocalBroadcast final : public LocalBroadcast {
public:
    // No value means the system could not be asked; an empty list means it answered and has no
    // IPv4 address. An interface with two IPv4 addresses gives two items.
    std::optional<std::vector<Ipv4Interface>> ipv4_interfaces() const override {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return std::nullopt;
        std::vector<Ipv4Interface> interfaces;
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // getifaddrs lists one entry per address and family, and ifa_addr may be null, so it
            // is tested before its family is read.
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            Ipv4Interface item{.name = entry->ifa_name != nullptr ? entry->ifa_name : "",
                               .address = octets_of(entry->ifa_addr),
                               .broadcast = std::nullopt};
            // ifa_broadaddr shares its storage with the point-to-point peer; it is a
            // broadcast address only when the interface says so.
            if ((entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_broadaddr != nullptr &&
                entry->ifa_broadaddr->sa_family == AF_INET) {
                item.broadcast = octets_of(entry->ifa_broadaddr);
            }
            interfaces.push_back(std::move(item));
        }
        ::freeifaddrs(list);
        return interfaces;
    }

    // An error comes back only when the socket cannot be created or bound; a value is no proof
    // that the datagram arrived.
    std::expected<void, std::string> send_datagram(const Ipv4Address& to, std::uint16_t port,
                                                   std::string_view bytes) override {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(os_error_text(errno));
        // Any local address and port 0: the kernel picks a free port.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = 0;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return std::unexpected(os_error_text(error));
        }
        // Linux refuses to send to a broadcast address unless the socket has this option, so it is
        // set before the send, whatever kind of address `to` is.
        const int on = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        // The octets are already in network order and are copied as they stand; the port is a host
        // integer, so it needs htons.
        std::memcpy(&target.sin_addr.s_addr, to.data(), to.size());
        target.sin_port = htons(port);
        (void)::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
                       sizeof target);
        ::close(fd);
        return {};
    }
};

}  // namespace

std::shared_ptr<LocalBroadcast> create_local_broadcast() { return std::make_shared<LinuxLocalBroadcast>(); }

}  // namespace mirevo::platform

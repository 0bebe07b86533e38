// Network interfaces from getifaddrs and sysfs, and the default-route probe over a UDP
// socket that is connected but never sends.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/linux/sysfs_interface.hpp"
#include "platform/network_adapters.hpp"

namespace mirevo::platform {

// The wireless flag is tested before the link type because Wi-Fi interfaces commonly report type
// 1, the same as Ethernet: (1, true) gives if_type_ieee80211, (1, false) if_type_ethernet.
std::uint32_t if_type_of_link(unsigned link_type, bool wireless) {
    if (wireless) return if_type_ieee80211;
    switch (link_type) {
        case 1:  // ARPHRD_ETHER
            return if_type_ethernet;
        case 512:  // ARPHRD_PPP
            return if_type_ppp;
        case 772:  // ARPHRD_LOOPBACK
            return if_type_loopback;
        case 768:    // ARPHRD_TUNNEL
        case 769:    // ARPHRD_TUNNEL6
        case 776:    // ARPHRD_SIT
        case 778:    // ARPHRD_IPGRE
        case 823:    // ARPHRD_IP6GRE
        case 65534:  // ARPHRD_NONE: tun, WireGuard
            return if_type_tunnel;
        default:
            return if_type_other;
    }
}

// Gives none for an unusable name or when `type` cannot be read as a number. The other entries are
// optional: their absence only leaves a flag false.
std::optional<InterfaceEntry> read_sysfs_interface(const std::filesystem::path& sysfs_net, std::string_view name) {
    // The name becomes one path component, so it must stay a single folder directly under
    // `sysfs_net`: an empty name or "." would mean that folder itself, and ".." or a slash would
    // lead elsewhere.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::filesystem::path folder = sysfs_net / std::string(name);
    std::ifstream type_file(folder / "type");
    std::string type_text;
    if (!type_file || !std::getline(type_file, type_text)) return std::nullopt;
    unsigned link_type = 0;
    // Parsing stops at the first character that is not a digit, so "772" gives 772. Text without a
    // leading digit, or a number too large for unsigned, is an error and gives none.
    const auto [end, error] = std::from_chars(type_text.data(), type_text.data() + type_text.size(), link_type);
    if (error != std::errc() || end == type_text.data()) return std::nullopt;

    // With an error code, exists() reports a failed lookup as false instead of throwing.
    std::error_code ec;
    const bool wireless = std::filesystem::exists(folder / "wireless", ec) || std::filesystem::exists(folder / "phy80211", ec);
    // The link under /sys/class/net is a symlink into /sys/devices; `device` inside it points
    // at the bus device that carries a physical interface.
    const bool hardware = std::filesystem::exists(folder / "device", ec);
    return InterfaceEntry{.hardware = hardware, .type = if_type_of_link(link_type, wireless), .id = std::string(name)};
}

namespace {

// Owns a descriptor, so that each early return in the route probe closes it. Copying is ruled out
// because two owners would close the same descriptor twice.
class Socket {
public:
    // Accepts the negative result of a failed socket call; the caller tests get(), and the
    // destructor then closes nothing.
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Only the port is converted: the address octets are already in network order. Port 8080 (0x1F90)
// is stored as the bytes 0x1F, 0x90.
sockaddr_in socket_address(const Ipv4Address& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, address.data(), address.size());
    return sa;
}

// Keeps only its options; each question is put to the system anew, so answers can differ between
// calls.
class LinuxNetworkAdapters final : public NetworkAdapters {
public:
    explicit LinuxNetworkAdapters(NetworkAdapterOptions options) : options_(std::move(options)) {}

    // One item per IPv4 address, so an interface may appear more than once. A failed listing gives
    // an empty result, which callers cannot tell from having no addresses.
    std::vector<InterfaceAddress> interface_addresses() const override {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return {};
        std::vector<InterfaceAddress> found;
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
            InterfaceAddress address;
            address.name = entry->ifa_name;
            // The lookup goes by name after the list was taken, so the interface may be gone by
            // now. Zero means not found, and `index` then keeps its default.
            if (const unsigned index = ::if_nametoindex(entry->ifa_name); index != 0) address.index = index;
            const auto* sa = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            std::memcpy(address.address.data(), &sa->sin_addr, address.address.size());
            // Up, and with a carrier (a cable, an associated Wi-Fi link): the system's usable state.
            address.preferred = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
            found.push_back(std::move(address));
        }
        ::freeifaddrs(list);
        return found;
    }

    // Goes from index to name, then reads that name's sysfs folder. Zero is never a valid
    // interface index.
    std::optional<InterfaceEntry> interface_entry(std::uint32_t index) const override {
        char name[IF_NAMESIZE] = {};
        if (index == 0 || ::if_indextoname(index, name) == nullptr) return std::nullopt;
        return read_sysfs_interface(options_.sysfs_net, name);
    }

    // Finds the local IPv4 address the kernel would use to reach `route_target`; none when a step
    // fails, such as when there is no route.
    std::optional<Ipv4Address> route_local_address() const override {
        const Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (socket.get() < 0) return std::nullopt;
        // Binding to the wildcard address leaves the source address open, for connect to choose by
        // route.
        const sockaddr_in any = socket_address({0, 0, 0, 0}, 0);
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
        // Connecting a UDP socket only chooses the route and the local address; nothing is sent.
        const sockaddr_in target = socket_address(options_.route_target, options_.route_port);
        // This must come before getsockname, which would otherwise still report the wildcard
        // address.
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
        if (local.ss_family != AF_INET) return std::nullopt;
        Ipv4Address address{};
        std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, address.size());
        // All zeros means that no particular address was chosen, so it is no answer.
        if (address == Ipv4Address{0, 0, 0, 0}) return std::nullopt;
        return address;
    }

private:
    NetworkAdapterOptions options_;
};

}  // namespace

std::shared_ptr<NetworkAdapters> create_network_adapters(NetworkAdapterOptions options) {
    return std::make_shared<LinuxNetworkAdapters>(std::move(options));
}

}  // namespace mirevo::platform

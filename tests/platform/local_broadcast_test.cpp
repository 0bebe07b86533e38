// The Linux side of the local-network nudge, tried only towards loopback: the listing
// finds the loopback address without a broadcast address, and a datagram sent by its own
// socket reaches a receiver on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/local_broadcast.hpp"

namespace mirevo::platform {
namespace {

TEST(LocalBroadcast, ListsLoopbackWithoutABroadcastAddress) {
    const auto interfaces = create_local_broadcast()->ipv4_interfaces();
    ASSERT_TRUE(interfaces.has_value());
    const auto loopback = std::find_if(interfaces->begin(), interfaces->end(), [](const Ipv4Interface& entry) {
        return entry.address == Ipv4Address{127, 0, 0, 1};
    });
    ASSERT_NE(loopback, interfaces->end());
    EXPECT_FALSE(loopback->broadcast.has_value());
}

TEST(LocalBroadcast, SendsOneDatagramFromItsOwnSocket) {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ASSERT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);

    const auto sent = create_local_broadcast()->send_datagram({127, 0, 0, 1}, ntohs(address.sin_port), "MVHI");
    ASSERT_TRUE(sent.has_value()) << sent.error();

    pollfd ready{receiver, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    char buffer[16];
    const ssize_t got = ::recv(receiver, buffer, sizeof buffer, 0);
    ::close(receiver);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "MVHI");
}

}  // namespace
}  // namespace mirevo::platform

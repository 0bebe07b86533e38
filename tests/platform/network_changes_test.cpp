/*
 * Puts the network watch in front of real kernel changes and checks that each question tells
 * whether something changed since the question before. A thread moves into a fresh network
 * namespace and walks through a table of steps, each making its change by ioctl and then asking
 * changed() once. The steps share one namespace and one watch, so their order is part of the test.
 * Failures are gathered as text and judged after the thread has been joined.
 */
#include "platform/network_changes.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace mirevo::platform {
namespace {

// Changes made by hand in a network namespace of the test's own, never the machine's.
class Namespace {
public:
    // The socket carries no traffic; it is only a handle for the ioctl calls. It belongs to the
    // namespace its thread is in when it is opened, so this object must be made after unshare.
    Namespace() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

    // The flags are read first because setting them replaces the whole word; only IFF_UP may
    // differ.
    bool set_up(const char* name, bool up) {
        ifreq request{};
        // The request starts zeroed and one byte is held back, so even a name that is too long
        // stays terminated.
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        if (::ioctl(socket_.get(), SIOCGIFFLAGS, &request) != 0) return false;
        request.ifr_flags = static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
        return ::ioctl(socket_.get(), SIOCSIFFLAGS, &request) == 0;
    }
    // With an alias such as "lo:1" the address is added beside the one that lo already has,
    // instead of replacing it.
    bool add_address(const char* name, const char* address) {
        ifreq request{};
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        auto* sa = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
        sa->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &sa->sin_addr);
        return ::ioctl(socket_.get(), SIOCSIFADDR, &request) == 0;
    }
    bool add_route(const char* net, const char* mask, char* device) {
        rtentry route{};
        const auto fill = [](sockaddr* into, const char* text) {
            auto* sa = reinterpret_cast<sockaddr_in*>(into);
            sa->sin_family = AF_INET;
            ::inet_pton(AF_INET, text, &sa->sin_addr);
        };
        fill(&route.rt_dst, net);
        fill(&route.rt_genmask, mask);
        fill(&route.rt_gateway, "0.0.0.0");
        route.rt_flags = RTF_UP;
        route.rt_dev = device;
        return ::ioctl(socket_.get(), SIOCADDRT, &route) == 0;
    }

private:
    UniqueFd socket_;
};

struct Step {
    std::string label;
    std::function<bool(Namespace&)> act;  // false: the change could not be made
    // What changed() must answer when asked straight after `act`.
    bool changed;
};

// Runs on a thread of its own: a network namespace belongs to the thread that made it, and
// the watch's socket to the namespace it was opened in.
TEST(NetworkChangesOnTheKernel, TellsEachChangeOnceAndNothingElse) {
    std::string failure;
    bool skipped = false;
    std::thread([&] {
        // Making a namespace needs a privilege that the process may lack. The skip itself waits
        // until after the join, since GTEST_SKIP in here would only leave the lambda.
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = true;
            failure = std::strerror(errno);
            return;
        }
        static char loopback[] = "lo";
        // The first question counts as a change although nothing was done, so a new watch makes
        // its owner look once. Routes need the device up, which is why the loopback is raised
        // before them and lowered last.
        const std::vector<Step> steps = {
            {"first question", [](Namespace&) { return true; }, true},
            {"nothing happened", [](Namespace&) { return true; }, false},
            {"loopback up", [](Namespace& ns) { return ns.set_up("lo", true); }, true},
            {"told once", [](Namespace&) { return true; }, false},
            {"an address", [](Namespace& ns) { return ns.add_address("lo:1", "10.77.0.1"); }, true},
            {"a route", [](Namespace& ns) { return ns.add_route("10.88.0.0", "255.255.0.0", loopback); }, true},
            {"quiet again", [](Namespace&) { return true; }, false},
            // More than the watch holds between two questions: told, and then quiet again.
            {"many routes at once",
             [](Namespace& ns) {
                 for (int i = 0; i < 64; ++i) {
                     const std::string net = "10.99." + std::to_string(i) + ".0";
                     if (!ns.add_route(net.c_str(), "255.255.255.0", loopback)) return false;
                 }
                 return true;
             },
             true},
            {"quiet after the overflow", [](Namespace&) { return true; }, false},
            {"loopback down", [](Namespace& ns) { return ns.set_up("lo", false); }, true},
        };
        // Both objects open their sockets here, after unshare, so that they see the new namespace
        // and not the machine's.
        Namespace ns;
        const auto changes = create_network_changes();
        for (const Step& step : steps) {
            if (!step.act(ns)) {
                // A step that failed asks no question, so the watch is not blamed for a change
                // that never took place.
                failure += step.label + ": the change could not be made (" + std::strerror(errno) + "); ";
                continue;
            }
            if (changes->changed() != step.changed) failure += step.label + ": wrong answer; ";
        }
    }).join();
    if (skipped) GTEST_SKIP() << "no network namespace can be made here: " << failure;
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace mirevo::platform

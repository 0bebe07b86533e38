// The kernel's word on its HID devices: which uevent messages tell of one coming or going,
// and the watch that reads them (over a socket pair standing in for the kernel's socket).
#include "platform/linux/hid_uevents.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <initializer_list>
#include <chrono>
#include <string>
#include <thread>

namespace mirevo::platform {
namespace {

using namespace std::chrono_literals;

// "<action>@<path>", then the fields, each ended by a NUL, as the kernel writes them.
std::string message(const std::string& header, std::initializer_list<std::string> fields) {
    std::string out = header + '\0';
    for (const std::string& field : fields) out += field + '\0';
    return out;
}

struct UeventCase {
    const char* name;
    std::string message;
    bool hid_change;
};

class HidUevents : public ::testing::TestWithParam<UeventCase> {};

TEST_P(HidUevents, TellOfAHidDeviceComingOrGoing) {
    EXPECT_EQ(is_hid_arrival_or_removal(GetParam().message), GetParam().hid_change);
}

const std::string hid_path = "/devices/virtual/misc/uhid/0005:0000:0000.0001";

INSTANTIATE_TEST_SUITE_P(
    Messages, HidUevents,
    ::testing::Values(
        UeventCase{"HidAdded", message("add@" + hid_path, {"ACTION=add", "DEVPATH=" + hid_path, "SUBSYSTEM=hid",
                                                           "HID_ID=0005:0000004C:0000026C", "SEQNUM=4711"}),
                   true},
        UeventCase{"HidRemoved", message("remove@" + hid_path, {"ACTION=remove", "SUBSYSTEM=hid"}), true},
        UeventCase{"HidBoundToItsDriver", message("bind@" + hid_path, {"ACTION=bind", "SUBSYSTEM=hid"}), false},
        UeventCase{"HidChanged", message("change@" + hid_path, {"ACTION=change", "SUBSYSTEM=hid"}), false},
        UeventCase{"AnInputDevice", message("add@/devices/virtual/input/input9", {"ACTION=add", "SUBSYSTEM=input"}),
                   false},
        UeventCase{"ASubsystemThatOnlyBeginsWithHid",
                   message("add@/devices/x/hidraw/hidraw0", {"ACTION=add", "SUBSYSTEM=hidraw"}), false},
        UeventCase{"OnlyAHeader", std::string("add@" + hid_path), false},
        UeventCase{"Empty", std::string(), false},
        UeventCase{"UdevsOwnFormat", std::string("libudev\0\xfe\xed\xca\xfe", 12), false},
        UeventCase{"AFieldWithoutItsNul", std::string("add@/x\0ACTION=add\0SUBSYSTEM=hid", 31), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HidUeventWatch, CallsBackForEachHidDeviceComingOrGoingAndEndsAtOnce) {
    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd kernel(pair[0]);
    std::atomic<int> calls{0};
    auto send = [&](const std::string& text) {
        ASSERT_EQ(::send(kernel.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    };
    auto calls_reach = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (calls.load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        return calls.load();
    };
    {
        HidUeventWatch watch(UniqueFd(pair[1]), [&] { ++calls; });
        send(message("add@" + hid_path, {"ACTION=add", "SUBSYSTEM=hid"}));
        EXPECT_EQ(calls_reach(1), 1);
        send(message("add@/devices/virtual/input/input9", {"ACTION=add", "SUBSYSTEM=input"}));
        send(message("remove@" + hid_path, {"ACTION=remove", "SUBSYSTEM=hid"}));
        EXPECT_EQ(calls_reach(2), 2);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(calls.load(), 2);
        // Blocked in poll with nothing to read, the watch ends here (its stop wakes it).
    }
    EXPECT_EQ(calls.load(), 2);
}

// The kernel's own socket opens for any user (its group is readable by all).
TEST(HidUeventWatch, TheKernelsSocketOpens) {
    auto socket = open_kernel_uevents();
    ASSERT_TRUE(socket) << socket.error();
    EXPECT_GE(socket->get(), 0);
}

}  // namespace
}  // namespace mirevo::platform

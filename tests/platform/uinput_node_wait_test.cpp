// The wait for a new uinput device's event node, over folders that stand in for sysfs,
// /dev/input and udev's run folder; the node, or udev's record of it, comes late or never.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/uinput_device.hpp"

namespace mirevo::platform::uinput {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds the folders that the wait looks at, with the device, its node and udev all absent at
// first. Each test adds what its case needs, before the wait or during it. The process number in
// the root's name keeps test processes that run at once apart.
class Places {
public:
    Places() : root_(fs::temp_directory_path() / ("mirevo-node-wait-" + std::to_string(::getpid()))) {
        // Clears what an earlier process with the same number may have left, which could make a
        // node seem to be there already.
        fs::remove_all(root_);
        places.sys_input = (root_ / "sys").string();
        places.dev_input = (root_ / "dev").string();
        // Only the path is set here. The control file is what shows that udev runs, so until
        // run_udev() creates it the wait goes by the node alone.
        places.udev_control = (root_ / "udev" / "control").string();
        places.udev_data = (root_ / "udev" / "data").string();
        fs::create_directories(places.dev_input);
        fs::create_directories(places.udev_data);
    }
    ~Places() { fs::remove_all(root_); }

    // sysfs lists input23 with its event node event7, device number 13:71.
    void list_device() const {
        const fs::path event = fs::path(places.sys_input) / "input23" / "event7";
        fs::create_directories(event);
        std::ofstream(event / "dev") << "13:71\n";
        // A neighbour of event7 that is no event node, so the wait has to choose the entry by its
        // name.
        fs::create_directories(fs::path(places.sys_input) / "input23" / "power");
    }
    void make_node() const { std::ofstream(fs::path(places.dev_input) / "event7").put('\0'); }
    void run_udev() const { std::ofstream(places.udev_control).put('\0'); }
    // The record is named after the device number in the `dev` file, with a "c" for character
    // device: 13:71 becomes c13:71.
    void announce() const { std::ofstream(fs::path(places.udev_data) / "c13:71") << "E:ID_INPUT=1\n"; }

    NodePlaces places;

private:
    fs::path root_;
};

struct Waited {
    bool ready;
    std::chrono::steady_clock::duration took;
};

// Waits with `limit`; `late` (if any) runs 50 ms into the wait.
template <class Late>
Waited wait_with(const Places& p, std::chrono::milliseconds limit, Late late) {
    // The thread is joined when this function returns, so `late` never outlives the folders it
    // writes to. The time is taken before that join and covers the wait alone.
    std::jthread later([&] {
        std::this_thread::sleep_for(50ms);
        late();
    });
    const auto start = std::chrono::steady_clock::now();
    const bool ready = wait_for_event_node(p.places, "input23", limit);
    return {ready, std::chrono::steady_clock::now() - start};
}

TEST(UinputNodeWait, EndsWhenTheNodeIsThereForReaders) {
    {
        SCOPED_TRACE("already there, no udev");
        Places p;
        p.list_device();
        p.make_node();
        EXPECT_TRUE(wait_with(p, 5s, [] {}).ready);
    }
    {
        SCOPED_TRACE("the node comes late, no udev");
        Places p;
        p.list_device();
        // The limit is far above the 50 ms delay, so a true answer means that the wait noticed the
        // node while it was running.
        const auto waited = wait_with(p, 5s, [&] { p.make_node(); });
        EXPECT_TRUE(waited.ready);
        EXPECT_GE(waited.took, 50ms);
    }
    {
        SCOPED_TRACE("udev runs and announces the node late");
        Places p;
        p.run_udev();
        p.list_device();
        // The node is there from the start, so only the missing record can hold the wait back.
        p.make_node();
        const auto waited = wait_with(p, 5s, [&] { p.announce(); });
        EXPECT_TRUE(waited.ready);
        EXPECT_GE(waited.took, 50ms) << "a node that udev has not announced yet is not there for readers";
    }
}

TEST(UinputNodeWait, GivesUpAtItsLimit) {
    {
        SCOPED_TRACE("udev never announces the node");
        Places p;
        p.run_udev();
        p.list_device();
        p.make_node();
        const auto waited = wait_with(p, 200ms, [] {});
        EXPECT_FALSE(waited.ready);
        // The lower bound shows that the whole limit was used; the upper one is wide, so that a
        // slow machine does not fail the test.
        EXPECT_GE(waited.took, 200ms);
        EXPECT_LT(waited.took, 5s);
    }
    {
        SCOPED_TRACE("sysfs lists no such device");
        Places p;
        // Even with no trace of the device the wait does not give up early, as the entry might
        // still appear within the limit.
        const auto waited = wait_with(p, 200ms, [] {});
        EXPECT_FALSE(waited.ready);
        EXPECT_GE(waited.took, 200ms);
        EXPECT_LT(waited.took, 5s);
    }
}

}  // namespace
}  // namespace mirevo::platform::uinput

#pragma once
// Whether the computer's network may have changed: anything that NetworkAdapters and
// NetworkProfiles answer (the links, their IPv4 addresses and flags, the IPv4 routes and
// routing rules, the networks' categories). The network watcher asks it before each pass and
// reads the network again only when it says yes, so a computer whose network stays as it is
// costs one cheap question per pass.
//
// One owner thread asks; answering never blocks. A change is told once: the call after the
// one that answered yes says no until something changes again.
#include <memory>

namespace mirevo::platform {

class NetworkChanges {
public:
    virtual ~NetworkChanges() = default;

    // True when something may have changed since the last call, and always on the first
    // call; true whenever it cannot be sure (the system's change messages could not be
    // watched, or some were lost).
    [[nodiscard]] virtual bool changed() = 0;
};

// The kernel's routing messages (links, IPv4 addresses, IPv4 routes and rules) on a netlink
// socket that is opened here and read only when asked: no thread and no wake of its own. The
// categories of this build never change (NetworkProfiles' stand-in). Without the socket every
// call answers true.
[[nodiscard]] std::unique_ptr<NetworkChanges> create_network_changes();

}  // namespace mirevo::platform

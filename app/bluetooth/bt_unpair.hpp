#pragma once
// Unpair: bt_unpair removes this computer's Bluetooth pairing of one entry of the list
// (BlueZ's Adapter1.RemoveDevice of all of its devices at once, which for a connected
// device answers once the link is down), then scans again so that the tray and the windows show
// the result. Only an entry that offers the app's service and can be told
// apart from every other one is removed here; for any other the user is sent to the
// desktop's Bluetooth settings. The phone registry is not touched.
//
// The command runs as a task on the runtime; its BlueZ work goes to the blocking pool, and
// the blocking job answers the call itself, so no runtime thread waits on BlueZ.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/bluetooth/bt_scan.hpp"
#include "app/commands/command_bodies.hpp"

namespace mirevo {

struct App;
class UiEventSink;
class DesktopShell;
class RecentEvents;
class TaskRunner;

inline constexpr std::string_view unpair_read_failed = "This computer could not read its Bluetooth pairings. Try again.";
inline constexpr std::string_view unpair_use_settings =
    "Choose this Bluetooth device in the Bluetooth settings to remove it.";
// Followed by the reason BlueZ gave, in words, and ")."
inline constexpr std::string_view unpair_refused_prefix = "Bluetooth did not remove the pairing (";
inline constexpr std::string_view unpair_no_answer_prefix = "Bluetooth did not answer: ";
inline constexpr std::string_view unpair_broke = "Removing the Bluetooth pairing stopped on an internal error.";

// Removes the pairings of the entry `id` of a fresh scan with `names`. An id that the scan
// does not list counts as removed only when none of `known_addresses` (the id and the
// addresses the shown entry had) is still paired; otherwise the user is sent to the
// settings. Every device of the entry is asked at once; what was removed stays removed,
// and the answer is the first failure in the list's order (LE devices first).
[[nodiscard]] std::expected<void, std::string> unpair_bt_phone(BtScanner& scanner, const std::vector<std::string>& names,
                                                               const std::string& id,
                                                               const std::vector<std::string>& known_addresses);

class BtUnpairCommands final : public BluetoothCommands {
public:
    BtUnpairCommands(std::shared_ptr<App> app, std::shared_ptr<BtScanner> scanner, std::shared_ptr<UiEventSink> events,
                     std::shared_ptr<DesktopShell> shell, std::shared_ptr<RecentEvents> log,
                     std::shared_ptr<TaskRunner> blocking);

    void bt_unpair(std::string id, ReplySlot reply) override;

private:
    std::shared_ptr<App> app_;
    std::shared_ptr<BtScanner> scanner_;
    std::shared_ptr<UiEventSink> events_;
    std::shared_ptr<DesktopShell> shell_;
    std::shared_ptr<RecentEvents> log_;
    std::shared_ptr<TaskRunner> blocking_;
};

}  // namespace mirevo

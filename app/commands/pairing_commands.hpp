#pragma once
// The pairing and phone commands of the settings window and the flyout: forget a phone,
// end its session, open, close and answer pairing, name the PC, the local-network nudge,
// reconnect a phone's Bluetooth link, bring up the settings window at a page, and quit.
//
// Every body runs on the event-loop thread inside the dispatch. Each lock of App is held
// only for the statements that read or write its field and is released before an event is
// emitted, before the tray refresh is posted and before a thread starts; the server
// operations take the server's own locks.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_bodies.hpp"
#include "app/commands/command_services.hpp"
#include "platform/local_broadcast.hpp"

namespace mirevo {

// The local-network nudge: exactly these four bytes, to this port of every broadcast address.
inline constexpr std::string_view network_nudge_datagram = "MVHI";
inline constexpr std::uint16_t network_nudge_port = 47821;

// The broadcast addresses that get the nudge, in interface order: those of IPv4 addresses
// whose first byte is not 127 and that have one. Duplicates stay (each address is its own
// socket, as the system lists them).
[[nodiscard]] std::vector<platform::Ipv4Address> network_nudge_targets(
    const std::vector<platform::Ipv4Interface>& interfaces);

// Sends the nudge to every target; nothing when the list cannot be read. Every failure is
// silent: nobody waits for these datagrams.
void send_network_nudge(platform::LocalBroadcast& broadcast);

// The targets of open_main that close the add panel before the page is shown.
[[nodiscard]] bool is_page_target(std::string_view target) noexcept;

struct PairingCommandOptions {
    // The nudge's datagrams go through this; tests hand a fake and never broadcast.
    std::shared_ptr<platform::LocalBroadcast> broadcast;
    // Starts the thread that wakes and rescans a Bluetooth entry at this LE address, which
    // clears App's reconnecting mark and emits "changed" when it ends.
    std::function<void(std::shared_ptr<App> app, std::string le_address)> start_bt_reconnect;
};

// Until the Bluetooth subsystem is built: the reconnect ends at once, clearing the mark
// and emitting "changed", so that the view never shows a reconnect that nothing runs.
[[nodiscard]] std::function<void(std::shared_ptr<App>, std::string)> bt_reconnect_stand_in(
    std::shared_ptr<UiEventSink> events);

class DesktopPairingCommands final : public PairingCommands {
public:
    DesktopPairingCommands(CommandServices services, PairingCommandOptions options);

    CommandReply allow_input() override;
    CommandReply allow_network() override;
    CommandReply answer_sas(std::uint64_t request, bool allow) override;
    CommandReply bt_reconnect(const std::string& id) override;
    CommandReply close_pairing() override;
    CommandReply disconnect_phone(const std::string& id) override;
    CommandReply forget(const std::string& id) override;
    CommandReply open_main(const std::string& target) override;
    CommandReply open_pairing() override;
    CommandReply quit_app() override;
    CommandReply set_add_open(bool open) override;
    CommandReply set_pc_name(const std::string& name) override;

private:
    CommandServices services_;
    PairingCommandOptions options_;
};

}  // namespace mirevo

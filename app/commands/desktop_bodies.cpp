/*
 * Assembles the pairing and preference command groups: two functions collect the options each
 * group needs, and with_desktop_bodies builds the groups from such options and puts them into a
 * CommandBodies.
 */
#include "app/commands/desktop_bodies.hpp"

#include "app/state/config.hpp"
#include "app/state/install_kind.hpp"

namespace mirevo {

PairingCommandOptions program_pairing_options(std::shared_ptr<UiEventSink> events) {
    return PairingCommandOptions{
        .broadcast = platform::create_local_broadcast(),
        .start_bt_reconnect = bt_reconnect_stand_in(std::move(events)),
    };
}

PreferenceCommandOptions program_preference_options(std::shared_ptr<platform::UriLauncher> launcher) {
    // Copied into a string because it is used twice: a link_host of "abc" gives the site "abc" and
    // the feedback host "feedback.abc".
    const std::string site(config::endpoints().link_host);
    return PreferenceCommandOptions{
        .launcher = std::move(launcher),
        .hosts = LinkHosts{.site = site, .feedback = "feedback." + site},
        .firewall = system_firewall_sources(),
        .install_kind = [] { return std::string(text(install_kind())); },
        .desktop_name = [] { return platform::current_desktop_name(); },
    };
}

CommandBodies with_desktop_bodies(CommandBodies base, const CommandServices& services, PairingCommandOptions pairing,
                                  PreferenceCommandOptions preferences) {
    // The other groups in base pass through unchanged, null ones included.
    base.pairing = std::make_shared<DesktopPairingCommands>(services, std::move(pairing));
    base.preferences = std::make_shared<DesktopPreferenceCommands>(services, std::move(preferences));
    return base;
}

}  // namespace mirevo

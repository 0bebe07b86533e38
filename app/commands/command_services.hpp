#pragma once
// What the pairing and preference command bodies (and the server-event relay) work on:
// the managed App with its server, the network status, the two windows' event sink, the
// desktop shell and the recent-events log. Setup builds one and hands copies around; every
// pointer must be set.
#include <memory>

namespace mirevo {

struct App;
class NetworkStatus;
class UiEventSink;
class DesktopShell;
class RecentEvents;

struct CommandServices {
    std::shared_ptr<App> app;
    std::shared_ptr<const NetworkStatus> network;
    std::shared_ptr<UiEventSink> events;
    std::shared_ptr<DesktopShell> shell;
    std::shared_ptr<RecentEvents> log;
};

}  // namespace mirevo

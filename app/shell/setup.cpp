#include "app/shell/setup.hpp"


#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <iostream>
#include <stop_token>
#include <thread>

#include "app/bluetooth/bt_match.hpp"
#include "app/bluetooth/bt_unpair.hpp"
#include "app/bluetooth/bt_wake.hpp"
#include "app/shell/appearance.hpp"
#include "app/commands/availability.hpp"
#include "app/commands/command_services.hpp"
#include "app/commands/desktop_bodies.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/task_runner.hpp"
#include "app/commands/ui_events.hpp"
#include "app/network/adapters.hpp"
#include "app/network/network_watcher.hpp"
#include "app/online/crash_reports.hpp"
#include "app/online/program_telemetry.hpp"
#include "app/online/report_commands.hpp"
#include "app/online/report_event.hpp"
#include "app/relay/relay_task.hpp"
#include "app/shell/bluetooth_parts.hpp"
#include "app/shell/input_hosts.hpp"
#include "app/shell/program_parts.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/windows.hpp"
#include "app/state/autostart.hpp"
#include "app/state/config.hpp"
#include "app/install/install_place.hpp"
#include "app/install/leftovers.hpp"
#include "app/shell/quit.hpp"
#include "app/state/install_kind.hpp"
#include "app/state/panic_hook.hpp"
#include "app/state/recent_events.hpp"
#include "app/state/settings_files.hpp"
#include "app/state/telemetry_sink.hpp"
#include "app/text/language.hpp"
#include "app/updates/per_user_updates.hpp"
#include "app/updates/program_updates.hpp"
#include "app/updates/update_commands.hpp"
#include "core/input/injector.hpp"
#include "core/input/pump.hpp"
#include "core/input/refusal_notices.hpp"
#include "core/server/registry_saver.hpp"
#include "core/server/run_task.hpp"
#include "core/server/server.hpp"
#include "core/store/identity.hpp"
#include "core/store/phone_store.hpp"
#include "platform/autostart.hpp"
#include "platform/foreground.hpp"
#include "platform/input_sink.hpp"
#include "platform/keyboard_layouts.hpp"
#include "platform/network_adapters.hpp"
#include "platform/network_changes.hpp"
#include "platform/network_profiles.hpp"
#include "platform/notifications.hpp"
#include "platform/program_path.hpp"
#include "platform/sealer.hpp"
#include "platform/system_name.hpp"
#include "platform/uri_launcher.hpp"

namespace mirevo {
namespace {

// A thread that may not fail to start: the program ends, saying which one.
template <class Body>
void start_thread(const char* name, Body body) {
    try {
        start_named_thread(name, [name, body = std::move(body)]() mutable { run_thread_body(name, body); }).detach();
    } catch (const std::system_error& error) {
        std::cerr << name << " thread: " << error.what() << std::endl;
        std::_Exit(101);
    }
}

PlatformHooks platform_hooks(const std::shared_ptr<AdapterAddressCache>& adapter) {
    std::shared_ptr<platform::KeyboardLayouts> layouts = platform::create_keyboard_layouts(std::cerr);
    PlatformHooks hooks;
    hooks.current_keyboard_layout = [layouts] { return layouts->current_keyboard_layout(); };
    hooks.list_keyboard_layouts = [layouts] { return layouts->list_keyboard_layouts(); };
    hooks.switch_keyboard_layout = [layouts](const std::string& locale) {
        return layouts->switch_keyboard_layout(locale);
    };
    hooks.probe_pad_driver = [] { return platform::probe_pad_driver(); };
    // Answered from the cache: a session's attach never waits on BlueZ.
    hooks.bluetooth_adapter_address = [adapter] { return adapter->address(); };
    return hooks;
}

DriverRelease configured_driver_release() {
    const config::Endpoints& endpoints = config::endpoints();
    return DriverRelease{std::string(endpoints.pad_driver_url), endpoints.pad_driver_length,
                         std::string(endpoints.pad_driver_sha256)};
}

// The watcher thread runs for the program's life; it is stopped and joined only when the
// process ends normally, before the shell goes.
std::unique_ptr<NetworkWatcher>& network_watcher() {
    static std::unique_ptr<NetworkWatcher> watcher;
    return watcher;
}

}  // namespace

std::expected<void, std::string> setup_program(Shell& shell) {
    const std::shared_ptr<platform::Clock> clock = platform::system_clock();
    const auto started = std::chrono::steady_clock::now();

    // 1. The app-data folder's path; the folder itself is made in step 7.
    auto folder = default_app_data_folder();
    if (!folder) return std::unexpected(folder.error());
    const SettingsFiles files = settings_files(*folder);

    // 2. The language choice.
    load_language_choice(files.language);

    // 3. The update state, and for a "direct" install the daily check on a thread of its own
    //    (a check blocks on the network); the server it asks for an install comes in step 11.
    updates::UpdateHooks update_hooks;
    update_hooks.server = [&shell]() -> std::shared_ptr<Server> {
        const std::shared_ptr<App> current = shell.app.get();
        return current ? current->server : nullptr;
    };
    update_hooks.emit_update_changed = [&shell] { (void)emit_ui_event(shell.events(), UiEvent::update_changed); };
    // Only a per-user install installs what it downloads; it then quits and starts the new
    // version through its launcher.
    const auto installed_at = install::this_program_install();
    if (installed_at) {
        update_hooks.install = updates::install_hook(*installed_at);
        update_hooks.refused_version = [where = *installed_at] { return updates::refused_version(where); };
        update_hooks.restart = [&shell, launcher = installed_at->launcher] {
            shell.restart.ask(launcher);
            begin_quit(shell);
        };
    }
    const std::shared_ptr<updates::Updates> update_state = updates::program_updates(files, std::move(update_hooks));
    // What an earlier run's install or download left when it ended mid-way: this run holds
    // the single instance, so no other run is filling them.
    if (auto layout = install::default_user_layout()) {
        const std::filesystem::path downloads = update_state->options().download_folder;
        asio::post(shell.blocking_pool(), [layout = std::move(*layout), downloads] {
            run_thread_body("mv-blocking", [&] {
                for (const auto& removed : install::remove_leftovers(layout, downloads)) {
                    std::cerr << "mirevo: removed " << removed.string() << ", left by an earlier run" << std::endl;
                }
            });
        });
    }
    if (update_state->options().kind == InstallKind::direct) {
        start_thread("mv-updates", [update_state, clock] {
            std::stop_source never;  // it runs until the process ends
            updates::run_periodic_checks(*update_state, *clock, never.get_token());
        });
    }

    // 4. The input refusal callbacks.
    const std::shared_ptr<RefusalHost> refusal_host = program_refusal_host(shell);
    const std::shared_ptr<const platform::Foreground> foreground = platform::create_foreground();
    // The watcher sleeps between episodes; the callback wakes it when one begins.
    auto episodes = std::make_shared<UnblockWake>();
    auto blocked = std::make_shared<BlockedCallback>(refusal_host, clock, episodes);

    // 5. The input-unblocked watcher.
    start_thread("mv-unblocked", [refusal_host, foreground, episodes] {
        std::stop_source never;  // it runs until the process ends
        watch_input_unblocked(never.get_token(), refusal_host, foreground, unblock_watch_interval, episodes);
    });

    // 6. The input channel and the input thread.
    InputChannel channel = make_input_channel();
    {
        // What works and what does not in this session, said once.
        platform::InputSinkChoice input = platform::choose_system_input_sink();
        if (!input.note.empty()) {
            std::cerr << input.note << '\n';
            process_recent_events()->log_event(input.note);
        }
        Injector injector(std::move(input.sink), foreground, clock);
        injector.set_blocked_callback([blocked](std::optional<std::string> program) { blocked->on_input_blocked(program); });
        injector.set_unblocked_callback([refusal_host] { on_input_unblocked(*refusal_host); });
        // A device that stops taking input is the sink's failure, not an elevated window's.
        injector.set_sink_error_callback([](const std::string& reason) {
            std::cerr << "mirevo: input: " << reason << "; input is lost until the device takes it again\n";
            process_recent_events()->log_event("input_error:sink");
        });
        auto pump = std::make_shared<InputPump>(channel_source(std::move(channel.receiver), clock), std::move(injector),
                                                program_pump_host(shell), clock, std::cerr);
        start_thread("mv-input", [pump] { run_input_pump(std::move(*pump)); });
    }

    // 7. The app-data folder.
    if (auto made = create_app_data_folder(*folder); !made) return std::unexpected(made.error());

    // 8. The phone registry: a registry that exists but cannot be read stops the start.
    auto key_path = platform::default_seal_key_path();
    if (!key_path) return std::unexpected(key_path.error());
    auto store = load_phone_store(*folder, platform::system_sealer(*key_path));
    if (!store) return std::unexpected(store.error());

    // 9. The first run: "identity.bin" does not exist yet.
    auto identity_exists = path_exists(files.identity);
    if (!identity_exists) return std::unexpected(identity_exists.error());
    const bool first_run = !*identity_exists;

    // 10. The computer's name and the PC name.
    const std::string system_name = platform::system_name();
    const std::string pc = read_pc_name(files.name, system_name);

    // 11. The server, whose hook answers the Bluetooth adapter's address from a copy that a
    // thread of its own fills (no adapter until its first read is in).
    const ProgramBluetooth bluetooth = program_bluetooth();
    ServerConfig config;
    config.kind = "windows";
    config.pc_name = pc;
    config.os = "windows";
    config.version = std::string(config::version());
    config.bt_name = system_name;
    config.model = std::nullopt;
    config.hooks = platform_hooks(bluetooth.adapter);
    config.tcp_port = shell.ports.tcp;
    config.udp_port = shell.ports.udp;
    // A save that meets a poisoned state lock panics there, as any other thread body.
    config.run_saves = [on_pool = saves_runner(shell.blocking_pool().get_executor())](
                           std::chrono::milliseconds after, std::function<void()> job) {
        on_pool(after, [job = std::move(job)] { run_thread_body("mv-blocking", job); });
    };
    auto created = create_server(std::move(config), std::move(*store), channel.sender, clock);
    if (!created) return std::unexpected(created.error());
    const std::shared_ptr<Server> server = *created;
    server->preset_mirror_enabled.store(true);
    BroadcastReceiver<ServerEvent> events = subscribe_events(*server);
    server->discovery_enabled.store(true);

    // 12. The icon place.
    const std::string place = read_place(files.place);

    // 13. The toast picture; without it toasts show none.
    const std::optional<std::filesystem::path> toast_image = write_warning_image(files.warning_image);

    // 14, 15. The start instant is taken by App's toasts. Telemetry: the install's id from its
    //    file, and the sender thread.
    const std::shared_ptr<online::Telemetry> telemetry = online::program_telemetry(files, clock);

    // 16. App.
    auto entry_path = platform::default_autostart_entry_path();
    if (!entry_path) return std::unexpected(entry_path.error());
    // The entry starts the installed launcher, never a versioned folder; an installed
    // program takes the entry over while it is on from a program that is gone, a build tree
    // or a versioned folder of its own install, never from another install's launcher.
    const auto& where = installed_at;
    AutostartServices autostart_services{
        .entry = platform::xdg_autostart_entry(*entry_path),
        .task = platform::unpackaged_startup_task(),
        .packaged = [] { return platform::running_as_package(); },
        .program_path = [where]() -> std::expected<std::filesystem::path, std::string> {
            if (!where) return std::unexpected(where.error());
            return where->launcher;
        },
    };
    if (where && (where->place == install::InstallPlace::package || where->place == install::InstallPlace::per_user)) {
        std::optional<install::UserLayout> layout;
        if (auto found = install::default_user_layout()) layout = std::move(*found);
        autostart_services.may_take_over = [ours = *where, layout](const std::filesystem::path& named) {
            return install::may_take_over_autostart(ours, named, layout);
        };
    }
    std::shared_ptr<platform::UriLauncher> launcher = platform::create_uri_launcher();
    platform::NotifierOptions notifier_options;
    notifier_options.app_id = std::string(config::identifier);
    notifier_options.open_uri = [launcher](const std::string& uri) { (void)launcher->open(uri); };

    AppParts parts;
    parts.system_name = system_name;
    parts.files = files;
    parts.toast_image = toast_image;
    parts.notifier = platform::create_notifier(std::move(notifier_options));
    parts.clock = clock;
    parts.telemetry = telemetry;
    parts.server = server;
    parts.autostart = std::make_shared<const Autostart>(std::move(autostart_services));
    parts.place = place;
    parts.port = shell.ports.tcp;
    auto app = std::make_shared<App>(std::move(parts));
    (void)shell.app.store(app);

    // 17. Crash reports: the record of a fatal crash in the last run is sent once, the handlers
    //     are ready for this run, and panics go to the reporter's own thread.
    (void)online::start_crash_reports(
        online::CrashReporting{
            .context = online::report_context(telemetry->settings()),
            .dsn = std::string(online::build_report_dsn()),
            .post = online::build_post_function(),
            .off_marker = files.telemetry_off,
        },
        *folder / std::string(online::crash_record_file_name));

    // 18. The first run.
    if (first_run) app->telemetry->capture("desktop_first_run", nlohmann::json::object());

    // 19. Autostart: the unquoted entry repaired, and on at the first run; failures ignored.
    app->autostart->run_start_steps(first_run);

    // The command dispatcher, with the network status and the shell as the bodies see them.
    const auto network = std::make_shared<const NetworkStatus>(platform::create_network_adapters(),
                                                               platform::create_network_profiles());
    const std::shared_ptr<RecentEvents> log = process_recent_events();
    CommandServices services{app, network, shell_event_sink(shell), desktop_shell(shell), log};
    const BtWakeServices wake{.app = app, .scanner = bluetooth.scanner, .events = services.events, .log = log,
                              .timing = {}, .start_thread = {}, .shell = services.shell};
    PairingCommandOptions pairing_options = program_pairing_options(services.events);
    pairing_options.start_bt_reconnect = bt_reconnect_starter(wake);
    CommandBodies bodies = with_desktop_bodies(stand_in_bodies(), services, std::move(pairing_options),
                                               program_preference_options(launcher));
    bodies.bluetooth = std::make_shared<BtUnpairCommands>(app, bluetooth.scanner, services.events, services.shell, log,
                                                          thread_pool_runner(shell.blocking_pool()));
    bodies.driver = program_driver_commands(shell, app, configured_driver_release());
    bodies.reports = std::make_shared<online::OnlineReportCommands>(online::ReportCommandParts{
        .services = services,
        .firewall = system_firewall_sources(),
        .context = online::report_context(telemetry->settings()),
        .sending = {.dsn = std::string(online::build_report_dsn()), .post = online::build_post_function()},
        .blocking = thread_pool_runner(shell.blocking_pool()),
    });
    bodies.updates =
        std::make_shared<updates::UpdateCommandBodies>(update_state, thread_pool_runner(shell.blocking_pool()));
    ViewServices view_services;
    view_services.network = network;
    view_services.probe_pad_driver = [] { return platform::probe_pad_driver(); };
    view_services.pad_device = [] { return std::string(platform::pad_device_text(platform::probe_pad_device())); };
    view_services.match_bt_device = [](const std::vector<BtPhone>& devices, const std::vector<std::string>& names,
                                       std::string_view name) { return match_bt_device(devices, names, name); };
    view_services.install_kind = [] { return std::string(text(install_kind())); };
    view_services.accent = [] { return system_accent(); };
    // get_view runs on the event-loop thread, the icon's own.
    view_services.tray_host = [app] { return tray_host_present(*app); };
    view_services.reports = [] { return online::parse_report_dsn(online::build_report_dsn()).has_value(); };
    // The commands that write a file run on the blocking pool, never on the event loop: a
    // busy disk's fsync would freeze the tray and both windows.
    auto dispatcher = std::make_shared<CommandDispatcher>(app, std::move(view_services),
                                                          io_context_runner(shell.runtime()), std::move(bodies),
                                                          serial_thread_pool_runner(shell.blocking_pool()));
    shell.set_dispatch([dispatcher](CommandCall& call) { return dispatcher->dispatch_command(call); });
    shell.hooks.apply_add_open = [network](Shell& target, bool open) {
        if (const std::shared_ptr<App> current = target.app.get()) {
            mirevo::apply_add_open(*current, *network, target.events(), open);
        }
    };

    // 21. The server-event relay.
    RelayThreads relay_threads = program_relay_threads(app);
    relay_threads.wake_bluetooth_monitor = [] { wake_bt_monitor(); };
    relay_threads.start_bluetooth_wake = bt_wake_starter(wake);
    asio::co_spawn(shell.runtime(), relay_server_events(RelayServices{services, std::move(relay_threads)}, std::move(events)),
                   online::report_task_end("relay"));

    // 22. The Bluetooth monitor.
    shell.hooks.bluetooth_input = [](Shell& target, const std::vector<Phone>& phones) {
        return phone_bluetooth_input(target, phones);
    };
    start_bt_monitor(app, bluetooth.scanner, program_bt_monitor_host(shell));

    // 23. The network watcher.
    network_watcher() = std::make_unique<NetworkWatcher>(*network, program_network_watch_host(shell, app, log),
                                                          platform::create_network_changes());

    // 24. The server run task: from here on phones can find and reach the program.
    RunTaskOptions run_options;
    run_options.bind_address = shell.ports.bind_address;
    run_options.emit_changed = [&shell] { (void)emit_changed(shell.events()); };
    run_options.task_panic = online::report_task_end("connection");
    run_options.spare_handshake_executor = [&shell] {
        return asio::any_io_executor(shell.handshakes().get_executor());
    };
    run_options.session_executor = [&shell] { return asio::any_io_executor(shell.link().get_executor()); };
    asio::co_spawn(shell.runtime(), run_server_task(server, std::move(run_options)), online::report_task_end("server"));
    // A version on its start trial has come up once it listens.
    if (installed_at && installed_at->place == install::InstallPlace::per_user) {
        start_thread("mv-trial", [where = *installed_at, server, started] {
            updates::end_trial_when_listening(where, [server] { return server->listening.load(); }, started);
        });
    }

    return {};
}

std::expected<void, std::string> setup_desktop(bool hidden, Shell& shell) {
    const std::shared_ptr<App> app = shell.app.get();
    if (!app) return std::unexpected("the desktop needs the application state");

    // 20. The tray icon.
    if (auto tray = build_tray(shell); !tray) return std::unexpected(tray.error());

    // 25. The icon place.
    const std::string place = *app->place.lock();
    if (auto applied = apply_icon_place(shell, place); !applied) return std::unexpected(applied.error());

    // 26. The main window, whose first show starts the web engine.
    if (!hidden) show_main_window(shell);
    return {};
}

}  // namespace mirevo

// mirevo-windows: the windows' process (windows_process.hpp). The program starts it as
//   mirevo-windows --link <descriptor> --build <build> [--automation]
// and an update's check runs it as
//   mirevo-windows --check --build <build>
// which ends at once with 0 when it is of that build (so its libraries load).
#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/engine_environment.hpp"
#include "app/shell/web_module.hpp"
#include "app/shell/windows_server.hpp"
#include "app/state/config.hpp"

namespace {

struct Arguments {
    std::optional<int> link;
    std::string build;
    bool automation = false;
    bool check = false;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments read;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--automation") {
            read.automation = true;
        } else if (argument == "--check") {
            read.check = true;
        } else if ((argument == "--link" || argument == "--build") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (argument == "--build") {
                read.build = value;
                continue;
            }
            char* end = nullptr;
            const long fd = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || fd < 0 || fd > 65535) return std::nullopt;
            read.link = static_cast<int>(fd);
        } else {
            return std::nullopt;
        }
    }
    if (read.build.empty() || (!read.check && !read.link)) return std::nullopt;
    return read;
}

// The program follows the desktop's preference (appearance.hpp); the pages' prefers-color-scheme
// follows GTK's in this process.
void follow_dark(bool dark) {
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
}

int run(const Arguments& arguments, const std::string& own) {
    // Set while this process has one thread, for the engine and the processes it starts.
    mirevo::hide_gl_drivers();
    mirevo::interpret_page_scripts();
    mirevo::no_memory_pressure_thread();
    // The windows' WM_CLASS instance and application id are the program's: the menu entry's
    // StartupWMClass ties them to it.
    g_set_prgname(std::string(mirevo::config::package_name).c_str());
    g_set_application_name(std::string(mirevo::config::product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "mirevo-windows: no display could be opened" << std::endl;
        return 4;
    }
    // The start's preference restyles every window (GTK loads its theme again): it is held
    // until the first page's load has begun, and set once before the windows are built; a
    // change after that is set at once.
    std::optional<bool> held_dark;
    bool windows_styled = false;
    auto server = mirevo::WindowsServer::accept(mirevo::platform::UniqueFd(*arguments.link),
                                                mirevo::WindowsServer::start_timeout,
                                                [&held_dark, &windows_styled](bool dark) {
                                                    if (windows_styled) {
                                                        follow_dark(dark);
                                                    } else {
                                                        held_dark = dark;
                                                    }
                                                },
                                                [](const std::string&) { gtk_main_quit(); });
    if (!server) {
        std::cerr << "mirevo-windows: " << server.error() << std::endl;
        return 5;
    }
    mirevo::WebWindowsOptions options{arguments.automation, (*server)->first_window(), [&held_dark, &windows_styled] {
                                          windows_styled = true;
                                          if (held_dark) follow_dark(*held_dark);
                                      }};
    auto windows = mirevo::WebWindows::create(**server, std::move(options));
    if (!windows) {
        std::cerr << "mirevo-windows: the windows could not be built: " << windows.error() << std::endl;
        return 6;
    }
    (*server)->serve(**windows, own);
    gtk_main();
    // The views go first, so that the engine's processes end with them.
    windows->reset();
    (*server)->flush();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        std::cerr << "mirevo-windows: started by mirevo-desktop only" << std::endl;
        return 2;
    }
    const std::string own = mirevo::web_module_build(mirevo::config::version());
    if (arguments->build != own) {
        std::cerr << "mirevo-windows: of build " << own << ", not " << arguments->build << std::endl;
        return 3;
    }
    if (arguments->check) return 0;
    try {
        return run(*arguments, own);
    } catch (const std::exception& error) {
        std::cerr << "mirevo-windows: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "mirevo-windows: failed" << std::endl;
    }
    return 1;
}

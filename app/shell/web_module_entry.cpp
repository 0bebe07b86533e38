// The windows' module's entry (built only into mirevo-web.so; see web_module.hpp).
#include <exception>
#include <string>

#include "app/shell/web_module.hpp"

namespace mirevo {
namespace {

WebWindowsMade create_windows(WebHost& host, const WebWindowsOptions& options) noexcept {
    try {
        return WebWindows::create(host, options);
    } catch (const std::exception& error) {
        return std::unexpected(std::string("the windows' module failed: ") + error.what());
    } catch (...) {
        return std::unexpected(std::string("the windows' module failed"));
    }
}

}  // namespace
}  // namespace mirevo

extern "C" __attribute__((visibility("default"))) const mirevo::WebModuleEntry* mirevo_web_module() noexcept {
    // MIREVO_VERSION: the build's, as the program's configuration has it.
    static const std::string build = mirevo::web_module_build(MIREVO_VERSION);
    static const mirevo::WebModuleEntry entry{build.c_str(), &mirevo::create_windows};
    return &entry;
}

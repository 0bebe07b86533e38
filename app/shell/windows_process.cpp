/*
 * Starts the windows' program as a child process and links it to this one.
 * start_this_program_windows takes the held program, forks and executes it with one end of a
 * socket pair, and has WindowsProxy greet it over the other end; the proxy is then handed out as
 * the WebWindows. The held program is shared state, opened once and used for later starts, while
 * check_windows_program runs whichever program it is given through the same spawn, without a link,
 * and waits for its verdict.
 */
#include "app/shell/windows_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "app/install/user_layout.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/web_module.hpp"
#include "app/shell/windows_proxy.hpp"
#include "app/state/config.hpp"
#include "app/state/panic_hook.hpp"
#include "app/text/language.hpp"
#include "platform/child_environment.hpp"

namespace mirevo {
namespace {

// What the windows show natively (WebHost::text): given to the process when it starts.
constexpr std::string_view native_text_keys[] = {"window.ended.title", "window.ended.body"};

std::string os_error() { return std::strerror(errno); }

// The held file (or the path) run in a forked child with `arguments`; `link`, when not -1,
// stays open in the child. Between the fork and the exec only calls that are safe after a
// fork: everything is made before it.
std::expected<pid_t, std::string> spawn(const HeldWindowsProgram& held, const std::vector<std::string>& arguments,
                                        int link) {
    const std::string name = held.path.string();
    if (!held.path.is_absolute()) return std::unexpected("the windows' program " + name + " is not an absolute path");
    struct stat info {};
    // The held descriptor is preferred to the path, here and at the exec, so a file put at that
    // path in the meantime does not change what runs.
    if ((held.file.get() >= 0 ? ::fstat(held.file.get(), &info) : ::stat(name.c_str(), &info)) != 0) {
        return std::unexpected("the windows' program " + name + " is missing (" + os_error() + ")");
    }
    // The pointers lead into the strings of `arguments`, which must stay unchanged until the exec;
    // the array has to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const platform::ChildEnvironment environment;
    const pid_t parent = ::getpid();
    // A blocked-signal mask survives both fork and exec. The child sets this empty one, so that a
    // SIGTERM blocked in the calling thread still reaches the new program.
    sigset_t none;
    sigemptyset(&none);
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected("the windows' process cannot be started: " + os_error());
    if (pid == 0) {
        // Never outlives the program, even if the program is killed.
        (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the program died before the prctl above took effect, no death signal will come; a
        // changed parent pid shows that case, and the child leaves at once.
        if (::getppid() != parent) ::_exit(127);
        // Clears close-on-exec in the child's descriptor table only: the link keeps its number
        // through the exec, while the program's own descriptor stays closed to other children it
        // executes.
        if (link >= 0) (void)::fcntl(link, F_SETFD, 0);
        (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
        environment.restore_limits();
        // Neither call returns when it succeeds. A failure goes on to _exit(127), so the program
        // learns of it as exit status 127 and not from spawn, which has returned a pid by then.
        if (held.file.get() >= 0) {
            ::fexecve(held.file.get(), argv.data(), environment.get());
        } else {
            ::execve(name.c_str(), argv.data(), environment.get());
        }
        ::_exit(127);
    }
    // The caller must see to reaping this pid: by a child watch when the process stays, by waitpid
    // for a check.
    return pid;
}

// Runs from the event loop once GLib has reaped the child. A process ended by SIGKILL is reported
// as "by signal 9", one whose exec failed as "with status 127".
void say_end(GPid pid, gint status, gpointer) {
    // A clean exit is the windows' release; anything else is said.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    std::cerr << "mirevo: the windows' process " << pid << " ended "
              << (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                      : "with status " + std::to_string(WEXITSTATUS(status)))
              << std::endl;
}

bool program_prefers_dark() {
    gboolean dark = FALSE;
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    }
    return dark != FALSE;
}

// Answers the proxy's questions from the shell, which it refers to and must not outlive. The proxy
// owns it, so the plain pointer back to the proxy makes no ownership cycle.
class ShellProxyHost final : public WindowsProxyHost {
public:
    explicit ShellProxyHost(Shell& shell) : shell_(shell) {}
    // GTK's settings object outlives this host and its handler holds a bare `this`, so the handler
    // has to be disconnected here. The id is 0 when follow_dark never connected.
    ~ShellProxyHost() override {
        if (dark_handler_ != 0) g_signal_handler_disconnect(gtk_settings_get_default(), dark_handler_);
    }
    ShellProxyHost(const ShellProxyHost&) = delete;
    ShellProxyHost& operator=(const ShellProxyHost&) = delete;

    // The program's dark preference (appearance.hpp sets it in this process's GTK settings)
    // goes on to the windows' process at each change.
    void follow_dark(WindowsProxy& proxy) {
        proxy_ = &proxy;
        GtkSettings* settings = gtk_settings_get_default();
        if (settings == nullptr) return;
        dark_handler_ = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                                         G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                                             auto* host = static_cast<ShellProxyHost*>(data);
                                             if (host->proxy_ != nullptr) host->proxy_->set_dark(program_prefers_dark());
                                         }),
                                         this);
    }
    const CommandDispatch& dispatch() const noexcept override { return shell_.dispatch(); }
    bool on_main_thread() const noexcept override { return shell_.on_main_thread(); }
    void post_to_main(std::function<void()> work) noexcept override { shell_.post_to_main_or_report(std::move(work)); }
    void report_panic(const std::string& thread, const std::string& what) noexcept override {
        // The panic report takes an exception, so the text is wrapped in one without being thrown.
        mirevo::report_panic(thread, std::make_exception_ptr(std::runtime_error(what)));
    }
    std::uint32_t event_time() const noexcept override { return gtk_get_current_event_time(); }

private:
    Shell& shell_;
    WindowsProxy* proxy_ = nullptr;  // set once linked; the host goes with it
    gulong dark_handler_ = 0;
};

// Built at the first call and kept until the program ends, and with it the open descriptor.
HeldWindowsProgram& held_program() {
    static HeldWindowsProgram held;
    return held;
}

}  // namespace

// A relative path is not opened, and spawn turns it down later. When the open fails, the
// descriptor stays negative and spawn falls back to the path, where its stat names the cause.
HeldWindowsProgram hold_windows_program(std::filesystem::path path) {
    HeldWindowsProgram held{std::move(path), platform::UniqueFd()};
    if (held.path.is_absolute()) held.file = platform::UniqueFd(::open(held.path.c_str(), O_RDONLY | O_CLOEXEC));
    return held;
}

std::expected<StartedWindows, std::string> start_windows_process(const HeldWindowsProgram& held,
                                                                 std::string_view build, bool automation) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return std::unexpected("the windows' process cannot be linked: " + os_error());
    }
    platform::UniqueFd ours(pair[0]);
    // Owned here so that this process's copy closes on return. Were it left open, the end of the
    // child would not show as an end of stream on our side.
    platform::UniqueFd theirs(pair[1]);
    // The fork keeps descriptor numbers, so the number valid here is valid in the child: for
    // descriptor 12 it reads "--link 12". The first string is argv[0].
    std::vector<std::string> arguments{"mirevo-windows", "--link", std::to_string(theirs.get()), "--build",
                                       std::string(build)};
    if (automation) arguments.emplace_back("--automation");
    auto pid = spawn(held, arguments, theirs.get());
    if (!pid) return std::unexpected(pid.error());
    // The watch reaps the child, so nothing else may wait for this pid; it needs a running main
    // loop to do so.
    g_child_watch_add(*pid, say_end, nullptr);
    return StartedWindows{*pid, std::move(ours)};
}

std::expected<void, std::string> check_windows_program(const HeldWindowsProgram& held, std::string_view build) {
    auto pid = spawn(held, {"mirevo-windows", "--check", "--build", std::string(build)}, -1);
    if (!pid) return std::unexpected(pid.error());
    int status = 0;
    // Blocks until the child ends; a wait interrupted by a signal is started again.
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected("the windows' program cannot be checked: " + os_error());
    }
    // Status 0 means that the program was loaded and found its own build equal to `build`. Another
    // build ends with status 3, which goes into the message below.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return std::unexpected("the windows' program " + held.path.string() +
                           " cannot run or is of another build (it ended " +
                           (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                                : "with status " + std::to_string(WEXITSTATUS(status))) +
                           ")");
}

void hold_this_program_windows() {
    std::error_code error;
    // When the link cannot be read, the held path stays empty, so the next request for the program
    // tries again.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // <tree>/bin/mirevo-desktop, or <build>/app/mirevo-desktop in a build tree.
    if (!error) held_program() = hold_windows_program(install::windows_program_in(program.parent_path().parent_path()));
}

// Holds the program on demand if that has not been done. Should it fail, the path is still empty
// and spawn reports that it is not absolute.
const HeldWindowsProgram& this_program_windows_program() {
    if (held_program().path.empty()) hold_this_program_windows();
    return held_program();
}

std::expected<std::unique_ptr<WebWindows>, std::string> start_this_program_windows(
    Shell& shell, const WebWindowsOptions& options, std::function<void(const std::string&)> ended) {
    const std::string build = web_module_build(config::version());
    const HeldWindowsProgram& program = this_program_windows_program();
    auto started = start_windows_process(program, build, options.automation);
    if (!started) return std::unexpected(started.error());
    nlohmann::json texts = nlohmann::json::object();
    // Translated now, in the program's current language, because the process gets these texts with
    // its greeting.
    for (const std::string_view key : native_text_keys) texts[std::string(key)] = translate(key);
    auto host = std::make_unique<ShellProxyHost>(shell);
    // Taken before the host is moved into connect: the move passes on ownership and leaves the
    // object in place, so the reference holds while the proxy keeps its host.
    ShellProxyHost& host_of_proxy = *host;
    auto proxy = WindowsProxy::connect(std::move(started->link), std::move(host), build, texts, program_prefers_dark(),
                                       options.first, WindowsProxy::hello_timeout, std::move(ended));
    // The kill does not wait: the child watch from the start reaps the process later, and say_end
    // reports its end.
    if (!proxy) {
        // A process that did not come up as it should goes now.
        (void)::kill(started->pid, SIGKILL);
        return std::unexpected("the windows' program " + program.path.string() + " did not start: " + proxy.error());
    }
    // The greeting carried the preference of that moment; from here on, changes follow through the
    // signal.
    host_of_proxy.follow_dark(**proxy);
    return std::unique_ptr<WebWindows>(std::move(*proxy));
}

}  // namespace mirevo

// The libnotify notifier against python3-dbusmock's notification service on a private
// session bus that this test starts itself (a unix socket in a temporary folder, no service
// activation), so no notification reaches the user's desktop. Each case starts its own mock
// and reads back the calls it logged.
//
// Skips, saying why, when the build has no libnotify, or dbus-daemon or python3-dbusmock is
// missing.
#include <gtest/gtest.h>

#if defined(MIREVO_HAVE_LIBNOTIFY) && defined(MIREVO_TEST_HAVE_GIO)

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/notifications.hpp"
#include "tests/support/temp_folder.hpp"

// Handed to posix_spawn so that children inherit the environment as it is at that moment; the mock
// finds the private bus through the address that PrivateBus sets there.
extern char** environ;

namespace mirevo::platform {
namespace {

// The notification service uses this same text as its interface name, which is why the click test
// passes it to EmitSignal.
constexpr const char* bus_name = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
// Full paths, because posix_spawn does not search PATH and access() needs a path to check.
constexpr const char* dbus_daemon = "/usr/bin/dbus-daemon";
constexpr const char* python = "/usr/bin/python3";

// Starts a program; its standard output goes to `stdout_fd` when given. -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd = -1) {
    // The pointers refer to the strings in argv, which outlive the call. The list must end with a
    // null pointer, and posix_spawn does not write to the strings, so the cast does no harm.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not inherit close-on-exec, so a descriptor opened with O_CLOEXEC reaches
    // the child as its standard output and not under its old number.
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, so zero is the only success.
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Where the mock's own log goes: nowhere.
int quiet_output() {
    // Opened once and kept for the life of the process, as every mock started here shares it.
    static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code and gives -1, which the check for dbusmock treats
    // like a failed import.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ignores a pid that is not positive, because kill would take -1 as every process it may signal.
// Waiting afterwards collects the child, and resetting the caller's pid makes a second stop do
// nothing.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    wait_exit(pid);
    pid = -1;
}

// Runs the context until `done` or until `limit` has passed; whether `done` came true.
bool run_until(GMainContext* context, const std::function<bool()>& done, std::chrono::seconds limit) {
    // A plain bool is enough, since the callback that sets it runs on this thread, inside the
    // loop's g_main_context_iteration.
    bool expired = false;
    // Made as a source of its own because g_timeout_add would attach to the default context, which
    // this loop does not run. It also wakes the blocking iteration when nothing else happens.
    GSource* timeout = g_timeout_source_new_seconds(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timeout,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timeout, context);
    while (!done() && !expired) g_main_context_iteration(context, TRUE);
    // The callback writes to a local variable, so the source must be gone before this function
    // returns. If it has already fired, destroying it again has no effect.
    g_source_destroy(timeout);
    g_source_unref(timeout);
    // Asks once more instead of looking at `expired`, so a condition that came true together with
    // the timeout still counts.
    return done();
}

// Waits until the bus name has an owner (or has none); false when that took too long.
bool wait_for_owner(GDBusConnection* bus, bool wanted) {
    // The watcher delivers its callbacks to the context that is the thread's default when the
    // watch begins, so this context must be pushed before the watch is set up and be the one that
    // run_until runs.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // `known` separates "no answer yet" from "no owner"; without it, waiting for the name to be
    // free would succeed before the bus had said anything.
    struct Seen {
        bool known = false;
        bool owned = false;
    } seen;
    // The watcher also reports the state it finds at the start, so a name that is already as
    // wanted ends the wait without any change.
    const guint watch = g_bus_watch_name_on_connection(
        bus, bus_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            *static_cast<Seen*>(data) = {true, true};
        },
        [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<Seen*>(data) = {true, false}; }, &seen,
        nullptr);
    const bool reached = run_until(context, [&] { return seen.known && seen.owned == wanted; }, std::chrono::seconds(20));
    // The callbacks point at `seen`, so the watch ends before that goes out of scope. The loop
    // after it runs what is still queued, without blocking, before the context is given up.
    g_bus_unwatch_name(watch);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return reached;
}

// The private bus, started once for the whole process, and this process's connection to it
// (the one libnotify uses too).
class PrivateBus {
public:
    // Built on first use. When something is missing, the outcome is kept as well, so later tests
    // skip without trying again.
    static PrivateBus& get() {
        static PrivateBus bus;
        return bus;
    }
    // The daemon is stopped in the destructor's body, before folder_ is destroyed, because its
    // socket lies in that folder.
    ~PrivateBus() { stop(daemon_); }

    // Empty means the bus is up and `connection` is set; otherwise it says what was missing.
    std::string skip_reason;
    GDBusConnection* connection = nullptr;

private:
    PrivateBus() {
        if (access(dbus_daemon, X_OK) != 0) {
            skip_reason = "dbus-daemon is not installed";
            return;
        }
        // Importing the module is the test for it: Python exits with a non-zero code when the
        // import fails. The interpreter is not started when it cannot be executed.
        if (access(python, X_OK) != 0 || wait_exit(spawn({python, "-c", "import dbusmock"})) != 0) {
            skip_reason = "python3-dbusmock is not installed";
            return;
        }
        const std::filesystem::path config = folder_ / "bus.conf";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the daemon reads it.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << (folder_ / "bus").string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            skip_reason = "no pipe";
            return;
        }
        // With --nofork the pid stays that of the daemon itself, so stop() reaches it. The address
        // is printed to descriptor 1, which spawn has made the pipe's writing end.
        daemon_ = spawn({dbus_daemon, "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                        pipe_fds[1]);
        // While this process held the writing end, a daemon that died early would leave the read
        // below waiting for ever instead of reaching end of file.
        close(pipe_fds[1]);
        std::string address;
        char c = 0;
        while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') address += c;
        close(pipe_fds[0]);
        // An address that stays empty means the daemon ended without printing one.
        if (daemon_ < 0 || address.empty()) {
            skip_reason = "the private bus did not start";
            return;
        }
        // Before anything in this process connects, so that the session bus is this one.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        GError* error = nullptr;
        connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (connection == nullptr) {
            skip_reason = std::string("cannot connect to the private bus: ") + error->message;
            g_error_free(error);
            return;
        }
        // The bus goes away when the process ends; that must not end the process first.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
    }

    test::TempFolder folder_;
    pid_t daemon_ = -1;
};

// One Notify call as the mock logged it.
struct NotifyCall {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    // A flat list of pairs, each an action's id followed by its label, such as "open", "Open
    // settings".
    std::vector<std::string> actions;
    std::string desktop_entry;
    // Nullopt when the call carried no urgency hint, which differs from a hint with the value 0.
    std::optional<std::uint8_t> urgency;
    std::int32_t timeout = 0;
};

// A notification with every field named.
Notification note(std::string title, std::string body, std::optional<std::string> tag = std::nullopt,
                  bool sticky = false, std::optional<NotificationAction> action = std::nullopt,
                  std::optional<std::string> image_uri = std::nullopt) {
    return Notification{.title = std::move(title),
                        .body = std::move(body),
                        .action = std::move(action),
                        .tag = std::move(tag),
                        .sticky = sticky,
                        .image_uri = std::move(image_uri)};
}

class NotifierTest : public ::testing::Test {
protected:
    // A skip here leaves out the test's body but still runs TearDown, which therefore copes with a
    // mock that was not started.
    void SetUp() override {
        auto& bus = PrivateBus::get();
        if (!bus.skip_reason.empty()) GTEST_SKIP() << bus.skip_reason;
        bus_ = bus.connection;
    }
    void TearDown() override {
        // The notifier goes first, while its service is still there. Waiting for the name to be
        // free keeps the next case's start_service from taking the old mock for its own.
        notifier_.reset();
        if (mock_ > 0) {
            stop(mock_);
            EXPECT_TRUE(wait_for_owner(bus_, false));
        }
    }

    // Starts the mock service, with the capabilities it reports when given.
    void start_service(std::optional<std::string> capabilities = std::nullopt) {
        std::vector<std::string> argv{python, "-m", "dbusmock", "--template", "notification_daemon"};
        // The mock takes its template's parameters as JSON; without them it reports its default
        // capabilities.
        if (capabilities) argv.insert(argv.end(), {"-p", "{\"capabilities\": \"" + *capabilities + "\"}"});
        mock_ = spawn(argv, quiet_output());
        ASSERT_GT(mock_, 0);
        ASSERT_TRUE(wait_for_owner(bus_, true)) << "the mock notification service did not come up";
    }

    // Created on first use, so a test decides whether the service is running before the notifier
    // exists.
    Notifier& notifier() {
        if (!notifier_) {
            notifier_ = create_notifier(NotifierOptions{
                .app_id = "app.mirevo.desktop",
                .open_uri = [this](const std::string& uri) { opened_.set_value(uri); },
            });
        }
        return *notifier_;
    }

    // The call takes over the floating `parameters`, while the caller must unref the reply. Null
    // means the call failed, with the failure already recorded, or took longer than 10 s.
    GVariant* call_mock(const char* method, GVariant* parameters, const char* reply_type) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, bus_name, object_path, "org.freedesktop.DBus.Mock", method,
                                                      parameters, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                      10000, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }

    // The arguments of every logged call of `method`, oldest first.
    std::vector<std::vector<GVariant*>> calls_of(const char* method) {
        std::vector<std::vector<GVariant*>> calls;
        // Each row of the reply is a time stamp and the call's arguments, every argument wrapped
        // in a variant.
        GVariant* reply = call_mock("GetMethodCalls", g_variant_new("(s)", method), "(a(tav))");
        if (reply == nullptr) return calls;
        GVariantIter* rows = nullptr;
        g_variant_get(reply, "(a(tav))", &rows);
        guint64 stamp = 0;
        GVariantIter* args = nullptr;
        while (g_variant_iter_next(rows, "(tav)", &stamp, &args)) {
            std::vector<GVariant*> row;
            GVariant* arg = nullptr;
            while (g_variant_iter_next(args, "v", &arg)) {
                row.push_back(arg);
                // "v" hands out a new reference each time. Keeping it here until the fixture is
                // destroyed lets tests use the plain pointers after the reply has been released.
                owned_.push_back(arg);
            }
            // Every row gets an iterator of its own from "(tav)", so it is freed inside the loop.
            g_variant_iter_free(args);
            calls.push_back(row);
        }
        g_variant_iter_free(rows);
        g_variant_unref(reply);
        return calls;
    }

    std::vector<NotifyCall> notify_calls() {
        std::vector<NotifyCall> out;
        for (const auto& args : calls_of("Notify")) {
            // The fields below are read by position, up to args[7], so a call of another length is
            // reported and left out.
            if (args.size() != 8) {
                ADD_FAILURE() << "Notify with " << args.size() << " arguments";
                continue;
            }
            NotifyCall call;
            call.app_name = g_variant_get_string(args[0], nullptr);
            call.replaces_id = g_variant_get_uint32(args[1]);
            call.app_icon = g_variant_get_string(args[2], nullptr);
            call.summary = g_variant_get_string(args[3], nullptr);
            call.body = g_variant_get_string(args[4], nullptr);
            GVariantIter iter;
            g_variant_iter_init(&iter, args[5]);
            const gchar* action = nullptr;
            while (g_variant_iter_next(&iter, "&s", &action)) call.actions.emplace_back(action);
            // The lookup gives null when the hint is absent or of another type, and the field then
            // keeps its default. A found value is a new reference and must be released.
            if (GVariant* entry = g_variant_lookup_value(args[6], "desktop-entry", G_VARIANT_TYPE_STRING)) {
                call.desktop_entry = g_variant_get_string(entry, nullptr);
                g_variant_unref(entry);
            }
            if (GVariant* urgency = g_variant_lookup_value(args[6], "urgency", G_VARIANT_TYPE_BYTE)) {
                call.urgency = g_variant_get_byte(urgency);
                g_variant_unref(urgency);
            }
            call.timeout = g_variant_get_int32(args[7]);
            out.push_back(call);
        }
        return out;
    }

    // Destroyed after TearDown, so arguments read anywhere in the test stay valid to its end.
    ~NotifierTest() override {
        for (GVariant* value : owned_) g_variant_unref(value);
    }

    GDBusConnection* bus_ = nullptr;
    pid_t mock_ = -1;
    std::shared_ptr<Notifier> notifier_;
    std::promise<std::string> opened_;
    std::vector<GVariant*> owned_;
};

// In the body, "&", "<" and ">" are escaped while quotes stay as they are; the title goes out
// unescaped. Sticky toasts expect urgency 2 and timeout 0, the plain one leaves the timeout to the
// service with -1.
TEST_F(NotifierTest, EachToastBecomesOneNotifyCall) {
    start_service();
    const struct {
        Notification toast;
        std::string icon;
        std::string body;
        std::vector<std::string> actions;
        std::optional<std::uint8_t> urgency;  // 2: critical
        std::int32_t timeout;                 // 0: never expires, -1: the service decides
    } cases[] = {
        {note("Ann & <Bob>", "It's <on> & \"up\""), "", "It's &lt;on&gt; &amp; \"up\"", {}, std::nullopt, -1},
        {note("Public network", "Switch", "public", true, NotificationAction{"Open settings", "settings:network"},
              "file:///home/a%231/warning.png"),
         "file:///home/a%231/warning.png",
         "Switch",
         {"open", "Open settings"},
         2,
         0},
        {note("Blocked", "Input", "blocked", true), "", "Input", {}, 2, 0},
    };
    for (const auto& c : cases) notifier().show(c.toast);
    // The log is read only after drain, so that the calls for all the toasts shown have been made.
    notifier().drain();

    const auto calls = notify_calls();
    // Stops on a wrong count, as the loop uses the same index for the calls and the cases.
    ASSERT_EQ(calls.size(), std::size(cases));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(cases[i].toast.title);
        EXPECT_EQ(calls[i].app_name, "app.mirevo.desktop");
        EXPECT_EQ(calls[i].desktop_entry, "app.mirevo.desktop");
        // The two tagged toasts have different tags, so none of the three replaces another.
        EXPECT_EQ(calls[i].replaces_id, 0u);
        EXPECT_EQ(calls[i].app_icon, cases[i].icon);
        EXPECT_EQ(calls[i].summary, cases[i].toast.title) << "the summary is never markup";
        EXPECT_EQ(calls[i].body, cases[i].body);
        EXPECT_EQ(calls[i].actions, cases[i].actions);
        if (cases[i].urgency) {
            EXPECT_EQ(calls[i].urgency, cases[i].urgency);
        } else {
            // For a toast that is not sticky, a missing hint passes as well as a lower urgency;
            // critical does not.
            EXPECT_NE(calls[i].urgency, std::optional<std::uint8_t>(2));
        }
        EXPECT_EQ(calls[i].timeout, cases[i].timeout);
    }
}

// The first "public" gets id 1, "blocked" gets its own notification, and the second "public" is
// sent with replaces_id 1. The first withdraw closes id 1 and forgets the tag, so the repeated one
// sends nothing.
TEST_F(NotifierTest, ATagKeepsOneNotificationThatWithdrawCloses) {
    start_service();
    notifier().show(note("first", "b", "public", true));
    notifier().show(note("other", "b", "blocked"));
    notifier().show(note("second", "b", "public", true));
    notifier().withdraw("public");
    notifier().withdraw("public");
    notifier().withdraw("never-shown");
    notifier().drain();

    const auto calls = notify_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].replaces_id, 0u);
    EXPECT_EQ(calls[1].replaces_id, 0u);
    EXPECT_EQ(calls[2].replaces_id, 1u) << "the second \"public\" replaces the first (id 1)";
    const auto closes = calls_of("CloseNotification");
    ASSERT_EQ(closes.size(), 1u) << "one close for the one shown \"public\"; nothing for unknown tags";
    // The mock logs this id as a signed number, while Notify's replaces_id is read as an unsigned
    // one; the getter must match the logged type.
    EXPECT_EQ(g_variant_get_int32(closes[0][0]), 1);
}

TEST_F(NotifierTest, WithoutBodyMarkupTheBodyGoesAsItIs) {
    // The list leaves out "body-markup". Such a service shows the body literally, so an escaped
    // "&amp;" would be seen by the user.
    start_service("body actions");
    notifier().show(note("t", "a & <b>"));
    notifier().drain();
    const auto calls = notify_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "a & <b>");
}

TEST_F(NotifierTest, AClickOnTheButtonOpensItsUri) {
    start_service();
    notifier().show(note("t", "b", "public", false, NotificationAction{"Open", "settings:wifi"}));
    notifier().drain();
    // Makes sure that the notification exists before its button is clicked.
    ASSERT_EQ(notify_calls().size(), 1u);

    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    // The new mock gave its first notification id 1, and "open" is the id the notifier gives to
    // its button, as the first test shows.
    g_variant_builder_add(&args, "v", g_variant_new_uint32(1));
    g_variant_builder_add(&args, "v", g_variant_new_string("open"));
    // Makes the mock send the signal a real service sends on a click; "us" says that its arguments
    // are an unsigned id and a string.
    GVariant* reply = call_mock("EmitSignal", g_variant_new("(sssav)", bus_name, "ActionInvoked", "us", &args), "()");
    if (reply != nullptr) g_variant_unref(reply);

    // The click arrives as a signal some time later, so the test waits for the promise that
    // open_uri fulfils. A click handled before this line is not lost, since the promise keeps the
    // value.
    auto opened = opened_.get_future();
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(opened.get(), "settings:wifi");
}

// The bus cannot start a service by itself, so the first show and withdraw meet no owner and drain
// must still return. The single call at the end shows that the earlier toast was dropped, not kept
// for later.
TEST_F(NotifierTest, WithoutAServiceNothingIsShownAndNothingFails) {
    notifier().show(note("t", "b", "public", true));
    notifier().withdraw("public");
    notifier().drain();
    // Once a service appears, the same notifier works.
    start_service();
    notifier().show(note("later", "b"));
    notifier().drain();
    const auto calls = notify_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "later");
}

}  // namespace
}  // namespace mirevo::platform

#else

// Keeps one test in such a build, so the results give the reason instead of leaving the suite out
// silently.
TEST(NotifierTest, Skipped) { GTEST_SKIP() << "this build has no libnotify (or no GIO for the test)"; }

#endif

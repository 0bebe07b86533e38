// The gamepad driver commands: real downloads from a server of the test on 127.0.0.1 into a
// temporary folder of the test, with a signature verdict, an elevated runner and a list of
// installed programs that the test sets up, and a host that records the flag, "changed",
// telemetry and the keys it was asked to translate.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/driver/driver_commands.hpp"
#include "core/crypto/digest.hpp"
#include "platform/fake/fake_driver_installer.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo {
namespace {

namespace fs = std::filesystem;
using test::file_mode;
using test::read_bytes;
using platform::ElevatedRun;
using platform::UninstallEntry;
using platform::UninstallView;
using Outcome = platform::ElevatedRun::Outcome;
using testing::HttpReply;
using testing::HttpTestServer;

// Keeps a log of what the commands do to their host, so the tests can also prove that a refused
// command did nothing. The two public settings, kind and needs_driver, choose which refusals
// apply.
class RecordingDriverHost final : public DriverHost {
public:
    bool pad_needs_driver() const override { return needs_driver; }
    std::string install_kind() const override { return kind; }
    // Returns the earlier value, which is how a command learns in one atomic step whether another
    // change already holds the flag. The write is logged before the exchange, so an attempt that
    // finds the flag taken is logged too.
    bool exchange_change_running(bool running) override {
        flag_writes.push_back(running);
        return change_running.exchange(running);
    }
    void emit_changed() override { ++changed; }
    void capture(std::string_view event, const nlohmann::json& properties) override {
        // The properties are kept as text and parsed again when the stages are read, which keeps
        // the log free of references to the caller's object.
        captures.emplace_back(std::string(event), properties.dump());
    }
    // Wraps the key, so an expected text such as T(error.driver.copy) shows both which key was
    // asked for and that the answer went through translation.
    std::string translate(std::string_view key) const override { return "T(" + std::string(key) + ")"; }

    // The "stage" of each capture, checking that each was the driver event with that one key.
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& [event, properties] : captures) {
            EXPECT_EQ(event, "desktop_gamepad_driver");
            const auto json = nlohmann::json::parse(properties);
            EXPECT_EQ(json.size(), 1u) << properties;
            // An event without a stage gives "?", which matches none of the expected lists and so
            // fails in the caller's comparison.
            out.push_back(json.value("stage", "?"));
        }
        return out;
    }

    // Back to a fresh host of the same install kind.
    void reset() {
        // Clears the log and the flag but leaves kind and needs_driver alone. Tests that loop set
        // those, and the flag, after calling this.
        change_running = false;
        flag_writes.clear();
        changed = 0;
        captures.clear();
    }

    std::string kind = "direct";
    bool needs_driver = true;
    std::atomic<bool> change_running{false};
    std::vector<bool> flag_writes;
    int changed = 0;
    std::vector<std::pair<std::string, std::string>> captures;
};

// Bytes that stand for the published installer.
std::string installer_bytes() {
    // Two letters and 5000 computed bytes, 5002 in all. The content is the same on each call,
    // which lets the case table and the fixture build it separately and still agree on length and
    // digest.
    std::string bytes = "MZ";
    for (int i = 0; i < 5000; ++i) bytes += static_cast<char>((i * 131 + 7) & 0xFF);
    return bytes;
}

// Sets up one set of facilities in which the download is real and the signature check, the
// elevated runner and the program list are fakes.
class DriverCommandsTest : public ::testing::Test {
protected:
    DriverCommandsTest() {
        auto signatures = std::make_unique<platform::FakeCodeSignatures>();
        auto runner = std::make_unique<platform::FakeElevatedRunner>();
        auto programs = std::make_unique<platform::FakeInstalledPrograms>();
        // The plain pointers are taken before ownership moves into facilities_ below. They stay
        // valid as long as facilities_ keeps these objects, so a test that replaces one must not
        // use its pointer afterwards.
        signatures_ = signatures.get();
        runner_ = runner.get();
        programs_ = programs.get();
        // The proxy of the system is left out, since the requests go to a server on this machine.
        facilities_ = {.downloads = platform::create_installer_downloads(
                           {.temp_folder = temp_folder(), .system_proxy = false}),
                       .signatures = std::move(signatures),
                       .runner = std::move(runner),
                       .programs = std::move(programs)};
        // A good answer by default; a case that needs another one serves the same path again
        // before it installs.
        server_.serve("/ViGEmBus.exe", {.body = installer_});
    }

    // A path below the scratch folder that nothing here creates, so the commands have to cope with
    // a temporary folder that does not exist yet.
    fs::path temp_folder() const { return scratch_.path() / "tmp"; }
    fs::path download_folder() const { return temp_folder() / "Mirevo-ViGEmBus"; }
    // The exact name is spelled out because the tests place a link there beforehand and look for
    // the file afterwards.
    fs::path installer_path() const { return download_folder() / "ViGEmBus_1.22.0_x64_x86_arm64.exe"; }

    // Length and digest are those of the good bytes, whatever the server sends. The cases can
    // therefore spoil the reply alone and see the check refuse it.
    DriverRelease release() const {
        return {.url = server_.url("/ViGEmBus.exe"), .length = installer_.size(), .sha256 = sha256_hex(installer_)};
    }

    // Runs the command to its end on the calling thread, so the log can be read without waiting.
    std::expected<void, std::string> install() { return install_gamepad_driver(host_, facilities_, release()); }
    std::expected<void, std::string> uninstall() { return uninstall_gamepad_driver(host_, facilities_); }

    // Every change that started ends the same way: flag cleared, "changed" before and after.
    void expect_change_ended() {
        EXPECT_FALSE(host_.change_running.load());
        // The exact list matters: one true and one false, so the flag was taken once and given
        // back once. A second false could clear the flag of a later change.
        EXPECT_EQ(host_.flag_writes, (std::vector<bool>{true, false}));
        EXPECT_EQ(host_.changed, 2);
    }

    // Declared first because members are built in order of declaration and the constructor's body
    // serves these bytes.
    const std::string installer_ = installer_bytes();
    test::TempFolder scratch_{"mirevo-driver"};
    HttpTestServer server_;
    RecordingDriverHost host_;
    // Not owned: these three point into facilities_ and are filled in by the constructor.
    platform::FakeCodeSignatures* signatures_;
    platform::FakeElevatedRunner* runner_;
    platform::FakeInstalledPrograms* programs_;
    platform::DriverFacilities facilities_;
};

using Result = std::optional<std::string>;  // none: success

// One way an installation can end. An empty result means success; otherwise it is the exact text
// the user gets.
struct InstallCase {
    const char* name;
    HttpReply reply;          // what the server answers for the installer
    bool signature_verifies;
    // Ignored in the cases where a check fails first. They are given a successful exit here, so a
    // run that should not have happened would show up as an unexpected success.
    ElevatedRun run;          // what the elevated run answers, when it is reached
    Result result;
    bool runs;                // the installer is started
};

// Lets a failure name its case; the default output would print the whole 5002 byte body.
void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

constexpr std::string_view kNotExpected = "The downloaded driver is not the expected file. Nothing was installed.";
constexpr std::string_view kNotInstalled = "The driver was not installed.";

std::string corrupted(std::string bytes) {
    // Flips a single bit in the middle, so the length still fits and just the digest can tell the
    // difference.
    bytes[bytes.size() / 2] ^= 0x01;
    return bytes;
}

// The table is built at the first call rather than as a global, so it does not depend on the order
// in which globals are initialised.
const std::vector<InstallCase>& install_cases() {
    // Made anew because the table is needed when the tests are registered, before any fixture
    // exists.
    const std::string good = installer_bytes();
    const ElevatedRun exited0{Outcome::exited, 0};
    // Exit codes 0 and 3010 count as installed, the latter with a restart pending. Other codes are
    // shown as unsigned decimals, so 0xFFFFFFFF reads 4294967295 and not -1. A run without a known
    // exit code is no success. In "BodyCutShort" 100 of 5002 bytes arrive, so the text must speak
    // of 4902 remaining.
    static const std::vector<InstallCase> cases = {
        {"Installed", {.body = good}, true, exited0, std::nullopt, true},
        {"RestartRequiredCountsAsInstalled", {.body = good}, true, {Outcome::exited, 3010}, std::nullopt, true},
        {"InstallerFailed", {.body = good}, true, {Outcome::exited, 1603},
         "The driver installer stopped (code 1603).", true},
        {"ExitCodeIsUnsignedDecimal", {.body = good}, true, {Outcome::exited, 0xFFFFFFFFu},
         "The driver installer stopped (code 4294967295).", true},
        {"ElevationDeclined", {.body = good}, true, {Outcome::not_started, 0}, std::string(kNotInstalled), true},
        {"ExitCodeUnreadableIsNoSuccess", {.body = good}, true, {Outcome::exit_code_unknown, 0},
         std::string(kNotInstalled), true},
        {"InstallerStillRunningAfterTheWait", {.body = good}, true, {Outcome::timed_out, 0},
         std::string(kNotInstalled), true},
        {"SignatureDoesNotVerify", {.body = good}, false, exited0,
         "The driver's signature could not be verified. Nothing was installed.", false},
        {"SameLengthOtherDigest", {.body = corrupted(good)}, true, exited0, std::string(kNotExpected), false},
        {"ShorterFile", {.body = good.substr(0, good.size() - 1)}, true, exited0, std::string(kNotExpected), false},
        {"LongerFile", {.body = good + "!"}, true, exited0, std::string(kNotExpected), false},
        {"LongerFileOfUnknownLength", {.body = good + "!", .close_delimited = true}, true, exited0,
         std::string(kNotExpected), false},
        {"BodyCutShort", {.body = good, .send_only = 100}, true, exited0,
         "Could not download the driver: transfer closed with " + std::to_string(good.size() - 100) +
             " bytes remaining to read",
         false},
        {"NotFound", {.status = 404, .body = "no"}, true, exited0,
         "Could not download the driver: The requested URL returned error: 404", false},
    };
    return cases;
}

class InstallOutcomes : public DriverCommandsTest, public ::testing::WithParamInterface<InstallCase> {};

// Walks the whole command for each row: download, check of the file, signature, elevated run,
// removal of the file. Whatever the row, the change must end in the same clean state.
TEST_P(InstallOutcomes, AnswerTheirTextClearTheFlagAndLeaveNoInstaller) {
    const auto& c = GetParam();
    // Replaces the good answer the fixture has set for this path.
    server_.serve("/ViGEmBus.exe", c.reply);
    signatures_->verdict = c.signature_verifies;
    runner_->answer = c.run;

    const auto result = install();

    // Turns the command's answer into the table's form, so that success and each error text are
    // compared in one step.
    EXPECT_EQ(result ? Result() : Result(result.error()), c.result);
    EXPECT_EQ(host_.stages(), (std::vector<std::string>{"started", c.result ? "failed" : "installed"}));
    expect_change_ended();
    // Fatal, because the lines below index the first call. A declined elevation still counts as a
    // call: the runner was asked, it just did not start the program.
    ASSERT_EQ(runner_->calls.size(), c.runs ? 1u : 0u);
    if (c.runs) {
        EXPECT_EQ(runner_->calls[0].program, installer_path());
        // The installer is started without any parameters, which is not the same as with an empty
        // string.
        EXPECT_EQ(runner_->calls[0].parameters, std::nullopt);
        EXPECT_EQ(runner_->calls[0].limit, std::chrono::minutes(15));
    }
    // Looks at the path itself without following a link, so a link left behind would count as
    // something that still exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(installer_path()))) << "the installer is removed";
    EXPECT_EQ(file_mode(download_folder()), 0700u) << "the download folder stays, private";
}

INSTANTIATE_TEST_SUITE_P(Table, InstallOutcomes, ::testing::ValuesIn(install_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverCommandsTest, TheCheckedInstallerIsTheFileThatRuns) {
    ASSERT_TRUE(install().has_value());
    ASSERT_EQ(runner_->calls.size(), 1u);
    const auto& run = runner_->calls[0];
    // The runner notes these bytes at the moment of the run. Reading the file here would be too
    // late, since the command removes it before it returns.
    EXPECT_EQ(run.bytes, installer_) << "the bytes that run are the bytes that were checked";
    EXPECT_EQ(run.file_mode, 0700u) << "runnable by this user, writable by nobody else";
    EXPECT_EQ(run.folder_mode, 0700u) << "in a folder nobody else can write";
    // One check, on the same path that was run. A second copy checked elsewhere would say nothing
    // about the file that starts.
    EXPECT_EQ(signatures_->checked, std::vector<fs::path>{installer_path()});
}

TEST_F(DriverCommandsTest, ALeftoverAtTheInstallerPathIsReplacedAndALinkNeverFollowed) {
    // The folder has to exist before a link can be put into it; the command must then accept a
    // folder that is already there.
    fs::create_directories(download_folder());
    const auto victim = scratch_.path() / "victim";
    { std::ofstream(victim) << "keep me"; }
    // The link sits where the installer is to be written. Opening that path in the ordinary way
    // would write through it into the other file.
    fs::create_symlink(victim, installer_path());

    ASSERT_TRUE(install().has_value());
    ASSERT_EQ(runner_->calls.size(), 1u);
    EXPECT_EQ(runner_->calls[0].bytes, installer_);
    // Proves that the link was replaced and not written through. Removing the installer afterwards
    // did not touch this file either.
    EXPECT_EQ(read_bytes(victim), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(installer_path())));
}

TEST_F(DriverCommandsTest, WithNothingConfiguredTheDownloadFails) {
    // A release with nothing filled in, so there is no address to download from.
    const auto result = install_gamepad_driver(host_, facilities_, DriverRelease{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("Could not download the driver: ", 0), 0u) << result.error();
    // Something must follow the fixed beginning, so the user is told a reason; its wording is left
    // open.
    EXPECT_GT(result.error().size(), std::string_view("Could not download the driver: ").size());
    EXPECT_EQ(host_.stages(), (std::vector<std::string>{"started", "failed"}));
    // A failed download is a change that had started, so it clears the flag and announces its end
    // like the others, unlike a refusal.
    expect_change_ended();
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(DriverCommandsTest, ADownloadFolderThatCannotBeMadeAnswersTheSystemsText) {
    // The scratch folder is made and then a plain file takes the place of its subfolder, so no
    // folder can be created beneath it.
    fs::create_directories(scratch_.path());
    { std::ofstream(temp_folder()) << "a file where the temporary folder should be"; }
    const auto result = install();
    ASSERT_FALSE(result);
    // The system's own message is passed on with its error number; the number itself is not fixed
    // here.
    EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
    EXPECT_EQ(host_.stages(), (std::vector<std::string>{"started", "failed"}));
    expect_change_ended();
    // The folder is prepared before anything is fetched, so the server must not have been asked at
    // all.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DriverCommandsTest, TheStoreInstallKindRefusesInstallingWithoutAnyEffect) {
    // A copy from the store may not install the driver itself.
    host_.kind = "store";
    const auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "T(error.driver.copy)");
    EXPECT_EQ(host_.changed, 0);
    EXPECT_TRUE(host_.captures.empty());
    // The refusal comes before the flag is touched. Had the flag been taken and given back, two
    // writes would be listed here.
    EXPECT_TRUE(host_.flag_writes.empty());
    EXPECT_TRUE(server_.requests().empty());

    // Removal has no such check.
    programs_->views[UninstallView::native] = {{"{F6D3C5A1-0000-4000-8000-000000000001}", "ViGEm Bus Driver"}};
    // The kind is still "store" at this point, so this shows that a driver can be removed from
    // such a copy as well.
    EXPECT_TRUE(uninstall().has_value());
}

TEST_F(DriverCommandsTest, WhereThePadNeedsNoDriverBothCommandsSaySoWithoutAnyEffect) {
    host_.needs_driver = false;
    // A driver that could be removed is listed on purpose, so the refusal cannot be explained by
    // an empty list.
    programs_->views[UninstallView::native] = {{"{F6D3C5A1-0000-4000-8000-000000000001}", "ViGEm Bus Driver"}};
    // Every install kind, and also while a change is said to run: the answer is the same.
    for (const bool running : {false, true}) {
        for (const char* kind : {"direct", "local", "store", "msix"}) {
            // Comes before the two settings below, since it would put the running flag back to
            // false.
            host_.reset();
            host_.kind = kind;
            host_.change_running = running;
            for (const auto& result : {install(), uninstall()}) {
                ASSERT_FALSE(result) << kind;
                // Holds for "store" and for a running change too, so this check comes before both
                // of the others; their texts would appear here if it did not.
                EXPECT_EQ(result.error(), "T(error.driver.not_needed)") << kind;
            }
            EXPECT_EQ(host_.changed, 0);
            EXPECT_TRUE(host_.captures.empty());
            EXPECT_TRUE(host_.flag_writes.empty());
            // The flag is left as it was found: a command that is refused must not clear the flag
            // of a change that belongs to someone else.
            EXPECT_EQ(host_.change_running.load(), running);
        }
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(runner_->calls.empty());
    // Not even the list of installed programs is read when there is no driver to look for.
    EXPECT_TRUE(programs_->asked.empty());
}

TEST_F(DriverCommandsTest, OtherInstallKindsMayInstall) {
    for (const char* kind : {"direct", "local", "msix"}) {
        // Starts each kind with an empty log and a cleared flag.
        host_.reset();
        host_.kind = kind;
        EXPECT_TRUE(install().has_value()) << kind;
    }
}

TEST_F(DriverCommandsTest, WhileAChangeRunsAnotherIsRefusedWithoutEffect) {
    programs_->views[UninstallView::native] = {{"{F6D3C5A1-0000-4000-8000-000000000001}", "ViGEm Bus Driver"}};
    std::vector<std::string> refusals;
    int changed_during = 0;
    // Called by the fake runner in the middle of the outer installation, on the same thread. A
    // command that waited for its turn instead of refusing would never return from here.
    runner_->during_run = [&] {
        changed_during = host_.changed;
        // Both commands are tried while the flag is held. Each has a text of its own: "installing"
        // for the installation and "changing" for the removal.
        const auto second_install = install();
        const auto removal = uninstall();
        refusals = {second_install ? "" : second_install.error(), removal ? "" : removal.error()};
        EXPECT_EQ(host_.changed, changed_during) << "a refusal emits nothing";
        EXPECT_TRUE(host_.change_running.load()) << "a refusal leaves the running change's flag";
    };
    ASSERT_TRUE(install().has_value());
    EXPECT_EQ(refusals, (std::vector<std::string>{"T(error.driver.installing)", "T(error.driver.changing)"}));
    // Just the outer installation has left stages; the refused calls captured nothing.
    EXPECT_EQ(host_.stages(), (std::vector<std::string>{"started", "installed"}));
    // The nested installation never reached the runner, or there would be a second call.
    EXPECT_EQ(runner_->calls.size(), 1u);
    EXPECT_FALSE(host_.change_running.load());

    // The same the other way round: an installation while a removal runs.
    host_.reset();
    runner_->calls.clear();
    // Replaces the first function, which would otherwise run again and overwrite the refusals with
    // two entries.
    runner_->during_run = [&] {
        const auto during = install();
        refusals = {during ? "" : during.error()};
    };
    ASSERT_TRUE(uninstall().has_value());
    EXPECT_EQ(refusals, std::vector<std::string>{"T(error.driver.installing)"});
    // A removal reports its end alone. Unlike an installation it captures no "started" stage
    // first.
    EXPECT_EQ(host_.stages(), std::vector<std::string>{"removed"});
}

// Stands for a system service that fails by throwing instead of answering no.
class ThrowingSignatures final : public platform::CodeSignatures {
public:
    bool verifies(platform::DownloadedFile&) const override { throw std::runtime_error("trust service crashed"); }
};

TEST_F(DriverCommandsTest, AChangeThatEndsByAnExceptionFailsWithItsText) {
    // Destroys the fake, so signatures_ points to nothing from here on and this test does not use
    // it.
    facilities_.signatures = std::make_unique<ThrowingSignatures>();
    const auto result = install();
    ASSERT_FALSE(result);
    // The exception's own text becomes the error. The checks below show that the flag is released
    // on this path too; if it stayed set, later changes would be refused.
    EXPECT_EQ(result.error(), "trust service crashed");
    EXPECT_EQ(host_.stages(), (std::vector<std::string>{"started", "failed"}));
    expect_change_ended();
}

TEST_F(DriverCommandsTest, WithThisSystemsStandInsNothingIsEverInstalledOrRemoved) {
    // The facilities this build really uses, in place of the fixture's fakes.
    auto facilities = platform::create_driver_facilities({.temp_folder = temp_folder(), .system_proxy = false});
    const auto installed = install_gamepad_driver(host_, facilities, release());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), kNotInstalled);
    // The file was downloaded and then removed again, although nothing was able to run it.
    EXPECT_FALSE(fs::exists(installer_path()));
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/ViGEmBus.exe"}) << "the download itself is real";

    // Without this the log of the installation would be mixed into the checks of the removal.
    host_.reset();
    const auto removed = uninstall_gamepad_driver(host_, facilities);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "The driver is not in the list of installed programs; remove it in Settings › Apps.");
    EXPECT_EQ(host_.stages(), std::vector<std::string>{"remove_failed"});
    expect_change_ended();
}

// --- Removal ---------------------------------------------------------------------------------

constexpr std::string_view kCode = "{F6D3C5A1-0000-4000-8000-000000000001}";
// A second valid product code, so a test can tell which of two entries was chosen.
constexpr std::string_view kOtherCode = "{0A0B0C0D-0000-4000-8000-000000000002}";
constexpr std::string_view kNotInList =
    "The driver is not in the list of installed programs; remove it in Settings › Apps.";

// One way a removal can end, from the lists it searches to the code it hands over.
struct RemovalCase {
    const char* name;
    // An empty list and a missing key are different inputs: the first view opens and holds
    // nothing. In both cases the search must go on to the other view.
    std::map<UninstallView, std::vector<UninstallEntry>> views;  // a missing view cannot be opened
    ElevatedRun run;
    Result result;
    // Empty when no entry qualifies; then no program may be started at all.
    std::optional<std::string_view> removed_code;  // the product code handed to the Installer
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

std::vector<UninstallEntry> just_the_driver() { return {{std::string(kCode), "ViGEm Bus Driver"}}; }

const std::vector<RemovalCase>& removal_cases() {
    const ElevatedRun exited0{Outcome::exited, 0};
    // An entry qualifies when its display name contains the driver's name in the same case and its
    // key is a product code in braces; "ViGEmBus" and "{abc" are not. The native view is searched
    // before the 32-bit one. Exit code 1605, product not installed, counts as removed because the
    // wanted state is reached, and so does 3010.
    static const std::vector<RemovalCase> cases = {
        {"Removed", {{UninstallView::native, just_the_driver()}}, exited0, std::nullopt, kCode},
        {"AlreadyGoneForTheInstaller", {{UninstallView::native, just_the_driver()}}, {Outcome::exited, 1605},
         std::nullopt, kCode},
        {"RestartRequired", {{UninstallView::native, just_the_driver()}}, {Outcome::exited, 3010}, std::nullopt,
         kCode},
        {"InstallerFailed", {{UninstallView::native, just_the_driver()}}, {Outcome::exited, 1603},
         "The driver was not removed (code 1603).", kCode},
        {"ElevationDeclined", {{UninstallView::native, just_the_driver()}}, {Outcome::not_started, 0},
         "The driver was not removed.", kCode},
        {"ExitCodeUnreadableIsNoSuccess", {{UninstallView::native, just_the_driver()}},
         {Outcome::exit_code_unknown, 0}, "The driver was not removed.", kCode},
        {"StillRunningAfterTheWait", {{UninstallView::native, just_the_driver()}}, {Outcome::timed_out, 0},
         "The driver was not removed.", kCode},
        {"FoundInThe32BitViewOnly", {{UninstallView::native, {}}, {UninstallView::wow32, just_the_driver()}}, exited0,
         std::nullopt, kCode},
        {"FoundWhenTheNativeViewCannotBeOpened", {{UninstallView::wow32, just_the_driver()}}, exited0, std::nullopt,
         kCode},
        {"NativeViewFirst",
         {{UninstallView::native, {{std::string(kOtherCode), "ViGEm Bus Driver 1.22"}}},
          {UninstallView::wow32, just_the_driver()}},
         exited0, std::nullopt, kOtherCode},
        {"KeyNameThatIsNoProductCodeIsPassedOver",
         {{UninstallView::native, {{"ViGEmBus", "ViGEm Bus Driver"}, {std::string(kCode), "ViGEm Bus Driver"}}}},
         exited0, std::nullopt, kCode},
        {"OnlyEntryHasNoProductCode", {{UninstallView::native, {{"ViGEmBus", "ViGEm Bus Driver"}, {"{abc", "ViGEm Bus Driver"}}}},
         exited0, std::string(kNotInList), std::nullopt},
        {"DisplayNameIsCaseSensitive", {{UninstallView::native, {{std::string(kCode), "vigem bus driver"}}}}, exited0,
         std::string(kNotInList), std::nullopt},
        {"EntriesWithoutDisplayNameArePassedOver",
         {{UninstallView::native, {{std::string(kOtherCode), std::nullopt}, {std::string(kCode), "ViGEm Bus Driver"}}}},
         exited0, std::nullopt, kCode},
        {"OtherProgramsOnly", {{UninstallView::native, {{std::string(kCode), "Another Driver"}}}, {UninstallView::wow32, {}}},
         exited0, std::string(kNotInList), std::nullopt},
        {"NeitherViewCanBeOpened", {}, exited0, std::string(kNotInList), std::nullopt},
    };
    return cases;
}

class RemovalOutcomes : public DriverCommandsTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalOutcomes, AnswerTheirTextAndClearTheFlag) {
    const auto& c = GetParam();
    // Replaces all the views at once, so a view the case leaves out is missing for the command as
    // well.
    programs_->views = c.views;
    runner_->answer = c.run;

    const auto result = uninstall();

    EXPECT_EQ(result ? Result() : Result(result.error()), c.result);
    // A single stage is expected for each outcome, and a driver that was not found is reported as
    // a failed removal.
    EXPECT_EQ(host_.stages(), std::vector<std::string>{c.result ? "remove_failed" : "removed"});
    expect_change_ended();
    if (c.removed_code) {
        ASSERT_EQ(runner_->calls.size(), 1u);
        EXPECT_EQ(runner_->calls[0].program, "msiexec.exe");
        // Removes the product by its code, with a basic progress window and without restarting the
        // computer. The code is placed in the line unquoted, which works because the search has
        // accepted nothing but a product code.
        EXPECT_EQ(runner_->calls[0].parameters, "/x " + std::string(*c.removed_code) + " /qb /norestart");
        EXPECT_EQ(runner_->calls[0].limit, std::chrono::minutes(15));
    } else {
        // With nothing to remove, the user must not be asked for elevation.
        EXPECT_TRUE(runner_->calls.empty());
    }
    // A removal works from the local list alone and has no need to download the installer.
    EXPECT_TRUE(server_.requests().empty());
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, RemovalOutcomes, ::testing::ValuesIn(removal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirevo

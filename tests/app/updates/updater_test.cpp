// The updater against a real HTTPS server on loopback (its own test CA), a real phone link
// server for the idle test and the claim, and keys and signatures made by minisign.
#include "app/updates/updater.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/text/language.hpp"
#include "app/updates/minisign.hpp"
#include "core/server/registry.hpp"
#include "tests/app/updates/signing_keys.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/server_harness.hpp"

namespace mirevo::updates {
namespace {

using namespace std::chrono_literals;
using test::SignatureForm;
using testing::HttpsReply;

constexpr std::string_view platform_name = "linux-x86_64";
constexpr std::string_view manifest_path = "/dl/desktop/v3/latest.json";
constexpr std::string_view installer_path = "/dl/desktop/mirevo-desktop-1.2.0.bin";

// The value of i * 7 + 3 wraps in a char and repeats after 256 bytes, so neighbouring bytes
// differ. At 200,000 bytes the body is larger than one 65,536-byte read, so it has to be put
// together from several.
const std::string installer = [] {
    std::string bytes(200'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    return bytes;
}();

// The defaults describe a release that passes, so a test case names just the field it wants wrong.
// An empty url or signature is filled in by serve_manifest, because the real values depend on the
// running server and the generated key.
struct ManifestFields {
    std::string version = "1.2.0";
    std::string url{};  // empty: the installer on the test server
    std::string signature{};
    // Held as JSON rather than as a number so that a case can send text, a float or a negative
    // value; nullopt leaves the key out of the manifest.
    std::optional<nlohmann::json> protocol = 3;
    std::optional<std::uint64_t> length{};
};

// The fixture joins three parts: the phone link server of the harness, an HTTPS server that plays
// the download site, and an Updates object built per test from options() and make_updates(). The
// hooks write into counters here, and the tests read those together with the request log of the
// HTTPS server to see what the updater did.
class Updater : public ::testing::Test, public test::ServerHarness {
protected:
    Updater() : test::ServerHarness("mirevo-updater") {}

    void SetUp() override {
        // The tests compare whole English messages, so the language is fixed before the updater
        // can produce one.
        ASSERT_TRUE(store_language_choice("en"));
        ASSERT_TRUE(key_.ok()) << "minisign could not make a key pair";
        // A failed ASSERT inside a helper just returns from that helper; this macro makes it end
        // SetUp as well, so no test runs without its server.
        ASSERT_NO_FATAL_FAILURE(start_server({}, test::harness_config("1.1.0")));
        // The trusted comment names product, version and platform. It has to agree with the
        // release being installed, so this one signature fits version 1.2.0 on linux-x86_64 and
        // nothing else.
        good_signature_ = key_.sign(installer, "mirevo-desktop 1.2.0 linux-x86_64");
        ASSERT_FALSE(good_signature_.empty());
        https_.serve(std::string(installer_path), HttpsReply{.body = installer});
    }

    // A baseline in which a check and a verified download succeed. Tests copy it and change one
    // setting, so a refusal can be traced to that setting.
    UpdateOptions options() const {
        UpdateOptions o;
        o.kind = InstallKind::direct;
        o.current_version = "1.1.0";
        o.trust = PackageTrust{std::nullopt, Trust::updater};
        o.public_key = key_.public_key();
        // Release URLs are held to this host, which is why serve_manifest builds its default URL
        // from the same server.
        o.download_host = https_.host();
        o.platform = std::string(platform_name);
        // Just the path is set; the file does not exist until a test writes it, so automatic
        // updates are on by default.
        o.off_marker = files_.path() / "automatic-updates-off";
        o.download_folder = files_.path() / "downloads";
        o.http.extra_ca_file = https_.ca_file();
        // Limits with room for a loaded machine, where loading the CA bundle under the
        // sanitizers takes seconds (the stall clock runs from the start of the request).
        o.check_timeout = 30s;
        // The total limit is four times the stall limit, so a transfer that stops halfway is ended
        // by the stall limit and not by this one.
        o.download_timeout = 60s;
        o.stall_limit = 15s;
        return o;
    }

    // The hooks capture the fixture, so the returned object must not outlive the test. install_ is
    // handed over by value at this point and must be set before the call, while refused_ is read
    // again each time the hook runs.
    std::unique_ptr<Updates> make_updates(UpdateOptions o) {
        UpdateHooks hooks;
        hooks.server = [this] { return server_; };
        hooks.emit_update_changed = [this] { ++update_changed_; };
        hooks.install = install_;
        hooks.restart = [this] { ++restarts_; };
        hooks.refused_version = [this] { return refused_; };
        return std::make_unique<Updates>(std::move(o), std::move(hooks));
    }

    // Puts a manifest at the path the updater asks for. Calling it again changes what the next
    // check sees, which is how a test moves from one release to another on the same Updates
    // object.
    void serve_manifest(ManifestFields fields) {
        nlohmann::json entry = {{"url", fields.url.empty() ? https_.url(installer_path) : fields.url},
                                {"signature", fields.signature.empty() ? good_signature_ : fields.signature}};
        // An absent length and a wrong one are different cases, so the key is left out instead of
        // being written as null.
        if (fields.length) entry["length"] = *fields.length;
        nlohmann::json manifest = {{"version", fields.version},
                                   {"notes", "Fixes."},
                                   {"pub_date", "2026-12-01T00:00:00Z"},
                                   {"platforms", {{std::string(platform_name), entry}}}};
        if (fields.protocol) manifest["protocol"] = *fields.protocol;
        https_.serve(std::string(manifest_path), HttpsReply{.body = manifest.dump()});
    }

    // A check that finds 1.2.0 and makes it pending.
    void check_finds_release(Updates& updates) {
        // The empty braces take the defaults of ManifestFields: version 1.2.0, newer than the
        // 1.1.0 that options() reports as current.
        serve_manifest({});
        const auto checked = updates.check_for_update();
        ASSERT_TRUE(checked) << checked.error();
        // From here the request log holds one manifest request and update_changed_ stands at 1.
        // Tests that count requests or events later include these, for example
        // wait_for_requests(2) for the first request after this helper.
        ASSERT_EQ(updates.pending_version(), "1.2.0");
    }

    // A folder that was never created counts as empty. If the folder cannot be read, is_empty
    // returns false, so the expectation fails instead of passing by accident.
    [[nodiscard]] bool download_folder_empty() const {
        std::error_code error;
        const auto folder = files_.path() / "downloads";
        return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder, error);
    }
    // The claim is the updating flag in the state shared with the phone link server, read under
    // its lock. The install hook calls this too, to look at the flag in the middle of an install.
    [[nodiscard]] bool claimed() const { return server_->state.lock()->updating; }
    // Counts over the whole log since the server started, by exact target. Tests that need the
    // requests of one step take the count before and after it.
    [[nodiscard]] std::size_t requests_for(std::string_view path) const {
        std::size_t count = 0;
        for (const auto& request : https_.requests()) count += request.target == path ? 1 : 0;
        return count;
    }

    test::SigningKey key_{"release"};
    testing::HttpsTestServer https_;
    test::TempFolder files_{"mirevo-updater-files"};
    std::string good_signature_;
    // Atomic, like restarts_, because some tests run a check or an install on a second thread
    // while the test thread goes on.
    std::atomic<int> update_changed_{0};
    // None: this install cannot install (as a package or a build tree).
    std::function<std::expected<void, std::string>(int, const Release&)> install_;
    std::atomic<int> restarts_{0};
    // The version the refused_version hook reports; empty means that no version is held back.
    std::optional<std::string> refused_;
};

// The whole content of an open file, read as the install hook reads it.
std::string read_through(int fd) {
    std::string out;
    char buffer[65536];
    // pread takes its own offset, so the result does not depend on where the descriptor was left
    // after the download was written. The 200,000-byte installer needs at least four reads, for
    // example three of 65,536 and one of 3,392, and then a read of 0 ends the loop. An error ends
    // it too, and the short result then fails the comparison.
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    return out;
}

TEST_F(Updater, ANewerReleaseBecomesPendingAndAnOlderOneClearsIt) {
    auto updates = make_updates(options());
    ASSERT_NO_FATAL_FAILURE(check_finds_release(*updates));
    EXPECT_EQ(update_changed_, 1);
    // Comparing the dumped text fixes the order of the keys as well as their values. installs is
    // false because install_ was left empty.
    EXPECT_EQ(updates->update_status().dump(),
              R"({"channel":"direct","current":"1.1.0","available":"1.2.0","automatic":true,"publisher":null,"trust":"updater","installs":false})");
    const auto requests = https_.requests();
    // Has to be an ASSERT: the next lines index the list, which would be out of range if no
    // request had come in.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, manifest_path);

    // An older version and the current one itself both count as not newer. The check still
    // succeeds, and it clears what was pending.
    for (const char* version : {"1.0.0", "1.1.0"}) {
        serve_manifest({.version = version});
        ASSERT_TRUE(updates->check_for_update());
        EXPECT_EQ(updates->pending_version(), std::nullopt) << version;
    }
    // One event for 1.2.0, one for 1.0.0 and one for 1.1.0. The last check found nothing pending
    // and left nothing pending, so a successful check sends the event even without a change.
    EXPECT_EQ(update_changed_, 3);
    EXPECT_EQ(updates->update_status()["available"], nullptr);
}

// Each case offers 1.3.0, which is newer than both the current and the pending version, so the
// refusal cannot come from the version comparison. The pending 1.2.0 from the first check has to
// survive each of them.
TEST_F(Updater, AReleaseOutsideTheRulesIsRefusedAndThePendingUpdateKept) {
    auto updates = make_updates(options());
    ASSERT_NO_FATAL_FAILURE(check_finds_release(*updates));
    const std::string mismatch = "The update does not match this release channel.";
    // A path inside the permitted folder, so the cases about scheme, host and user info are wrong
    // in that one respect.
    const std::string base_path = "/dl/desktop/mirevo-desktop-1.3.0.bin";
    // Protocol must be the JSON integer 3: the text "3" and the float 3.0 are refused. The URL
    // cases are ones a plain prefix test would pass: /dl/desktop/../../elsewhere.bin starts with
    // /dl/desktop/ but resolves to /elsewhere.bin, and /dl/desktop/%2e%2E/x/y.bin resolves to
    // /dl/x/y.bin once its dots are decoded.
    const struct {
        const char* name;
        ManifestFields fields;
    } cases[] = {
        {"no protocol", {.version = "1.3.0", .protocol = std::nullopt}},
        {"protocol 2", {.version = "1.3.0", .protocol = 2}},
        {"protocol text", {.version = "1.3.0", .protocol = "3"}},
        {"protocol 3.0", {.version = "1.3.0", .protocol = 3.0}},
        {"protocol -3", {.version = "1.3.0", .protocol = -3}},
        {"http url", {.version = "1.3.0", .url = "http://" + https_.host() + base_path}},
        {"foreign host", {.version = "1.3.0", .url = "https://downloads.example.net" + base_path}},
        {"host as a prefix", {.version = "1.3.0", .url = "https://" + https_.host() + ".example.net" + base_path}},
        {"outside the base", {.version = "1.3.0", .url = https_.url("/dl/other/mirevo-desktop-1.3.0.bin")}},
        {"out of the base by dot segments", {.version = "1.3.0", .url = https_.url("/dl/desktop/../../elsewhere.bin")}},
        {"out of the base by encoded dots", {.version = "1.3.0", .url = https_.url("/dl/desktop/%2e%2E/x/y.bin")}},
        {"user info", {.version = "1.3.0", .url = "https://u:p@" + https_.host() + base_path}},
        {"a length above the cap", {.version = "1.3.0", .length = default_download_cap + 1}},
    };
    for (const auto& c : cases) {
        serve_manifest(c.fields);
        const auto checked = updates->check_for_update();
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error(), mismatch) << c.name;
        EXPECT_EQ(updates->pending_version(), "1.2.0") << c.name;
    }
    // Still the one event from the helper: a refused manifest changes nothing and announces
    // nothing.
    EXPECT_EQ(update_changed_, 1);
}

// A manifest with a valid newer release whose entry carries an array nested `depth` deep.
std::string deep_manifest(std::size_t depth) {
    // With depth 2 the entry ends in "extra":[[]], and the three braces close the entry, the
    // platforms and the manifest. At 300,000 levels the text is about 600,000 bytes, below the
    // size cap, so the nesting is what gets it refused; code that recursed once per level could
    // run out of stack on it.
    return R"({"version":"1.3.0","protocol":3,"platforms":{"linux-x86_64":{"url":"https://x/dl/desktop/a","signature":"",)"
           R"("extra":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}}}";
}

TEST_F(Updater, AnUnreadableManifestIsACheckError) {
    auto updates = make_updates(options());
    ASSERT_NO_FATAL_FAILURE(check_finds_release(*updates));
    // A different message from the one for a release that breaks the rules: here no usable release
    // could be read at all.
    const std::string check_error = "Could not check for updates. Try again later.";
    // Well formed and newer, but its one platform entry is for another system.
    const nlohmann::json no_entry = {{"version", "1.3.0"}, {"protocol", 3}, {"platforms", {{"linux-riscv64", {}}}}};
    // A redirect is an error like any other status and is not followed. The oversized body is one
    // byte over manifest_max_bytes, so it tests the exact edge of the limit.
    const struct {
        const char* name;
        HttpsReply reply;
    } cases[] = {
        {"status 404", {.status = 404, .body = "{}"}},
        {"status 500", {.status = 500}},
        {"redirect", {.status = 302, .headers = {{"Location", "https://127.0.0.1/elsewhere"}}}},
        {"not json", {.body = "<html>"}},
        {"no version", {.body = R"({"protocol":3,"platforms":{}})"}},
        {"bad version", {.body = R"({"version":"v1.3","protocol":3,"platforms":{}})"}},
        {"no entry for this system", {.body = no_entry.dump()}},
        {"over a mebibyte", {.body = std::string(manifest_max_bytes + 1, ' ')}},
        {"nested 300,000 deep", {.body = deep_manifest(300'000)}},
    };
    for (const auto& c : cases) {
        https_.serve(std::string(manifest_path), c.reply);
        const auto checked = updates->check_for_update();
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error(), check_error) << c.name;
        EXPECT_EQ(updates->pending_version(), "1.2.0") << c.name;
    }
    EXPECT_EQ(update_changed_, 1);
}

TEST_F(Updater, AnUntrustedServerIsACheckError) {
    testing::HttpsTestServer stranger;  // its CA is not the one the updater trusts
    stranger.serve(std::string(manifest_path), HttpsReply{.body = "{}"});
    UpdateOptions o = options();
    // The CA file in the options still belongs to https_, so the host is the one thing that
    // changes.
    o.download_host = stranger.host();
    EXPECT_EQ(make_updates(o)->check_for_update().error(), "Could not check for updates. Try again later.");
}

TEST_F(Updater, OnlyADirectInstallWithAUsableKeyChecks) {
    // These kinds are turned away in both calls, before the pending version or the busy state
    // matters.
    for (const InstallKind kind : {InstallKind::local, InstallKind::store, InstallKind::msix}) {
        UpdateOptions o = options();
        o.kind = kind;
        auto updates = make_updates(o);
        EXPECT_EQ(updates->check_for_update().error(), "Updates are unavailable for this installation.");
        EXPECT_EQ(updates->install_update("1.2.0").error(), "Updates are unavailable for this installation.");
    }
    UpdateOptions bad_key = options();
    bad_key.public_key = "bm90IGEga2V5";
    EXPECT_EQ(make_updates(bad_key)->check_for_update().error(), "Could not configure the update check.");
    // Covers the three kinds and the bad key together: each was refused before a request went out,
    // so a faulty setup makes no network traffic.
    EXPECT_TRUE(https_.requests().empty());
}

TEST_F(Updater, TheStatusAnswersAtOnceWhileACheckRuns) {
    auto updates = make_updates(options());
    ASSERT_NO_FATAL_FAILURE(check_finds_release(*updates));
    // The platform entry has no url and no signature, so this check fails once its answer arrives,
    // and the pending 1.2.0 is not replaced.
    nlohmann::json slow = {{"version", "1.3.0"}, {"protocol", 3}, {"platforms", {{"linux-x86_64", {}}}}};
    https_.serve(std::string(manifest_path), HttpsReply{.body = slow.dump(), .delay = 3s});
    auto running = std::async(std::launch::async, [&] { return updates->check_for_update(); });
    // The first request came from the helper. Waiting for the second makes sure that the
    // background check is under way and holds the busy flag before the calls below are made.
    ASSERT_TRUE(https_.wait_for_requests(2, 20s));

    // A second check or install is refused at once instead of being queued behind the running one.
    EXPECT_EQ(updates->check_for_update().error(), "An update is in progress.");
    EXPECT_EQ(updates->install_update("1.2.0").error(), "An update is in progress.");
    EXPECT_EQ(updates->update_status()["available"], "1.2.0");
    // The reply is held for 3 seconds. If the check had already ended, the answers above would say
    // nothing about a busy updater, so this line also guards the test itself.
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "the status waited for the check";
    EXPECT_FALSE(running.get());
    // The busy flag is free again.
    serve_manifest({});
    EXPECT_TRUE(updates->check_for_update());
}

TEST_F(Updater, TheStatusReadsTheMarkerAndTheTrust) {
    UpdateOptions o = options();
    o.kind = InstallKind::msix;
    o.current_version = "2.0.5.0";
    o.trust = PackageTrust{"Example Ltd", Trust::package};
    // The file is empty: its presence alone switches automatic to false.
    test::write_bytes(o.off_marker, "");
    EXPECT_EQ(make_updates(o)->update_status().dump(),
              R"({"channel":"msix","current":"2.0.5.0","available":null,"automatic":false,"publisher":"Example Ltd","trust":"package","installs":false})");
}

// installs needs both a direct install and an install hook; either one alone gives false.
TEST_F(Updater, TheStatusSaysWhetherThisCopyInstallsWhatItDownloads) {
    const auto hook = [](int, const Release&) -> std::expected<void, std::string> { return {}; };
    const struct {
        InstallKind kind;
        bool hook;
        bool installs;
    } cases[] = {
        {InstallKind::direct, true, true},    // a per-user install
        {InstallKind::direct, false, false},  // a build tree or an archive only unpacked, with a key
        {InstallKind::msix, true, false},
        {InstallKind::local, false, false},
    };
    for (const auto& c : cases) {
        UpdateOptions o = options();
        o.kind = c.kind;
        // Set before make_updates because the hook is taken over there.
        install_ = c.hook ? std::function<std::expected<void, std::string>(int, const Release&)>(hook) : nullptr;
        EXPECT_EQ(make_updates(o)->update_status()["installs"], c.installs) << text(c.kind) << " " << c.hook;
    }
}

// There is no install hook, so the download and its checks run to the end and the last step fails.
// The word verified in the message tells this apart from a failed download. The second round shows
// that the first left nothing behind that blocks another attempt.
TEST_F(Updater, AVerifiedDownloadEndsWithTheInstallErrorTheClaimReleasedAndTheFileGone) {
    for (int round = 0; round < 2; ++round) {
        auto updates = make_updates(options());
        // Announces the exact size, 200,000, so the length check is passed rather than skipped.
        serve_manifest({.length = installer.size()});
        ASSERT_TRUE(updates->check_for_update());
        const auto installed = updates->install_update("1.2.0");
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "Could not install the verified update.");
        EXPECT_FALSE(claimed());
        EXPECT_TRUE(is_update_idle(*server_));
        EXPECT_TRUE(download_folder_empty());
        EXPECT_EQ(updates->pending_version(), "1.2.0");
    }
    // One download per round: a verified file is fetched again and not reused after a failed
    // install.
    EXPECT_EQ(requests_for(installer_path), 2u);
}

TEST_F(Updater, AVerifiedDownloadIsInstalledFromItsDescriptorAndTheProgramRestarts) {
    std::string installed_bytes;
    std::string installed_version;
    // Writes into the two strings above, which are declared before the updater and therefore
    // outlive it.
    install_ = [&](int fd, const Release& release) -> std::expected<void, std::string> {
        installed_bytes = read_through(fd);
        installed_version = release.version;
        EXPECT_TRUE(claimed()) << "installed while a phone could still come in";
        return {};
    };
    auto updates = make_updates(options());
    ASSERT_NO_FATAL_FAILURE(check_finds_release(*updates));
    const auto installed = updates->install_update("1.2.0");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed_bytes, installer);
    EXPECT_EQ(installed_version, "1.2.0");
    EXPECT_EQ(restarts_, 1);
    EXPECT_TRUE(claimed()) << "the program is ending: no phone may come in";
    // The hook reads through the open descriptor, so the file does not have to stay in the folder,
    // even after a successful install.
    EXPECT_TRUE(download_folder_empty());
}

// The hook's own text, no room, is replaced by the fixed message. The version stays pending, so
// the install can be tried again without a new check.
TEST_F(Updater, AFailedInstallReleasesTheClaimAndKeepsThePendingUpdate) {
    install_ = [](int, const Release&) -> std::expected<void, std::string> { return std::unexpected("no room"); };
    auto updates = make_updates(options());
    ASSERT_NO_FATAL_FAILURE(check_finds_release(*updates));
    EXPECT_EQ(updates->install_update("1.2.0").error(), "Could not install the verified update.");
    EXPECT_EQ(restarts_, 0);
    EXPECT_FALSE(claimed());
    EXPECT_TRUE(is_update_idle(*server_));
    EXPECT_TRUE(download_folder_empty());
    EXPECT_EQ(updates->pending_version(), "1.2.0");
}

// The check itself succeeds when the version found is the refused one; it just leaves nothing
// pending. The refusal applies to that version alone, so 1.2.1 is offered.
TEST_F(Updater, AVersionThatFailedItsTrialIsNotOfferedAgainUntilANewerOne) {
    refused_ = "1.2.0";
    auto updates = make_updates(options());
    serve_manifest({});
    ASSERT_TRUE(updates->check_for_update());
    EXPECT_EQ(updates->pending_version(), std::nullopt);
    serve_manifest({.version = "1.2.1"});
    ASSERT_TRUE(updates->check_for_update());
    EXPECT_EQ(updates->pending_version(), "1.2.1");
}

TEST_F(Updater, TheDownloadFolderIsPrivate) {
    auto updates = make_updates(options());
    ASSERT_NO_FATAL_FAILURE(check_finds_release(*updates));
    (void)updates->install_update("1.2.0");
    // The folder outlives the attempt and only its owner can enter it. How the install ended does
    // not matter here.
    EXPECT_EQ(test::file_mode(files_.path() / "downloads"), 0700u);

    // A folder of that name that is a link is refused before anything is fetched.
    UpdateOptions o = options();
    o.download_folder = files_.path() / "linked";
    // The link leads to a real, writable folder, so the refusal is about the link itself and not
    // about a missing target.
    std::filesystem::create_directory_symlink(files_.path(), o.download_folder);
    auto linked = make_updates(o);
    ASSERT_NO_FATAL_FAILURE(check_finds_release(*linked));
    EXPECT_EQ(linked->install_update("1.2.0").error(), "Could not download and verify the update. Try again later.");
    // That one request belongs to the first half of the test; the linked folder adds none.
    EXPECT_EQ(requests_for(installer_path), 1u);
}

// Each case passes the manifest check and then has to fail in the download step with one shared
// message, the claim released, the folder empty and 1.2.0 still pending. The plain release at the
// end shows that the setup itself is sound.
TEST_F(Updater, ADownloadThatIsNotTheSignedReleaseFails) {
    const std::string download_error = "Could not download and verify the update. Try again later.";
    test::SigningKey other("other");
    ASSERT_TRUE(other.ok());
    std::string flipped = installer;
    // One changed bit with the size unchanged, so a length check cannot notice it.
    flipped[777] ^= 0x40;
    std::string changed_comment = *base64_decode(good_signature_);
    // The new text has the same five characters, so the comment changes while the rest of the
    // signature keeps its layout.
    changed_comment.replace(changed_comment.find("1.2.0"), 5, "1.2.1");
    // An older release, signed as it was, replayed as 1.2.0: its file signature holds, and its
    // trusted comment is rewritten to the one expected, so only the global signature (over the
    // file signature and the comment) tells.
    const std::string older = installer.substr(0, installer.size() / 2) + "1.0.0";
    std::string replayed = *base64_decode(key_.sign(older, "mirevo-desktop 1.0.0 linux-x86_64"));
    const std::string older_comment = "trusted comment: mirevo-desktop 1.0.0 linux-x86_64";
    // Without this, a comment in another form would make replace throw on npos instead of giving a
    // readable failure.
    ASSERT_NE(replayed.find(older_comment), std::string::npos) << replayed;
    replayed.replace(replayed.find(older_comment), older_comment.size(),
                     "trusted comment: mirevo-desktop 1.2.0 linux-x86_64");

    struct Case {
        const char* name;
        ManifestFields fields;
        HttpsReply download;
    };
    // The cases signed with key_ for another version or platform carry genuine signatures, but the
    // trusted comment must match exactly: one trailing space is enough to fail. The length cases
    // announce 200,001 or 199,999 for a 200,000-byte body. With close_delimited the server gives
    // no size in advance, so the excess shows up only while the body is read.
    const Case cases[] = {
        {"wrong key", {.signature = other.sign(installer, "mirevo-desktop 1.2.0 linux-x86_64")}, {.body = installer}},
        {"flipped byte", {}, {.body = flipped}},
        {"changed trusted comment", {.signature = test::base64_of(changed_comment)}, {.body = installer}},
        {"an older build with its trusted comment rewritten", {.signature = test::base64_of(replayed)},
         {.body = older}},
        {"another version signed", {.signature = key_.sign(installer, "mirevo-desktop 1.1.5 linux-x86_64")},
         {.body = installer}},
        {"an older build signed", {.signature = key_.sign(installer, "mirevo-desktop 1.0.0 linux-x86_64")},
         {.body = installer}},
        {"another platform signed", {.signature = key_.sign(installer, "mirevo-desktop 1.2.0 linux-aarch64")},
         {.body = installer}},
        {"a looser comment", {.signature = key_.sign(installer, "mirevo-desktop 1.2.0 linux-x86_64 ")},
         {.body = installer}},
        {"not a signature", {.signature = "bm90IGEgc2lnbmF0dXJl"}, {.body = installer}},
        {"legacy signature",
         {.signature = key_.sign(installer, "mirevo-desktop 1.2.0 linux-x86_64", SignatureForm::legacy)},
         {.body = installer}},
        {"truncated", {}, {.body = installer, .send_only = installer.size() / 2}},
        {"shorter than its length", {.length = installer.size() + 1}, {.body = installer}},
        {"longer than its length", {.length = installer.size() - 1}, {.body = installer}},
        {"longer than its length, no length announced", {.length = installer.size() - 1},
         {.body = installer, .close_delimited = true}},
        {"status 404", {}, {.status = 404}},
        {"redirect", {}, {.status = 302, .headers = {{"Location", "https://127.0.0.1/x"}}}},
        {"stalled", {}, {.body = installer, .send_only = 1000, .stall = true}},
    };
    for (const Case& c : cases) {
        // A new object per case, so no state carries over from the one before.
        auto updates = make_updates(options());
        serve_manifest(c.fields);
        // Even the case with a signature that cannot be read passes here: signatures are judged
        // when installing, not when checking.
        ASSERT_TRUE(updates->check_for_update()) << c.name;
        https_.serve(std::string(installer_path), c.download);
        // Taken just before the install so the comparison below shows exactly one fetch. The
        // failure therefore comes from the download, and a bad file is not asked for again.
        const std::size_t downloads = requests_for(installer_path);
        const auto installed = updates->install_update("1.2.0");
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error(), download_error) << c.name;
        EXPECT_EQ(requests_for(installer_path), downloads + 1) << c.name;
        EXPECT_FALSE(claimed()) << c.name;
        EXPECT_TRUE(download_folder_empty()) << c.name;
        EXPECT_EQ(updates->pending_version(), "1.2.0") << c.name;
    }
    // The same steps with the signed release get past every check.
    auto updates = make_updates(options());
    ASSERT_NO_FATAL_FAILURE(check_finds_release(*updates));
    // Needed because the last case left a stalled reply at this path.
    https_.serve(std::string(installer_path), HttpsReply{.body = installer});
    EXPECT_EQ(updates->install_update("1.2.0").error(), "Could not install the verified update.");
}

TEST_F(Updater, ADownloadOverTheFixedCapFails) {
    UpdateOptions o = options();
    // The cap is 199,999 for a body of 200,000. The manifest gives no length, so the limit has to
    // be applied to the transfer itself.
    o.download_cap = installer.size() - 1;
    auto updates = make_updates(o);
    ASSERT_NO_FATAL_FAILURE(check_finds_release(*updates));
    EXPECT_EQ(updates->install_update("1.2.0").error(), "Could not download and verify the update. Try again later.");
    EXPECT_TRUE(download_folder_empty());

    // The cap is inclusive: a body of exactly that size goes through and reaches the install step.
    o.download_cap = installer.size();
    auto exact = make_updates(o);
    ASSERT_NO_FATAL_FAILURE(check_finds_release(*exact));
    EXPECT_EQ(exact->install_update("1.2.0").error(), "Could not install the verified update.");
}

// The requested version must equal the pending one as text, so 1.2 and 1.2.0 with a trailing space
// are refused. With no check done before, nothing is pending and the right version is refused as
// well.
TEST_F(Updater, InstallNeedsThePendingVersion) {
    auto updates = make_updates(options());
    EXPECT_EQ(updates->install_update("1.2.0").error(), "Check for updates again before installing.");
    ASSERT_NO_FATAL_FAILURE(check_finds_release(*updates));
    for (const char* other : {"1.2.1", "1.2", "", "1.2.0 "}) {
        EXPECT_EQ(updates->install_update(other).error(), "Check for updates again before installing.") << other;
    }
    EXPECT_EQ(requests_for(installer_path), 0u);
}

TEST_F(Updater, APhoneThatIsConnectedStopsTheInstallBeforeTheDownload) {
    auto updates = make_updates(options());
    ASSERT_NO_FATAL_FAILURE(check_finds_release(*updates));
    const auto session = insert_session_entry(std::string(32, 'p'), true);
    EXPECT_EQ(updates->install_update("1.2.0").error(), "Finish pairing and disconnect your phone before installing.");
    // The idle test runs before the fetch, so a connected phone costs no download.
    EXPECT_EQ(requests_for(installer_path), 0u);
}

TEST_F(Updater, APhoneThatConnectsDuringAStalledDownloadGivesPhoneBusy) {
    auto updates = make_updates(options());
    ASSERT_NO_FATAL_FAILURE(check_finds_release(*updates));
    // The download waits before its first byte, shorter than the stall limit's whole.
    https_.serve(std::string(installer_path), HttpsReply{.body = installer, .delay = 1500ms});
    // The install blocks until the download ends, so it runs on its own thread while the phone
    // connects here.
    auto installing = std::async(std::launch::async, [&] { return updates->install_update("1.2.0"); });
    // Request two is the download. Once it has arrived, the first idle test is already past, so
    // the phone comes in between that test and the claim. It is then the claim that must refuse.
    ASSERT_TRUE(https_.wait_for_requests(2, 20s));
    const auto session = insert_session_entry(std::string(32, 'p'), true);
    const auto installed = installing.get();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Finish pairing and disconnect your phone before installing.");
    EXPECT_FALSE(claimed());
    EXPECT_TRUE(download_folder_empty());
    EXPECT_EQ(updates->pending_version(), "1.2.0");
}

TEST_F(Updater, TheDailyStepChecksOnlyWithoutTheMarker) {
    UpdateOptions o = options();
    // Served before the first step, so a missing request is due to the marker and not to a missing
    // manifest.
    serve_manifest({});
    test::write_bytes(o.off_marker, "");
    auto updates = make_updates(o);
    updates->periodic_step();
    EXPECT_TRUE(https_.requests().empty());
    // check_update still checks.
    EXPECT_TRUE(updates->check_for_update());
    std::filesystem::remove(o.off_marker);
    updates->periodic_step();
    // One request from the direct check and one from the second step. The same object notices that
    // the marker is gone, so the file is looked up on each step, and the step does not wait
    // although a check has just run.
    EXPECT_EQ(https_.requests().size(), 2u);
}

}  // namespace
}  // namespace mirevo::updates

// The installer downloads: a private folder in a temporary folder of the test, and real
// HTTP transfers from a server of the test on 127.0.0.1 (the environment's proxy is turned
// off, so nothing leaves loopback).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/driver_installer.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo::platform {
namespace {

namespace fs = std::filesystem;
using mirevo::test::file_mode;
using mirevo::test::read_bytes;
using mirevo::testing::HttpReply;
using mirevo::testing::HttpTestServer;

// Replaces what the file held. The stream closes on return, so the bytes can be read back by the
// next statement.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Every call of downloads() makes a new object, so what carries over from one step of a test to
// the next is the state on disk, not anything remembered in memory.
class InstallerDownloadsTest : public ::testing::Test {
protected:
    std::unique_ptr<InstallerDownloads> downloads(std::chrono::seconds stall_limit = std::chrono::seconds(60)) {
        return create_installer_downloads(
            {.temp_folder = scratch_.path() / "tmp", .system_proxy = false, .stall_limit = stall_limit});
    }
    // The path the tests expect for the name "Mirevo-Test". Neither it nor "tmp" above it exists
    // at the start, so a test that needs the folder has to create it first.
    fs::path folder() const { return scratch_.path() / "tmp" / "Mirevo-Test"; }

    mirevo::test::TempFolder scratch_{"mirevo-downloads"};
    HttpTestServer server_;
};

TEST_F(InstallerDownloadsTest, FolderIsCreatedWithItsParentsForThisUserAlone) {
    const auto made = downloads()->create_download_folder("Mirevo-Test");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, folder());
    EXPECT_EQ(file_mode(folder()), 0700u);
    // Made again: still there, still private.
    ASSERT_TRUE(downloads()->create_download_folder("Mirevo-Test"));
    EXPECT_EQ(file_mode(folder()), 0700u);
}

TEST_F(InstallerDownloadsTest, AnExistingFolderOfThisUserIsMadePrivate) {
    // The folder starts out open to everybody, so the call must tighten the mode of a folder it
    // finds and not merely accept it.
    fs::create_directories(folder());
    ::chmod(folder().c_str(), 0777);
    ASSERT_TRUE(downloads()->create_download_folder("Mirevo-Test"));
    EXPECT_EQ(file_mode(folder()), 0700u);
}

TEST_F(InstallerDownloadsTest, ALinkOrAFileInThePlaceOfTheFolderIsRefused) {
    // The target gets mode 0755 so that a change made through the link would show: had the link
    // been followed, the mode would have become 0700.
    const auto elsewhere = scratch_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    fs::create_directories(folder().parent_path());
    fs::create_directory_symlink(elsewhere, folder());
    const auto linked = downloads()->create_download_folder("Mirevo-Test");
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("(os error "), std::string::npos) << linked.error();
    EXPECT_EQ(file_mode(elsewhere), 0755u) << "the link's target is left alone";

    // fs::remove takes away the link itself, which frees the name for a plain file.
    fs::remove(folder());
    write_file(folder(), "a file");
    const auto file = downloads()->create_download_folder("Mirevo-Test");
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().find("(os error "), std::string::npos) << file.error();
}

TEST_F(InstallerDownloadsTest, AFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another user needs root";
    fs::create_directories(folder());
    ::chmod(folder().c_str(), 0700);
    // The mode is already 0700, so the foreign owner is the one thing left to refuse. The id just
    // has to differ from root, who runs this test.
    ASSERT_EQ(::chown(folder().c_str(), 4242, 4242), 0);
    const auto made = downloads()->create_download_folder("Mirevo-Test");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), folder().string() + " belongs to another user (os error 1)");
}

// One reply of the server and what the download makes of it. fails_too_long has three states: no
// value is a success, true is a failure because of the limit, and false is some other failure
// whose message begins with message_start.
struct BodyCase {
    const char* name;
    HttpReply reply;
    std::uint64_t limit;
    // None: the download works and the file holds `expected_bytes`.
    std::optional<bool> fails_too_long;
    std::string expected_bytes;
    std::string message_start;  // of a failure that is not too_long
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

// As long as the limit in most rows, so a whole body lands exactly on the limit and must pass,
// while one more "y" makes 3001 bytes and must fail.
const std::string kBody(3000, 'x');

// Over-long bodies come in two forms: with a declared length, which can be refused before the body
// arrives, and ended by closing the connection, where the excess shows only as bytes come in. In
// the row that is cut short, 3000 declared less 1000 sent leaves the 2000 bytes named in the
// message.
const std::vector<BodyCase>& body_cases() {
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid.
    static const std::vector<BodyCase> cases = {
        {"WholeBody", {.body = kBody}, 3000, std::nullopt, kBody, ""},
        {"WholeBodyUnderTheLimit", {.body = "abc"}, 3000, std::nullopt, "abc", ""},
        {"EmptyBody", {.body = ""}, 3000, std::nullopt, "", ""},
        {"CloseDelimitedBody", {.body = kBody, .close_delimited = true}, 3000, std::nullopt, kBody, ""},
        {"DeclaredLengthOverTheLimit", {.body = kBody + "y"}, 3000, true, "", ""},
        {"CloseDelimitedOverTheLimit", {.body = kBody + "y", .close_delimited = true}, 3000, true, "", ""},
        {"AnythingOverANullLimit", {.body = "a"}, 0, true, "", ""},
        {"BodyCutShort", {.body = kBody, .send_only = 1000}, 3000, false, "",
         "transfer closed with 2000 bytes remaining to read"},
        {"NotFound", {.status = 404, .body = "gone"}, 3000, false, "", "The requested URL returned error: 404"},
        {"ServerError", {.status = 500, .body = "oops"}, 3000, false, "", "The requested URL returned error: 500"},
    };
    return cases;
}

// The fixture is already a Test, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second Test base.
class DownloadBodies : public InstallerDownloadsTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(DownloadBodies, GiveTheFileOrAFailureAndLeaveNothingBehindOnFailure) {
    const auto& c = GetParam();
    server_.serve("/installer.exe", c.reply);
    ASSERT_TRUE(downloads()->create_download_folder("Mirevo-Test"));
    const auto path = folder() / "installer.exe";
    auto got = downloads()->download(server_.url("/installer.exe"), path, c.limit);
    // This asks whether the optional holds a value, not what the value is: a row with false goes
    // to the failure branch as well.
    if (!c.fails_too_long) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ((*got)->path(), path);
        // The bytes are read through the returned file and again by path, and both must match. The
        // mode is 0600, so a fresh download is not runnable yet.
        EXPECT_EQ((*got)->read_all(), c.expected_bytes);
        EXPECT_EQ(read_bytes(path), c.expected_bytes);
        EXPECT_EQ(file_mode(path), 0600u);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().too_long, *c.fails_too_long);
        if (!c.message_start.empty()) {
            EXPECT_EQ(got.error().message.rfind(c.message_start, 0), 0u) << got.error().message;
        }
        // symlink_status does not follow links, so even a dangling link left at the path would be
        // noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
    // Exactly one request for every row: neither a server error nor a body cut short is tried
    // again.
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/installer.exe"});
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadBodies, ::testing::ValuesIn(body_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallerDownloadsTest, RedirectsAreFollowedOnTheWebOnly) {
    server_.serve("/real", {.body = "payload"});
    server_.serve("/moved", {.status = 302, .headers = {{"Location", server_.url("/real")}}});
    // A redirect from HTTP to a local file. Following it would copy a file of this machine into
    // the download folder, so it must fail, as an ordinary failure and not as an over-long one.
    server_.serve("/to-a-file", {.status = 302, .headers = {{"Location", "file:///etc/hostname"}}});
    ASSERT_TRUE(downloads()->create_download_folder("Mirevo-Test"));

    auto moved = downloads()->download(server_.url("/moved"), folder() / "a", 100);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ((*moved)->read_all(), "payload");

    auto to_file = downloads()->download(server_.url("/to-a-file"), folder() / "b", 100);
    ASSERT_FALSE(to_file);
    EXPECT_FALSE(to_file.error().too_long);
    EXPECT_FALSE(fs::exists(folder() / "b"));
}

// An address that yields no download: empty, of a scheme other than the web's, or with no server
// behind it.
struct UrlCase {
    const char* name;
    std::string url;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class DownloadUrls : public InstallerDownloadsTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(DownloadUrls, ThatCannotBeFetchedFailWithTheClientsMessage) {
    ASSERT_TRUE(downloads()->create_download_folder("Mirevo-Test"));
    const auto path = folder() / "installer.exe";
    auto got = downloads()->download(GetParam().url, path, 100);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().too_long);
    // The wording is left open because it differs from case to case; a caller just needs some text
    // to show.
    EXPECT_FALSE(got.error().message.empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// A port that was just let go: nothing listens there.
std::string closed_port_url() {
    // The unnamed server lives until the end of this statement, so its port has been read and
    // released before the address is put together.
    const auto port = HttpTestServer().port();
    return "http://127.0.0.1:" + std::to_string(port) + "/installer.exe";
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadUrls,
                         ::testing::Values(UrlCase{"NoUrlSet", ""},
                                           UrlCase{"FileScheme", "file:///etc/hostname"},
                                           UrlCase{"FtpScheme", "ftp://127.0.0.1/installer.exe"},
                                           UrlCase{"NothingListening", closed_port_url()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallerDownloadsTest, AStalledTransferIsGivenUp) {
    server_.serve("/slow", {.body = kBody, .send_only = 0, .stall = true});
    ASSERT_TRUE(downloads()->create_download_folder("Mirevo-Test"));
    // No byte of the body is sent, so it is the stall limit that ends the transfer. One second
    // replaces the fixture's default of 60 to keep the test short.
    auto got = downloads(std::chrono::seconds(1))->download(server_.url("/slow"), folder() / "slow", 3000);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().too_long);
    EXPECT_NE(got.error().message.find("too slow"), std::string::npos) << got.error().message;
    EXPECT_FALSE(fs::exists(folder() / "slow"));
}

TEST_F(InstallerDownloadsTest, NeverWritesIntoAnExistingFileOrThroughALink) {
    server_.serve("/installer.exe", {.body = "new bytes"});
    ASSERT_TRUE(downloads()->create_download_folder("Mirevo-Test"));
    // Lies outside the download folder and is reached through the link, so a write that followed
    // the link would change it.
    const auto victim = scratch_.path() / "victim";
    write_file(victim, "keep me");
    const auto link = folder() / "link.exe";
    fs::create_symlink(victim, link);
    const auto existing = folder() / "existing.exe";
    write_file(existing, "old bytes");

    // Both names are taken, one by a link and one by a file, and both give error 17, EEXIST. The
    // file therefore has to be created exclusively, and before the transfer starts, as the empty
    // request list below confirms.
    for (const auto& path : {link, existing}) {
        auto got = downloads()->download(server_.url("/installer.exe"), path, 100);
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error().message, "File exists (os error 17)");
    }
    EXPECT_EQ(read_bytes(victim), "keep me");
    EXPECT_EQ(read_bytes(existing), "old bytes");
    EXPECT_TRUE(server_.requests().empty()) << "nothing is fetched for a file that cannot be made";

    // remove_file takes the link away, not its target.
    downloads()->remove_file(link);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(read_bytes(victim), "keep me");
}

TEST_F(InstallerDownloadsTest, TheFileKeepsTheDownloadedBytesWhenItsPathIsReplaced) {
    server_.serve("/installer.exe", {.body = "checked bytes"});
    ASSERT_TRUE(downloads()->create_download_folder("Mirevo-Test"));
    const auto path = folder() / "installer.exe";
    auto got = downloads()->download(server_.url("/installer.exe"), path, 100);
    ASSERT_TRUE(got) << got.error().message;
    auto& file = **got;
    // Read here and again after the swap below, with the full content expected both times, so each
    // read has to start from the beginning of the file.
    EXPECT_EQ(file.read_all(), "checked bytes");

    // Adds the run permission for the owner alone, taking the mode from 0600 to 0700.
    ASSERT_TRUE(file.make_runnable());
    EXPECT_EQ(file_mode(path), 0700u);

    // What is read is the file that was downloaded, not what a path names later.
    const auto other = folder() / "other";
    write_file(other, "swapped in");
    // The rename puts another file under the same name. The downloaded one has lost its name but
    // remains readable through the handle that is still open.
    fs::rename(other, path);
    EXPECT_EQ(file.read_all(), "checked bytes");

    // The path names the swapped-in file by now, and remove() still has to leave nothing there.
    file.remove();
    EXPECT_FALSE(fs::exists(path));
}

TEST(DriverStandIns, SignaturesPassRunsNeverStartAndThereAreNoUninstallKeys) {
    auto facilities = create_driver_facilities({.system_proxy = false});
    ASSERT_TRUE(facilities.downloads && facilities.signatures && facilities.runner && facilities.programs);
    EXPECT_EQ(facilities.runner->run("/bin/true", std::nullopt, std::chrono::minutes(15)),
              ElevatedRun{.outcome = ElevatedRun::Outcome::not_started});
    EXPECT_EQ(facilities.programs->uninstall_entries(UninstallView::native), std::nullopt);
    EXPECT_EQ(facilities.programs->uninstall_entries(UninstallView::wow32), std::nullopt);
}

}  // namespace
}  // namespace mirevo::platform

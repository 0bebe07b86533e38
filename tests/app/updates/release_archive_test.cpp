// Unpacking a release from archives made in the test, with every kind of entry the
// unpacker must refuse, its bounds, a damaged archive and a disk that fills up.
#include "app/updates/release_archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"
#include "tests/support/tar_writer.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo::updates {
namespace {

using test::make_tar;
using test::TarEntry;
using test::TarFilter;

// The folder that the entries of a good archive share. It is reported as top_folder but not
// created in the target.
constexpr std::string_view top = "mirevo-desktop-1.2.0-linux-x86_64";

std::string in_top(std::string_view rest) { return std::string(top) + "/" + std::string(rest); }

// A small install tree: the top folder, a program, a library folder without an entry of its own.
std::vector<TarEntry> good_tree() {
    // Four entries with 21 + 70,000 bytes of file data; the bounds tests below count on these
    // numbers. "share" and "share/icons" exist only as parts of a file's name, so the unpacker has
    // to make them itself.
    return {
        {.name = std::string(top) + "/", .type = AE_IFDIR, .perm = 0755},
        {.name = in_top("bin/"), .type = AE_IFDIR, .perm = 0755},
        {.name = in_top("bin/mirevo-desktop"), .perm = 0755, .data = "#!/bin/sh\necho 1.2.0\n"},
        {.name = in_top("share/icons/app.svg"), .perm = 0644, .data = std::string(70'000, 's')},
    };
}

// Puts each archive in a file and unpacks it into a new empty folder, both under folder_. One
// counter numbers both kinds, so a test can unpack many times without one result touching another:
// release-1.tar goes with tree-2 when unpack is used.
class ReleaseArchive : public ::testing::Test {
protected:
    // The archive in a file of its own, opened read-only, its offset left at the end as the
    // download leaves it.
    platform::UniqueFd archive_file(const std::string& bytes) {
        const auto path = folder_ / ("release-" + std::to_string(++files_) + ".tar");
        test::write_bytes(path, bytes);
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ::lseek(fd.get(), 0, SEEK_END);
        return fd;
    }

    std::filesystem::path fresh_target() {
        const auto path = folder_ / ("tree-" + std::to_string(++files_));
        std::filesystem::create_directory(path);
        return path;
    }

    std::expected<Unpacked, std::string> unpack(const std::string& bytes, const UnpackOptions& options = {}) {
        auto fd = archive_file(bytes);
        // target_ keeps the folder of the latest call so that a test can look into it afterwards.
        // The named fd keeps the descriptor open until unpacking is done.
        return unpack_release(fd.get(), target_ = fresh_target(), options);
    }

    test::TempFolder folder_{"mirevo-release-archive"};
    std::filesystem::path target_;
    int files_ = 0;
};

TEST_F(ReleaseArchive, UnpacksTheTopFoldersTreeWithItsModesThroughTheDescriptor) {
    // unpack_release is not told the compression, so it has to recognise each of the three from
    // the bytes.
    for (const TarFilter filter : {TarFilter::xz, TarFilter::gzip, TarFilter::none}) {
        auto tree = good_tree();
        // These four entries carry modes that must not survive as they are. Set-user-ID, sticky
        // and world-write bits go, and owner write is added: 04755 becomes 0755, 0666 becomes
        // 0664, 01777 becomes 0775 and 0444 becomes 0644. Group write stays, though a umask of 022
        // would clear it at creation, so the mode given when a file is created is not enough.
        tree.push_back({.name = in_top("bin/helper"), .perm = 04755, .data = "setuid"});
        tree.push_back({.name = in_top("share/open"), .perm = 0666, .data = "world-writable"});
        tree.push_back({.name = in_top("tmp/"), .type = AE_IFDIR, .perm = 01777});
        tree.push_back({.name = in_top("share/readonly"), .perm = 0444, .data = "r"});
        auto fd = archive_file(make_tar(tree, filter));
        // The offset is at the end of the file here, so unpacking has to read from the start by
        // position and leave the offset where it was.
        const off_t offset = ::lseek(fd.get(), 0, SEEK_CUR);
        target_ = fresh_target();
        const auto unpacked = unpack_release(fd.get(), target_);
        ASSERT_TRUE(unpacked) << unpacked.error();
        EXPECT_EQ(unpacked->top_folder, top);
        // Eight entries: the top folder counts, the folders made only for a file's sake do not.
        EXPECT_EQ(unpacked->entries, tree.size());
        EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), offset) << "the descriptor's offset moved";

        EXPECT_EQ(test::read_bytes(target_ / "bin/mirevo-desktop"), "#!/bin/sh\necho 1.2.0\n");
        EXPECT_EQ(test::read_bytes(target_ / "share/icons/app.svg"), std::string(70'000, 's'));
        EXPECT_EQ(test::file_mode(target_ / "bin/mirevo-desktop"), 0755u);
        EXPECT_EQ(test::file_mode(target_ / "bin/helper"), 0755u) << "set-user-ID kept";
        EXPECT_EQ(test::file_mode(target_ / "share/open"), 0664u) << "world-writable kept";
        EXPECT_EQ(test::file_mode(target_ / "tmp"), 0775u) << "sticky or world-writable folder kept";
        EXPECT_EQ(test::file_mode(target_ / "share/readonly"), 0644u) << "the owner cannot remove it";
        // No entry gives this folder a mode, so it gets the default one.
        EXPECT_EQ(test::file_mode(target_ / "share/icons"), 0755u);
        // The top folder's name is stripped: "bin" lies directly in the target.
        EXPECT_FALSE(std::filesystem::exists(target_ / top));
    }
}

TEST_F(ReleaseArchive, RefusesEveryEntryThatIsNotAPlainFolderOrFileUnderTheTopFolder) {
    struct Case {
        const char* name;
        TarEntry entry;
        // The start of the expected error. Only the start is compared, so the message may go on
        // with details.
        std::string_view reason;
    };
    // A name is judged by its parts as written, so "bin/../../" is refused for having a dot
    // component at all, wherever it would lead. The bytes c0 af are an overlong form of "/", which
    // a lax decoder could turn into a separator after the name was split. "README" counts as a
    // second top folder because the good entries have already settled the first.
    const Case cases[] = {
        {"parent component", {.name = in_top("../escaped"), .data = "x"}, "a dot component"},
        {"parent at the top", {.name = "../escaped", .data = "x"}, "a dot component"},
        {"deep parent", {.name = in_top("bin/../../../../etc/passwd"), .data = "x"}, "a dot component"},
        {"dot component", {.name = in_top("./bin/x"), .data = "x"}, "a dot component"},
        {"absolute name", {.name = "/etc/evil", .data = "x"}, "an absolute name"},
        {"empty component", {.name = in_top("bin//x"), .data = "x"}, "an empty name component"},
        {"symbolic link", {.name = in_top("bin/link"), .type = AE_IFLNK, .symlink = "/etc"}, "a symbolic link"},
        {"relative link", {.name = in_top("bin/link"), .type = AE_IFLNK, .symlink = "mirevo-desktop"},
         "a symbolic link"},
        {"hard link", {.name = in_top("bin/hard"), .hardlink = in_top("bin/mirevo-desktop")}, "a hard link"},
        {"character device", {.name = in_top("dev/null"), .type = AE_IFCHR}, "a device"},
        {"block device", {.name = in_top("dev/sda"), .type = AE_IFBLK}, "a device"},
        {"fifo", {.name = in_top("bin/pipe"), .type = AE_IFIFO}, "a FIFO"},
        {"not utf-8", {.name = in_top("bin/\xff\xfe"), .data = "x"}, "a name that is not UTF-8"},
        {"overlong utf-8", {.name = in_top("bin/\xc0\xaf"), .data = "x"}, "a name that is not UTF-8"},
        {"control character", {.name = in_top("bin/a\nb"), .data = "x"}, "a name with a control character"},
        {"second top folder", {.name = "other/x", .data = "x"}, "a second top folder"},
        {"file beside the top folder", {.name = "README", .data = "x"}, "a second top folder"},
        {"written twice", {.name = in_top("bin/mirevo-desktop"), .data = "again"}, "a name written twice"},
    };
    for (const Case& c : cases) {
        auto tree = good_tree();
        // The bad entry comes last, after good ones have been unpacked. That gives "written twice"
        // its earlier file and the second top folder its first.
        tree.push_back(c.entry);
        const std::string bytes = make_tar(tree);
        // An empty archive is refused as well, so without this check a case that libarchive
        // declined to write could look like a refusal of the entry.
        ASSERT_FALSE(bytes.empty()) << c.name << ": libarchive would not write it";
        const auto unpacked = unpack(bytes);
        ASSERT_FALSE(unpacked) << c.name;
        EXPECT_TRUE(unpacked.error().starts_with(c.reason)) << c.name << ": " << unpacked.error();
        // The target is a folder directly inside folder_, so "../escaped" followed from there
        // would land at this path.
        EXPECT_FALSE(std::filesystem::exists(folder_ / "escaped")) << c.name;
    }
}

// With no folder entry before it, a lone file has no top folder to belong to, and gets a different
// error from "README" above.
TEST_F(ReleaseArchive, AFileAloneAtTheTopIsRefused) {
    const auto unpacked = unpack(make_tar({{.name = "mirevo-desktop", .data = "x"}}));
    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(unpacked.error().starts_with("a file beside the top folder")) << unpacked.error();
}

TEST_F(ReleaseArchive, HoldsItsBounds) {
    auto tree = good_tree();
    // Both limits equal what the tree holds, 4 entries and 70,021 bytes, and it still unpacks: a
    // limit is the largest amount allowed, not the first one refused.
    const UnpackOptions exact{.limits = {.max_entries = tree.size(), .max_bytes = 70'000 + 21}};
    EXPECT_TRUE(unpack(make_tar(tree), exact));

    struct Case {
        const char* name;
        ArchiveLimits limits;
        std::string_view reason;
    };
    // Each case is one below what the tree needs, and the limits it does not set keep their
    // defaults. Names are measured with the top folder included: the icon's is 33 + 1 + 19 = 53
    // bytes against a limit of 52, and has four components against a depth of 3.
    const Case cases[] = {
        {"one entry too many", {.max_entries = tree.size() - 1}, "more than 3 entries"},
        {"one byte too many", {.max_bytes = 70'000 + 20}, "more than 70020 unpacked bytes"},
        {"a long name", {.max_name_bytes = in_top("share/icons/app.svg").size() - 1}, "a name longer than"},
        {"a deep name", {.max_depth = 3}, "a name nested too deep"},
    };
    for (const Case& c : cases) {
        const auto unpacked = unpack(make_tar(tree), UnpackOptions{.limits = c.limits});
        ASSERT_FALSE(unpacked) << c.name;
        EXPECT_TRUE(unpacked.error().starts_with(c.reason)) << c.name << ": " << unpacked.error();
    }
}

// A small file that unpacks to far more than the download's size is stopped by the bound
// on unpacked bytes, not by the download cap.
TEST_F(ReleaseArchive, ACompressedBombStopsAtTheUnpackedBound) {
    const std::string bytes = make_tar({{.name = std::string(top) + "/", .type = AE_IFDIR},
                                        {.name = in_top("zeros"), .data = std::string(64 << 20, '\0')}});
    // Shows that the archive really is small, under 65,536 bytes for 67,108,864 bytes of zeros;
    // otherwise the test would say nothing about compression.
    ASSERT_LT(bytes.size(), 64u << 10);
    const auto unpacked = unpack(bytes, UnpackOptions{.limits = {.max_bytes = 8 << 20}});
    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(unpacked.error().starts_with("more than 8388608 unpacked bytes")) << unpacked.error();
}

TEST_F(ReleaseArchive, ADamagedOrEmptyArchiveIsRefused) {
    const std::string whole = make_tar(good_tree());
    const std::string plain = make_tar(good_tree(), TarFilter::none);
    std::string flipped = whole;
    flipped[flipped.size() / 2] ^= 0x55;
    // Only the refusal is checked here, not its text. The last case is a well-formed archive that
    // holds nothing, which must fail too and not count as an empty release.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut in half", whole.substr(0, whole.size() / 2)},
        {"last byte missing", whole.substr(0, whole.size() - 1)},
        {"plain tar cut inside a file", plain.substr(0, 512 * 4 + 100)},
        {"a flipped byte", flipped},
        {"not an archive", std::string(4096, 'z')},
        {"nothing", ""},
        {"no entries", make_tar({})},
    };
    for (const auto& c : cases) {
        const auto unpacked = unpack(c.bytes);
        EXPECT_FALSE(unpacked) << c.name;
    }
}

TEST_F(ReleaseArchive, AFullDiskIsAnErrorWithItsCause) {
    // Captured by reference, so the count runs on across all writes of the one unpack call.
    int writes = 0;
    UnpackOptions options;
    options.write_for_tests = [&writes](int fd, const void* data, std::size_t size) -> ssize_t {
        if (++writes > 1) {
            errno = ENOSPC;
            return -1;
        }
        // The program file is 21 bytes, so the first write takes 10 and the unpacker must come
        // back for the other 11, which then meet the full disk. If it took the short write as
        // complete, the failure would fall on the icon and the error would name the wrong file.
        return ::write(fd, data, std::min<std::size_t>(size, 10));  // a short write first
    };
    const auto unpacked = unpack(make_tar(good_tree()), options);
    ASSERT_FALSE(unpacked);
    EXPECT_NE(unpacked.error().find("bin/mirevo-desktop"), std::string::npos) << unpacked.error();
    // 28 is ENOSPC on Linux; the cause has to be read from errno before another call can change
    // it.
    EXPECT_NE(unpacked.error().find("(os error 28)"), std::string::npos) << unpacked.error();
}

TEST(Utf8, IsCheckedStrictly) {
    // The last one is U+D7FF, the highest code point before the surrogates.
    for (const char* good : {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf"}) {
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    }
    // In order: a continuation byte alone, a sequence cut short, overlong forms in two and three
    // bytes, the surrogate U+D800, U+110000 just past the last code point, a five-byte form, and a
    // three-byte sequence missing its end.
    for (const char* bad : {"\x80", "\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
                            "\xe2\x82"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

}  // namespace
}  // namespace mirevo::updates

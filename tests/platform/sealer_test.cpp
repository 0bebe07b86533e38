/*
 * Exercises the sealer that encrypts small texts with a key kept in a file: round trips, creation
 * and protection of the key, damaged blobs and faulty key files. Most tests seal through one
 * sealer object and open through a new one, so the key has to travel by way of the file, as it
 * does between two runs of the program. The parameterised cases first let a valid key be made,
 * then spoil it and expect both operations to refuse. The last tests cover the path rules for the
 * key file and the fake sealer.
 */
#include "platform/sealer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_sealer.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo::platform {
namespace {

namespace fs = std::filesystem;
using mirevo::test::read_bytes;
using mirevo::test::TempFolder;
using mirevo::test::write_bytes;

// Blob layout of the system sealer: magic(4) version(1) nonce(12) ciphertext tag(16).
constexpr std::size_t overhead = 4 + 1 + 12 + 16;

// Masks off the file type, so the result compares directly with an octal mode such as 0600.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class SystemSealer : public testing::Test {
protected:
    // The key folder does not exist yet, so the first seal creates both.
    fs::path key_file() const { return config.path() / "app.mirevo.desktop" / "seal.key"; }
    // Each call builds a new object with no key in memory, so its first operation has to go to the
    // key file.
    std::shared_ptr<Sealer> sealer(std::string_view entropy = seal_entropy) const {
        return system_sealer(key_file(), entropy);
    }
    // A failed seal is recorded as a test failure and yields an empty blob, so the caller carries
    // on with "".
    std::string sealed(std::string_view plain) const {
        const auto blob = sealer()->seal(plain);
        EXPECT_TRUE(blob.has_value()) << blob.error();
        return blob.value_or("");
    }

    TempFolder config;
};

TEST_F(SystemSealer, RoundTripsAnyBytes) {
    // The third input holds a zero byte and a byte that is not valid UTF-8; its length is given
    // because the zero would otherwise end it.
    const std::vector<std::string> inputs = {"", "{\"phones\":[]}", std::string("\0\xff\x01", 3),
                                             std::string(100000, 'x')};
    for (const std::string& plain : inputs) {
        const std::string blob = sealed(plain);
        // The ciphertext is as long as the plain text, so the empty input gives 33 bytes and the
        // 13-byte JSON gives 46.
        EXPECT_EQ(blob.size(), plain.size() + overhead);
        EXPECT_TRUE(blob.starts_with("MVSL\x01"));
        // The empty string is found in every blob, and a few bytes could turn up in one by chance,
        // so only longer inputs are searched for.
        if (plain.size() > 8) {
            EXPECT_EQ(blob.find(plain), std::string::npos) << "plain text visible in the blob";
        }
        // A new sealer object (as at the next start) reads the key from the file.
        const auto opened = sealer()->open(blob);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(*opened, plain);
    }
}

// Key and text are the same both times, so equal blobs would mean that a nonce had been used
// twice.
TEST_F(SystemSealer, SameInputSealsDifferentlyEachTime) { EXPECT_NE(sealed("same"), sealed("same")); }

TEST_F(SystemSealer, FirstSealCreatesAPrivateKeyInAPrivateFolder) {
    // Shows that the key found below was made by the seal and was not there before.
    ASSERT_FALSE(fs::exists(key_file()));
    (void)sealed("x");
    EXPECT_EQ(fs::file_size(key_file()), 32u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
    // Nothing else is left in the folder (no temporary key files).
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(key_file().parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"seal.key"});
}

// Each folder that had to be created must be private, the outer one as well as the one that holds
// the key.
TEST_F(SystemSealer, MissingParentFoldersAreCreatedPrivate) {
    const fs::path deep = config.path() / "a" / "b" / "seal.key";
    ASSERT_TRUE(system_sealer(deep)->seal("x").has_value());
    EXPECT_EQ(mode_of(config.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(config.path() / "a" / "b"), 0700u);
}

// A second sealer that made a new key would leave everything sealed under the first one impossible
// to open.
TEST_F(SystemSealer, ExistingKeyIsKeptAcrossSealers) {
    (void)sealed("x");
    const std::string key = read_bytes(key_file());
    (void)sealed("y");
    EXPECT_EQ(read_bytes(key_file()), key);
}

// Only sealing may create a key. A new one could not open an existing blob anyway, so opening
// reports the missing file and leaves not even the folder behind.
TEST_F(SystemSealer, OpenWithoutAKeyFailsAndCreatesNone) {
    TempFolder other;
    const std::string blob = sealed("secret");
    const fs::path absent = other.path() / "app.mirevo.desktop" / "seal.key";
    const auto opened = system_sealer(absent)->open(blob);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("does not exist"), std::string::npos) << opened.error();
    EXPECT_FALSE(fs::exists(absent.parent_path()));
}

TEST_F(SystemSealer, ConcurrentFirstUseAgreesOnOneKey) {
    constexpr int threads = 8;
    // Sized before the threads start, so that each worker writes only to its own slot and no lock
    // is needed.
    std::vector<std::string> blobs(threads);
    std::vector<std::string> errors(threads);
    {
        // The inner block ends the life of these threads, which joins them; the results are read
        // only after that.
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i) {
            // Separate sealer objects, as separate processes would have.
            workers.emplace_back([&, i] {
                auto blob = system_sealer(key_file())->seal("value " + std::to_string(i));
                if (blob) blobs[i] = *blob;
                else errors[i] = blob.error();
            });
        }
    }
    for (int i = 0; i < threads; ++i) {
        ASSERT_EQ(errors[i], "") << i;
        // Opened with the key that is now in the file. A worker that had sealed with a key of its
        // own, later displaced by another's, would be caught here.
        const auto opened = sealer()->open(blobs[i]);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(*opened, "value " + std::to_string(i));
    }
}

TEST_F(SystemSealer, OtherKeyOrOtherEntropyDoesNotOpen) {
    const std::string blob = sealed("secret");
    TempFolder other;
    auto other_user = system_sealer(other.path() / "seal.key");
    // Gives the other folder a key first, so that the open below fails because the key is wrong
    // and not because it is missing.
    ASSERT_TRUE(other_user->seal("create its key").has_value());
    EXPECT_FALSE(other_user->open(blob).has_value());
    // Here the key file is the right one and only the entropy differs, which must be enough to
    // refuse, in both directions.
    EXPECT_FALSE(sealer("mirevo.desktop.seal2")->open(blob).has_value());
    const auto other_entropy = sealer("mirevo.desktop.seal2")->seal("secret");
    ASSERT_TRUE(other_entropy.has_value());
    EXPECT_FALSE(sealer()->open(*other_entropy).has_value());
}

TEST_F(SystemSealer, EveryTruncationFailsCleanly) {
    const std::string blob = sealed("some registry text");
    // The 18-byte text makes a blob of 51 bytes, so lengths 0 to 50 are tried. Those below 33
    // cannot even hold the header, the nonce and the tag.
    for (std::size_t length = 0; length < blob.size(); ++length) {
        const auto opened = sealer()->open(std::string_view(blob).substr(0, length));
        EXPECT_FALSE(opened.has_value()) << "length " << length;
    }
    EXPECT_FALSE(sealer()->open(blob + "x").has_value());
}

TEST_F(SystemSealer, EveryAlteredByteFailsCleanly) {
    const std::string blob = sealed("some registry text");
    for (std::size_t i = 0; i < blob.size(); ++i) {
        // Changes the lowest and then the highest bit of each byte, so that magic, version, nonce,
        // ciphertext and tag are all covered.
        for (const unsigned char flip : {0x01, 0x80}) {
            std::string altered = blob;
            altered[i] = static_cast<char>(altered[i] ^ flip);
            EXPECT_FALSE(sealer()->open(altered).has_value()) << "byte " << i << " flip " << int(flip);
        }
    }
}

TEST_F(SystemSealer, HeaderFaultsAreNamed) {
    std::string blob = sealed("x");
    std::string wrong_magic = blob;
    wrong_magic[0] = 'X';
    EXPECT_NE(sealer()->open(wrong_magic).error().find("not a sealed blob"), std::string::npos);
    std::string wrong_version = blob;
    // Offset 4 is the version byte, right after the four bytes of magic. The message must quote
    // the number found, so that a blob in another format can be told from a damaged one.
    wrong_version[4] = 2;
    EXPECT_NE(sealer()->open(wrong_version).error().find("version 2"), std::string::npos);
}

// A key file that is not exactly what the sealer writes is an error for both
// operations, and the file is never replaced by a new key.
struct KeyFault {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    // Runs once a valid key exists, and turns it into the faulty one.
    std::function<void(const fs::path& key_file)> arrange;
    // A piece of text that the error must contain.
    std::string reason;
};

class BadKeyFile : public SystemSealer, public testing::WithParamInterface<KeyFault> {};

TEST_P(BadKeyFile, IsAClearErrorAndIsLeftAlone) {
    // Creates a good key and a blob that would open with it, so that the arranged fault is the
    // only reason to fail.
    const std::string blob = sealed("secret");
    GetParam().arrange(key_file());
    // Looks at the path itself and not at what a link points to, so a link that had been replaced
    // by a key file would show up below.
    const auto type_before = fs::symlink_status(key_file()).type();
    const std::string before = fs::is_regular_file(key_file()) ? read_bytes(key_file()) : "";

    // Each round takes a new sealer, because one that already held the key might not look at the
    // file again.
    for (const bool opening : {true, false}) {
        auto fresh = sealer();
        const auto result = opening ? fresh->open(blob) : fresh->seal("new");
        ASSERT_FALSE(result.has_value()) << (opening ? "open" : "seal");
        EXPECT_NE(result.error().find(GetParam().reason), std::string::npos) << result.error();
    }
    EXPECT_EQ(fs::symlink_status(key_file()).type(), type_before);
    // Contents are compared only when the path itself is a regular file; for the folder and the
    // link, the unchanged type is the check.
    if (fs::is_regular_file(fs::symlink_status(key_file()))) {
        EXPECT_EQ(read_bytes(key_file()), before);
    }
}

// 31 and 33 bytes lie on either side of the one valid length, 32. The messages have to name the
// size or the mode that was found, and for a loose mode also the command that puts it right.
INSTANTIATE_TEST_SUITE_P(
    Faults, BadKeyFile,
    testing::Values(
        KeyFault{"too_short", [](const fs::path& k) { write_bytes(k, std::string(31, 'k')); }, "31 bytes"},
        KeyFault{"too_long", [](const fs::path& k) { write_bytes(k, std::string(33, 'k')); }, "33 bytes"},
        KeyFault{"empty", [](const fs::path& k) { write_bytes(k, ""); }, "0 bytes"},
        KeyFault{"readable_by_group", [](const fs::path& k) { ::chmod(k.c_str(), 0640); }, "mode 0640"},
        KeyFault{"readable_by_all", [](const fs::path& k) { ::chmod(k.c_str(), 0644); }, "chmod 600"},
        KeyFault{"a_folder",
                 [](const fs::path& k) {
                     fs::remove(k);
                     fs::create_directory(k);
                 },
                 "not a regular file"},
        KeyFault{"a_symbolic_link",
                 [](const fs::path& k) {
                     // The link leads to the untouched, valid key, so it is refused for being a
                     // link and for nothing else.
                     fs::rename(k, k.parent_path() / "real.key");
                     fs::create_symlink(k.parent_path() / "real.key", k);
                 },
                 "symbolic link"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemSealer, CachedKeyIsUsedAfterTheFirstUse) {
    // One sealer object keeps its key: a later fault of the file shows at the next start,
    // not in the middle of a run.
    auto kept = sealer();
    const auto blob = kept->seal("x");
    ASSERT_TRUE(blob.has_value());
    ::chmod(key_file().c_str(), 0644);
    EXPECT_TRUE(kept->open(*blob).has_value());
    // Blob and key bytes are the same as above, but the new object reads the file and meets mode
    // 0644.
    EXPECT_FALSE(sealer()->open(*blob).has_value());
}

// The XDG folder counts only when it is an absolute path; unset, empty or relative, it gives way
// to .config under the home folder. A relative home is no use either, and then there is no path at
// all.
TEST(SealKeyPath, FollowsTheXdgRules) {
    const struct {
        std::optional<std::string_view> xdg;
        std::optional<std::string_view> home;
        std::optional<std::string> expected;
    } cases[] = {
        {"/cfg", "/home/u", "/cfg/app.mirevo.desktop/seal.key"},
        {std::nullopt, "/home/u", "/home/u/.config/app.mirevo.desktop/seal.key"},
        {"", "/home/u", "/home/u/.config/app.mirevo.desktop/seal.key"},
        {"relative/cfg", "/home/u", "/home/u/.config/app.mirevo.desktop/seal.key"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"relative", "also-relative", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = seal_key_path(c.xdg, c.home);
        // Stops here on a mismatch, so that the expected text below is read only when there is
        // one.
        ASSERT_EQ(path.has_value(), c.expected.has_value()) << c.xdg.value_or("(none)");
        if (path) {
            EXPECT_EQ(path->string(), *c.expected);
        }
    }
}

TEST(FakeSealerBehaviour, ReversibleKeyedAndFailsOnRequest) {
    FakeSealer sealer;
    const auto blob = sealer.seal("abc");
    ASSERT_TRUE(blob.has_value());
    EXPECT_NE(*blob, "abc");
    EXPECT_EQ(sealer.open(*blob).value_or(""), "abc");
    // A fake made with another key refuses the blob, as the system sealer does.
    EXPECT_FALSE(FakeSealer(0x01).open(*blob).has_value());
    EXPECT_FALSE(sealer.open("abc").has_value());
    sealer.set_fail_seal(true);
    EXPECT_FALSE(sealer.seal("abc").has_value());
    sealer.set_fail_open(true);
    EXPECT_FALSE(sealer.open(*blob).has_value());
    // Refused calls count as well: one good and one failing seal make 2, and the good, the
    // malformed and the failing open make 3. The open on the temporary fake is not among them,
    // since it belongs to another object.
    EXPECT_EQ(sealer.seal_calls(), 2);
    EXPECT_EQ(sealer.open_calls(), 3);
}

}  // namespace
}  // namespace mirevo::platform

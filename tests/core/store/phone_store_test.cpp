/*
 * Tests the registry's file in a temporary folder, with a FakeSealer doing the sealing.
 * save_phones seals the list and replaces phones.bin by way of phones.tmp; load_phone_store goes
 * the other way and starts empty when the file is missing, while the faults tried here are errors.
 * Fault tables set up one broken state per case and then check what is left of the file. Later
 * tests save from copies: copy_for_save is called in the order of the changes, and save_copy may
 * then run late or on another thread without putting an older list over a newer one.
 */
#include "core/store/phone_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "core/store/sealed_file.hpp"
#include "platform/fake/fake_sealer.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo {
namespace {

namespace fs = std::filesystem;
using platform::FakeSealer;
using test::read_bytes;
using test::write_bytes;

Phone phone(std::string id) {
    return Phone{std::move(id), "Phone", "Model", std::string(64, 'a'), 100, 200, "", std::nullopt, false};
}

class PhoneStoreFiles : public testing::Test {
protected:
    fs::path phones_path() const { return folder.path() / "phones.bin"; }
    fs::path tmp_path() const { return folder.path() / "phones.tmp"; }
    // Each call gives a new store on the same folder and sealer, so two calls act like two runs of
    // the host that share one file.
    PhoneStore store_with(std::vector<Phone> phones) const { return PhoneStore{folder.path(), std::move(phones), sealer}; }

    test::TempFolder folder;
    std::shared_ptr<FakeSealer> sealer = std::make_shared<FakeSealer>();
};

TEST_F(PhoneStoreFiles, EmptyRegistrySavesAsSealedEmptyList) {
    ASSERT_TRUE(save_phones(store_with({})).has_value());
    EXPECT_EQ(read_bytes(phones_path()), sealer->sealed_form(R"({"phones":[]})"));
}

TEST_F(PhoneStoreFiles, SaveThenLoadGivesTheSameRegistry) {
    Phone second = phone("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    second.bt_bonded = true;
    second.bt_name = "BT";
    const std::vector<Phone> phones{phone("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), second};
    ASSERT_TRUE(save_phones(store_with(phones)).has_value());
    const auto loaded = load_phone_store(folder.path(), sealer);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->phones, phones);
    EXPECT_EQ(loaded->folder, folder.path());
    EXPECT_EQ(loaded->sealer, sealer);
}

TEST_F(PhoneStoreFiles, SavedFileIsPrivateAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(save_phones(store_with({phone("a")})).has_value());
    struct stat info {};
    ASSERT_EQ(::stat(phones_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(tmp_path()));
}

TEST_F(PhoneStoreFiles, StaleTemporaryFileFromAnInterruptedSaveIsOverwritten) {
    ASSERT_TRUE(save_phones(store_with({phone("old")})).has_value());
    // Much longer than the new content, so a save that wrote into the old file without cutting it
    // first would leave x bytes at the end and the load would fail.
    write_bytes(tmp_path(), std::string(10000, 'x'));
    ASSERT_TRUE(save_phones(store_with({phone("new")})).has_value());
    const auto loaded = load_phone_store(folder.path(), sealer);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->phones, std::vector<Phone>{phone("new")});
    EXPECT_FALSE(fs::exists(tmp_path()));
}

// Each way a save can fail must leave the previous "phones.bin" byte for byte.
struct SaveFault {
    const char* name;
    std::function<void(PhoneStoreFiles&, FakeSealer&, const fs::path& folder)> arrange;
};

class FailedSave : public PhoneStoreFiles, public testing::WithParamInterface<SaveFault> {};

// The order matters: a good save comes first, so there is a file to lose, and the fault is
// arranged after it. The bytes are compared as well as the loaded list, because a file sealed anew
// could hold the same list.
TEST_P(FailedSave, KeepsThePreviousFile) {
    ASSERT_TRUE(save_phones(store_with({phone("kept")})).has_value());
    const std::string before = read_bytes(phones_path());
    GetParam().arrange(*this, *sealer, folder.path());

    const auto saved = save_phones(store_with({phone("lost")}));
    EXPECT_FALSE(saved.has_value());
    // The load below must be able to open the file. A seal fault may stay set, since loading has
    // to work without sealing.
    sealer->set_fail_open(false);
    EXPECT_EQ(read_bytes(phones_path()), before);
    const auto loaded = load_phone_store(folder.path(), sealer);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->phones, std::vector<Phone>{phone("kept")});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedSave,
    testing::Values(SaveFault{"seal_fails", [](auto&, FakeSealer& s, const fs::path&) { s.set_fail_seal(true); }},
                    SaveFault{"temporary_is_a_folder",
                              [](auto&, FakeSealer&, const fs::path& f) {
                                  // The file inside keeps the folder from being removed as an
                                  // empty one, so the save cannot clear the way for its temporary
                                  // file that simply.
                                  fs::create_directory(f / "phones.tmp");
                                  test::write_bytes(f / "phones.tmp" / "inside", "x");
                              }},
                    SaveFault{"temporary_is_a_link",
                              [](auto&, FakeSealer&, const fs::path& f) {
                                  // The link's target does not exist. The save has to fail here
                                  // and not follow the link to create a file elsewhere.
                                  fs::create_symlink(f / "elsewhere", f / "phones.tmp");
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PhoneStoreFiles, FailedRenameKeepsThePreviousFile) {
    // A non-empty folder in the file's place makes the rename fail after the temporary
    // file is written; nothing may be lost.
    fs::create_directory(phones_path());
    write_bytes(phones_path() / "inside", "x");
    EXPECT_FALSE(save_phones(store_with({phone("a")})).has_value());
    EXPECT_TRUE(fs::is_directory(phones_path()));
    EXPECT_EQ(read_bytes(phones_path() / "inside"), "x");
}

TEST_F(PhoneStoreFiles, MissingFileStartsEmptyAndCreatesNothing) {
    const auto loaded = load_phone_store(folder.path(), sealer);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_TRUE(loaded->phones.empty());
    EXPECT_FALSE(fs::exists(phones_path()));
    // With no file there is nothing to open, so the sealer must not be asked.
    EXPECT_EQ(sealer->open_calls(), 0);
}

// Anything but "the file does not exist" stops the start and leaves the file alone.
struct LoadFault {
    const char* name;
    std::function<void(const fs::path& folder, const FakeSealer& sealer)> arrange;
    std::string reason;
    bool needs_non_root = false;
};

class FailedLoad : public testing::TestWithParam<LoadFault> {};

TEST_P(FailedLoad, StopsTheStartAndLeavesTheFileAsItIs) {
    if (GetParam().needs_non_root && ::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of mode";
    test::TempFolder folder;
    auto sealer = std::make_shared<FakeSealer>();
    GetParam().arrange(folder.path(), *sealer);
    const fs::path path = folder.path() / "phones.bin";
    // Taken from symlink_status, so a link does not count as a regular file and its target is not
    // read. For links and folders the error text is what the test checks.
    const bool had_regular = fs::is_regular_file(fs::symlink_status(path));
    std::string before;
    if (had_regular) {
        // Read with the owner's access even when the case made the file unreadable.
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        ::chmod(path.c_str(), 0600);
        // The mode is opened up for this read and put back right after, so the load still meets
        // the fault that the case arranged.
        before = read_bytes(path);
        ::chmod(path.c_str(), info.st_mode & 07777);
    }

    const auto loaded = load_phone_store(folder.path(), sealer);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().find(GetParam().reason), std::string::npos) << loaded.error();
    if (had_regular) {
        ::chmod(path.c_str(), 0600);
        EXPECT_EQ(read_bytes(path), before);
    }
    EXPECT_FALSE(fs::exists(folder.path() / "phones.tmp"));
}

// The faults go from the path to the content: what stands at phones.bin, its mode, its seal, its
// record. On Linux os error 40 is ELOOP, a loop of links, and 13 is EACCES, permission denied. A
// dangling link must not pass for a missing file, or the host would start with an empty registry.
// The record cases use the test's own sealer, so opening works and parsing is what fails.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailedLoad,
    testing::Values(
        LoadFault{"folder_in_place_of_file",
                  [](const fs::path& f, const FakeSealer&) { fs::create_directory(f / "phones.bin"); },
                  "not a regular file"},
        LoadFault{"dangling_link",
                  [](const fs::path& f, const FakeSealer&) {
                      fs::create_symlink(f / "unmounted" / "phones.bin", f / "phones.bin");
                  },
                  "link to a missing file"},
        LoadFault{"link_loop",
                  [](const fs::path& f, const FakeSealer&) { fs::create_symlink(f / "phones.bin", f / "phones.bin"); },
                  "os error 40"},
        LoadFault{"unreadable_file",
                  [](const fs::path& f, const FakeSealer& s) {
                      test::write_bytes(f / "phones.bin", s.sealed_form(R"({"phones":[]})"));
                      ::chmod((f / "phones.bin").c_str(), 0);
                  },
                  "os error 13", true},
        LoadFault{"sealed_by_another_user",
                  [](const fs::path& f, const FakeSealer&) {
                      test::write_bytes(f / "phones.bin", FakeSealer(0x33).sealed_form(R"({"phones":[]})"));
                  },
                  "cannot open"},
        LoadFault{"not_sealed_at_all",
                  [](const fs::path& f, const FakeSealer&) { test::write_bytes(f / "phones.bin", R"({"phones":[]})"); },
                  "cannot open"},
        LoadFault{"empty_file", [](const fs::path& f, const FakeSealer&) { test::write_bytes(f / "phones.bin", ""); },
                  "cannot open"},
        LoadFault{"phone_without_token",
                  [](const fs::path& f, const FakeSealer& s) {
                      test::write_bytes(f / "phones.bin",
                                        s.sealed_form(R"({"phones":[{"id":"a","name":"n","model":"m",)"
                                                      R"("paired_at":1,"last_seen":2}]})"));
                  },
                  "missing field `token`"},
        LoadFault{"duplicate_member",
                  [](const fs::path& f, const FakeSealer& s) {
                      test::write_bytes(f / "phones.bin", s.sealed_form(R"({"phones":[],"phones":[]})"));
                  },
                  "duplicate field `phones`"}),
    [](const auto& info) { return std::string(info.param.name); });

// Looking up phones.bin below a plain file gives ENOTDIR, 20 on Linux, and not the ENOENT of a
// missing file. Treating the two alike would hide a wrong folder behind an empty registry.
TEST(FailedLoadOfFolder, AFileInPlaceOfTheFolderIsAnErrorNotAnEmptyRegistry) {
    test::TempFolder folder;
    test::write_bytes(folder / "data", "x");
    const auto loaded = load_phone_store(folder / "data", std::make_shared<FakeSealer>());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().find("os error 20"), std::string::npos) << loaded.error();
}

TEST(FailedLoadOpen, OpenFailureIsReportedAndNothingIsWritten) {
    test::TempFolder folder;
    auto sealer = std::make_shared<FakeSealer>();
    ASSERT_TRUE(save_phones(PhoneStore{folder.path(), {phone("a")}, sealer}).has_value());
    const std::string before = read_bytes(folder / "phones.bin");
    sealer->set_fail_open(true);
    const auto loaded = load_phone_store(folder.path(), sealer);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().find("open refused"), std::string::npos) << loaded.error();
    // The one call belongs to the save at the start; the failed load has added none.
    EXPECT_EQ(sealer->seal_calls(), 1);
    EXPECT_EQ(read_bytes(folder / "phones.bin"), before);
}

// The temporary file lies in the same folder as its target, so the rename stays within one file
// system, where it replaces the old file in one step.
TEST(SealedFile, TemporaryPathReplacesTheExtension) {
    EXPECT_EQ(temporary_path_for("/d/phones.bin"), fs::path("/d/phones.tmp"));
    EXPECT_EQ(temporary_path_for("/d/identity.bin"), fs::path("/d/identity.tmp"));
}

// The result has two layers: the outer one tells whether reading worked, the inner one whether
// there was a file. The zero byte in the content shows that reading goes by length. Opening a FIFO
// for reading normally waits for a writer, so it has to be refused without such a wait.
TEST(SealedFile, ReadGivesNoneOnlyForAMissingFile) {
    test::TempFolder folder;
    const auto missing = read_sealed_file(folder / "nothing.bin");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
    test::write_bytes(folder / "some.bin", std::string("a\0b", 3));
    const auto present = read_sealed_file(folder / "some.bin");
    ASSERT_TRUE(present.has_value() && present->has_value());
    EXPECT_EQ(**present, std::string("a\0b", 3));
    ASSERT_EQ(::mkfifo((folder / "fifo.bin").c_str(), 0600), 0);
    const auto fifo = read_sealed_file(folder / "fifo.bin");  // must not block
    EXPECT_FALSE(fifo.has_value());
}

// ---- saves made after the lock was released: copy_for_save and save_copy

class PhoneStoreSaveOrder : public PhoneStoreFiles {
protected:
    // What "phones.bin" holds now.
    std::vector<Phone> on_disk() const {
        // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
        // load the empty list is returned, so the caller's comparison fails too.
        const auto loaded = load_phone_store(folder.path(), sealer);
        EXPECT_TRUE(loaded.has_value()) << loaded.error();
        return loaded ? loaded->phones : std::vector<Phone>{};
    }
};

// Both copies are taken before either is saved, so age follows the order of copy_for_save and not
// that of save_copy. Saved in order, both are written. With the newer one first, the older save
// returns false: that is a value and no error, since the file already holds a later list.
TEST_F(PhoneStoreSaveOrder, ACopyOlderThanTheListInTheFileIsLeftOut) {
    struct Case {
        const char* label;
        bool older_first;
        bool older_written;
    };
    for (const Case c : {Case{"in order", true, true}, Case{"newer first", false, false}}) {
        SCOPED_TRACE(c.label);
        // In the second round the file still holds the list of the first round's store. Copies
        // from this new store must not be taken for older than that.
        PhoneStore store = store_with({phone("a")});
        const PhoneStoreCopy older = copy_for_save(store);
        store.phones.push_back(phone("b"));
        const PhoneStoreCopy newer = copy_for_save(store);
        std::expected<bool, std::string> older_saved, newer_saved;
        if (c.older_first) {
            older_saved = save_copy(older);
            newer_saved = save_copy(newer);
        } else {
            newer_saved = save_copy(newer);
            older_saved = save_copy(older);
        }
        ASSERT_TRUE(older_saved.has_value() && newer_saved.has_value());
        EXPECT_EQ(*older_saved, c.older_written);
        EXPECT_TRUE(*newer_saved);
        EXPECT_EQ(on_disk(), store.phones);
        // A save made under the lock later still writes: it is the newest.
        store.phones.push_back(phone("c"));
        ASSERT_TRUE(save_phones(store).has_value());
        EXPECT_EQ(on_disk(), store.phones);
    }
}

TEST_F(PhoneStoreSaveOrder, TwoSavesRacingNeverLeaveTheOlderListInTheFile) {
    // The older save is held inside its sealing until the newer one has written the file,
    // then let go: it must not write its list over the newer one.
    {
        PhoneStore store = store_with({phone("a")});
        const PhoneStoreCopy older = copy_for_save(store);
        store.phones.push_back(phone("b"));
        const PhoneStoreCopy newer = copy_for_save(store);
        std::promise<void> newer_written;
        std::shared_future<void> written = newer_written.get_future().share();
        // The hook sees the plain text before it is sealed. The older list has no phone "b", so
        // its save waits here while the newer one passes. The quotes are needed in the search,
        // because the letter alone also occurs in bt_name. If the thread starts late, the promise
        // is already fulfilled and the wait ends at once; the older list must be left out either
        // way.
        sealer->set_seal_hook([&](std::string_view plain) {
            if (plain.find("\"b\"") == std::string_view::npos) written.wait();
        });
        auto older_saved = std::async(std::launch::async, [&] { return save_copy(older); });
        const auto newer_saved = save_copy(newer);
        newer_written.set_value();
        const auto older_result = older_saved.get();
        // The hook refers to locals of this block, so it has to be taken out before the block
        // ends.
        sealer->set_seal_hook({});
        ASSERT_TRUE(newer_saved.has_value() && older_result.has_value());
        EXPECT_TRUE(*newer_saved);
        EXPECT_FALSE(*older_result);
        EXPECT_EQ(on_disk(), store.phones);
    }
    // Then many rounds of saves that start together in a random order, with random pauses
    // in their sealing: the file always ends with the newest list.
    std::mt19937 random(1234);
    for (int round = 0; round < 50; ++round) {
        PhoneStore store = store_with({});
        std::vector<PhoneStoreCopy> copies;
        for (int i = 0; i < 4; ++i) {
            store.phones.push_back(phone("p" + std::to_string(round) + "-" + std::to_string(i)));
            copies.push_back(copy_for_save(store));
        }
        std::shuffle(copies.begin(), copies.end(), random);
        std::vector<int> pauses;
        // The pauses are drawn here, on one thread, because the generator must not be used by
        // several threads at once. They range from 0 to 299 microseconds.
        for (std::size_t i = 0; i < copies.size(); ++i) pauses.push_back(static_cast<int>(random() % 300));
        std::latch start(static_cast<std::ptrdiff_t>(copies.size()));
        std::vector<std::jthread> savers;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            savers.emplace_back([&, i] {
                start.arrive_and_wait();
                std::this_thread::sleep_for(std::chrono::microseconds(pauses[i]));
                // Whether a copy was written or left out depends on the timing, so the result's
                // value is not checked, just that no save failed.
                EXPECT_TRUE(save_copy(copies[i]).has_value());
            });
        }
        // Destroying a jthread joins it, so the four saves are finished before the file is read.
        savers.clear();
        ASSERT_EQ(on_disk(), store.phones) << "round " << round;
    }
}

}  // namespace
}  // namespace mirevo

namespace mirevo {
namespace {

// The order is what makes the replacement survive a loss of power. If the rename came before the
// file's flush, the new name could point to content not yet on the disk; the folder's flush
// afterwards makes the rename itself last. The observer is given the temporary file, then the
// target, then the folder, and records each as a line of text.
TEST(SealedFileReplace, FlushesTheTemporaryFileBeforeTheMoveAndTheFolderAfter) {
    test::TempFolder folder;
    const fs::path path = folder / "phones.bin";
    test::write_bytes(path, "old");
    std::vector<std::string> steps;
    set_replace_observer_for_tests([&](std::string_view step, const fs::path& where) {
        steps.push_back(std::string(step) + " " + where.filename().string());
        if (step == "flush file") {
            // Flushed whole while the old file is still in place.
            EXPECT_EQ(test::read_bytes(where), "new content");
            EXPECT_EQ(test::read_bytes(path), "old");
        }
    });
    const auto replaced = replace_sealed_file(path, "new content");
    // Removed before the ASSERT, which may leave the test early: the observer refers to steps and
    // path, which end with the test.
    set_replace_observer_for_tests({});
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    EXPECT_EQ(steps, (std::vector<std::string>{"flush file phones.tmp", "rename phones.bin",
                                               "flush folder " + folder.path().filename().string()}));
    EXPECT_EQ(test::read_bytes(path), "new content");
}

}  // namespace
}  // namespace mirevo

// "phones.bin" survives a crash in the middle of a save: a child process saves the
// registry over and over and is killed with SIGKILL at random moments; after every kill
// the file opens and holds either the list before the save in progress or the list after
// it, never a torn or empty file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/store/phone_store.hpp"
#include "platform/fake/fake_sealer.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;

// The registry of save number k: its length, names and stamps all depend on k, so that
// two saves never write the same bytes and a file that mixes two of them does not parse.
std::vector<Phone> list_of(std::uint64_t k) {
    std::vector<Phone> phones;
    for (std::uint64_t i = 0; i <= k % 7; ++i) {
        const std::string id = std::string(31, 'a' + static_cast<char>(i)) + std::to_string(k % 10);
        phones.push_back(Phone{id, "Phone " + std::to_string(k) + std::string(k % 300, 'n'), "Model", std::string(64, 'f'),
                               k, k + i, "", std::nullopt, false});
    }
    return phones;
}

// Saves list_of(first), list_of(first + 1), ... for ever, telling the parent each number
// before its save begins. Never returns.
[[noreturn]] void save_for_ever(const std::filesystem::path& folder, std::uint64_t first, int announce) {
    PhoneStore store{folder, {}, std::make_shared<platform::FakeSealer>()};
    for (std::uint64_t k = first;; ++k) {
        store.phones = list_of(k);
        if (::write(announce, &k, sizeof k) != static_cast<ssize_t>(sizeof k)) ::_exit(3);
        if (!save_phones(store)) ::_exit(2);
    }
}

TEST(PhoneStoreCrash, AKilledSaveLeavesTheListBeforeOrAfterIt) {
    test::TempFolder folder;
    auto sealer = std::make_shared<platform::FakeSealer>();
    std::uint64_t held = 0;  // the save number whose list the file holds
    ASSERT_TRUE(save_phones(PhoneStore{folder.path(), list_of(held), sealer}).has_value());

    // Kill moments span about two saves, measured here, so that rounds land before, inside and
    // after a save's rename however slow this machine's fsync is today.
    const auto one_save = [&] {
        test::TempFolder scratch;
        const PhoneStore store{scratch.path(), list_of(299), sealer};
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(save_phones(store).has_value());
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / 5;
    }();
    std::mt19937 random(12345);
    std::uniform_int_distribution<long> moment_us(0, std::max<long>(2 * one_save.count(), 200));
    int killed_before = 0;
    int killed_after = 0;
    for (int round = 0; round < 1000; ++round) {
        int announce[2];
        ASSERT_EQ(::pipe(announce), 0);
        // A machine short of memory or processes refuses a fork now and then: try again.
        pid_t child = -1;
        for (int attempt = 0; attempt < 100 && child < 0; ++attempt) {
            child = ::fork();
            if (child < 0) std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(child, 0) << "fork: " << std::strerror(errno);
        if (child == 0) {
            ::close(announce[0]);
            save_for_ever(folder.path(), held + 1, announce[1]);
        }
        ::close(announce[1]);
        // The moment counts from the child's first save, not from the fork, which a loaded
        // machine can take longer to finish than a save.
        std::optional<std::uint64_t> began;
        std::uint64_t number = 0;
        if (::read(announce[0], &number, sizeof number) == static_cast<ssize_t>(sizeof number)) began = number;
        std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself: " << status;

        // The last save the child began.
        while (::read(announce[0], &number, sizeof number) == static_cast<ssize_t>(sizeof number)) began = number;
        ::close(announce[0]);

        auto loaded = load_phone_store(folder.path(), sealer);
        ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error();
        const std::uint64_t after = began.value_or(held);
        const std::uint64_t before = began ? after - 1 : held;
        if (loaded->phones == list_of(after)) {
            held = after;
            ++killed_after;
        } else {
            ASSERT_EQ(loaded->phones, list_of(before)) << "round " << round << ": neither the list before nor after";
            held = before;
            ++killed_before;
        }
    }
    RecordProperty("killed_before_the_rename", killed_before);
    RecordProperty("killed_after_the_rename", killed_after);
    EXPECT_GT(held, 0u) << "no save ever completed";
}

}  // namespace
}  // namespace mirevo

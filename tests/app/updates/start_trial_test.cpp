/*
 * Checks the record that puts a newly installed version on trial until it has proved that it
 * starts. write_trial stores the version, its fall-back and a start count; note_start runs at each
 * start and decides from them, and note_listening ends the trial once the version is up. The state
 * lives in files in one folder, so the tests play a series of program starts by calling these
 * functions in turn.
 */
#include "app/updates/start_trial.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

namespace mirevo::updates {
namespace {

class Trial : public ::testing::Test {
protected:
    test::TempFolder root_{"mirevo-start-trial"};
};

// The count rises with each start that note_listening does not follow: 0 to 1, then 1 to 2. The
// third start finds 2 and is sent to the fall-back.
TEST_F(Trial, AVersionThatFailsTwoStartsFallsBackAtTheThird) {
    ASSERT_TRUE(write_trial(root_.path(), {.version = "1.2.0", .fallback = "1.1.0", .starts = 0}));
    EXPECT_FALSE(note_start(root_.path(), "1.2.0").fall_back_to);  // first start, never came up
    EXPECT_EQ(read_trial(root_.path())->starts, 1);
    EXPECT_FALSE(note_start(root_.path(), "1.2.0").fall_back_to);  // second start, never came up
    EXPECT_EQ(read_trial(root_.path())->starts, 2);
    EXPECT_EQ(note_start(root_.path(), "1.2.0").fall_back_to, "1.1.0");
    // The fall-back's own start is not on trial.
    EXPECT_FALSE(note_start(root_.path(), "1.1.0").fall_back_to);
}

TEST_F(Trial, TheFallBackStartedInPlaceOfAFailedVersionCompletesItsFallBack) {
    // `failed` is the version that note_start should report as given up when `running` starts.
    // That takes two counted starts and a running version that is the recorded fall-back; one
    // start, or another fall-back, decides nothing.
    const struct {
        StartTrial trial;
        std::string_view running;
        std::optional<std::string> failed;
    } cases[] = {
        {{.version = "1.2.0", .fallback = "1.1.0", .starts = 2}, "1.1.0", "1.2.0"},
        {{.version = "1.2.0", .fallback = "1.1.0", .starts = 3}, "1.1.0", "1.2.0"},
        // The new version has not failed twice yet: its fall-back runs, nothing is decided.
        {{.version = "1.2.0", .fallback = "1.1.0", .starts = 1}, "1.1.0", std::nullopt},
        // Not this version's fall-back.
        {{.version = "1.2.0", .fallback = "1.0.0", .starts = 2}, "1.1.0", std::nullopt},
        {{.version = "1.2.0", .fallback = "1.1.0", .starts = 2}, "1.2.0", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case overwrites the record of the one before, so the order of the cases does not
        // matter.
        ASSERT_TRUE(write_trial(root_.path(), c.trial));
        const StartDecision decision = note_start(root_.path(), c.running);
        EXPECT_EQ(decision.failed_version, c.failed) << c.running << " after " << c.trial.starts;
        // The last case starts the version on trial itself, which may change the record or ask for
        // a fall-back, so these two checks leave it out.
        if (c.running != c.trial.version) {
            EXPECT_FALSE(decision.fall_back_to);
            EXPECT_EQ(read_trial(root_.path()), c.trial) << "the fall-back's start is not counted";
        }
    }
}

TEST_F(Trial, AVersionThatComesUpEndsItsTrial) {
    ASSERT_TRUE(write_trial(root_.path(), {.version = "1.2.0", .fallback = "1.1.0", .starts = 0}));
    EXPECT_FALSE(note_start(root_.path(), "1.2.0").fall_back_to);
    note_listening(root_.path(), "1.1.0");  // another version's listener does not end it
    EXPECT_TRUE(read_trial(root_.path()));
    note_listening(root_.path(), "1.2.0");
    EXPECT_FALSE(read_trial(root_.path()));
    // Four starts are more than a trial allows: a record still being counted would ask for the
    // fall-back at the third.
    for (int start = 0; start < 4; ++start) EXPECT_FALSE(note_start(root_.path(), "1.2.0").fall_back_to);
}

TEST_F(Trial, OneFailedStartThenOneThatComesUpKeepsTheVersion) {
    ASSERT_TRUE(write_trial(root_.path(), {.version = "1.2.0", .fallback = "1.1.0", .starts = 0}));
    EXPECT_FALSE(note_start(root_.path(), "1.2.0").fall_back_to);
    EXPECT_FALSE(note_start(root_.path(), "1.2.0").fall_back_to);
    // Comes after the second start, the last one allowed. The start below would be the third and
    // would fall back if the trial were still open.
    note_listening(root_.path(), "1.2.0");
    EXPECT_FALSE(note_start(root_.path(), "1.2.0").fall_back_to);
}

TEST_F(Trial, AnUnreadableTrialFileCountsAsNone) {
    // In turn: an empty file, no count, a count that is no number, a negative count, and no
    // version. The last has a count of 5, which would be past the limit if the record were
    // accepted.
    for (const char* text : {"", "version=1.2.0\nfallback=1.1.0\n", "version=1.2.0\nfallback=1.1.0\nstarts=x\n",
                             "version=1.2.0\nfallback=1.1.0\nstarts=-1\n", "fallback=1.1.0\nstarts=5\n"}) {
        test::write_bytes(root_.path() / trial_file_name, text);
        EXPECT_FALSE(read_trial(root_.path())) << text;
        EXPECT_FALSE(note_start(root_.path(), "1.2.0").fall_back_to) << text;
    }
    test::write_bytes(root_.path() / trial_file_name, std::string(10'000, 'x'));
    EXPECT_FALSE(read_trial(root_.path()));
}

TEST_F(Trial, TheRefusedVersionIsKept) {
    EXPECT_EQ(refused_version(root_.path()), std::nullopt);
    ASSERT_TRUE(write_refused_version(root_.path(), "1.2.0"));
    EXPECT_EQ(refused_version(root_.path()), "1.2.0");
    // The second write replaces the first, so a single refused version is remembered at a time.
    ASSERT_TRUE(write_refused_version(root_.path(), "1.2.1"));
    EXPECT_EQ(refused_version(root_.path()), "1.2.1");
    // No temporary file may stay beside the real one after a write.
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "refused-version.tmp"));
}

}  // namespace
}  // namespace mirevo::updates

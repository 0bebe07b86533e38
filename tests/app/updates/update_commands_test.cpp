/*
 * Checks how the update commands of the user interface are answered and where their work runs, and
 * also the download folder and the options fixed by the build. A queue stands in for the
 * background runner, so a test can look between the moment a command is given and the moment its
 * work is done. Replies are collected in the order they arrive.
 */
#include "app/updates/update_commands.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "app/install/leftovers.hpp"
#include "app/text/language.hpp"
#include "app/updates/program_updates.hpp"

namespace mirevo::updates {
namespace {

// Keeps the tasks until the test runs them, so that a test sees what ran where.
class QueuedRunner final : public TaskRunner {
public:
    void spawn(std::move_only_function<void()> task) override { tasks.push_back(std::move(task)); }
    void run_all() {
        // Takes the list out before running it, so a task that spawns another does not change the
        // vector being looped over; the new task waits for the next run_all().
        auto now = std::move(tasks);
        tasks.clear();
        for (auto& task : now) task();
    }
    std::vector<std::move_only_function<void()>> tasks;
};

// Each slot holds a pointer to this object, so it must outlive every command that has yet to
// reply.
struct Answers {
    std::vector<CommandReply> replies;
    ReplySlot slot() {
        return ReplySlot([this](CommandReply reply) { replies.push_back(std::move(reply)); });
    }
};

TEST(UpdateCommands, ChecksAndInstallsGoToTheBlockingRunnerAndTheStatusAnswersAtOnce) {
    // The error texts compared below are the English ones, so the language is fixed first.
    ASSERT_TRUE(store_language_choice("en"));
    UpdateOptions options;
    options.kind = InstallKind::local;
    options.current_version = "1.1.0";
    auto runner = std::make_shared<QueuedRunner>();
    UpdateCommandBodies bodies(std::make_shared<Updates>(std::move(options), UpdateHooks{}), runner);
    Answers answers;

    bodies.update_status(answers.slot());
    ASSERT_EQ(answers.replies.size(), 1u);
    EXPECT_EQ(answers.replies[0]->dump(),
              R"({"channel":"local","current":"1.1.0","available":null,"automatic":true,"publisher":null,"trust":"none","installs":false})");

    bodies.check_update(answers.slot());
    bodies.install_update("1.2.0", answers.slot());
    // Still one reply, the status: both other commands are waiting in the queue, and nothing has
    // answered them yet.
    EXPECT_EQ(answers.replies.size(), 1u);
    EXPECT_EQ(runner->tasks.size(), 2u);
    runner->run_all();
    ASSERT_EQ(answers.replies.size(), 3u);
    // A local install takes no updates, so both tasks are refused, in line with `"installs":false`
    // in the status.
    EXPECT_EQ(answers.replies[1].error(), "Updates are unavailable for this installation.");
    EXPECT_EQ(answers.replies[2].error(), "Updates are unavailable for this installation.");
}

// The first argument is the cache folder and the second the home folder. A cache folder that is
// missing, empty or relative is passed over for `.cache` in the home folder; with neither known, a
// folder with a recognisable prefix is used.
TEST(UpdateCommands, DownloadsGoToThePrivateCacheFolder) {
    EXPECT_EQ(install::update_download_folder("/cache", "/home/u"), "/cache/app.mirevo.desktop/updates");
    EXPECT_EQ(install::update_download_folder(std::nullopt, "/home/u"), "/home/u/.cache/app.mirevo.desktop/updates");
    EXPECT_EQ(install::update_download_folder("relative", "/home/u"), "/home/u/.cache/app.mirevo.desktop/updates");
    EXPECT_EQ(install::update_download_folder("", "/home/u"), "/home/u/.cache/app.mirevo.desktop/updates");
    EXPECT_TRUE(
        install::update_download_folder(std::nullopt, std::nullopt).filename().string().starts_with("mirevo-updates-"));
}

TEST(UpdateCommands, TheProgramsOptionsComeFromTheBuild) {
    SettingsFiles files;
    files.automatic_updates_off = "/data/automatic-updates-off";
    const UpdateOptions options = program_update_options(files);
    EXPECT_EQ(options.kind, install_kind());
    EXPECT_EQ(options.current_version, current_version());
    EXPECT_EQ(options.off_marker, files.automatic_updates_off);
    EXPECT_EQ(options.platform, this_platform());
    // The stall limit is well below the time for a whole download, so a transfer that stops moving
    // can be given up after 60 seconds and not 600.
    EXPECT_EQ(options.check_timeout, std::chrono::seconds(45));
    EXPECT_EQ(options.download_timeout, std::chrono::seconds(600));
    EXPECT_EQ(options.stall_limit, std::chrono::seconds(60));
}

}  // namespace
}  // namespace mirevo::updates

// The watch channel (only the latest value, the initial value no change) with its
// message text, and the edit queue of 8 whose sender never waits.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/preset/edit_queue.hpp"
#include "core/preset/preset_watch.hpp"

namespace mirevo {
namespace {

// Exercises the two channels through their sender and receiver ends. The watch channel keeps a
// single value: a store replaces what was there, and take_changed hands out a change once. The
// edit queue keeps up to eight requests in order and refuses more. In both, on_ready registers a
// callback that runs at once if something is already waiting, and a receiver reads closed when the
// sender is gone and nothing is left to take. Ends are dropped by moving them into a short-lived
// local.
PresetWatch editing(std::string id, std::uint32_t generation, std::optional<bool> dark = std::nullopt) {
  PresetWatch watch;
  watch.preset_id = std::move(id);
  watch.generation = generation;
  watch.watching = true;
  watch.dark = dark;
  return watch;
}

TEST(WatchMessage, TextsForEditingBrowsingAndUnwatched) {
  PresetWatch browsing;
  browsing.preview_id = "p1";
  browsing.generation = 2;
  browsing.watching = true;
  browsing.dark = false;
  PresetWatch unwatched;
  unwatched.generation = 3;

  // preview_id appears in the text just when it is set, while preset_id and dark are written as
  // null when absent. The last case has the largest 32-bit generation and an id that needs
  // escaping.
  EXPECT_EQ(watch_message_text(editing("p1", 1, true)),
            R"({"watch":{"dark":true,"generation":1,"preset_id":"p1","watching":true}})");
  EXPECT_EQ(watch_message_text(browsing),
            R"({"watch":{"dark":false,"generation":2,"preset_id":null,"preview_id":"p1","watching":true}})");
  EXPECT_EQ(watch_message_text(unwatched), R"({"watch":{"dark":null,"generation":3,"preset_id":null,"watching":false}})");
  EXPECT_EQ(watch_message_text(editing("a\"\\\n", 4294967295u)),
            R"({"watch":{"dark":null,"generation":4294967295,"preset_id":"a\"\\\n","watching":true}})");
}

TEST(WatchedId, PresetFirstThenPreview) {
  PresetWatch watch;
  EXPECT_TRUE(watched_id_differs(watch, ""));  // no watched id at all
  watch.preview_id = "b";
  EXPECT_FALSE(watched_id_differs(watch, "b"));
  EXPECT_TRUE(watched_id_differs(watch, "B"));
  // The assignment replaces the whole watch, so the preview id "b" is gone too.
  watch = editing("", 0);  // an empty id is an id
  EXPECT_FALSE(watched_id_differs(watch, ""));
  EXPECT_TRUE(watched_id_differs(watch, "a"));
}

TEST(WatchChannel, InitialValueIsNoChange) {
  auto channel = make_watch_channel();
  EXPECT_EQ(channel.receiver.take_changed(), std::nullopt);
  // The sender can read the initial value even though the receiver sees no change.
  EXPECT_EQ(*channel.sender.read(), PresetWatch{});
  EXPECT_FALSE(channel.receiver.closed());
}

TEST(WatchChannel, StoresWhileBusyReachTheReceiverAsTheLatestOne) {
  auto channel = make_watch_channel();
  channel.sender.store(editing("a", 1));
  channel.sender.store(editing("b", 2));
  channel.sender.store(editing("b", 2, true));
  // Three stores came before the first take, and the last one replaced the others; the next take
  // finds nothing.
  EXPECT_EQ(channel.receiver.take_changed(), editing("b", 2, true));
  EXPECT_EQ(channel.receiver.take_changed(), std::nullopt);
  // Taking a change doesn't empty the channel: the sender still reads the latest value.
  EXPECT_EQ(channel.sender.read()->generation, 2u);
}

TEST(WatchChannel, WakesTheWaiterOnceOnAStore) {
  auto channel = make_watch_channel();
  int wakes = 0;
  channel.receiver.on_ready([&] { ++wakes; });
  EXPECT_EQ(wakes, 0);
  channel.sender.store(editing("a", 1));
  channel.sender.store(editing("a", 2));
  // A callback is used up by its first call, so the second store wakes nobody.
  EXPECT_EQ(wakes, 1);
  // A change not taken yet wakes a new waiter at once.
  channel.receiver.on_ready([&] { ++wakes; });
  EXPECT_EQ(wakes, 2);
  (void)channel.receiver.take_changed();
  channel.receiver.on_ready([&] { ++wakes; });
  channel.receiver.cancel_wait();
  channel.sender.store(editing("a", 3));
  // The count stays at 2 because the wait was cancelled before the store.
  EXPECT_EQ(wakes, 2);
}

TEST(WatchChannel, ClosesWhenTheMirrorLetsGoOfTheSender) {
  auto channel = make_watch_channel();
  int wakes = 0;
  channel.receiver.on_ready([&] { ++wakes; });
  channel.sender.store(editing("a", 1));
  { WatchSender gone = std::move(channel.sender); }
  // The store used up the callback, so dropping the sender doesn't call it again.
  EXPECT_EQ(wakes, 1);
  // The change stored before the end still counts; after it the channel is closed.
  EXPECT_FALSE(channel.receiver.closed());
  EXPECT_EQ(channel.receiver.take_changed(), editing("a", 1));
  EXPECT_TRUE(channel.receiver.closed());
}

// A request with nothing but a number, enough to follow its place in the queue.
EditRequest numbered(int n) { return EditRequest{nlohmann::json{{"request", n}}}; }

TEST(EditQueue, HoldsEightAndRefusesTheNinthAtOnce) {
  auto queue = make_edit_queue();
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(queue.sender.try_send(numbered(i))) << i;
  EXPECT_FALSE(queue.sender.try_send(numbered(9)));
  // Taking one makes room for one more; the order is kept.
  EXPECT_EQ(queue.receiver.try_receive(), numbered(1));
  EXPECT_TRUE(queue.sender.try_send(numbered(10)));
  EXPECT_FALSE(queue.sender.try_send(numbered(11)));
  std::vector<int> order;
  while (auto request = queue.receiver.try_receive()) order.push_back(request->members["request"].get<int>());
  // The refused 9 and 11 left no trace, and 10 joined at the end after 1 was taken.
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 10}));
}

TEST(EditQueue, SendFailsOnceTheSessionLetGoOfItsEnd) {
  auto queue = make_edit_queue();
  EXPECT_TRUE(queue.sender.try_send(numbered(1)));
  { EditReceiver gone = std::move(queue.receiver); }
  // There is plenty of room, so the refusal comes from the missing receiver.
  EXPECT_FALSE(queue.sender.try_send(numbered(2)));
}

TEST(EditQueue, WakesOnASendAndClosesWhenTheSenderGoes) {
  auto queue = make_edit_queue();
  int wakes = 0;
  queue.receiver.on_ready([&] { ++wakes; });
  EXPECT_TRUE(queue.sender.try_send(numbered(1)));
  EXPECT_EQ(wakes, 1);
  { EditSender gone = std::move(queue.sender); }
  EXPECT_FALSE(queue.receiver.closed());  // one request still waits
  EXPECT_TRUE(queue.receiver.try_receive());
  EXPECT_TRUE(queue.receiver.closed());
  queue.receiver.on_ready([&] { ++wakes; });  // closed: ready at once
  // The first callback ran once, on the send; this second one ran while being registered.
  EXPECT_EQ(wakes, 2);
}

TEST(EditQueue, UnconnectedEndsFailAndReadClosed) {
  // Default-constructed ends belong to no queue, so sending returns false and receiving finds
  // nothing.
  EditSender sender;
  EditReceiver receiver;
  EXPECT_FALSE(sender.try_send(numbered(1)));
  EXPECT_TRUE(receiver.closed());
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

}  // namespace
}  // namespace mirevo

// The input pump: channel order, the release of what an ended session held, motion
// de-duplication and its diagnostic line, the input monitor, the pad-seen flag, Sync, and
// how one phone's long text shares the thread with the other phones.
#include "core/input/pump.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "platform/fake/fake_input_sink.hpp"
#include "tests/core/input/fake_input_shell.hpp"
#include "tests/core/input/record_printing.hpp"

namespace mirevo {
namespace {

using namespace std::chrono_literals;
using platform::InputRecord;
using platform::KeyboardInput;
using platform::MouseInput;
using platform::PadCall;
using platform::PadOperation;
using testing_support::RecordingPumpHost;
using testing_support::ScriptedSource;
using Records = std::vector<InputRecord>;
using Bytes = std::vector<std::uint8_t>;
namespace kf = platform::key_flag;
namespace mf = platform::mouse_flag;

using Input = std::shared_ptr<SessionInput>;
// Each call makes a new object, even for a number already used. A test that deactivates a session
// or reads its queued() must therefore keep one pointer and put that same pointer in the messages.
Input session(std::uint64_t number) { return std::make_shared<SessionInput>(number); }

// The leading byte tells the report kinds apart: 1 keyboard, 2 mouse, 3 consumer, 4 gamepad. A
// report states everything that is held, so keyboard(0) means all keys are up, and sending it
// after keyboard(0, 0x04) releases A.
Bytes keyboard(std::uint8_t modifiers, std::uint8_t usage = 0) { return {1, modifiers, 0, usage, 0, 0, 0, 0, 0}; }
// The signed movements travel as raw two's-complement bytes: a dx of -5 is sent as 0xFB and has to
// come out of the pump as -5 again.
Bytes mouse(std::uint8_t buttons, std::int8_t dx = 0, std::int8_t dy = 0, std::int8_t wheel = 0,
            std::int8_t hwheel = 0) {
    return {2, buttons, static_cast<std::uint8_t>(dx), static_cast<std::uint8_t>(dy), static_cast<std::uint8_t>(wheel),
            static_cast<std::uint8_t>(hwheel)};
}
// The usage goes low byte first: 0x0183 becomes {3, 0x83, 0x01}. A usage of 0 means that no media
// key is held any more.
Bytes consumer(std::uint16_t usage) {
    return {3, static_cast<std::uint8_t>(usage & 0xFF), static_cast<std::uint8_t>(usage >> 8)};
}
// With the defaults and no buttons this is a resting pad. 128 is the centre of a stick axis, so an
// lx of 255 is a left stick pushed fully to one side.
Bytes gamepad(std::uint8_t low_buttons, std::uint8_t lx = 128, std::uint8_t lt = 0) {
    return {4, lx, 128, 128, 128, lt, 0, 8, low_buttons, 0};
}

// The message shares ownership of the session, so its active flag and its queued count can still
// be reached when the pump gets to the message.
InputMessage report(const Input& input, Bytes bytes) { return {InputMessage::Report{std::move(bytes), input}}; }
InputMessage text(const Input& input, std::string t) { return {InputMessage::Text{std::move(t), input}}; }
// Carries only the number and no SessionInput, so it is handled even though the session has been
// deactivated by then. The number must match that of the session whose held input is to be
// released.
InputMessage ended(std::uint64_t number) { return {InputMessage::SessionEnded{number}}; }
InputMessage sync(ReplySender reply) { return {InputMessage::Sync{std::move(reply)}}; }
// A move sample whose dx is its own sequence number, so that the records tell which applied.
InputMessage motion(const Input& input, MotionTransport transport, std::vector<std::uint64_t> sequences) {
    // A sample has the byte order of a mouse report without the leading kind byte, so dx is its
    // second byte. Keep sequence numbers at 127 or below: 200 would be read back as a dx of -56.
    std::vector<MotionSample> samples;
    for (const auto s : sequences) samples.push_back({s, {0, static_cast<std::uint8_t>(s), 0, 0, 0}});
    return {InputMessage::Motion{std::move(samples), transport, input}};
}
// A layout switch that runs `probe` on the pump's thread when it is handled.
InputMessage probe(const Input& input, std::function<void()> action) {
    // The session given here must be active when the message is handled, or the pump drops the
    // layout switch and the action never runs. It should also not be the one that is typing, since
    // its messages wait for the text to finish. Tests therefore pass a session of their own for
    // the probe.
    return {InputMessage::Layout{[action = std::move(action)](const std::string&) {
                                     action();
                                     return true;
                                 },
                                 "en-US", input}};
}

// Expected record for a physical key, named by scan code rather than by virtual key. Press and
// release differ only in the key_up flag.
InputRecord key_rec(std::uint16_t code, bool up) {
    return KeyboardInput{.scan = code, .flags = kf::scan_code | (up ? kf::key_up : 0u)};
}
// A typed character is expected as one send holding both its press and its release. The UTF-16
// unit sits in the scan field, so no keyboard layout is involved.
Records typed(char16_t unit) {
    return {KeyboardInput{.scan = unit, .flags = kf::unicode},
            KeyboardInput{.scan = unit, .flags = kf::unicode | kf::key_up}};
}
Records move_rec(std::int32_t dx) { return {platform::mouse_move(dx, 0)}; }

// Scan codes that the pump must derive from the HID side: usages 0x04, 0x05 and 0x06 give A, B and
// C, and modifier bit 0x02 gives the left Shift.
constexpr std::uint16_t scan_a = 0x1E, scan_b = 0x30, scan_c = 0x2E, scan_shift = 0x2A;

// Runs a whole script of arrivals on a fake clock, on the test's own thread. Times are exact and
// nothing really waits, and callbacks inside the script can touch the fixture's members without a
// lock.
class PumpTest : public testing::Test {
protected:
    // The pump lives only inside this function. Whatever its end does, such as unplugging a pad,
    // is already in the log when the test makes its checks, and the shared fakes outlive it so
    // that they can be read.
    void run(std::vector<ScriptedSource::Arrival> script) {
        InputPump pump(std::make_unique<ScriptedSource>(clock, std::move(script)),
                       Injector(std::make_unique<platform::FakeInputSink>(log), foreground, clock), host, clock,
                       diagnostics);
        pump.run();
    }
    // Fake time since the fixture was built. It advances with the script's arrival times and with
    // the pauses after typed characters.
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now() - start);
    }
    // Keeps only the monitor's payloads, in the order they were emitted, so that other events
    // cannot disturb a comparison.
    std::vector<std::string> emitted_inputs() const {
        std::vector<std::string> out;
        for (const auto& [event, payload] : host->emits)
            if (event == "input") out.push_back(payload);
        return out;
    }

    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    // Reads the clock in its initialiser, so it has to stay declared after clock: members are
    // initialised in declaration order.
    std::chrono::steady_clock::time_point start = clock->steady_now();
    std::shared_ptr<platform::FakeForeground> foreground = std::make_shared<platform::FakeForeground>();
    std::shared_ptr<platform::FakeInputLog> log = std::make_shared<platform::FakeInputLog>();
    std::shared_ptr<RecordingPumpHost> host = std::make_shared<RecordingPumpHost>();
    std::ostringstream diagnostics;
};

// --- Channel order, over the real input channel and thread.

TEST(PumpChannel, HandlesEverySessionsMessagesInChannelOrderAndAnswersSyncAfterThem) {
    auto channel = make_input_channel();
    auto clock = platform::system_clock();
    auto log = std::make_shared<platform::FakeInputLog>();
    auto host = std::make_shared<RecordingPumpHost>();
    std::ostringstream diagnostics;
    InputPump pump(channel_source(std::move(channel.receiver), clock),
                   Injector(std::make_unique<platform::FakeInputSink>(log), std::make_shared<platform::FakeForeground>(),
                            clock),
                   host, clock, diagnostics);
    std::thread thread([&pump] { pump.run(); });

    const Input one = session(1), two = session(2);
    auto [reply, replied] = make_reply_channel();
    // Input goes through try_send with a limit and may be refused, hence the assertion on each
    // one. The Sync below is sent without a limit.
    ASSERT_TRUE(channel.sender.try_send(report(one, keyboard(0, 0x04)), session_input_limit));
    ASSERT_TRUE(channel.sender.try_send(report(two, mouse(0, 5)), session_input_limit));
    ASSERT_TRUE(channel.sender.try_send(report(one, keyboard(0)), session_input_limit));
    ASSERT_TRUE(channel.sender.try_send(report(two, mouse(0, -5)), session_input_limit));
    ASSERT_TRUE(channel.sender.send(sync(std::move(reply))));
    // The answer is what makes the log readable from this thread while the pump's thread is still
    // running: everything sent before the Sync has been handled. The ten seconds only bound a
    // failing run.
    EXPECT_EQ(replied.wait_for(10s), ReplyWait::Replied);

    // The two sessions alternate in the log just as they were sent. Grouping by session would put
    // both key records ahead of the mouse moves.
    EXPECT_THAT(log->sends(), testing::ElementsAre(Records{key_rec(scan_a, false)}, move_rec(5),
                                                   Records{key_rec(scan_a, true)}, move_rec(-5)));
    EXPECT_EQ(one->queued(), 0u);
    EXPECT_EQ(two->queued(), 0u);

    channel.sender = InputSender();  // the last sender goes: the pump returns
    // The thread uses pump, which in turn uses diagnostics, so it must have finished before these
    // locals are destroyed.
    thread.join();
}

// The quit's Sync: what came before is injected, then the sink is let go (pads unplugged,
// borrowed keys given back) before the answer, and what comes after is dropped.
TEST(PumpChannel, TheQuitsSyncReleasesTheSinkBeforeItIsAnswered) {
    auto channel = make_input_channel();
    auto clock = platform::system_clock();
    auto log = std::make_shared<platform::FakeInputLog>();
    std::ostringstream diagnostics;
    InputPump pump(channel_source(std::move(channel.receiver), clock),
                   Injector(std::make_unique<platform::FakeInputSink>(log), std::make_shared<platform::FakeForeground>(),
                            clock),
                   std::make_shared<RecordingPumpHost>(), clock, diagnostics);
    std::thread thread([&pump] { pump.run(); });

    const Input one = session(1);
    auto [reply, replied] = make_reply_channel();
    ASSERT_TRUE(channel.sender.try_send(report(one, keyboard(0, 0x04)), session_input_limit));
    // The second field marks this as the quit's Sync. The sync() helper leaves it at its default,
    // which asks for an answer and no more.
    ASSERT_TRUE(channel.sender.send({InputMessage::Sync{std::move(reply), true}}));
    EXPECT_EQ(replied.wait_for(10s), ReplyWait::Replied);
    EXPECT_TRUE(log->sink_destroyed());
    EXPECT_THAT(log->sends(), testing::ElementsAre(Records{key_rec(scan_a, false)}));

    // The ordinary Sync shows that the pump still answers after the quit's one. It also gives the
    // size check its meaning: without the wait, the check could pass simply because the key
    // release had not been handled yet.
    auto [later, later_replied] = make_reply_channel();
    ASSERT_TRUE(channel.sender.try_send(report(one, keyboard(0)), session_input_limit));
    ASSERT_TRUE(channel.sender.send(sync(std::move(later))));
    EXPECT_EQ(later_replied.wait_for(10s), ReplyWait::Replied);
    EXPECT_EQ(log->sends().size(), 1u) << "input after the quit's Sync is dropped";

    // The quit's Sync does not end run(). As in the test above, the pump returns once the last
    // sender is gone.
    channel.sender = InputSender();
    thread.join();
}

// --- Sessions that ended.

TEST_F(PumpTest, MessagesOfAnEndedSessionAreDroppedLayoutIncluded) {
    const Input one = session(1);
    bool switched = false;
    std::vector<ScriptedSource::Arrival> script;
    script.push_back({0ms, report(one, keyboard(0, 0x04))});
    script.push_back({0ms, {InputMessage::Layout{[&](const std::string&) { return switched = true; }, "de-DE", one}}});
    // The session is deactivated after its messages were made but before the pump sees them, so
    // the flag has to be read at handling time. Dropped messages must still be taken off the
    // queued count, or it would never return to zero.
    one->deactivate();
    run(std::move(script));
    EXPECT_FALSE(switched);
    EXPECT_TRUE(log->sends().empty());
    EXPECT_EQ(one->queued(), 0u);
}

TEST_F(PumpTest, SessionEndReleasesKeysThenModifiersThenButtonsThenMediaThenThePad) {
    // Needed for the last check, because the pad's "disconnected" line is emitted only while the
    // monitor is on.
    host->monitor = true;
    const Input one = session(7);
    std::vector<ScriptedSource::Arrival> script;
    script.push_back({0ms, report(one, keyboard(0x02, 0x04))});
    script.push_back({0ms, report(one, mouse(0x01))});
    script.push_back({0ms, report(one, consumer(0x00E9))});
    script.push_back({0ms, report(one, gamepad(0x01))});
    // The close path clears the flag before it sends SessionEnded.
    script.push_back({10ms, probe(session(99), [&] {
                          // Runs once everything is held, on behalf of session 99 so that
                          // deactivating session 7 does not affect the probe itself. Clearing the
                          // log and the emits leaves only what the session's end causes.
                          one->deactivate();
                          log->clear_calls();
                          host->emits.clear();
                      })});
    script.push_back({20ms, ended(7)});
    run(std::move(script));

    // One batch in the release order; its pad event goes to the pad at once, its records
    // to the sink in one call at the batch's end.
    EXPECT_THAT(log->sends(), testing::ElementsAre(Records{
                                  key_rec(scan_a, true), key_rec(scan_shift, true), platform::mouse_buttons(mf::left_up),
                                  KeyboardInput{.virtual_key = 0xAF, .flags = kf::extended_key | kf::key_up}}));
    // The pad first gets a neutral report and is then unplugged, so the A button is let go before
    // the device disappears. The 7 is the session's number, which also identifies its pad.
    EXPECT_THAT(log->pad_calls(),
                testing::ElementsAre(PadCall{PadOperation::submit, 7, {}}, PadCall{PadOperation::unplug, 7, {}}));
    // The released keys, button and media key get no entry, since the monitor shows presses. The
    // pad's disconnection is the one part of the release that is echoed.
    EXPECT_THAT(emitted_inputs(), testing::ElementsAre(R"([["gamepad","disconnected"]])"));
}

// The pump has never heard of session 3 when its end arrives. That must be accepted quietly,
// without an empty batch being sent to the sink.
TEST_F(PumpTest, SessionThatHeldNothingEndsWithoutACall) {
    run([] {
        std::vector<ScriptedSource::Arrival> script;
        script.push_back({0ms, ended(3)});
        return script;
    }());
    EXPECT_TRUE(log->calls().empty());
}

// --- Motion.

struct MotionBatch {
    MotionTransport transport;
    std::vector<std::uint64_t> sequences;
};
// One run of session 5. Each batch becomes its own Motion message, and line must match the whole
// diagnostic output including its newline.
struct MotionCase {
    const char* name;
    std::vector<MotionBatch> batches;
    std::vector<std::int32_t> applied;  // dx of the moves that reached the sink, in order
    std::string line;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of its bytes.
void PrintTo(const MotionCase& c, std::ostream* out) { *out << c.name; }

class PumpMotion : public PumpTest, public testing::WithParamInterface<MotionCase> {};

// A sample is applied only when its sequence number is above the newest one applied so far,
// whichever transport brought it. Anything else counts as stale, so a cursor movement is never
// applied twice or out of order.
TEST_P(PumpMotion, AppliesTheFirstCopyOfEachSampleAndCountsTheRestStale) {
    const Input one = session(5);
    std::vector<ScriptedSource::Arrival> script;
    for (const auto& batch : GetParam().batches) script.push_back({0ms, motion(one, batch.transport, batch.sequences)});
    // No fake time passes here, so the five-second line is never due and the expected line comes
    // from the session's end.
    script.push_back({0ms, ended(5)});
    run(std::move(script));

    std::vector<std::int32_t> applied;
    // Flattens the sends first, so the case does not depend on whether the samples of one message
    // share a send.
    for (const auto& send : log->sends())
        for (const auto& record : send)
            if (const auto* m = std::get_if<MouseInput>(&record); m && (m->flags & mf::move)) applied.push_back(m->dx);
    EXPECT_EQ(applied, GetParam().applied);
    EXPECT_EQ(diagnostics.str(), GetParam().line);
}

const auto udp = MotionTransport::Udp;
const auto tls = MotionTransport::Tls;

// In the first case 5 and 6 arrive by UDP, all three TLS samples are at or below 6 and so stale,
// and 7 is the third UDP sample applied. In the second, each transport applies two: TLS 1 and 2,
// then UDP 3 and 4, while 1, 2, 2 and 3 are stale. In the third, 8 and 9 were never seen but are
// below 10, so they are skipped. TLS samples are counted under applied_tcp.
INSTANTIATE_TEST_SUITE_P(
    Motion, PumpMotion,
    testing::Values(
        MotionCase{"UdpThenRepeatsOverTlsThenNewUdp",
                   {{udp, {5, 6}}, {tls, {4, 5, 6}}, {udp, {7}}},
                   {5, 6, 7},
                   "[link-motion] session=5 applied_udp=3 applied_tcp=0 stale_copies=3\n"},
        MotionCase{"TlsFirstThenDatagramsRepeatingEarlierSamples",
                   {{tls, {1}}, {tls, {2}}, {udp, {1, 2, 3}}, {udp, {2, 3, 4}}},
                   {1, 2, 3, 4},
                   "[link-motion] session=5 applied_udp=2 applied_tcp=2 stale_copies=4\n"},
        MotionCase{"ASampleOlderThanTheNewestIsStaleEvenWhenNeverSeen",
                   {{udp, {10}}, {tls, {8, 9}}, {tls, {11}}},
                   {10, 11},
                   "[link-motion] session=5 applied_udp=1 applied_tcp=1 stale_copies=2\n"}));

TEST_F(PumpTest, MotionLineComesFiveSecondsAfterTheFirstMotionAndAtTheSessionEnd) {
    const Input one = session(2), other = session(3);
    std::vector<ScriptedSource::Arrival> script;
    script.push_back({0ms, motion(one, udp, {1})});
    script.push_back({4999ms, motion(one, udp, {2})});
    script.push_back({4999ms, probe(other, [&] { EXPECT_EQ(diagnostics.str(), ""); })});
    // Exactly five seconds after the first motion the line is due. This sample is counted before
    // the line is written, which is why the line already says applied_tcp=1.
    script.push_back({5000ms, motion(one, tls, {3})});
    script.push_back({5000ms, probe(other, [&] {
                          EXPECT_EQ(diagnostics.str(),
                                    "[link-motion] session=2 applied_udp=2 applied_tcp=1 stale_copies=0\n");
                      })});
    // A repeat of sample 3, so only stale_copies rises. The counters are not reset by the first
    // line: the second one still says 2 and 1.
    script.push_back({9000ms, motion(one, tls, {3})});
    script.push_back({9000ms, ended(2)});
    // A mouse movement or click sent as a plain Report is not part of the motion statistics, so
    // this gives session 3 nothing to report.
    script.push_back({9000ms, report(other, mouse(1))});
    script.push_back({9000ms, ended(3)});  // never sent motion: no line
    run(std::move(script));
    EXPECT_EQ(diagnostics.str(),
              "[link-motion] session=2 applied_udp=2 applied_tcp=1 stale_copies=0\n"
              "[link-motion] session=2 applied_udp=2 applied_tcp=1 stale_copies=1\n");
}

// --- The input monitor.

TEST(MonitorNames, KeysMediaAndPadStates) {
    // Left and right modifiers share one name. The usages just past a named range, such as 0x2D
    // after Space and 0x46 after F12, check that the ranges stop where they should and fall back
    // to the hexadecimal form.
    const std::pair<std::uint8_t, const char*> keys[] = {
        {0x04, "A"},        {0x1D, "Z"},       {0x1E, "1"},       {0x26, "9"},     {0x27, "0"},
        {0x28, "Enter"},    {0x29, "Esc"},     {0x2A, "Backspace"}, {0x2B, "Tab"}, {0x2C, "Space"},
        {0x2D, "key 0x2D"}, {0x3A, "F1"},      {0x45, "F12"},     {0x4A, "Home"},  {0x4B, "Page Up"},
        {0x4C, "Delete"},   {0x4D, "End"},     {0x4E, "Page Down"}, {0x4F, "\u2192"}, {0x50, "\u2190"},
        {0x51, "\u2193"},   {0x52, "\u2191"},  {0xE0, "Ctrl"},    {0xE4, "Ctrl"},  {0xE1, "Shift"},
        {0xE5, "Shift"},    {0xE2, "Alt"},     {0xE6, "Alt"},     {0xE3, "Win"},   {0xE7, "Win"},
        {0x46, "key 0x46"}, {0x05, "B"},       {0xFF, "key 0xFF"},
    };
    // The cast makes a failure print the usage as a number; a uint8_t would be streamed as a
    // character.
    for (const auto& [usage, name] : keys) EXPECT_EQ(key_name(usage), name) << int(usage);

    // A usage without a name is shown in hexadecimal without padding, as "media 0x7" for 0x0007.
    const std::pair<std::uint16_t, const char*> media[] = {
        {0x00B5, "next track"}, {0x00B6, "previous track"}, {0x00CD, "play/pause"}, {0x00E2, "mute"},
        {0x00E9, "volume up"},  {0x00EA, "volume down"},    {0x0183, "media 0x183"}, {0x0007, "media 0x7"},
        {0x0224, "media 0x224"},
    };
    for (const auto& [usage, name] : media) EXPECT_EQ(media_name(usage), name) << usage;

    // Both limits are exclusive: a trigger counts from 31 and a stick axis from 8001 in either
    // direction, so slight drift shows nothing. Names come in the order buttons, triggers, sticks.
    // All sixteen button bits together give fifteen names, so one bit has none.
    const std::pair<PadState, const char*> pads[] = {
        {PadState{}, ""},
        {PadState{.buttons = 0xFFFF},
         "A + B + X + Y + LB + RB + View + Menu + System + L3 + R3 + \u2191 + \u2193 + \u2190 + \u2192"},
        {PadState{.left_trigger = 30, .right_trigger = 31}, "RT"},
        {PadState{.left_x = 8000}, ""},
        {PadState{.left_x = 8001}, "left stick"},
        {PadState{.left_y = -8001}, "left stick"},
        {PadState{.right_y = 8001, .left_trigger = 255}, "LT + right stick"},
        {PadState{.buttons = pad_button::start, .right_x = -8000}, "Menu"},
    };
    for (const auto& [state, name] : pads) EXPECT_EQ(pad_names(state), name);
    EXPECT_EQ(fmt_mouse_button(MouseButton::Middle), "Middle");
}

struct MonitorCase {
    const char* name;
    std::vector<Bytes> reports;
    std::vector<std::string> payloads;  // one "input" per batch that names something
};
void PrintTo(const MonitorCase& c, std::ostream* out) { *out << c.name; }

class PumpMonitor : public PumpTest, public testing::WithParamInterface<MonitorCase> {};

// Each report is a message and a batch of its own. A batch that names nothing emits no event, so
// there can be fewer payloads than reports.
TEST_P(PumpMonitor, EchoesEachBatchAsOneInputEvent) {
    host->monitor = true;
    const Input one = session(1);
    std::vector<ScriptedSource::Arrival> script;
    for (const auto& bytes : GetParam().reports) script.push_back({0ms, report(one, bytes)});
    run(std::move(script));
    EXPECT_THAT(emitted_inputs(), testing::ElementsAreArray(GetParam().payloads));
}

// Only changes to pressed are named. In the mouse case 0x04 is still held in the second report and
// adds no click, and going from 0x04 to 0x06 names only the new right button. In the media case
// 0x0183 replaces 0x00CD and is named, while the closing 0 is a release and is not.
INSTANTIATE_TEST_SUITE_P(
    Monitor, PumpMonitor,
    testing::Values(
        MonitorCase{"PressesOnlyInBatchOrder",
                    {keyboard(0x02, 0x04), keyboard(0)},
                    {R"([["keyboard","Shift"],["keyboard","A"]])"}},
        MonitorCase{"MouseClickMoveAndScroll",
                    {mouse(0x04, 1, 1, -1), mouse(0x04, 0, 0, 0, -2), mouse(0x06, 0, 0, 3)},
                    {R"([["mouse","move"],["mouse","Middle click"],["mouse","scroll -1"]])",
                     R"([["mouse","scroll sideways -2"]])", R"([["mouse","Right click"],["mouse","scroll +3"]])"}},
        MonitorCase{"MediaPressesOnly",
                    {consumer(0x00CD), consumer(0x0183), consumer(0)},
                    {R"([["media","play/pause"]])", R"([["media","media 0x183"]])"}},
        MonitorCase{"GamepadNamesAndNothingForARestingPad",
                    {gamepad(0x01, 128, 200), gamepad(0x00), gamepad(0x00, 255)},
                    {R"([["gamepad","A + LT"]])", R"([["gamepad","left stick"]])"}}));

TEST_F(PumpTest, TextShowsItsFirstFortyCharactersAndIsTypedInFull) {
    host->monitor = true;
    std::string sixty;
    // The two-byte é makes 60 characters out of 90 bytes, so a limit counted in bytes would cut at
    // a different place from one counted in characters.
    for (int i = 0; i < 30; ++i) sixty += "\xC3\xA9" "b";  // é and b, 60 characters
    std::vector<ScriptedSource::Arrival> script;
    script.push_back({0ms, text(session(1), sixty)});
    run(std::move(script));
    const std::string forty = sixty.substr(0, 60);  // 20 × 3 bytes
    EXPECT_THAT(emitted_inputs(), testing::ElementsAre(R"([["text",")" + forty + R"("]])"));
    // The shortening affects only the monitor: there is still one send for each of the 60
    // characters. The last one is followed by its pause too, which gives 60 × 30 = 1800 ms.
    EXPECT_EQ(log->sends().size(), 60u);
    EXPECT_EQ(elapsed(), 60 * 30ms);
}

TEST_F(PumpTest, MoveLinesComeAtMostEvery150msAcrossSessionsAndOnlyWhileTheMonitorIsOn) {
    const Input one = session(1), two = session(2), three = session(3);
    std::vector<ScriptedSource::Arrival> script;
    script.push_back({0ms, report(one, mouse(0, 1))});  // monitor off: no line, the instant stays unset
    // Switched on in the middle of the run, so the pump has to look at the setting as it goes and
    // not just once at the start.
    script.push_back({50ms, probe(three, [&] { host->monitor = true; })});
    // One interval is shared by all sessions. After the line at 100 ms, the moves at 150 and 249
    // are too early although 150 is session two's first, and 250 is exactly 150 ms later. The same
    // holds for 399 and 400. Had the unmonitored move at 0 ms started the interval, the line at
    // 100 would be missing.
    const std::pair<std::chrono::milliseconds, Input> moves[] = {
        {100ms, one}, {150ms, two}, {249ms, one}, {250ms, two}, {399ms, one}, {400ms, one}};
    for (const auto& [at, input] : moves) script.push_back({at, report(input, mouse(0, 1))});
    run(std::move(script));
    // Lines at 100, 250 and 400 ms.
    EXPECT_THAT(emitted_inputs(), testing::ElementsAre(R"([["mouse","move"]])", R"([["mouse","move"]])",
                                                       R"([["mouse","move"]])"));
    // The spacing applies to the lines alone; all seven moves, including the unmonitored first
    // one, reach the sink.
    EXPECT_EQ(log->sends().size(), 7u);
}

TEST_F(PumpTest, WithoutAppInputIsInjectedButNothingIsEmitted) {
    host->registered = false;
    host->monitor = true;
    std::vector<ScriptedSource::Arrival> script;
    script.push_back({0ms, report(session(1), gamepad(0x01))});
    script.push_back({0ms, report(session(1), keyboard(0, 0x04))});
    run(std::move(script));
    EXPECT_TRUE(host->emits.empty());
    EXPECT_EQ(host->changed, 0);
    EXPECT_FALSE(host->pad_seen);
    // Pad reports go to the pad directly and do not count as sends, so the one send is the press
    // of A.
    EXPECT_EQ(log->sends().size(), 1u);
    // Plugged in and set; unplugged after a neutral report when the pump ends.
    EXPECT_THAT(log->pad_calls(), testing::ElementsAre(PadCall{PadOperation::plug_in, 1, {}},
                                                       PadCall{PadOperation::submit, 1, {.buttons = 0x1000}},
                                                       PadCall{PadOperation::submit, 1, {}},
                                                       PadCall{PadOperation::unplug, 1, {}}));
}

// The flag belongs to the pump's host and not to a session, so the second phone's first button
// does not emit the event again.
TEST_F(PumpTest, FirstUsedGamepadOfAnyPhoneEmitsChangedOnce) {
    std::vector<ScriptedSource::Arrival> script;
    script.push_back({0ms, report(session(1), gamepad(0x00, 255))});  // not neutral: left stick
    script.push_back({0ms, report(session(1), gamepad(0x00))});       // back to neutral: a Pad event, not "used"
    script.push_back({0ms, report(session(2), gamepad(0x01))});
    run(std::move(script));
    EXPECT_EQ(host->changed, 1);
    EXPECT_TRUE(host->pad_seen);
}

TEST_F(PumpTest, LayoutSwitchLandsBetweenTheKeysAroundIt) {
    const Input one = session(1);
    // Starts at a value the log cannot reach here, so a callback that never ran is not mistaken
    // for one that ran before any send.
    std::size_t sends_at_switch = 99;
    std::string locale;
    std::vector<ScriptedSource::Arrival> script;
    script.push_back({0ms, report(one, keyboard(0, 0x04))});
    // Called on the pump's thread at its place in the channel order. By then the press of A must
    // already have been sent, since a key injected after the switch would be read under the new
    // layout.
    script.push_back({0ms, {InputMessage::Layout{[&](const std::string& name) {
                                                     sends_at_switch = log->sends().size();
                                                     locale = name;
                                                     return false;  // ignored
                                                 },
                                                 "de-DE", one}}});
    script.push_back({0ms, report(one, keyboard(0))});
    run(std::move(script));
    EXPECT_EQ(sends_at_switch, 1u);
    EXPECT_EQ(locale, "de-DE");
    EXPECT_EQ(log->sends().size(), 2u);
}

// --- A long text and the other phones. Each character is sent at once and followed by
// 30 ms, during which the pump serves the channel.

struct SharingCase {
    const char* name;
    // A two-character string starting with R is taken as a key report, so a text of that shape
    // cannot be used in a script.
    std::vector<std::tuple<std::chrono::milliseconds, int, std::string>> script;  // at, session, text or "Rx"
    std::vector<Records> sends;
};
void PrintTo(const SharingCase& c, std::ostream* out) { *out << c.name; }

// "Rx" is a key report that holds the key of letter x (and nothing else) down.
class PumpSharing : public PumpTest, public testing::WithParamInterface<SharingCase> {};

// Covers just a, b and c; at() throws for any other letter instead of quietly expecting a wrong
// scan code.
Records press(char letter) {
    static const std::map<char, std::uint16_t> scans{{'a', scan_a}, {'b', scan_b}, {'c', scan_c}};
    return {key_rec(scans.at(letter), false)};
}

TEST_P(PumpSharing, OtherSessionsGoBetweenCharactersAndEachSessionKeepsItsOrder) {
    std::map<int, Input> inputs;
    std::vector<ScriptedSource::Arrival> script;
    for (const auto& [at, number, what] : GetParam().script) {
        // The first use of a number creates a null pointer in the map, which the next line fills.
        // Later entries reuse it, so the order and the queued count belong to one session object.
        auto& input = inputs[number];
        if (!input) input = session(number);
        if (what.size() == 2 && what[0] == 'R') {
            // Letters follow one another in the HID usages: 'b' gives 0x04 + 1 = 0x05.
            const std::uint8_t usage = static_cast<std::uint8_t>(0x04 + (what[1] - 'a'));
            script.push_back({at, report(input, keyboard(0, usage))});
        } else {
            script.push_back({at, text(input, what)});
        }
    }
    run(std::move(script));
    EXPECT_THAT(log->sends(), testing::ElementsAreArray(GetParam().sends));
    for (const auto& [number, input] : inputs) EXPECT_EQ(input->queued(), 0u) << "session " << number;
}

// In the second case session 2's text waits for session 1's, and its key report waits behind that
// text, while session 3 is free to go at 20 ms. In the third, Rb holds only b, so a is released
// and b pressed in a single send. In the fourth, session 1 stops typing at 60 ms; y is sent then,
// and the held-back key goes in the pause after it, before z at 90 ms.
INSTANTIATE_TEST_SUITE_P(
    LongText, PumpSharing,
    testing::Values(
        // Characters at 0, 30, 60 and 90 ms.
        SharingCase{"OtherSessionsReportsGoBetweenCharacters",
                    {{0ms, 1, "wxyz"}, {10ms, 2, "Ra"}, {70ms, 3, "Rb"}},
                    {typed('w'), press('a'), typed('x'), typed('y'), press('b'), typed('z')}},
        SharingCase{"AnotherSessionsTextWaitsAndWhatFollowsItToo",
                    {{0ms, 1, "wx"}, {10ms, 2, "yz"}, {15ms, 2, "Ra"}, {20ms, 3, "Rb"}},
                    {typed('w'), press('b'), typed('x'), typed('y'), typed('z'), press('a')}},
        SharingCase{"TheTypingSessionsOwnMessagesWaitInOrder",
                    {{0ms, 1, "wx"}, {5ms, 1, "Ra"}, {10ms, 1, "yz"}, {15ms, 1, "Rb"}},
                    {typed('w'), typed('x'), press('a'), typed('y'), typed('z'),
                     {key_rec(scan_a, true), key_rec(scan_b, false)}}},
        SharingCase{"HeldBackMessageGoesOnceItsSessionNoLongerTypes",
                    {{0ms, 1, "wx"}, {5ms, 2, "yz"}, {10ms, 1, "Ra"}},
                    {typed('w'), typed('x'), typed('y'), press('a'), typed('z')}}));

TEST_F(PumpTest, HeldBackMessagesStayCountedAgainstTheirSession) {
    const Input one = session(1), two = session(2), three = session(3);
    std::uint64_t queued_while_held = 0;
    std::vector<ScriptedSource::Arrival> script;
    script.push_back({0ms, text(one, "abc")});
    script.push_back({5ms, text(two, "x")});
    script.push_back({6ms, report(two, keyboard(0, 0x04))});
    // At 10 ms session 1 is still typing, so both of session 2's messages have been taken from the
    // channel but not handled. They must still count as 2, otherwise a phone could exceed its
    // limit while another one types.
    script.push_back({10ms, probe(three, [&] { queued_while_held = two->queued(); })});
    run(std::move(script));
    EXPECT_EQ(queued_while_held, 2u);
    EXPECT_EQ(two->queued(), 0u);
}

TEST_F(PumpTest, SyncAfterATextIsAnsweredOnlyOnceTheTypingIsDone) {
    auto [reply, replied] = make_reply_channel();
    auto [late_reply, late_replied] = make_reply_channel();
    // Stays empty if a probe never runs, and the comparison with TimedOut then fails.
    std::optional<ReplyWait> during_first_text, during_second_text;
    std::vector<ScriptedSource::Arrival> script;
    script.push_back({0ms, text(session(1), "abc")});
    script.push_back({5ms, sync(std::move(reply))});
    script.push_back({6ms, text(session(2), "de")});
    script.push_back({7ms, sync(std::move(late_reply))});
    // The zero wait only polls. A real wait would block the very thread that has to give the
    // answer.
    script.push_back({10ms, probe(session(3), [&, r = &replied] { during_first_text = r->wait_for(0s); })});
    // The texts take 0 to 90 ms and 90 to 150 ms, so this falls inside the second one. The late
    // Sync must still be unanswered, although the first text is long finished.
    script.push_back({100ms, probe(session(4), [&, r = &late_replied] { during_second_text = r->wait_for(0s); })});
    run(std::move(script));
    EXPECT_EQ(during_first_text, ReplyWait::TimedOut);
    EXPECT_EQ(during_second_text, ReplyWait::TimedOut);
    EXPECT_EQ(replied.wait_for(0s), ReplyWait::Replied);
    EXPECT_EQ(late_replied.wait_for(0s), ReplyWait::Replied);
    // Three characters and then two, each with its 30 ms pause. Had the texts been typed side by
    // side, the total would be shorter.
    EXPECT_EQ(elapsed(), 5 * 30ms);
}

TEST_F(PumpTest, EndingTheTypingSessionStopsItsTextAndThenReleasesItsKeys) {
    const Input one = session(1);
    std::vector<ScriptedSource::Arrival> script;
    script.push_back({0ms, report(one, keyboard(0x02))});
    script.push_back({0ms, text(one, "abcdef")});
    // Falls in the pause after b, which was sent at 30 ms. The flag has to be checked again before
    // each character, so c, due at 60 ms, is never sent.
    script.push_back({40ms, probe(session(2), [&] { one->deactivate(); })});
    script.push_back({41ms, ended(1)});
    run(std::move(script));
    // Shift is released only after the typing has stopped, and without the rest of the text going
    // out first. Shift was held by a key report, so ending the text alone would leave it down.
    EXPECT_THAT(log->sends(), testing::ElementsAre(Records{key_rec(scan_shift, false)}, typed('a'), typed('b'),
                                                   Records{key_rec(scan_shift, true)}));
}

}  // namespace
}  // namespace mirevo

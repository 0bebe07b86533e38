// The stand-in, the chooser's diagnostic line, the uinput node's errors, and the recording
// fake that the injector's tests lean on.
#include "platform/input_sink.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fake/fake_input_sink.hpp"
#include "platform/linux/input_backends.hpp"
#include "tests/support/temp_folder.hpp"

namespace mirevo::platform {
namespace {

// Three records of three kinds: a key, a pointer move and a text unit. The tests below count on
// there being exactly three: the totals they expect are 3 accepted or 3 unsupported, and a span of
// length 1 takes just the key.
const InputRecord kThree[] = {key_by_scan_code(0x1E, false, Transition::down), mouse_move(1, 0),
                              unicode_unit('x', Transition::down)};

TEST(DroppingInputSink, DropsEveryRecordWithoutReportingARefusal) {
    const auto sink = create_dropping_input_sink();
    // The dropped records are counted as unsupported, so 0 accepted + 3 unsupported accounts for
    // the whole batch. A refusal would show as a sum below the number sent, as in the accept-limit
    // test further down (1 + 0 for three records).
    const auto result = sink->send_inputs(kThree);
    EXPECT_EQ(result.accepted, 0u);
    EXPECT_EQ(result.unsupported, 3u);
    EXPECT_EQ(sink->backend(), "none");
}

TEST(DroppingInputSink, HasNoPadDriver) {
    const auto sink = create_dropping_input_sink();
    // The text is compared whole, and the fake sink's missing driver answers with the same words.
    EXPECT_EQ(sink->plug_in_pad(1), std::unexpected(std::string("no pad driver")));
    EXPECT_FALSE(sink->submit_pad(1, {}));
    // Pad 1 was not plugged in, as the plug-in above failed. Unplugging it must still return
    // normally, so a caller can clean up without tracking what succeeded.
    sink->unplug_pad(1);
}

// The two probe results that the note is built from. An empty initialiser is a success; an
// unexpected value carries the reason, which the note has to quote.
struct NoteCase {
    const char* name;
    std::expected<void, std::string> uinput;
    std::expected<void, std::string> display;
    std::vector<std::string> parts;  // each must be in the line; none: no line at all
};

void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.name; }

// The four rows are the four combinations of uinput and display being there or not. With both
// missing, both reasons must appear in the same line.
const NoteCase kNotes[] = {
    {"BothThereSaysNothing", {}, {}, {}},
    {"NoDisplayMeansNoText", {}, std::unexpected("DISPLAY is not set"),
     {"mirevo: input: ", "typed text", "(DISPLAY is not set)", "/dev/uinput"}},
    {"NoUinputMeansXTestWithoutPads", std::unexpected("cannot open /dev/uinput: Permission denied (os error 13)"), {},
     {"mirevo: input: ", "(cannot open /dev/uinput: Permission denied (os error 13))", "XTest",
      "no virtual gamepads"}},
    {"NeitherMeansInputIsDropped", std::unexpected("cannot open /dev/uinput: No such file or directory (os error 2)"),
     std::unexpected("DISPLAY is not set"),
     {"(os error 2)", "(DISPLAY is not set)", "phone input is dropped", "no virtual gamepads"}},
};

class InputSinkNote : public ::testing::TestWithParam<NoteCase> {};

TEST_P(InputSinkNote, SaysWhatIsMissingAndWhy) {
    const auto& c = GetParam();
    const auto note = input_sink_note(c.uinput, c.display);
    // A row without parts would pass the loop below whatever the note said, so silence is checked
    // here as an exact empty string.
    if (c.parts.empty()) {
        EXPECT_EQ(note, "");
        return;
    }
    EXPECT_EQ(note.find('\n'), std::string::npos) << "one line";
    for (const auto& part : c.parts) EXPECT_NE(note.find(part), std::string::npos) << part << " in: " << note;
}

INSTANTIATE_TEST_SUITE_P(Table, InputSinkNote, ::testing::ValuesIn(kNotes),
                         [](const auto& info) { return std::string(info.param.name); });

class UinputNode : public ::testing::Test {
protected:
    // Must stay declared before dir_: members are initialised in declaration order, and dir_ is
    // set from temp_.path().
    mirevo::test::TempFolder temp_{"mirevo-uinput"};
    const std::filesystem::path dir_ = temp_.path();
};

TEST_F(UinputNode, AMissingNodeIsAnOsError) {
    const auto path = (dir_ / "uinput").string();
    const auto checked = uinput::check_writable(path);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "cannot open " + path + ": No such file or directory (os error 2)");
    // Creating a device on the missing path must fail with the very text the check gave, so the
    // reason shown does not depend on which of the two ran first.
    const auto made = uinput::system_device_factory(path)->create(keyboard_mouse_description());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), checked.error());
}

// A file that opens but is no uinput node: the first device set-up call fails, and the
// error names it.
TEST_F(UinputNode, ANodeThatIsNoUinputDeviceFailsAtSetUp) {
    const auto path = (dir_ / "plain").string();
    std::ofstream(path) << "";
    // The check accepts a plain file, so its success says that the path can be opened for writing,
    // not that a device can be made there. Only create() below finds that out.
    EXPECT_TRUE(uinput::check_writable(path));
    const auto made = uinput::system_device_factory(path)->create(xbox360_pad_description());
    ASSERT_FALSE(made);
    // rfind with position 0 matches at the start only, so this reads as "starts with". Error 25 is
    // ENOTTY, the kernel's answer to an ioctl on something that does not support it.
    EXPECT_EQ(made.error().rfind("UI_SET_EVBIT: ", 0), 0u) << made.error();
    EXPECT_NE(made.error().find("(os error 25)"), std::string::npos) << made.error();
}

TEST_F(UinputNode, AReadOnlyNodeIsNotWritable) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root, which may write any file";
    const auto path = (dir_ / "readonly").string();
    std::ofstream(path) << "";
    ::chmod(path.c_str(), 0444);
    const auto checked = uinput::check_writable(path);
    ASSERT_FALSE(checked);
    // Error 13 is EACCES: the file exists but its mode, 0444, gives no write permission.
    EXPECT_NE(checked.error().find("(os error 13)"), std::string::npos);
}

TEST(PadDevice, TheFailedOpenTellsAMissingModuleFromAMissingPermission) {
    struct Case {
        int error;
        PadDevice state;
        std::string_view text;
    };
    // 0 stands for an open that worked. ENOENT, ENODEV and ENXIO mean there is no device behind
    // the path; the other errors tried here, EBUSY among them, count as denied, since the node is
    // there but does not open.
    for (const Case& c : {Case{0, PadDevice::ready, "ready"}, Case{ENOENT, PadDevice::missing, "missing"},
                          Case{ENODEV, PadDevice::missing, "missing"}, Case{ENXIO, PadDevice::missing, "missing"},
                          Case{EACCES, PadDevice::denied, "denied"}, Case{EPERM, PadDevice::denied, "denied"},
                          Case{EROFS, PadDevice::denied, "denied"}, Case{EBUSY, PadDevice::denied, "denied"}}) {
        EXPECT_EQ(pad_device_from_errno(c.error), c.state) << c.error;
        EXPECT_EQ(pad_device_text(pad_device_from_errno(c.error)), c.text) << c.error;
    }
    // The probe and the state agree on this machine, whatever it has.
    EXPECT_EQ(probe_pad_driver(), probe_pad_device() == PadDevice::ready);
}

TEST(FakeInputSink, KeepsEachCallWholeAndInOrderWithPadCalls) {
    auto sink = std::make_unique<FakeInputSink>();
    // The log is fetched while the sink lives and is read again after sink.reset(), so it has to
    // outlive the sink that fills it.
    const auto log = sink->log();
    EXPECT_EQ(sink->send_inputs(kThree), (SendResult{3, 0}));
    ASSERT_TRUE(sink->plug_in_pad(4));
    ASSERT_TRUE(sink->submit_pad(4, {.buttons = xusb::a}));
    EXPECT_EQ(sink->send_inputs(std::span(kThree, 1)), (SendResult{1, 0}));
    sink->unplug_pad(4);

    // Sends and pad calls share one list, which is what lets a test check their order against each
    // other. The three-record batch stays one entry, so five calls give five entries, two of them
    // sends.
    const std::vector<SinkCall> expected = {
        SendCall{{kThree[0], kThree[1], kThree[2]}}, PadCall{PadOperation::plug_in, 4, {}},
        PadCall{PadOperation::submit, 4, {.buttons = xusb::a}}, SendCall{{kThree[0]}},
        PadCall{PadOperation::unplug, 4, {}}};
    EXPECT_EQ(log->calls(), expected);
    EXPECT_EQ(log->sends().size(), 2u);
    // Pad 4 was plugged in and unplugged again, so the set of plugged pads is empty although the
    // call list still holds its history.
    EXPECT_TRUE(log->plugged_pads().empty());
    sink.reset();
    EXPECT_TRUE(log->sink_destroyed());
}

TEST(FakeInputSink, KnobsRefuseRecordsAndFailPads) {
    FakeInputSink sink;
    const auto log = sink.log();
    // With a limit of 1, a batch of three gives 1 accepted and 0 unsupported; the missing two are
    // the refusal a caller has to notice.
    log->set_accept_limit(1);
    EXPECT_EQ(sink.send_inputs(kThree), (SendResult{1, 0}));
    log->set_pad_driver_present(false);
    EXPECT_EQ(sink.plug_in_pad(1), std::unexpected(std::string("no pad driver")));
    // The pad was not plugged in, so the submit fails for want of a pad, with a different text
    // from the missing driver's.
    EXPECT_EQ(sink.submit_pad(1, {}), std::unexpected(std::string("no pad")));
    log->set_pad_driver_present(true);
    ASSERT_TRUE(sink.plug_in_pad(1));
    log->set_submit_failure("gone");
    EXPECT_EQ(sink.submit_pad(1, {.buttons = xusb::b}), std::unexpected(std::string("gone")));
    // The failed submit carried button b, yet the stored report is still the default one, and the
    // pad stays plugged in: a failure changes neither.
    EXPECT_EQ(log->pad_report(1), PadReport{});
    EXPECT_EQ(log->plugged_pads(), (std::set<std::uint64_t>{1}));
}

}  // namespace
}  // namespace mirevo::platform

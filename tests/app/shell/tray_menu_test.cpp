/*
 * Follows the tray's phones from registry data to what the user sees: names become safe menu
 * labels, phones are sorted, the sorted list becomes a menu model, and the same state gives the
 * icon's image and tooltip. Menu labels carry doubled ampersands until the toolkit step reduces
 * them, whereas the tooltip takes names as stored. Whole entries are compared where wording, ids
 * and enabled state matter together. The menu and tooltip tests share a fixture that selects
 * English.
 */
#include "app/shell/tray_menu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirevo {
namespace {

using Kind = TrayMenuEntry::Kind;

Phone phone(std::string id, std::string name, std::uint64_t last_seen, std::string bt_name = {}) {
    Phone p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.last_seen = last_seen;
    p.bt_name = std::move(bt_name);
    return p;
}

// Reduces phones to their ids, so a failed order check prints two short lists.
std::vector<std::string> ids(const std::vector<Phone>& phones) {
    std::vector<std::string> out;
    for (const Phone& p : phones) out.push_back(p.id);
    return out;
}

// The program's English texts, so that the expected labels read as the user sees them.
class TrayMenuTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store_language_choice("en").has_value()); }
    void TearDown() override { (void)store_language_choice("system"); }
    TextLookup texts = program_texts();
};

struct LabelCase {
    const char* name;
    std::string text;
    std::string label;
    // What is left on screen after the toolkit has read the ampersands in the label.
    std::string shown;
};

class MenuLabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(MenuLabelTest, ControlCharactersBecomeBlanksAndAmpersandsDouble) {
    EXPECT_EQ(menu_label(GetParam().text), GetParam().label);
    // The second step must undo the doubling of the first, so a name's own ampersands reach the
    // screen unchanged: "A&&B" becomes "A&&&&B" and then "A&&B" again.
    EXPECT_EQ(toolkit_label(menu_label(GetParam().text)), GetParam().shown);
}

// Blanks replace characters, not bytes: CR LF gives two, while the two-byte control C2 85 gives
// one. C2 A0 lies just above that control range and stays. A byte that is not valid UTF-8 becomes
// the replacement character, EF BF BD. The literals are split before "B" because a hex escape
// would otherwise take it in as another digit.
INSTANTIATE_TEST_SUITE_P(
    Names, MenuLabelTest,
    ::testing::Values(LabelCase{"Plain", "Pixel 9", "Pixel 9", "Pixel 9"},
                      LabelCase{"Ampersand", "Tom & Jerry", "Tom && Jerry", "Tom & Jerry"},
                      LabelCase{"TwoAmpersands", "A&&B", "A&&&&B", "A&&B"},
                      LabelCase{"Tab", "A\tB", "A B", "A B"},
                      LabelCase{"LineBreak", "A\r\nB", "A  B", "A  B"},
                      LabelCase{"Delete", "A\x7f" "B", "A B", "A B"},
                      LabelCase{"C1Control", "A\xc2\x85" "B", "A B", "A B"},
                      LabelCase{"AboveC1Kept", "A\xc2\xa0" "B", "A\xc2\xa0" "B", "A\xc2\xa0" "B"},
                      LabelCase{"Underscore", "my_phone", "my_phone", "my_phone"},
                      LabelCase{"NonAscii", "Añil · 電話", "Añil · 電話", "Añil · 電話"},
                      LabelCase{"InvalidByte", "A\xff", "A\xef\xbf\xbd", "A\xef\xbf\xbd"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolkitLabel, LoneAmpersandIsAnAcceleratorMarkAndShowsNothing) {
    EXPECT_EQ(toolkit_label("&Quit"), "Quit");
    // A mark at the very end has no letter to point at and is dropped all the same.
    EXPECT_EQ(toolkit_label("end&"), "end");
}

struct SortCase {
    const char* name;
    std::vector<Phone> phones;
    std::vector<std::string> connected;
    std::vector<std::string> bluetooth;  // phones whose Bluetooth link serves input
    std::vector<std::string> order;
};

class TraySortTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(TraySortTest, Order) {
    const SortCase& c = GetParam();
    // Stands in for the real link check by looking the id up in the row's list; bt_name plays no
    // part here.
    const BluetoothInputTest bt = [&](const Phone& p) {
        return std::find(c.bluetooth.begin(), c.bluetooth.end(), p.id) != c.bluetooth.end();
    };
    EXPECT_EQ(ids(sort_tray_phones(c.phones, c.connected, bt)), c.order);
}

// The keys apply in turn: live phones first, whether by Wi-Fi or Bluetooth, then the later
// last_seen, then the lower-case name, then the order given, which needs a stable sort. In
// TwoConnectedByLastSeen, "c" was seen last of all but is not live, so it follows "b" and "a".
// Lower-casing must reach beyond ASCII: "éb" comes before "éva", but an unchanged "É" would put
// "Éva" first.
INSTANTIATE_TEST_SUITE_P(
    Phones, TraySortTest,
    ::testing::Values(
        SortCase{"ConnectedBeforeSeenMoreRecently", {phone("a", "A", 900), phone("b", "B", 100)}, {"b"}, {}, {"b", "a"}},
        SortCase{"SeenLastFirst", {phone("a", "A", 100), phone("b", "B", 900)}, {}, {}, {"b", "a"}},
        SortCase{"SameTimeByLowerCaseName",
                 {phone("a", "bob", 5), phone("b", "Alice", 5), phone("c", "ALAN", 5)}, {}, {}, {"c", "b", "a"}},
        SortCase{"PrefixSortsFirst", {phone("a", "Pixel 9", 5), phone("b", "pixel", 5)}, {}, {}, {"b", "a"}},
        SortCase{"UnicodeLowerCase", {phone("a", "Éva", 5), phone("b", "éb", 5)}, {}, {}, {"b", "a"}},
        SortCase{"EqualKeysKeepRegistryOrder", {phone("a", "Same", 5), phone("b", "same", 5)}, {}, {}, {"a", "b"}},
        SortCase{"BluetoothInputRanksWithConnected",
                 {phone("a", "A", 900), phone("b", "B", 100, "B-bt")}, {}, {"b"}, {"b", "a"}},
        SortCase{"TwoConnectedByLastSeen", {phone("a", "A", 1), phone("b", "B", 2), phone("c", "C", 3)}, {"a", "b"}, {},
                 {"b", "a", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayMenuTest, NoPairedPhoneGivesTheEmptyTitleAndTheFixedItems) {
    const TrayMenuModel menu = build_tray_menu_model({}, {}, texts);
    // The title is a disabled item without an id, so it cannot be chosen and names no action.
    const TrayMenuModel expected{
        {Kind::Item, "", "No saved Wi-Fi phones", false, {}},
        {Kind::Separator, "", "", true, {}},
        {Kind::Item, "add", "Add phone…", true, {}},
        {Kind::Item, "settings", "Settings…", true, {}},
        {Kind::Separator, "", "", true, {}},
        {Kind::Item, "quit", "Quit", true, {}},
    };
    EXPECT_EQ(menu, expected);
}

TEST_F(TrayMenuTest, EachPhoneGetsTheSubmenuOfItsState) {
    TrayState state;
    state.phones = {phone("saved1", "Old & Tired", 10), phone("wifi1", "Pixel\t9", 20), phone("bt1", "Galaxy", 30, "SM")};
    state.connected_ids = {"wifi1"};
    // The ampersand and the line break test that the computer's name is cleaned like a phone's:
    // the hint reads "Desk && Co" with two blanks before "under", one of them from the line break.
    state.pc_name = "Desk & Co\n";
    const BluetoothInputTest bt = [](const Phone& p) { return p.id == "bt1"; };
    const TrayMenuModel menu = build_tray_menu_model(state, bt, texts);

    // Three phones add three entries to the six of the empty menu, one title and five fixed items,
    // so "quit" moves from index 5 to 8.
    ASSERT_EQ(menu.size(), 9u);
    EXPECT_EQ(menu[0], (TrayMenuEntry{Kind::Item, "", "Phones", false, {}}));
    // Both live phones first, seen last first; then the saved one.
    EXPECT_EQ(menu[1], (TrayMenuEntry{Kind::Submenu, "", "Galaxy · Bluetooth link detected", true,
                                      {{Kind::Item, "home", "Show connection", true, {}}}}));
    // The disconnect id carries the phone's id after the colon, which tells several connected
    // phones apart. The Bluetooth phone above gets no such item.
    EXPECT_EQ(menu[2], (TrayMenuEntry{Kind::Submenu, "", "Pixel 9 · Connected over Wi-Fi", true,
                                      {{Kind::Item, "home", "Show connection", true, {}},
                                       {Kind::Item, "disconnect:wifi1", "Disconnect", true, {}}}}));
    EXPECT_EQ(menu[3], (TrayMenuEntry{Kind::Submenu, "", "Old && Tired · Saved", true,
                                      {{Kind::Item, "", "On your phone, choose Desk && Co  under Wi-Fi.", false, {}}}}));
    EXPECT_EQ(menu[4].kind, Kind::Separator);
    EXPECT_EQ(menu[8].id, "quit");
}

TEST_F(TrayMenuTest, WifiWinsOverBluetooth) {
    TrayState state;
    state.phones = {phone("both", "Both", 1)};
    state.connected_ids = {"both"};
    const TrayMenuModel menu = build_tray_menu_model(state, [](const Phone&) { return true; }, texts);
    EXPECT_EQ(menu[1].label, "Both · Connected over Wi-Fi");
    // Two children mean that Disconnect is offered, as for a phone on Wi-Fi alone.
    EXPECT_EQ(menu[1].children.size(), 2u);
}

struct LookCase {
    const char* name;
    std::vector<Phone> phones;
    std::vector<std::string> connected;
    TrayLook look;
};

// Joins the English texts of the fixture with a table parameter; TEST_P needs both in one class.
class TrayLookTest : public TrayMenuTest, public ::testing::WithParamInterface<LookCase> {};

TEST_P(TrayLookTest, ImageAndTooltip) {
    TrayState state{GetParam().phones, GetParam().connected, "PC"};
    EXPECT_EQ(tray_look(state, texts), GetParam().look);
}

// The tooltip lists connected phones only, seen last first, so "Away" is left out. Names stay raw
// here: the ampersand is not doubled and the tab is kept. A connected id that matches no phone
// does not change the image from waiting.
INSTANTIATE_TEST_SUITE_P(
    Phones, TrayLookTest,
    ::testing::Values(
        LookCase{"None", {}, {}, {TrayImage::Waiting, "Mirevo: waiting for a Wi-Fi connection"}},
        LookCase{"SavedOnly", {phone("a", "A", 1)}, {}, {TrayImage::Waiting, "Mirevo: waiting for a Wi-Fi connection"}},
        LookCase{"One", {phone("a", "Tom & Jerry", 1)}, {"a"}, {TrayImage::Connected, "Mirevo: Tom & Jerry connected"}},
        LookCase{"TwoSeenLastFirst",
                 {phone("a", "Older", 1), phone("b", "Newer", 2), phone("c", "Away", 3)},
                 {"a", "b"},
                 {TrayImage::Connected, "Mirevo: Newer, Older connected"}},
        LookCase{"NamesAsStored", {phone("a", "Tab\there", 1)}, {"a"}, {TrayImage::Connected, "Mirevo: Tab\there connected"}},
        LookCase{"UnknownConnectedIdIgnored", {phone("a", "A", 1)}, {"zz"},
                 {TrayImage::Waiting, "Mirevo: waiting for a Wi-Fi connection"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirevo

// The view: its 41 keys in order with their types over a table of situations, each also
// checking what the call did to the server's pairing window; then the rules of single keys.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "app/commands/view.hpp"
#include "app/text/language.hpp"
#include "core/qr/base64url.hpp"
#include "core/qr/pairing_payload.hpp"
#include "core/qr/qr_svg.hpp"
#include "tests/app/commands/app_fixture.hpp"

namespace mirevo::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// What a key may hold: its type, and whether null is allowed instead.
enum class Type { string, boolean, unsigned_integer, array, object };
// One row of a key table. The nullable flag defaults to false, so a row states it just where null
// is a legal value.
struct KeyType {
    const char* key;
    Type type;
    bool nullable = false;
};

// The view's keys in their order.
const std::vector<KeyType> view_keys = {
    {"name", Type::string},
    {"preset_mirror", Type::boolean},
    {"preset_phones", Type::array},
    {"system_name", Type::string},
    {"addresses", Type::array},
    {"listening", Type::boolean},
    {"network", Type::object, true},
    {"pairing", Type::boolean},
    {"window_visible", Type::boolean},
    {"add_open", Type::boolean},
    {"pairing_left", Type::unsigned_integer},
    {"qr_svg", Type::string, true},
    {"phones", Type::array},
    {"connected", Type::string, true},
    {"sas", Type::object, true},
    {"autostart", Type::boolean},
    {"network_public", Type::boolean},
    {"airdrop_everyone", Type::boolean},
    {"platform", Type::string},
    {"permissions", Type::boolean},
    {"input_allowed", Type::boolean},
    {"network_asked", Type::boolean},
    {"network_reached", Type::boolean},
    {"place", Type::string},
    {"accent", Type::object, true},
    {"notice", Type::string, true},
    {"gamepad", Type::object},
    {"pad_dropped", Type::boolean},
    {"notifications", Type::boolean},
    {"blocked_app", Type::string, true},
    {"telemetry", Type::boolean},
    {"bt_visible", Type::boolean},
    {"bt_manage", Type::boolean},
    {"bt_phones", Type::array},
    {"bt_reconnecting", Type::string, true},
    {"lang", Type::string},
    {"lang_choice", Type::string},
    {"system_lang", Type::string},
    {"languages", Type::array},
    {"tray_host", Type::boolean},
    {"reports", Type::boolean},
};

// Rows must match this list exactly, so a further field of the registry's phone, such as its
// token, would fail the shape check if it were written. The two nullable booleans have three
// states: yes, no and not known.
const std::vector<KeyType> phone_row_keys = {
    {"id", Type::string},          {"name", Type::string},          {"model", Type::string},
    {"connected", Type::boolean},  {"paired_at", Type::unsigned_integer}, {"last_seen", Type::unsigned_integer},
    {"bt_name", Type::string},     {"bt_bonded", Type::boolean, true},    {"bt_carries", Type::array},
    {"bt_here", Type::boolean, true}, {"bt_tells_link", Type::boolean},
};
// The keys of a confirmation prompt. The view writes null in place of the whole object when no
// prompt is to be shown, so none of these is nullable by itself.
const std::vector<KeyType> sas_keys = {
    {"request", Type::unsigned_integer}, {"name", Type::string}, {"model", Type::string}, {"code", Type::string}};
const std::vector<KeyType> network_keys = {{"profile", Type::string}, {"medium", Type::string}, {"adapter", Type::string}};
// The last key is null for a pad that works through a driver, and a state such as "ready" or
// "missing" for one that does not.
const std::vector<KeyType> gamepad_keys = {
    {"driver", Type::boolean}, {"installable", Type::boolean}, {"installing", Type::boolean},
    {"uinput", Type::string, true}};
const std::vector<KeyType> language_keys = {{"code", Type::string}, {"name", Type::string}};

// Null is decided before the type, so a null in a key that is not nullable fails whatever its
// type. The unsigned test looks at how the number is stored: a positive value written from a
// signed integer does not pass.
bool has_type(const Json& value, const KeyType& key) {
    if (value.is_null()) return key.nullable;
    switch (key.type) {
        case Type::string: return value.is_string();
        case Type::boolean: return value.is_boolean();
        case Type::unsigned_integer: return value.is_number_unsigned();
        case Type::array: return value.is_array();
        case Type::object: return value.is_object();
    }
    // Reached just for a value outside the enumerators, which then counts as a mismatch.
    return false;
}

// Every key present, in order, nothing else, each of its type.
void expect_record(const Json& record, const std::vector<KeyType>& keys, const std::string& what) {
    // A fatal assertion leaves this helper and not the test that called it; the caller goes on
    // with its next check.
    ASSERT_TRUE(record.is_object()) << what;
    std::vector<std::string> written;
    // The ordered JSON type keeps the order of insertion, so this list is the order in which the
    // keys are written out.
    for (const auto& item : record.items()) written.push_back(item.key());
    std::vector<std::string> wanted;
    for (const KeyType& key : keys) wanted.emplace_back(key.key);
    // Fatal, because the loop below indexes a const record, and that is undefined for a key that
    // is absent. Comparing whole lists finds missing, extra, repeated and misplaced keys at once.
    ASSERT_EQ(written, wanted) << what;
    for (const KeyType& key : keys) EXPECT_TRUE(has_type(record[key.key], key)) << what << "." << key.key;
}

// Checks the view and then its nested records. An empty array passes without any row being looked
// at, so the phone row keys are exercised by the situation that has phones.
void expect_view_shape(const Json& view) {
    // Ties the table above to the count the view's own header declares; a new key has to be added
    // to both before any situation passes.
    ASSERT_EQ(view_keys.size(), view_key_count);
    expect_record(view, view_keys, "view");
    for (const auto& row : view["phones"]) expect_record(row, phone_row_keys, "phones[]");
    // Null was already accepted by the nullable flag in the view's table, so the inner keys are
    // checked when there is an object to look into.
    if (!view["sas"].is_null()) expect_record(view["sas"], sas_keys, "sas");
    if (!view["network"].is_null()) expect_record(view["network"], network_keys, "network");
    expect_record(view["gamepad"], gamepad_keys, "gamepad");
    for (const auto& row : view["languages"]) expect_record(row, language_keys, "languages[]");
}

// One situation of the golden table.
struct Situation {
    const char* name;
    // A plain function pointer on the base fixture, so the table can be built before any fixture
    // object exists.
    void (*arrange)(AppFixture& fixture);
    // What the reply shows.
    bool pairing;
    // Whether qr_svg holds a string. Its content is compared in a test of its own further down.
    bool qr;
    bool sas;
    // The expected notice key; an empty optional means the view must write null.
    std::optional<std::string> notice;
    std::size_t phones;
    std::size_t addresses;
    // The window after the call, and the results it broadcast.
    bool window_open_after;
    // Results the call to build_view must broadcast, in order. Those that come from arranging the
    // situation are taken away beforehand.
    std::vector<std::string> results;
};

// Found by GoogleTest through the parameter's type, so a failure names the situation instead of
// dumping its bytes.
void PrintTo(const Situation& situation, std::ostream* out) { *out << situation.name; }

// Joins the app fixture with the table's parameter. The friend declaration inside matters: it lets
// the arranging functions reach protected members through a ViewGolden object.
class ViewGolden : public AppFixture, public ::testing::WithParamInterface<Situation> {
public:
    // Exposes the fixture's protected parts to the arrange functions.
    friend struct Arrange;
};

// Most functions here first make pairing usable and then break a single condition before the
// window is opened, so the expected "closed" can be traced to that one condition. The downcasts
// are valid because the sole caller passes a ViewGolden as its fixture.
struct Arrange {
    // Pairing could be used, but no window is opened: the view must not open one by itself.
    static void no_phones(AppFixture& f) { static_cast<ViewGolden&>(f).make_pairing_usable(); }
    // Loads a registry of two and connects the second. Both rows are expected, so a phone is
    // listed with or without a session.
    static void two_phones(AppFixture& f) {
        auto& g = static_cast<ViewGolden&>(f);
        g.start({registry_phone(1), registry_phone(2)});
        g.make_pairing_usable();
        g.insert_session(registry_phone(2).id, true);
    }
    // The one situation in which nothing is broken, hence the one that expects pairing, a code, a
    // prompt and a window that is still open after the call.
    static void open_usable_window(AppFixture& f) {
        auto& g = static_cast<ViewGolden&>(f);
        g.make_pairing_usable();
        g.open_window();
        *g.app_->sas_prompt.lock() = SasPrompt{.request = 4, .name = "Pixel", .model = "P8", .code = "123 456"};
    }
    // Without an adapter there is no address to offer, so this is the one row that expects 0
    // addresses, and the open window is closed.
    static void no_adapter(AppFixture& f) {
        auto& g = static_cast<ViewGolden&>(f);
        g.make_pairing_usable();
        g.no_adapters();
        g.open_window();
    }
    static void expired_window(AppFixture& f) {
        auto& g = static_cast<ViewGolden&>(f);
        g.make_pairing_usable();
        g.open_window();
        // Moves the clock by exactly the lifetime, which pins the boundary: a window is over when
        // its full time has passed, not one tick later. The result is "expired" here, where a
        // broken condition gives "closed".
        g.clock_->advance(pairing_window_lifetime);
    }
    // A prompt is pending while the main window is hidden. The row expects sas to be null all the
    // same, so a prompt is not shown once its pairing window has been closed by the call.
    static void hidden_main_with_confirmation(AppFixture& f) {
        auto& g = static_cast<ViewGolden&>(f);
        g.make_pairing_usable();
        g.app_->main_shown.store(false);
        g.open_window();
        *g.app_->sas_prompt.lock() = SasPrompt{.request = 9, .name = "Pixel", .model = "P8", .code = "654 321"};
    }
    static void minimised_main(AppFixture& f) {
        auto& g = static_cast<ViewGolden&>(f);
        g.make_pairing_usable();
        // Minimised is a flag of its own beside main_shown; setting it is enough to have the
        // window closed.
        g.app_->main_minimised.store(true);
        g.open_window();
    }
    static void public_network(AppFixture& f) {
        auto& g = static_cast<ViewGolden&>(f);
        g.make_pairing_usable();
        // Set after make_pairing_usable so that the public category is the one in force when the
        // window opens. The address is still listed in the view; just the pairing is refused.
        g.use_wifi(platform::network_category_public);
        g.open_window();
    }
    static void network_step_pending(AppFixture& f) {
        auto& g = static_cast<ViewGolden&>(f);
        g.make_pairing_usable();
        // The user has not been through the network step yet, which is reason enough to close the
        // window.
        g.app_->network_asked.store(false);
        g.open_window();
    }
    static void not_listening(AppFixture& f) {
        auto& g = static_cast<ViewGolden&>(f);
        g.make_pairing_usable();
        // The server is marked as not listening while its adapter stays, so the row still expects
        // 1 address but no pairing.
        g.server_->listening.store(false);
        g.open_window();
    }
    static void add_panel_closed(AppFixture& f) {
        auto& g = static_cast<ViewGolden&>(f);
        g.make_pairing_usable();
        // Closing the add panel ends pairing too, although the network and the main window are in
        // order.
        g.app_->add_open.store(false);
        g.open_window();
    }
    // Together with the next function this pins the life of a notice: at 599 s it is still given,
    // at 600 s it is null.
    static void notice_599_s(AppFixture& f) {
        auto& g = static_cast<ViewGolden&>(f);
        g.make_pairing_usable();
        set_notice(*g.app_, "pairing_closed");
        g.clock_->advance(599s);
    }
    static void notice_600_s(AppFixture& f) {
        auto& g = static_cast<ViewGolden&>(f);
        g.make_pairing_usable();
        set_notice(*g.app_, "pairing_closed");
        g.clock_->advance(600s);
    }
};

// Runs once per row. Building the view is not a pure read: it also closes or expires a pairing
// window that may no longer be used, so both the returned keys and the state left behind are
// compared.
TEST_P(ViewGolden, KeysInOrderWithTheirTypesAndTheWindowRule) {
    const Situation& situation = GetParam();
    situation.arrange(*this);
    // Drops what was broadcast while arranging. Without this the last check would mix those
    // results with the ones of the call under test.
    take_pairing_results();

    const Json view = view_json(build_view(*app_, services()));

    expect_view_shape(view);
    EXPECT_EQ(view["pairing"], situation.pairing);
    EXPECT_EQ(view["qr_svg"].is_string(), situation.qr);
    EXPECT_EQ(view["sas"].is_object(), situation.sas);
    if (situation.notice) {
        EXPECT_EQ(view["notice"], *situation.notice);
    } else {
        EXPECT_TRUE(view["notice"].is_null());
    }
    // The seconds left are compared here just for the closed case, where they must be 0; the
    // counting itself has its own tests.
    if (!situation.pairing) {
        EXPECT_EQ(view["pairing_left"], 0u);
    }
    EXPECT_EQ(view["phones"].size(), situation.phones);
    EXPECT_EQ(view["addresses"].size(), situation.addresses);
    // Read after the call on purpose. For "MinimisedMain" the window was opened by the arrangement
    // and must be shut now, with "closed" as its single result.
    EXPECT_EQ(window_open(), situation.window_open_after);
    EXPECT_EQ(take_pairing_results(), situation.results);
}

// The columns follow the fields of Situation. "NoAdapter", for example, reads: no pairing, no
// code, no prompt, no notice, 0 phones, 0 addresses, window shut, one "closed" result. The last
// argument turns a row's name into the test's name, so names must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Situations, ViewGolden,
    ::testing::Values(
        Situation{"NoPhones", Arrange::no_phones, false, false, false, std::nullopt, 0, 1, false, {}},
        Situation{"TwoPhones", Arrange::two_phones, false, false, false, std::nullopt, 2, 1, false, {}},
        Situation{"OpenUsableWindow", Arrange::open_usable_window, true, true, true, std::nullopt, 0, 1, true, {}},
        Situation{"NoAdapter", Arrange::no_adapter, false, false, false, std::nullopt, 0, 0, false, {"closed"}},
        Situation{"ExpiredWindow", Arrange::expired_window, false, false, false, std::nullopt, 0, 1, false, {"expired"}},
        Situation{"HiddenMainWithConfirmation", Arrange::hidden_main_with_confirmation, false, false, false,
                  std::nullopt, 0, 1, false, {"closed"}},
        Situation{"MinimisedMain", Arrange::minimised_main, false, false, false, std::nullopt, 0, 1, false, {"closed"}},
        Situation{"PublicNetwork", Arrange::public_network, false, false, false, std::nullopt, 0, 1, false, {"closed"}},
        Situation{"NetworkStepPending", Arrange::network_step_pending, false, false, false, std::nullopt, 0, 1, false,
                  {"closed"}},
        Situation{"NotListening", Arrange::not_listening, false, false, false, std::nullopt, 0, 1, false, {"closed"}},
        Situation{"AddPanelClosed", Arrange::add_panel_closed, false, false, false, std::nullopt, 0, 1, false,
                  {"closed"}},
        Situation{"Notice599s", Arrange::notice_599_s, false, false, false, "pairing_closed", 0, 1, false, {}},
        Situation{"Notice600s", Arrange::notice_600_s, false, false, false, std::nullopt, 0, 1, false, {}}),
    [](const ::testing::TestParamInfo<Situation>& info) { return std::string(info.param.name); });

// For rules of single keys that need no table of situations.
class ViewTest : public AppFixture {
protected:
    // Builds from the fixture's present state on each call, so a test can change a field and ask
    // again within one body.
    View view() { return build_view(*app_, services()); }
};

TEST_F(ViewTest, TheQrCodeCarriesTheOpenWindowsPairingText) {
    make_pairing_usable();
    open_window();
    // The window lives 300 s, so after 40 s there are 260 s left; both the expiry in the code and
    // pairing_left must show that.
    clock_->advance(40s);

    const View built = view();

    QrPayload payload;
    payload.k = "windows";
    payload.id = server_->host_id;
    // The name the user gave this computer, not the system's own, which is "DESK-SYSTEM" in this
    // fixture.
    payload.n = "Desk";
    payload.fp = base64url_encode(server_->fingerprint);
    // Read from the window that is still open. The test fails if the view had replaced the secret
    // while building the code.
    payload.s = base64url_encode(server_->state.lock()->window.secret);
    payload.a = {"192.168.1.20:47820"};
    // An absolute time, unlike pairing_left. The test's clock moves just when told to, so
    // computing it after the view was built gives the same second.
    payload.e = clock_->unix_now() + 260;
    ASSERT_TRUE(built.qr_svg.has_value());
    // Compares the finished image with one drawn from the expected payload, since the view hands
    // out no text. A payload that cannot be drawn throws at value() and fails the test.
    EXPECT_EQ(*built.qr_svg, pairing_qr_svg(pairing_text(payload)).value());
    EXPECT_TRUE(built.pairing);
    EXPECT_EQ(built.pairing_left, 260u);
}

TEST_F(ViewTest, PairingLeftIsRoundedDown) {
    make_pairing_usable();
    open_window();
    clock_->advance(1500ms);
    // 300 s less 1.5 s leaves 298.5 s, shown as 298. Rounding up would promise a second the window
    // does not have.
    EXPECT_EQ(view().pairing_left, 298u);
}

TEST_F(ViewTest, FixedKeysAndTheLanguageTable) {
    const View built = view();
    EXPECT_TRUE(built.preset_mirror);
    EXPECT_FALSE(built.airdrop_everyone);
    EXPECT_EQ(built.platform, "linux");
    EXPECT_FALSE(built.permissions);
    EXPECT_TRUE(built.input_allowed);
    EXPECT_TRUE(built.bt_manage);
    EXPECT_EQ(built.system_name, "DESK-SYSTEM");
    EXPECT_EQ(built.name, "Desk");
    EXPECT_EQ(built.place, "tray");
    // The three language keys are compared with the functions that supply them, so the test
    // assumes no particular language on the machine that runs it.
    EXPECT_EQ(built.lang, current_language());
    EXPECT_EQ(built.lang_choice, language_choice());
    EXPECT_EQ(built.system_lang, system_language());
    // Each language is listed under its own name for itself, and the order is part of the check.
    const std::vector<LanguageEntry> languages = {
        {"en", "English"}, {"es", "Español"}, {"pt", "Português"}, {"tr", "Türkçe"},
        {"ru", "Русский"}, {"ar", "العربية"}, {"ja", "日本語"},   {"ko", "한국어"}};
    EXPECT_EQ(built.languages, languages);
}

TEST_F(ViewTest, PhoneRowsFollowTheRegistryAndTheirSessions) {
    Phone seen = registry_phone(1);
    seen.last_seen = 1'650'000'000;
    seen.bt_name = "Pixel BT";
    seen.bt_bonded = true;
    seen.bt_tells_link = true;
    start({seen, registry_phone(2), registry_phone(3)});
    use_wifi();
    // Sessions are added in the reverse of registry order, phone 3 before phone 2, so that the two
    // orders give different answers for the connected phone.
    insert_session(registry_phone(3).id, true);
    insert_session(registry_phone(2).id, false);
    {
        // The inner braces release this lock before the view is built, because the view reads the
        // same map.
        auto carries = server_->bt_carries.lock();
        (*carries)[registry_phone(1).id] = {"keys"};  // kept after its session ended
        (*carries)[registry_phone(2).id] = {"keys", "pad"};
    }

    const View built = view();

    ASSERT_EQ(built.phones.size(), 3u);
    EXPECT_EQ(built.phones[0].id, seen.id);
    EXPECT_FALSE(built.phones[0].connected);
    // An entry exists for this phone, but without a session it must not be shown as carrying
    // anything.
    EXPECT_EQ(built.phones[0].bt_carries, std::vector<std::string>{});
    EXPECT_EQ(built.phones[0].bt_bonded, std::optional<bool>(true));
    EXPECT_TRUE(built.phones[0].bt_tells_link);
    EXPECT_EQ(built.phones[0].last_seen, 1'650'000'000u);
    EXPECT_TRUE(built.phones[1].connected);
    EXPECT_EQ(built.phones[1].bt_carries, (std::vector<std::string>{"keys", "pad"}));
    // Nothing was recorded for this phone, and that is kept apart from a recorded false.
    EXPECT_EQ(built.phones[1].bt_bonded, std::nullopt);
    EXPECT_TRUE(built.phones[2].connected);
    // Connected but without an entry in the map: the row gets an empty list.
    EXPECT_EQ(built.phones[2].bt_carries, std::vector<std::string>{});
    // The first connected phone in registry order, not in session order.
    EXPECT_EQ(built.connected, std::optional<std::string>("Phone 2"));
    EXPECT_TRUE(built.network_reached);
    // Phones 2 and 3 both have a session; the second argument of insert_session, true for phone 3
    // alone, decides which of them appears here.
    EXPECT_EQ(built.preset_phones, std::vector<std::string>{registry_phone(3).id});
    for (const PhoneRow& row : built.phones) EXPECT_EQ(row.bt_here, std::nullopt);

    const Json json = view_json(built);
    // Searches the whole written row, so the word may appear neither as a key nor inside a value.
    EXPECT_EQ(json["phones"][0].dump().find("token"), std::string::npos);
}

// Reached means that a phone was seen at some time or is connected now. A last_seen of 0 stands
// for never, and a live session outweighs it, as the third case shows.
TEST_F(ViewTest, NetworkReachedTable) {
    struct Case {
        std::uint64_t last_seen;
        bool connected;
        bool reached;
    };
    for (const Case& c : {Case{0, false, false}, Case{1, false, true}, Case{0, true, true}}) {
        Phone phone = registry_phone(1);
        phone.last_seen = c.last_seen;
        start({phone});
        if (c.connected) insert_session(phone.id);
        EXPECT_EQ(view().network_reached, c.reached) << c.last_seen << " " << c.connected;
    }
}

TEST_F(ViewTest, NetworkOfTheFirstAdapter) {
    struct Case {
        const char* name;
        // Empty when the system cannot tell the category. That is reported as "unknown" and does
        // not count as public.
        std::optional<std::int32_t> category;
        std::optional<Network> network;
        bool is_public;
    };
    const std::vector<Case> cases = {
        {"private", platform::network_category_private, Network{"private", "wifi", "wlan0"}, false},
        {"public", platform::network_category_public, Network{"public", "wifi", "wlan0"}, true},
        {"unknown", std::nullopt, Network{"unknown", "wifi", "wlan0"}, false},
    };
    for (const Case& c : cases) {
        use_wifi(c.category);
        const View built = view();
        EXPECT_EQ(built.network, c.network) << c.name;
        EXPECT_EQ(built.network_public, c.is_public) << c.name;
        EXPECT_EQ(built.addresses, std::vector<std::string>{"192.168.1.20:47820"}) << c.name;
    }
    // With no adapter the whole network object is null, rather than an object with empty strings.
    no_adapters();
    const View none = view();
    EXPECT_EQ(none.network, std::nullopt);
    EXPECT_FALSE(none.network_public);
    EXPECT_TRUE(none.addresses.empty());
}

TEST_F(ViewTest, GamepadTable) {
    struct Case {
        const char* name;
        std::optional<std::string> install_kind;
        bool driver;
        bool pad_seen;
        bool busy;
        GamepadState gamepad;
        // True when pad input has come in and there is nothing to pass it to. The second case has
        // input and no driver and expects true; the third has neither and expects false.
        bool pad_dropped;
    };
    const std::vector<Case> cases = {
        {"stand-in kind, driver answers", std::nullopt, true, true, false, {true, true, false, std::nullopt}, false},
        {"pad input without a driver", std::nullopt, false, true, false, {false, true, false, std::nullopt}, true},
        {"no pad input, no driver", "direct", false, false, false, {false, true, false, std::nullopt}, false},
        {"store install", "store", true, false, false, {true, false, false, std::nullopt}, false},
        {"installing", "msix", false, false, true, {false, true, true, std::nullopt}, false},
    };
    // All four inputs are set again in each round, so no case depends on the one before it. Of the
    // kinds listed, just "store" makes the driver not installable.
    for (const Case& c : cases) {
        install_kind_ = c.install_kind;
        driver_answers_ = c.driver;
        app_->pad_seen.store(c.pad_seen);
        app_->driver_busy.store(c.busy);
        const View built = view();
        EXPECT_EQ(built.gamepad, c.gamepad) << c.name;
        EXPECT_EQ(built.pad_dropped, c.pad_dropped) << c.name;
    }
}

TEST_F(ViewTest, AUinputPadNeedsNoDriverAndTellsTheNodesState) {
    struct Case {
        const char* name;
        // The state of the device node. "ready" alone counts as a working driver; "missing" and
        // "denied" both lose the input once there is some.
        std::string device;
        bool pad_seen;
        bool driver;
        bool pad_dropped;
    };
    const std::vector<Case> cases = {
        {"writable", "ready", true, true, false},
        {"no node", "missing", true, false, true},
        {"not this user's", "denied", true, false, true},
        {"no pad input yet", "denied", false, false, false},
    };
    // The driver probe is not asked: the node's state stands for it, whatever the kind.
    driver_answers_ = true;
    // With these two values the driver path would report a driver that answers and can be
    // installed. Expecting installable to be false shows that the node's state takes precedence.
    install_kind_ = "direct";
    for (const Case& c : cases) {
        pad_device_ = c.device;
        app_->pad_seen.store(c.pad_seen);
        const View built = view();
        // The installing field is not named and so keeps its default, which the comparison
        // includes as well.
        EXPECT_EQ(built.gamepad, (GamepadState{.driver = c.driver, .installable = false, .uinput = c.device})) << c.name;
        EXPECT_EQ(built.pad_dropped, c.pad_dropped) << c.name;
        const JsonObject written = view_json(built);
        EXPECT_EQ(written["gamepad"]["uinput"], c.device) << c.name;
    }
    // A pad that needs a driver writes null there.
    pad_device_.reset();
    EXPECT_TRUE(view_json(view())["gamepad"]["uinput"].is_null());
}

TEST_F(ViewTest, TheTrayHostAndTheReportsAreTheLastKeys) {
    EXPECT_TRUE(view().tray_host);  // without a service, a tray is assumed
    EXPECT_TRUE(view().reports);    // and reports are sent
    for (const bool present : {false, true}) {
        tray_host_ = present;
        // Set to the opposite of the tray host, so that writing one value under the other's key
        // would be noticed.
        reports_ = !present;
        const JsonObject written = view_json(view());
        EXPECT_EQ(written["tray_host"], present);
        // back() gives the last value and the next line the last key; together they pin the end of
        // the object.
        EXPECT_EQ(written.back(), !present);
        EXPECT_EQ(std::prev(written.end()).key(), "reports");
    }
}

TEST_F(ViewTest, MarkerFilesAndAppFields) {
    // The defaults are checked first, so that the later false answers are known to come from the
    // changes below.
    EXPECT_TRUE(view().notifications);
    EXPECT_TRUE(view().telemetry);
    EXPECT_TRUE(view().autostart);

    // The mere presence of a marker switches its feature off, and the view looks again each time
    // it is built, without a restart.
    write_file(app_->files.notifications_off, "1");
    write_file(app_->files.telemetry_off, "1");
    // Autostart is read from the system's entry and not from a marker file, so removing the entry
    // is what turns it off.
    autostart_entry_->set_entry(std::nullopt);
    *app_->place.lock() = "hidden";
    *app_->blocked_app.lock() = "Task Manager";
    *app_->bt_reconnecting.lock() = "AABBCCDDEEFF";
    app_->network_asked.store(false);
    app_->main_shown.store(true);

    const View built = view();
    EXPECT_FALSE(built.notifications);
    EXPECT_FALSE(built.telemetry);
    EXPECT_FALSE(built.autostart);
    EXPECT_EQ(built.place, "hidden");
    EXPECT_EQ(built.blocked_app, std::optional<std::string>("Task Manager"));
    EXPECT_EQ(built.bt_reconnecting, std::optional<std::string>("AABBCCDDEEFF"));
    EXPECT_FALSE(built.network_asked);
    EXPECT_TRUE(built.window_visible);
}

// Calls the two checks directly, since the cases are about paths the app itself would not choose.
// They differ when the check fails: notifications stay on, telemetry goes off, so nothing is sent
// while the user's choice cannot be read.
TEST(MarkerFiles, AFailedCheckGivesEachItsOwnAnswer) {
    TempFolder folder{"mirevo-commands"};
    struct Case {
        const char* name;
        std::filesystem::path path;
        bool notifications;
        bool telemetry;
    };
    const auto loop_a = folder.path() / "loop-a";
    // The two links point at each other, so following either of them ends in an error instead of
    // in "not found".
    std::filesystem::create_symlink(folder.path() / "loop-b", loop_a);
    std::filesystem::create_symlink(loop_a, folder.path() / "loop-b");
    const auto dangling = folder.path() / "dangling";
    std::filesystem::create_symlink(folder.path() / "missing", dangling);
    const auto present = folder.path() / "present";
    // The temporary stream closes at the end of the statement, so the file is there before the
    // table is used.
    std::ofstream(present) << "1";
    const std::vector<Case> cases = {
        {"absent", folder.path() / "absent", true, true},
        {"present", present, false, false},
        // A link to nothing names no file.
        {"dangling link", dangling, true, true},
        // The checks themselves fail: metadata unreadable, existence unknown.
        {"link loop", loop_a, true, false},
        {"name too long", folder.path() / std::string(300, 'x'), true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(notifications_on(c.path), c.notifications) << c.name;
        EXPECT_EQ(telemetry_on(c.path), c.telemetry) << c.name;
    }
}

TEST_F(ViewTest, BluetoothStandInsAndTheMatch) {
    // One phone has a Bluetooth name and the other has none, which gives both outcomes of the
    // match below.
    Phone phone = registry_phone(1);
    phone.bt_name = "Pixel BT";
    start({phone, registry_phone(2)});
    // No Bluetooth list yet: the stand-in state of this build.
    View built = view();
    EXPECT_FALSE(built.bt_visible);
    EXPECT_TRUE(built.bt_phones.empty());
    for (const PhoneRow& row : built.phones) EXPECT_EQ(row.bt_here, std::nullopt);

    const BtPhone device{.id = "AABBCCDDEEFF", .name = "Pixel BT", .le = "AABBCCDDEEFF", .classic = std::nullopt};
    *app_->bt_phones.lock() = std::vector<BtPhone>{device};
    // A copy of the fixture's services with just the matching replaced. The function refers to
    // names_seen, which therefore has to live until the view is built.
    ViewServices with_match = services();
    std::vector<std::string> names_seen;
    // Answers by name alone: an empty name is unusable, the device's own name is usable with an
    // entry. Phone 1 takes the last branch and phone 2 the first.
    with_match.match_bt_device = [&](const std::vector<BtPhone>& devices, const std::vector<std::string>& names,
                                     std::string_view name) {
        names_seen = names;
        if (name.empty()) return BtMatch::unusable;
        return devices.front().name == name ? BtMatch::usable_with_entry : BtMatch::usable_without_entry;
    };
    built = build_view(*app_, with_match);
    EXPECT_TRUE(built.bt_visible);
    EXPECT_EQ(built.bt_phones, std::vector<BtPhone>{device});
    EXPECT_EQ(built.phones[0].bt_here, std::optional<bool>(true));
    // An unusable match leaves the answer unknown, so the row holds null and not false.
    EXPECT_EQ(built.phones[1].bt_here, std::nullopt);
    // The names passed along are those that are known: phone 2 adds no empty string to the list.
    EXPECT_EQ(names_seen, std::vector<std::string>{"Pixel BT"});

    const Json json = view_json(built);
    const Json& row = json["bt_phones"][0];
    std::vector<std::string> keys;
    for (const auto& item : row.items()) keys.push_back(item.key());
    // The device above names four fields; the other keys are written from their defaults, so a row
    // has the same keys for each device.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "ambiguous", "can_unpair", "le", "classic", "connected",
                                              "input"}));
    EXPECT_TRUE(row["classic"].is_null());
}

TEST_F(ViewTest, WrittenCompactWithNullsAndEscapes) {
    store_pc_name(*server_, "Desk \"A\"\\");
    const std::string text = json_text(view_json(view()));
    // Searching backwards from position 0 can match at the very start alone, so this is a test for
    // the beginning of the text.
    EXPECT_EQ(text.rfind("{\"name\":\"Desk \\\"A\\\"\\\\\",\"preset_mirror\":true,", 0), 0u) << text;
    EXPECT_NE(text.find("\"sas\":null,"), std::string::npos);
    EXPECT_NE(text.find("\"accent\":null,"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(ViewWriters, LastConnectionAndNullForms) {
    // The writers append to one object, so the order of the calls is the order of the keys in the
    // expected text.
    JsonObject object;
    // Written as an array of three, without keys, so the position of each value is its meaning.
    // Without a connection the key stays and holds null.
    write_last_connection(object, LastConnection{"Pixel", 1'700'000'000, true});
    write_view_gamepad(object, std::nullopt);
    write_opt_bool_field(object, "flag", std::nullopt);
    write_view_accent(object, Accent{"#112233", "#aabbcc"});
    EXPECT_EQ(json_text(object),
              R"({"last":["Pixel",1700000000,true],"gamepad":null,"flag":null,"accent":{"light":"#112233","dark":"#aabbcc"}})");
    JsonObject none;
    write_last_connection(none, std::nullopt);
    EXPECT_EQ(json_text(none), R"({"last":null})");
}

}  // namespace
}  // namespace mirevo::test

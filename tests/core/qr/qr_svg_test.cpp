/*
 * Checks the SVG that pairing_qr_svg draws for a text, in two ways. The first group of tests
 * parses the SVG back into a grid of modules with read_drawing and takes the correction level and
 * the version from that grid; it also covers texts that must yield no drawing. The second group
 * judges the result from outside: it writes the SVG to a temporary folder, has rsvg-convert turn
 * it into a PNG and zbarimg decode that, and compares the decoded text with the input. That group
 * is skipped where either program is not on PATH.
 */
#include "core/qr/qr_svg.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/qr/base64url.hpp"
#include "core/qr/pairing_payload.hpp"
#include "tests/support/temp_folder.hpp"

// Handed to posix_spawnp so that the child gets this process's environment.
extern char** environ;

namespace mirevo {
namespace {

// The drawing read back into modules: the checks below look at the symbol, not at how
// the text happens to be spelled.
struct Drawing {
    // Stays 0, with dark empty, when the width cannot be read; after a later failure the grid
    // holds the squares read so far.
    int side = 0;                          // modules per side
    std::vector<std::vector<bool>> dark;   // [y][x]
};

// Returns the number from the first tag of this element that carries the attribute, or nullopt.
// [^>]* keeps the match inside one tag, and the \s before the name stops width from matching the
// end of stroke-width.
std::optional<int> attribute(const std::string& svg, const std::string& element, const std::string& name) {
    const std::regex pattern("<" + element + "\\b[^>]*\\s" + name + "=\"([0-9]+)\"");
    std::smatch match;
    if (!std::regex_search(svg, match, pattern)) return std::nullopt;
    return std::stoi(match[1]);
}

// Parses the one dark path; fails the test when the drawing breaks the fixed shape.
Drawing read_drawing(const std::string& svg) {
    Drawing drawing;
    EXPECT_TRUE(svg.starts_with("<?xml ")) << "no XML declaration";
    const auto width = attribute(svg, "svg", "width");
    const auto height = attribute(svg, "svg", "height");
    // One module is 8 units wide, so version 1 with its 21 modules has a width of 168. ASSERT_*
    // needs a void function, so the checks here only record a failure and the explicit returns
    // stop the parsing.
    EXPECT_TRUE(width && height && *width == *height && *width % 8 == 0);
    if (!width) return drawing;
    const std::string side = std::to_string(*width);
    EXPECT_NE(svg.find("viewBox=\"0 0 " + side + " " + side + "\""), std::string::npos);
    EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
    EXPECT_TRUE(std::regex_search(svg, std::regex("<rect [^>]*width=\"" + side + "\" height=\"" + side +
                                                  "\" fill=\"#ffffff\"/>")));

    drawing.side = *width / 8;
    drawing.dark.assign(static_cast<std::size_t>(drawing.side), std::vector<bool>(drawing.side, false));
    // std::regex recurses per character, so the path (thousands of squares) is read by hand.
    const std::string opening = "<path fill=\"#121212\" d=\"";
    const auto path_at = svg.find(opening);
    EXPECT_NE(path_at, std::string::npos) << "no dark path";
    if (path_at == std::string::npos) return drawing;
    EXPECT_EQ(svg.find("<path ", path_at + 1), std::string::npos) << "more than one path";
    std::string_view d(svg);
    d.remove_prefix(path_at + opening.size());
    // Takes the digits at the front of d and moves past them; gives nullopt, with d untouched,
    // when there are none.
    const auto take_number = [&d]() -> std::optional<int> {
        std::size_t used = 0;
        int value = 0;
        while (used < d.size() && d[used] >= '0' && d[used] <= '9') value = value * 10 + (d[used++] - '0');
        if (used == 0) return std::nullopt;
        d.remove_prefix(used);
        return value;
    };
    // Starts below 0 so that a square in the top-left corner, order 0, passes the strict
    // comparison.
    long previous = -1;
    while (d.starts_with("M")) {
        d.remove_prefix(1);
        const auto x = take_number();
        EXPECT_TRUE(x && d.starts_with(",")) << "bad square";
        if (!x || !d.starts_with(",")) return drawing;
        d.remove_prefix(1);
        const auto y = take_number();
        EXPECT_TRUE(y && d.starts_with("h8v8h-8z")) << "bad square";
        if (!y || !d.starts_with("h8v8h-8z")) return drawing;
        d.remove_prefix(8);
        EXPECT_TRUE(*x % 8 == 0 && *y % 8 == 0 && *x < *width && *y < *width) << *x << "," << *y;
        // Keeps the indexing below within the grid, since the check above does not stop the
        // function.
        if (*x >= *width || *y >= *width) return drawing;
        // The module's index counted along the rows: with 21 modules per side, M16,8 gives 1 * 21
        // + 2 = 23. It must rise strictly, so a square drawn twice fails as well.
        const long order = static_cast<long>(*y / 8) * drawing.side + *x / 8;
        EXPECT_GT(order, previous) << "squares must run row by row, left to right";
        previous = order;
        drawing.dark[static_cast<std::size_t>(*y / 8)][static_cast<std::size_t>(*x / 8)] = true;
    }
    EXPECT_TRUE(d.starts_with("\"/></svg>")) << "stray text after the squares";
    return drawing;
}

// The error-correction level (0 M, 1 L, 2 H, 3 Q as the symbol codes it) and the mask from
// the format information beside the top-left finder.
std::pair<int, int> format_of(const Drawing& drawing) {
    const auto module = [&](int x, int y) { return drawing.dark[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]; };
    int bits = 0;
    const auto put = [&](int index, bool on) { bits |= (on ? 1 : 0) << index; };
    // Bits 0 to 7 run down column 8, then bits 8 to 14 run leftwards along row 8. Row 6 and column
    // 6 belong to the timing patterns and are stepped over: bit 5 is at row 5 but bit 6 at row 7,
    // bit 8 at column 7 but bit 9 at column 5.
    for (int i = 0; i <= 5; ++i) put(i, module(8, i));
    put(6, module(8, 7));
    put(7, module(8, 8));
    put(8, module(7, 8));
    for (int i = 9; i < 15; ++i) put(i, module(14 - i, 8));
    // The XOR takes off the fixed mask laid over the format bits, and the shift drops the ten
    // check bits. Two bits of level and three of mask remain: 01000 is level 1, mask 0.
    const int data = (bits ^ 0x5412) >> 10;
    return {data >> 3, data & 7};
}

// Inverts side = 4 * version + 17: 21 gives 1 and 177 gives 40.
int version_of(const Drawing& drawing) { return (drawing.side - 17) / 4; }

TEST(PairingQrSvg, LevelLowIsNeverRaised) {
    // Short texts leave room for stronger correction in their version; it must stay at L.
    for (const std::string text : {"1", "HELLO", "mirevo", "https://mirevo.example/link#A"}) {
        const auto svg = pairing_qr_svg(text);
        ASSERT_TRUE(svg.has_value()) << text;
        const auto drawing = read_drawing(*svg);
        EXPECT_EQ(format_of(drawing).first, 1) << "level L, " << text;
    }
}

struct VersionCase {
    std::string label;
    std::string text;
    int version;
};

class PairingQrVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PairingQrVersion, SmallestThatHoldsTheText) {
    const auto svg = pairing_qr_svg(GetParam().text);
    ASSERT_TRUE(svg.has_value());
    const auto drawing = read_drawing(*svg);
    // The side is compared exactly as well, because version_of truncates: a side of 22 would also
    // come out as version 1.
    EXPECT_EQ(drawing.side, 4 * GetParam().version + 17);
    EXPECT_EQ(version_of(drawing), GetParam().version);
}

// Level L capacities: version 1 holds 17 bytes or 41 digits, version 40 holds 2953 bytes.
INSTANTIATE_TEST_SUITE_P(
    Texts, PairingQrVersion,
    ::testing::Values(VersionCase{"bytes_17", std::string(17, 'a'), 1}, VersionCase{"bytes_18", std::string(18, 'a'), 2},
                      VersionCase{"digits_41", std::string(41, '7'), 1}, VersionCase{"digits_42", std::string(42, '7'), 2},
                      VersionCase{"bytes_2953", std::string(2953, 'a'), 40}),
    [](const auto& info) { return info.param.label; });

// 2954 bytes are one more than version 40 holds at level L, and 8000 digits exceed its 7089. The
// last text is short but contains a NUL; the explicit length 3 keeps the string from ending there.
TEST(PairingQrSvg, NoneWhenNoVersionHoldsTheText) {
    EXPECT_FALSE(pairing_qr_svg(std::string(2954, 'a')).has_value());
    EXPECT_FALSE(pairing_qr_svg(std::string(8000, '1')).has_value());
    EXPECT_FALSE(pairing_qr_svg(std::string("a\0b", 3)).has_value());
}

// --- read back from outside: rasterise with rsvg-convert, decode with zbarimg ---

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        // For the last entry colon is npos, and substr then takes the whole rest.
        const std::filesystem::path dir(std::string(rest.substr(0, colon)));
        if (::access((dir / program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// Runs a program with its argument vector (no shell); its standard output and exit status.
std::pair<int, std::string> run(const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the write end of the pipe; the dup2 has to come before
    // fds[1] is closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    // The pointers borrow from arguments, which outlives the call.
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    // The read returns 0 only once no write end is open, which is why the parent closes its own
    // fds[1] first. Reading before waitpid matters too: a child with more output than the pipe
    // holds would otherwise block and never exit.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // After a failed spawn there is no child to wait for; the pipe is already closed by now on
    // this path too.
    if (spawned != 0) return {-1, ""};
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

QrPayload pairing_fixture() {
    std::vector<std::uint8_t> fingerprint(32), secret(16);
    // Fixed bytes, 0x40 to 0x5F here and 0xC0 to 0xCF below, keep the fixture the same on each
    // run.
    std::iota(fingerprint.begin(), fingerprint.end(), std::uint8_t{0x40});
    std::iota(secret.begin(), secret.end(), std::uint8_t{0xC0});
    QrPayload p;
    p.k = "windows";
    p.id = "8f3a11c0d2e4b567";
    p.n = "Study PC \xE2\x82\xAC";
    p.fp = base64url_encode(fingerprint);
    p.s = base64url_encode(secret);
    p.a = {"192.168.1.20:47820", "10.0.0.5:47820"};
    p.e = 1'760'000'300;
    return p;
}

class PairingQrDecodes : public ::testing::TestWithParam<std::string> {};

TEST_P(PairingQrDecodes, RasterisedWithAQuietZoneToThePairingText) {
    if (!on_path("rsvg-convert")) GTEST_SKIP() << "rsvg-convert is not installed (Debian package librsvg2-bin)";
    if (!on_path("zbarimg")) GTEST_SKIP() << "zbarimg is not installed (Debian package zbar-tools)";

    const std::string& text = GetParam();
    const auto svg = pairing_qr_svg(text);
    ASSERT_TRUE(svg.has_value());
    const auto side = attribute(*svg, "svg", "width");
    ASSERT_TRUE(side.has_value());

    test::TempFolder folder;
    test::write_bytes(folder / "code.svg", *svg);
    // Four modules of quiet zone on every side, which the drawing leaves to its page.
    const std::string page = std::to_string(*side + 64);
    // The margins of 32 units are four modules of 8, and the page is 64 wider to match: a drawing
    // of 168 gets a page of 232. The white background gives the quiet zone its light colour.
    const auto [converted, ignored] =
        run({"rsvg-convert", "--background-color", "#ffffff", "--page-width", page, "--page-height", page, "--left",
             "32", "--top", "32", "--output", (folder / "code.png").string(), (folder / "code.svg").string()});
    ASSERT_EQ(converted, 0) << "rsvg-convert failed";

    // With --raw the symbol type is not printed before the text. zbarimg ends each symbol with a
    // newline, so a second decoded symbol would also break the comparison below.
    const auto [decoded, output] = run({"zbarimg", "--quiet", "--raw", (folder / "code.png").string()});
    ASSERT_EQ(decoded, 0) << "zbarimg found no code";
    EXPECT_EQ(output, text + "\n");
}

INSTANTIATE_TEST_SUITE_P(Texts, PairingQrDecodes,
                         ::testing::Values(pairing_text(pairing_fixture()),
                                           // The JSON form: every address, a longer text.
                                           [] {
                                               auto p = pairing_fixture();
                                               p.k = "linux";
                                               p.a = {"192.168.1.20:47820", "10.0.0.5:47820", "172.20.0.1:47820",
                                                      "100.128.0.1:47820", "192.168.56.1:47820"};
                                               return pairing_text(p);
                                           }()));

}  // namespace
}  // namespace mirevo

/*
 * Checks which download addresses url_under_base accepts as lying below a given base. Each table
 * pairs an address with the expected answer, and a loop compares the two and prints the address on
 * a mismatch. One table uses a base on the default https port, the other a base that names its
 * port.
 */
#include "app/updates/release_url.hpp"

#include <gtest/gtest.h>

namespace mirevo::updates {
namespace {

struct UrlCase {
    const char* url;
    bool under;
};

// The closing slash matters: `/dl/desktopx/` shares the letters but is another folder. The base
// alone, with or without its slash, is refused too, as it names no file.
constexpr std::string_view base = "https://dl.mirevo.example/dl/desktop/";
constexpr std::string_view base_with_port = "https://127.0.0.1:8443/dl/desktop/";

// Scheme, host, port and path are judged separately. The host ignores letter case and `:443`
// equals no port, but `/DL/` is not `/dl/`. Dot segments are refused even where the result would
// stay below the base, as in `./a.tar.xz`, and so are their escaped forms. An escaped space
// (`a%20b`) passes while a bare one does not, and a user name or fragment is refused even on the
// right host.
TEST(ReleaseUrl, IsJudgedOnTheParsedAndResolvedUrl) {
    const UrlCase cases[] = {
        {"https://dl.mirevo.example/dl/desktop/mirevo-desktop-1.2.0-linux-x86_64.tar.xz", true},
        {"https://dl.mirevo.example/dl/desktop/1.2.0/mirevo.tar.xz", true},
        {"https://DL.Mirevo.Example/dl/desktop/a.tar.xz", true},
        {"https://dl.mirevo.example:443/dl/desktop/a.tar.xz", true},
        {"https://dl.mirevo.example/dl/desktop/a.tar.xz?sig=1", true},
        {"https://dl.mirevo.example/dl/desktop/a%20b.tar.xz", true},
        // Text that begins with the base but names another path once resolved.
        {"https://dl.mirevo.example/dl/desktop/../../elsewhere", false},
        {"https://dl.mirevo.example/dl/desktop/./a.tar.xz", false},
        {"https://dl.mirevo.example/dl/desktop/a/..", false},
        {"https://dl.mirevo.example/dl/desktop/%2e%2e/%2E%2E/elsewhere", false},
        {"https://dl.mirevo.example/dl/desktop/.%2e/x", false},
        {"https://dl.mirevo.example/dl/desktop/%2e/a.tar.xz", false},
        {"https://dl.mirevo.example/dl/desktop/..%2f..%2felsewhere", false},
        {"https://dl.mirevo.example/dl/desktop/..%5c..%5celsewhere", false},
        {"https://dl.mirevo.example/dl/desktop/..\\..\\elsewhere", false},
        {"https://dl.mirevo.example/dl/desktop/%zz", false},
        {"https://dl.mirevo.example/dl/desktop/a%2", false},
        {"https://dl.mirevo.example/dl/desktop/a%00b", false},
        // Another place altogether.
        {"http://dl.mirevo.example/dl/desktop/a.tar.xz", false},
        {"ftp://dl.mirevo.example/dl/desktop/a.tar.xz", false},
        {"https://dl.mirevo.example:8443/dl/desktop/a.tar.xz", false},
        {"https://dl.mirevo.example.attacker.net/dl/desktop/a.tar.xz", false},
        {"https://dl.mirevo.example@attacker.net/dl/desktop/a.tar.xz", false},
        {"https://user@dl.mirevo.example/dl/desktop/a.tar.xz", false},
        {"https://user:pw@dl.mirevo.example/dl/desktop/a.tar.xz", false},
        {"https://dl.mirevo.example/dl/desktop/a.tar.xz#frag", false},
        {"https://dl.mirevo.example/dl/desktopx/a.tar.xz", false},
        {"https://dl.mirevo.example/dl/desktop/", false},
        {"https://dl.mirevo.example/dl/desktop", false},
        {"https://dl.mirevo.example/DL/desktop/a.tar.xz", false},
        {"https://dl.mirevo.example/dl/desktop/a b.tar.xz", false},
        {"https://dl.mirevo.example/dl/desktop/a\tb", false},
        {"//dl.mirevo.example/dl/desktop/a.tar.xz", false},
        {"/dl/desktop/a.tar.xz", false},
        {"", false},
    };
    for (const UrlCase& c : cases) EXPECT_EQ(url_under_base(c.url, base), c.under) << c.url;
}

// Ports are compared as numbers, so `:08443` equals `:8443`. An address without a port means 443
// and therefore does not match this base.
TEST(ReleaseUrl, TheBasePortIsPartOfTheBase) {
    const UrlCase cases[] = {
        {"https://127.0.0.1:8443/dl/desktop/a.tar.xz", true},
        {"https://127.0.0.1/dl/desktop/a.tar.xz", false},
        {"https://127.0.0.1:08443/dl/desktop/a.tar.xz", true},
        {"https://127.0.0.1:8444/dl/desktop/a.tar.xz", false},
        {"https://127.0.0.2:8443/dl/desktop/a.tar.xz", false},
    };
    for (const UrlCase& c : cases) EXPECT_EQ(url_under_base(c.url, base_with_port), c.under) << c.url;
}

}  // namespace
}  // namespace mirevo::updates

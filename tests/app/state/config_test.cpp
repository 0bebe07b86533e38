// The compiled-in configuration's rules: the security policy's text, script hash sources,
// and which shell operations the pages may call.
#include "app/state/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/crypto/digest.hpp"

namespace mirevo::config {
namespace {

// The whole text is compared, so a moved directive or a changed space fails too. The base policy
// names no script-src; page_security_policy adds it together with the page's hashes.
TEST(ContentSecurityPolicy, HasTheDirectivesInOrderAndNoScriptSource) {
    EXPECT_EQ(content_security_policy(),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
              "connect-src ipc: http://ipc.mirevo.localhost; require-trusted-types-for 'script'; "
              "trusted-types mirevo-markup");
}

// The page tests in ui/test/pages serve the pages under the policy text stored beside them;
// it must be the program's own.
TEST(ContentSecurityPolicy, IsThePolicyThePageTestsServe) {
    std::ifstream in(std::string(MIREVO_SOURCE_DIR) + "/ui/test/fixtures/content-security-policy.txt");
    // Stops here, so a missing file is not reported as a policy that differs.
    ASSERT_TRUE(in) << "ui/test/fixtures/content-security-policy.txt is missing";
    // The line ends at the end of the file are cut off below because the policy has none; a line
    // break inside the text still fails the comparison.
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    EXPECT_EQ(text, content_security_policy());
}

// A SHA-256 digest has 32 bytes, so each source holds 44 base64 characters, the last one "=",
// inside the single quotes that the policy syntax requires.
TEST(ContentSecurityPolicy, PagesAllowTheirScriptsByHash) {
    const std::vector<std::string> hashes{csp_hash_source(sha256_digest("")), csp_hash_source(sha256_digest("abc"))};
    EXPECT_EQ(hashes[0], "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(hashes[1], "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // The hashes follow 'self' in the order of the vector, each after one space, with nothing
    // behind the last.
    EXPECT_EQ(page_security_policy(hashes),
              content_security_policy() + "; script-src 'self' " + hashes[0] + " " + hashes[1]);
}

// Refused rows stay close to granted ones: "listen2" catches a prefix match, "listen" under
// "window" catches a command checked without its module, and "Event" catches a comparison that
// ignores case.
TEST(ShellOperations, OnlyTheSixGrantedOnesAndOnlyForTheTwoWindows) {
    const struct {
        std::string_view window, module, command;
        bool granted;
    } cases[] = {
        {"main", "event", "emit", true},
        {"main", "event", "emit_to", true},
        {"flyout", "event", "listen", true},
        {"flyout", "event", "unlisten", true},
        {"main", "window", "hide", true},
        {"main", "window", "start_dragging", true},
        {"other", "event", "listen", false},
        {"", "event", "listen", false},
        {"main", "window", "close", false},
        {"main", "window", "set_size", false},
        {"main", "autostart", "enable", false},
        {"main", "updater", "check", false},
        {"flyout", "event", "listen2", false},
        {"flyout", "window", "listen", false},
        {"main", "Event", "emit", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell_operation_granted(c.window, c.module, c.command), c.granted)
            << c.window << " " << c.module << "." << c.command;
    }
}

TEST(Windows, AreFoundByLabel) {
    // Compares addresses, so find_window must point into the windows array, where "main" comes
    // first and "flyout" second.
    EXPECT_EQ(find_window("main"), &windows[0]);
    EXPECT_EQ(find_window("flyout"), &windows[1]);
    EXPECT_EQ(find_window("Main"), nullptr);
}

}  // namespace
}  // namespace mirevo::config

// The answers that a page's first draw needs, served inside the page as inert data.
#include "app/shell/first_draw.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace mirevo {
namespace {

// The JSON text inside the data element, as the page's JSON.parse reads it.
nlohmann::json element_data(const std::string& element) {
    // Reads up to the first closing tag, as an HTML parser would, so a closing tag inside the data
    // would cut the JSON short and make the parse throw. The checks are EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    const std::string open = R"(<script type="application/json" id="mv-first">)";
    EXPECT_EQ(element.rfind(open, 0), 0u) << element;
    const std::size_t end = element.find("</script>");
    EXPECT_NE(end, std::string::npos);
    return nlohmann::json::parse(element.substr(open.size(), end - open.size()));
}

TEST(FirstData, TextThatLooksLikeMarkupStaysDataInsideTheElement) {
    const std::vector<std::string> names = {
        "</script><script>alert(1)</script>", "<!-- a", "a & b &amp;", "<ScRiPt>", "]]>", "\u2028 line", "ok",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::pair<std::string_view, CommandReply> answers[] = {
            {"get_view", nlohmann::ordered_json{{"name", name}}}};
        const std::string element = first_data_element(answers);
        // One element, ended once, with no markup character of the answers left in it.
        EXPECT_EQ(element.find("</script>"), element.rfind("</script>"));
        // The text between the end of the opening tag and the first closing tag.
        const std::string inside = element.substr(element.find('>') + 1, element.find("</script>") - element.find('>') - 1);
        // Stricter than banning the closing tag: "<!--" and "<script" also change how HTML reads a
        // script element. The next check parses the name back unchanged, so these characters must
        // be escaped, not dropped.
        EXPECT_EQ(inside.find_first_of("<>&"), std::string::npos) << inside;
        EXPECT_EQ(element_data(element), (nlohmann::json{{"get_view", {{"name", name}}}}));
    }
}

// A failed answer is left out entirely instead of being passed on as an error. The reply written
// beforehand must come back with its "<b>" intact.
TEST(FirstData, FailedAnswersAreLeftToThePage) {
    const std::pair<std::string_view, CommandReply> answers[] = {
        {"get_view", std::unexpected(std::string("no view"))},
        {"get_strings", written_json(R"({"lang":"de","strings":{"a":"<b>"}})")},
    };
    EXPECT_EQ(element_data(first_data_element(answers)),
              (nlohmann::json{{"get_strings", {{"lang", "de"}, {"strings", {{"a", "<b>"}}}}}}));
    // With no answers the element is still produced and holds an empty object.
    EXPECT_EQ(element_data(first_data_element({})), nlohmann::json::object());
}

TEST(FirstData, GoesBeforeAnyScriptOfThePage) {
    const std::string element = "<E>";
    // The rows show the order of preference: before the first script, else before the closing head
    // tag, else at the very start.
    const std::pair<const char*, const char*> cases[] = {
        {"<head><title>t</title><script src=\"a.js\"></script></head><body><script src=\"b.js\"></script>",
         "<head><title>t</title><E><script src=\"a.js\"></script></head><body><script src=\"b.js\"></script>"},
        {"<head><link rel=\"stylesheet\"></head><body></body>", "<head><link rel=\"stylesheet\"><E></head><body></body>"},
        {"<p>no head</p>", "<E><p>no head</p>"},
    };
    for (const auto& [page, expected] : cases) EXPECT_EQ(with_first_data(page, element), expected) << page;
}

TEST(FirstData, OnlyAnswersGivenAtOnceGoIn) {
    std::vector<ReplySlot> later;
    std::vector<std::string> windows;
    const auto dispatch = [&](CommandCall& call) {
        windows.push_back(call.window);
        if (call.command == "get_view") {
            // Moving the slot out keeps the call open after dispatch returns. The command counts
            // as handled, but has no answer yet when the element is built.
            later.push_back(std::move(call.reply));  // answers after the page was served
            return true;
        }
        if (call.command == "get_strings") {
            call.reply.answer(nlohmann::ordered_json{{"lang", "en"}});
            return true;
        }
        return false;
    };
    EXPECT_EQ(element_data(first_data_for(dispatch, "/index.html", "main")),
              (nlohmann::json{{"get_strings", {{"lang", "en"}}}}));
    // One entry per dispatched command: the index page asks for two, both under the window label
    // passed in.
    EXPECT_EQ(windows, (std::vector<std::string>{"main", "main"}));
    later.front().answer(nlohmann::ordered_json{{"late", true}});  // goes nowhere, harmlessly

    const auto throwing = [](CommandCall&) -> bool { throw std::runtime_error("broken"); };
    // A throwing dispatcher costs the page its early answers, but the element stays well formed.
    EXPECT_EQ(element_data(first_data_for(throwing, "/flyout.html", "flyout")), nlohmann::json::object());
    // Scripts and style sheets have no first commands.
    EXPECT_TRUE(first_commands("/js/app.js").empty());
    EXPECT_TRUE(first_commands("/css/base.css").empty());
}

}  // namespace
}  // namespace mirevo

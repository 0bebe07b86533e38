// The first draw of a shown window's page, as the test build's draw times report it.
#include "app/shell/draw_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirevo {
namespace {

// One step at a time in ms: 'S' the show, 'C' the document's commit, 'D' a draw, 'L' the
// load's end, 'T' the settle time passed (asked only when load_finished says so).
struct Step {
    char what;
    int at;
};

struct DrawCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<double> reported;
};

class DrawReportCases : public ::testing::TestWithParam<DrawCase> {};

TEST_P(DrawReportCases, ReportsTheFirstDrawOfTheLoadedPage) {
    const DrawCase& c = GetParam();
    DrawReport report;
    const auto origin = DrawReport::Clock::time_point{} + std::chrono::hours(1);
    const auto at = [origin](int ms) { return origin + std::chrono::milliseconds(ms); };
    bool settle_asked = false;
    std::vector<double> got;
    for (const Step& step : c.steps) {
        switch (step.what) {
            case 'S': report.wait_from(at(step.at)); break;
            case 'C': report.committed(); break;
            case 'D':
                if (const auto ms = report.drawn(at(step.at))) got.push_back(*ms);
                break;
            case 'L': settle_asked = report.load_finished(); break;
            case 'T':
                if (settle_asked) {
                    if (const auto ms = report.settled()) got.push_back(*ms);
                }
                settle_asked = false;
                break;
            default: FAIL() << "no step " << step.what;
        }
    }
    EXPECT_EQ(got, c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Shows, DrawReportCases,
    ::testing::Values(
        // The page drew once more after its load: that draw.
        DrawCase{"ADrawAfterTheLoad", {{'S', 0}, {'D', 10}, {'C', 200}, {'D', 260}, {'L', 300}, {'D', 301}, {'T', 550}}, {301}},
        // The page drew everything before its load ended and nothing after: the last draw before.
        DrawCase{"NoDrawAfterTheLoad", {{'S', 0}, {'D', 10}, {'C', 200}, {'D', 260}, {'D', 317}, {'L', 325}, {'T', 575}}, {317}},
        // Only the empty window drew, before the document came: nothing until a draw of it.
        DrawCase{"OnlyTheEmptyWindowDrew", {{'S', 0}, {'D', 10}, {'C', 200}, {'L', 300}, {'T', 550}, {'D', 600}}, {600}},
        // A page loaded while hidden: the first draw after the show.
        DrawCase{"LoadedBeforeTheShow", {{'C', 0}, {'D', 5}, {'L', 10}, {'T', 260}, {'S', 1000}, {'D', 1030}}, {30}},
        // One report per show.
        DrawCase{"OncePerShow", {{'S', 0}, {'C', 5}, {'L', 10}, {'D', 40}, {'D', 50}, {'S', 100}, {'D', 120}}, {40, 20}},
        // Draws without a show are not timed.
        DrawCase{"NoShowNoReport", {{'C', 0}, {'D', 5}, {'L', 10}, {'T', 260}, {'D', 300}}, {}},
        // A reload after the load: its draws before its own load's end are held again.
        DrawCase{"AReloadHoldsItsDrawsAgain", {{'C', 0}, {'L', 10}, {'S', 100}, {'C', 110}, {'D', 150}, {'L', 200}, {'T', 450}}, {50}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mirevo

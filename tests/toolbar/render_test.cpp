// One Get Data workbook rendered by LibreOffice: the chart shows, with the black plot
// area and the yellow trace of the analyzer's screen.
#include <nlohmann/json.hpp>

#include "tests/toolbar/toolbar_fixture.h"

namespace zeta::toolbar::testing {
namespace {

// Follows a chart from measurement to pixels by chaining separate programs: zeta writes a workbook
// from a simulated analyzer, soffice turns it into a PDF, pdftoppm draws the pages as PNG files,
// and a Python probe reports black and yellow figures for each page. The programs hand their
// results on through one temporary directory, so the steps must run in this order.
TEST(RenderedWorkbook, TheChartShowsInLibreOffice) {
    if (!fs::exists("/usr/bin/soffice") || !fs::exists("/usr/bin/pdftoppm")) GTEST_SKIP() << "no LibreOffice here";
    std::string pattern = (fs::temp_directory_path() / "zeta-render-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the string needs a writable buffer and
    // holds the real directory name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const std::string book = (dir / "render.xlsx").string();
    const auto env = ::zeta::testing::child_environment({"ZETA_REGISTRY=" + (dir / "registry.db").string()});
    auto r = ::zeta::testing::run_program(std::string(ZETA_BUILD_BIN) + "/zeta",
                                       {"--simulate", "getdata", "--annotations", "none", "-o", book}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    // A profile and HOME of its own keep this run apart from the user's settings and from a
    // LibreOffice that is already open.
    r = ::zeta::testing::run_program("/usr/bin/soffice",
                                  {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
                                   "--norestore", "--convert-to", "pdf", "--outdir", dir.string(), book},
                                  ::zeta::testing::child_environment({"HOME=" + dir.string()}));
    // The conversion is judged by the PDF it leaves, not by the exit status.
    ASSERT_TRUE(fs::exists(dir / "render.pdf")) << r.out << r.err;
    // At 40 dots per inch an A4 page is only about 331 by 468 pixels. The limits checked at the
    // end depend on this resolution.
    r = ::zeta::testing::run_program("/usr/bin/pdftoppm",
                                  {"-png", "-r", "40", (dir / "render.pdf").string(), (dir / "page").string()},
                                  ::zeta::testing::child_environment({}));
    ASSERT_EQ(r.status, 0) << r.err;
    int best_black = 0, best_yellow = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".png") continue;
        r = ::zeta::testing::run_program("/usr/bin/python3",
                                      {std::string(ZETA_TOOLBAR_TEST_DIR) + "/office_probe.py", "render-colours",
                                       e.path().string()},
                                      ::zeta::testing::child_environment({}));
        ASSERT_EQ(r.status, 0) << r.err;
        const auto c = nlohmann::json::parse(r.out);
        // The page with the most black is taken for the chart, and its yellow is kept with it.
        // With pages of (black 50, yellow 90) and (4000, 60) the result is 4000 and 60, so yellow
        // on another page cannot pass for the trace.
        if (c["black"].get<int>() > best_black) {
            best_black = c["black"].get<int>();
            best_yellow = c["yellow"].get<int>();
        }
    }
    EXPECT_GT(best_black, 1000) << "the black plot area";
    EXPECT_GT(best_yellow, 20) << "the yellow trace on it";
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zeta::toolbar::testing

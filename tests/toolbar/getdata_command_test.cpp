// `zeta getdata` and `zeta screen` into office files, run as the user runs them:
// the program in a child process with a registry of its own and the simulated
// analyzer, its workbooks and documents read back by openpyxl, python-docx and
// zipfile; an interrupted series, by Ctrl-C and by a kill, keeps every sheet taken.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/automation/date.h"
#include "tests/toolbar/toolbar_fixture.h"

namespace zeta::toolbar::testing {
namespace {

using nlohmann::json;

// Gives a test its own temporary directory for the registry, the output files and the captured
// standard error. Commands are either run to their end with zeta() or started with spawn() when
// the test has to signal them midway.
class GetDataCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so it needs a writable string, and dir can be set
        // only after the call.
        std::string pattern = (fs::temp_directory_path() / "zeta-getdata-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed cleanup there instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::vector<std::string> env() const {
        // The registry file lies in dir, so runs within one test share their settings while
        // separate tests don't.
        return ::zeta::testing::child_environment({"ZETA_REGISTRY=" + (dir / "registry.db").string()});
    }
    ::zeta::testing::Result zeta(std::vector<std::string> args) const {
        // Put in front of the command, so the runs made through this helper use the simulated
        // analyzer.
        args.insert(args.begin(), "--simulate");
        return ::zeta::testing::run_program(std::string(ZETA_BUILD_BIN) + "/zeta", std::move(args), env());
    }
    static ::zeta::testing::Result python(const std::string& script, std::vector<std::string> args) {
        args.insert(args.begin(), std::string(ZETA_TOOLBAR_TEST_DIR) + "/" + script);
        return ::zeta::testing::run_program("/usr/bin/python3", std::move(args), ::zeta::testing::child_environment({}));
    }
    // The row count is handed on to the script; a test that looks at row 4 has to ask for 4. When
    // the script fails, the failure is recorded and an empty array comes back, so the caller's
    // count check fails instead of the parser throwing.
    json sheets(const std::string& path, int rows = 3) const {
        const auto r = python("read_workbook.py", {path, std::to_string(rows)});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? json::parse(r.out) : json::array();
    }
    /// The measurement sheets (all but Sheet1 and the hidden control sheet).
    static std::vector<json> measurements(const json& all) {
        // Visibility and name alone decide, so a visible sheet from elsewhere counts as well. The
        // order of the workbook is kept, and callers rely on it to find the newest sheet.
        std::vector<json> out;
        for (const auto& s : all)
            if (s["state"] == "visible" && s["name"] != "Sheet1") out.push_back(s);
        return out;
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }

    /// zeta started in the background, its standard error into a file.
    pid_t spawn(std::vector<std::string> args) {
        // posix_spawn doesn't search PATH, so the first argument is the full path of the program.
        args.insert(args.begin(), {std::string(ZETA_BUILD_BIN) + "/zeta", "--simulate"});
        // Needs a name of its own: envp holds pointers into these strings, which must live until
        // posix_spawn has returned.
        std::vector<std::string> e = env();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const std::string err = file("stderr.txt");
        // A file, unlike a pipe, needs no reader while the child runs, so a long series can't
        // block on its messages. It is truncated at the start and holds the output of the latest
        // child.
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv = ::zeta::testing::detail::pointers(args);
        std::vector<char*> envp = ::zeta::testing::detail::pointers(e);
        pid_t pid = 0;
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    // Read this after waitpid, when the child can't write any more. A file that can't be opened
    // gives an empty string.
    std::string stderr_text() const {
        std::ifstream in(file("stderr.txt"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    /// Waits until the workbook has been saved with at least n measurement sheets.
    bool wait_for_sheets(const std::string& path, std::size_t n) {
        // Measured on the steady clock, so a change of the system time neither shortens nor
        // extends the 60 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(path)) {
                // One row is enough, because only the names and states of the sheets are counted
                // here. A failed read counts as "not yet" and is tried again after the pause.
                const auto r = python("read_workbook.py", {path, "1"});
                if (r.status == 0 && measurements(json::parse(r.out)).size() >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    fs::path dir;
};

// Checks the layout of a sheet from the command line: frequencies in the first column, the trace
// beside them and the annotations after that.
TEST_F(GetDataCommand, ASeriesOfThreeSheetsEachWithTracesAnnotationsAndChart) {
    const std::string book = file("m.xlsx");
    const auto r = zeta({"getdata", "--repeat", "3", "--interval", "1s", "-o", book});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("3 measurements in " + book), std::string::npos) << r.err;
    const auto taken = measurements(sheets(book));
    ASSERT_EQ(taken.size(), 3u);
    for (const auto& s : taken) {
        // One header row and 401 points.
        EXPECT_EQ(s["max_row"], 402);
        EXPECT_EQ(s["cells"]["A1"]["v"], "Frequency (Hz)");
        EXPECT_EQ(s["cells"]["B1"]["v"], "Trace1 (dBm)");
        EXPECT_EQ(s["cells"]["C1"]["v"], "Attenuation (dB)");
        EXPECT_EQ(s["cells"]["A2"]["f"], "0.00E+00");
        ASSERT_EQ(s["charts"].size(), 1u);
        EXPECT_EQ(s["charts"][0]["series"].size(), 1u);
    }
    // A second run adds its sheets to the same workbook (one: --repeat 1 replaces the
    // series the workbook's control saved).
    ASSERT_EQ(zeta({"getdata", "--repeat", "1", "--no-chart", "--no-sci", "--annotations", "none", "--start-cell", "C3",
                    "-o", book})
                  .status,
              0);
    // With the start cell C3 the header is in row 3 and the first point in row 4, one row more
    // than the default asks for.
    const auto again = measurements(sheets(book, 4));
    ASSERT_EQ(again.size(), 4u);
    // New sheets go in front of the older ones, so the latest measurement is the first.
    const auto& newest = again[0];
    EXPECT_EQ(newest["cells"]["C3"]["v"], "Frequency (Hz)");
    // --no-sci leaves the cells in the General format, where the first run had 0.00E+00.
    EXPECT_EQ(newest["cells"]["C4"]["f"], "General");
    EXPECT_TRUE(newest["charts"].empty());
    // Frequency is in column C and the trace in D, so annotations would have started in E.
    EXPECT_FALSE(newest["cells"].contains("E3"));  // no annotations
}

// Values that the dialogs refuse end the command with status 2 and the dialog's own wording, next
// to refusals that belong to the command line alone, such as an unknown annotation or a bad time
// span.
TEST_F(GetDataCommand, TheDialogsRefusalsAreUsageErrors) {
    struct Row {
        std::vector<std::string> args;
        const char* message;
    };
    // 9m at 1s would be 540 measurements, over the limit of 500. A1048576 is the last row of the
    // sheet, so the header would fit there but no point.
    const Row rows[] = {
        {{"--repeat", "501"}, "The number of measurements cannot exceed 500"},
        {{"--repeat", "0"}, "--repeat: the number must be at least 1"},
        {{"--repeat", "2", "--interval", "24h"}, "Interval hours must be a value between 0 and 23"},
        {{"--repeat", "2", "--interval", "0s"}, "The Interval must be a number greater than 0"},
        {{"--duration", "10s", "--interval", "20s"}, "The specified duration must exceed the specified interval"},
        {{"--duration", "9m", "--interval", "1s"},
         "The specified duration would cause number of measurements to exceed 500"},
        {{"--start-cell", "A1048576"}, "Starting in Cell A1048576 will not leave enough room for data"},
        {{"--start-cell", "no cell"}, "\"no cell\" is not a valid for a start Cell"},
        {{"--at", "1/1/2020 10:00"}, "You can not choose a set time in the past"},
        {{"--interval", "5x"}, "--interval: '5x' is no time span"},
        {{"--annotations", "Sweep Time,Colour"}, "unknown annotation 'Colour'"},
        {{"--repeat", "2", "--duration", "1m"}, "give --repeat or --duration, not both"},
    };
    // One path serves the whole table, so a file written by a refused command would show up in the
    // check of its own row.
    const std::string book = file("refused.xlsx");
    for (const Row& r : rows) {
        std::vector<std::string> args = {"getdata", "-o", book};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const auto out = zeta(args);
        EXPECT_EQ(out.status, 2) << r.message << "\n" << out.err;
        EXPECT_NE(out.err.find(r.message), std::string::npos) << out.err;
        EXPECT_FALSE(fs::exists(book)) << "nothing written for " << r.message;
    }
    // getdata writes workbooks; the extension .csv is refused like a bad option.
    EXPECT_EQ(zeta({"getdata", "-o", file("m.csv")}).status, 2);
}

// Interrupts a running series and checks that the program ends by itself, with the sheets taken so
// far in the workbook.
TEST_F(GetDataCommand, CtrlCStopsAfterTheMeasurementInFlight) {
    const std::string book = file("series.xlsx");
    // Twenty measurements a second apart take long enough for the signal to arrive while most are
    // still to come.
    const pid_t pid = spawn({"getdata", "--repeat", "20", "--interval", "1s", "-o", book});
    // The guard matters for the kill below: a pid of 0 would send the signal to the test's own
    // process group.
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_sheets(book, 2));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A process ended by the signal itself would not count as exited; this tells a handled Ctrl-C
    // from the default action.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal instead of stopping the series";
    EXPECT_EQ(WEXITSTATUS(status), 0) << stderr_text();
    const std::string err = stderr_text();
    EXPECT_NE(err.find("(stopped;"), std::string::npos) << err;
    const auto taken = measurements(sheets(book));
    EXPECT_GE(taken.size(), 2u);
    EXPECT_LT(taken.size(), 20u);
    // The number in the closing message is compared with the sheets read back, so a measurement
    // that was counted but not saved would be noticed.
    EXPECT_NE(err.find(std::to_string(taken.size()) + " measurements in"), std::string::npos)
        << "every measurement taken is saved: " << err;
}

// SIGKILL can't be caught, so the program has no chance to finish or save. What the workbook holds
// afterwards comes from saves made during the series.
TEST_F(GetDataCommand, AKilledSeriesKeepsEveryCompletedSheet) {
    const std::string book = file("killed.xlsx");
    const pid_t pid = spawn({"getdata", "--repeat", "50", "--interval", "1s", "-o", book});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_sheets(book, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // likely inside a measurement or a save
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const auto taken = measurements(sheets(book));
    ASSERT_GE(taken.size(), 2u);
    // Full length and a chart on each sheet: a half-written measurement would fall short of the
    // 402 rows or lack its chart.
    for (const auto& s : taken) {
        EXPECT_EQ(s["max_row"], 402) << s["name"];
        EXPECT_EQ(s["charts"].size(), 1u) << s["name"];
    }
    // The interrupted run must not leave a file with .tmp in its name beside the workbook.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// The extension of the output decides where the image goes: onto a sheet, into a document or into
// a plain image file.
TEST_F(GetDataCommand, ScreenImageIntoASheetADocumentOrAFile) {
    const std::string book = file("screen.xlsx");
    ASSERT_EQ(zeta({"screen", "-o", book, "--cell", "B2"}).status, 0);
    auto r = python("office_probe.py", {"xlsx-pictures", book});
    ASSERT_EQ(r.status, 0) << r.err;
    auto pictures = json::parse(r.out);
    ASSERT_EQ(pictures["media"].size(), 1u);
    // Inside the workbook the image is stored as a metafile, not as the GIF that a .gif output
    // gets.
    EXPECT_NE(pictures["media"][0].get<std::string>().find(".wmf"), std::string::npos);
    ASSERT_EQ(pictures["anchors"].size(), 1u);
    EXPECT_EQ(pictures["anchors"][0], json::array({1, 1}));  // B2, zero-based

    const std::string doc = file("report.docx");
    ASSERT_EQ(zeta({"screen", "-o", doc}).status, 0);
    r = python("office_probe.py", {"docx-pictures", doc});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["media"].size(), 1u);

    const std::string gif = file("screen.gif");
    ASSERT_EQ(zeta({"screen", "-o", gif}).status, 0);
    std::ifstream in(gif, std::ios::binary);
    // Four zeroed bytes for three characters: the last one stays zero and ends the string, even
    // when the file is shorter.
    char magic[4] = {};
    in.read(magic, 3);
    EXPECT_EQ(std::string(magic), "GIF");
    // A cell makes sense for a workbook only, so --cell with an image file is a usage error, as is
    // a cell name that can't be read.
    EXPECT_EQ(zeta({"screen", "-o", gif, "--cell", "B2"}).status, 2);
    EXPECT_EQ(zeta({"screen", "-o", book, "--cell", "nowhere"}).status, 2);
}

}  // namespace
}  // namespace zeta::toolbar::testing

namespace zeta::toolbar::testing {
namespace {

// The workbook is made by openpyxl with a sheet and values of its own, to show that adding a
// measurement leaves them alone.
TEST_F(GetDataCommand, AWorkbookMadeElsewhereKeepsItsContent) {
    const std::string book = file("theirs.xlsx");
    const auto made = ::zeta::testing::run_program(
        "/usr/bin/python3",
        {"-c", "import openpyxl,sys; wb=openpyxl.Workbook(); ws=wb.active; ws.title='Notes'; ws['A1']='bias 5 V'; "
               "ws['B2']=42; wb.save(sys.argv[1])",
         book},
        ::zeta::testing::child_environment({}));
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(zeta({"getdata", "--annotations", "none", "-o", book}).status, 0);
    const auto all = sheets(book);
    // Without this flag the test would pass when the sheet is gone, since the loop would then
    // check nothing.
    bool notes = false;
    for (const auto& s : all) {
        if (s["name"] != "Notes") continue;
        notes = true;
        EXPECT_EQ(s["cells"]["A1"]["v"], "bias 5 V");
        EXPECT_EQ(s["cells"]["B2"]["v"], 42);
    }
    EXPECT_TRUE(notes) << all.dump();
    EXPECT_EQ(measurements(all).size(), 2u);  // Notes and the new measurement sheet
}

TEST_F(GetDataCommand, ASeriesWaitingForItsStartStopsOnCtrlCWithNothingTaken) {
    // A DATE counts days and a day has 1440 minutes, so 10.0 / 1440 is ten minutes.
    automation::DATE later = automation::date_now() + 10.0 / 1440;  // ten minutes on
    automation::DateParts p;
    automation::date_to_parts(later, &p);
    // The seconds are dropped, which moves the start up to a minute earlier; at least nine minutes
    // remain, far more than the pause below. The minute is padded to two digits, as in 9:05.
    const std::string at = std::to_string(p.month) + "/" + std::to_string(p.day) + "/" + std::to_string(p.year) + " " +
                           std::to_string(p.hour) + ":" + (p.minute < 10 ? "0" : "") + std::to_string(p.minute);
    const std::string book = file("later.xlsx");
    const pid_t pid = spawn({"getdata", "--at", at, "--repeat", "3", "-o", book});
    ASSERT_GT(pid, 0);
    // Leaves the program time to start and reach its wait, so that the signal meets the waiting
    // and not the startup.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << stderr_text();
    // Stopping before the start is no error: the status is 0, and the message gives none taken out
    // of the three requested.
    EXPECT_NE(stderr_text().find("0 measurements in " + book + " (stopped; 0 of 3)"), std::string::npos) << stderr_text();
}

}  // namespace
}  // namespace zeta::toolbar::testing

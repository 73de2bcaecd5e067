// The data commands of the built `zeta` program (trace, screen, state) against the
// simulated analyzer, both in-process (--simulate) and in a zeta-sim daemon reached
// over its printed address: traces parsed back, image files read by `file` and PIL,
// state read and written back, and exit codes and messages for bad arguments and
// failures. Every run uses a scratch registry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The programs of this build, named by CMake.
const std::string kZeta = ZETA_CLI_PROGRAM;
const std::string kZetaSim = ZETA_SIM_PROGRAM;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Children run through the runner the other command-line tests use.
using zeta::testing::Result;
using zeta::testing::SimDaemon;
using zeta::testing::run_program;
using zeta::testing::detail::pointers;

std::string describe(const std::vector<std::string>& args, const Result& r) {
    std::string text = "zeta";
    for (const auto& a : args) text += " " + a;
    return text + "\n  exit " + std::to_string(r.status) + "\n  stdout: " + r.out.substr(0, 2000) +
           "\n  stderr: " + r.err;
}

/// The environment of the children: ours, with the scratch registry.
std::vector<std::string> child_environment(const std::string& registry) {
    return zeta::testing::child_environment({"ZETA_REGISTRY=" + registry});
}

/// A zeta-sim daemon from this build at a time scale (sweeps 1000 times faster by default).
SimDaemon* start_daemon(const std::vector<std::string>& env, const std::string& time_scale = "0.001") {
    return new SimDaemon(kZetaSim, {"--time-scale", time_scale}, env);
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string shell_output(const std::string& command) {
    std::string text;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return text;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
    return text;
}

/// What PIL (through Debian's interpreter) makes of each picture: "FORMAT WxH" per
/// file, or the reader's error. One interpreter for all files keeps the test quick.
std::vector<std::string> pil_probe(const std::vector<std::string>& files) {
    std::string command =
        "/usr/bin/python3 -c 'import sys\nfrom PIL import Image\nfor p in sys.argv[1:]:\n"
        "    try:\n        im = Image.open(p); print(im.format, \"%dx%d\" % im.size)\n"
        "    except Exception as e:\n        print(\"error\", repr(e).replace(\"\\n\", \" \"))\n'";
    for (const auto& f : files) command += " " + quoted(f);
    std::vector<std::string> lines;
    std::istringstream in(shell_output(command));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    lines.resize(files.size());
    return lines;
}

/// What `file` says of each file, without the names.
std::vector<std::string> file_kinds(const std::vector<std::string>& files) {
    std::string command = "file -b";
    for (const auto& f : files) command += " " + quoted(f);
    std::vector<std::string> lines;
    std::istringstream in(shell_output(command));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    lines.resize(files.size());
    return lines;
}

float parse_float(const std::string& s) {
    float v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == s.data() + s.size()) << "'" << s << "'";
    return v;
}

double parse_double(const std::string& s) {
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == s.data() + s.size()) << "'" << s << "'";
    return v;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> f;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, ',')) f.push_back(cell);
    if (!line.empty() && line.back() == ',') f.emplace_back();
    return f;
}

/// Files and registry of the suite, and the zeta-sim daemon shared by its tests.
class DataCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string templ = (fs::temp_directory_path() / "zeta-cli-data-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = new fs::path(templ);
        env_ = new std::vector<std::string>(child_environment((*dir_ / "registry.db").string()));
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
        delete env_;
        env_ = nullptr;
        std::error_code ec;
        fs::remove_all(*dir_, ec);
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kZeta)) << kZeta << " is not built";
        // Each test works in a directory of its own.
        work_ = *dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_);
    }

    static Result zeta(std::vector<std::string> args) { return run_program(kZeta, std::move(args), *env_); }

    /// zeta against the daemon: "-a ADDRESS" before args.
    static Result at_daemon(std::vector<std::string> args) {
        args.insert(args.begin(), {"-a", daemon_->address()});
        return zeta(std::move(args));
    }
    static std::vector<std::string> daemon_args(std::vector<std::string> args) {
        args.insert(args.begin(), {"-a", daemon_->address()});
        return args;
    }
    /// Starts the daemon on first use (one per test process).
    static bool has_daemon() {
        if (!daemon_) {
            daemon_ = start_daemon(*env_);
            daemon_started_ = !daemon_->address().empty();
        }
        return daemon_started_;
    }

    std::string file(const std::string& name) const { return (work_ / name).string(); }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(work_), fs::directory_iterator()));
    }

    static fs::path* dir_;
    static std::vector<std::string>* env_;
    static SimDaemon* daemon_;
    static bool daemon_started_;
    fs::path work_;
};

fs::path* DataCommands::dir_ = nullptr;
std::vector<std::string>* DataCommands::env_ = nullptr;
SimDaemon* DataCommands::daemon_ = nullptr;
bool DataCommands::daemon_started_ = false;

// No progress display on a pipe, and no messages at all on success.
void expect_quiet(const Result& r, const std::string& what) {
    EXPECT_EQ(r.err.find("\x1b["), std::string::npos) << what;
    EXPECT_EQ(r.err.find("zeta: reading"), std::string::npos) << what;
}

// ---- trace ----

TEST_F(DataCommands, TraceCsvOfTheSimulatedAnalyzer) {
    const std::vector<std::string> args = {"--simulate", "trace", "--format", "csv"};
    const Result r = zeta(args);
    ASSERT_EQ(r.status, 0) << describe(args, r);
    expect_quiet(r, describe(args, r));
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GT(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "Frequency (Hz),Trace1 (dBm)");
    double previous = -1e300;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto f = fields_of(lines[i]);
        ASSERT_EQ(f.size(), 2u) << lines[i];
        const double x = parse_double(f[0]);
        EXPECT_GT(x, previous) << lines[i];
        previous = x;
        const float level = parse_float(f[1]);
        EXPECT_TRUE(level > -200 && level < 50) << lines[i];
    }
}

TEST_F(DataCommands, AllTracesAsJsonAgreeWithTheSettings) {
    const std::vector<std::string> args = {"--simulate", "--json", "trace", "--all", "--new-sweep"};
    const Result r = zeta(args);
    ASSERT_EQ(r.status, 0) << describe(args, r);
    expect_quiet(r, describe(args, r));
    // Nothing but the JSON document on standard output.
    const json j = json::parse(r.out);
    const auto& s = j["settings"];
    const int points = s["SweepNumPoints"].get<int>();
    ASSERT_GT(points, 1);
    EXPECT_EQ(j["x_axis"]["name"], "Frequency");
    EXPECT_EQ(j["x_axis"]["unit"], "Hz");
    EXPECT_EQ(j["unit"], "dBm");
    const auto& x = j["x_axis"]["values"];
    ASSERT_EQ(x.size(), static_cast<std::size_t>(points));
    EXPECT_EQ(x.front().get<double>(), s["StartFrequency"].get<double>());
    EXPECT_EQ(x.back().get<double>(), s["StopFrequency"].get<double>());
    EXPECT_DOUBLE_EQ(s["StopFrequency"].get<double>() - s["StartFrequency"].get<double>(),
                     s["SpanFrequency"].get<double>());
    ASSERT_EQ(j["traces"].size(), 3u);
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(j["traces"][t]["trace"], t + 1);
        EXPECT_TRUE(j["traces"][t]["mode"].is_string());
        EXPECT_EQ(j["traces"][t]["values"].size(), static_cast<std::size_t>(points));
    }
}

TEST_F(DataCommands, TraceToAFileReplacesItWhole) {
    const std::string out = file("traces.csv");
    std::ofstream(out) << "old contents\n";
    const std::vector<std::string> args = {"--simulate", "trace", "--trace", "2", "-o", out};
    const Result r = zeta(args);
    ASSERT_EQ(r.status, 0) << describe(args, r);
    EXPECT_EQ(r.out, "");
    // The suffix chose CSV.
    const std::vector<std::string> lines = lines_of(slurp(out));
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Frequency (Hz),Trace2 (dBm)");
    EXPECT_EQ(entries(), 1u);

    // A failing command leaves the old file as it was and no temporary file behind.
    const std::vector<std::string> bad = {"-a", "TCPIP0::127.0.0.1,1::inst0::INSTR", "--timeout", "500",
                                          "trace", "-o", out};
    const Result f = zeta(bad);
    EXPECT_EQ(f.status, 1) << describe(bad, f);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(lines_of(slurp(out))[0], "Frequency (Hz),Trace2 (dBm)");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(DataCommands, ZeroSpanTraceHasATimeAxis) {
    ASSERT_TRUE(has_daemon()) << daemon_->printed();
    const Result before = at_daemon({"--json", "trace"});
    ASSERT_EQ(before.status, 0) << describe(daemon_args({"--json", "trace"}), before);
    const double span = json::parse(before.out)["settings"]["SpanFrequency"].get<double>();
    ASSERT_GT(span, 0.0);
    const Result set = at_daemon({"set", "SpanFrequency=0"});
    ASSERT_EQ(set.status, 0) << describe(daemon_args({"set", "SpanFrequency=0"}), set);
    const Result r = at_daemon({"trace", "--format", "json"});
    // Back to a frequency sweep for the other tests, whatever happened.
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, span).ptr;
    at_daemon({"set", "SpanFrequency=" + std::string(text, end)});
    ASSERT_EQ(r.status, 0) << describe(daemon_args({"trace", "--format", "json"}), r);
    const json j = json::parse(r.out);
    EXPECT_EQ(j["x_axis"]["name"], "Time");
    EXPECT_EQ(j["x_axis"]["unit"], "s");
    EXPECT_EQ(j["x_axis"]["zero_span"], true);
    EXPECT_EQ(j["x_axis"]["values"].front().get<double>(), 0.0);
    EXPECT_EQ(j["x_axis"]["values"].back().get<double>(), j["settings"]["SweepTime"].get<double>());
    EXPECT_GT(j["settings"]["SweepTime"].get<double>(), 0.0);
}

TEST_F(DataCommands, TraceAndScreenFromTheDaemon) {
    ASSERT_TRUE(has_daemon()) << daemon_->printed();
    const Result r = at_daemon({"trace", "--trace", "3"});
    ASSERT_EQ(r.status, 0) << describe(daemon_args({"trace", "--trace", "3"}), r);
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GT(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Frequency (Hz)"), std::string::npos);
    EXPECT_NE(lines[0].find("Trace3 (dBm)"), std::string::npos);
    // Aligned: every row as wide as the header.
    for (const auto& line : lines) EXPECT_EQ(line.size(), lines[0].size()) << line;

    const std::vector<std::string> args = daemon_args({"screen", "-o", file("daemon.gif")});
    const Result screen = zeta(args);
    ASSERT_EQ(screen.status, 0) << describe(args, screen);
    EXPECT_EQ(screen.out, "");
    EXPECT_EQ(pil_probe({file("daemon.gif")})[0], "GIF 640x480");
}

TEST_F(DataCommands, NewSweepOutlastsAShortTimeout) {
    // Sweeps in real time: a 0.6 s sweep does not fit a 200 ms I/O timeout, so the
    // command raises the timeout for the fetch.
    std::unique_ptr<SimDaemon> started(start_daemon(*env_, "1"));
    SimDaemon& slow = *started;
    ASSERT_FALSE(slow.address().empty()) << slow.printed();
    std::vector<std::string> args = {"-a", slow.address(), "set", "SweepTime=0.6"};
    Result r = zeta(args);
    ASSERT_EQ(r.status, 0) << describe(args, r);
    args = {"-a", slow.address(), "--timeout", "200", "trace", "--new-sweep", "--format", "csv"};
    r = zeta(args);
    ASSERT_EQ(r.status, 0) << describe(args, r);
    EXPECT_EQ(lines_of(r.out).size(), 402u) << describe(args, r);
}

TEST_F(DataCommands, InterruptLeavesNoTemporaryFile) {
    // A sweep of ten minutes in real time, interrupted once the output's temporary file
    // is there: the program ends at once (the RPC library holds signals back on the thread
    // of a call, so the program takes them on a thread of its own), without leaving it.
    std::unique_ptr<SimDaemon> started(start_daemon(*env_, "1"));
    SimDaemon& slow = *started;
    ASSERT_FALSE(slow.address().empty()) << slow.printed();
    std::vector<std::string> args = {"-a", slow.address(), "set", "SweepTime=600"};
    const Result set = zeta(args);
    ASSERT_EQ(set.status, 0) << describe(args, set);

    args = {kZeta, "-a", slow.address(), "trace", "--new-sweep", "-o", file("traces.csv")};
    std::vector<std::string> env = *env_;
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, kZeta.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (entries() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(entries(), 1u);
    // Into the sweep: the program is then inside the RPC call that waits for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(pid, SIGINT);
    int status = 0;
    // Far inside the sweep's ten minutes; a program that waits for the sweep is killed.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the interrupt did not end a program waiting for a sweep";
    }
    ASSERT_EQ(ended, pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(entries(), 0u);
}

// ---- screen ----

TEST_F(DataCommands, ScreenImagesBySuffixAndByFormat) {
    const struct {
        std::string name;
        std::vector<std::string> extra;
        std::string file_says;  // what `file` reports
        std::string pil_says;   // the format PIL reads
    } cases[] = {
        {"screen.bmp", {}, "PC bitmap", "BMP"},
        {"screen.gif", {}, "GIF image data", "GIF"},
        {"screen.jpg", {}, "JPEG image data", "JPEG"},
        {"screen.tif", {}, "TIFF image data", "TIFF"},
        {"screen.emf", {}, "Windows Enhanced Metafile", "WMF"},
        {"screen.wmf", {}, "metafile", "WMF"},
        // --format wins over the suffix.
        {"capture.img", {"--format", "gif"}, "GIF image data", "GIF"},
        {"capture.bmp", {"--format", "Nvl_ImageFormat_JPG"}, "JPEG image data", "JPEG"},
    };
    std::vector<std::string> files;
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--simulate", "screen", "-o", file(c.name)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = zeta(args);
        ASSERT_EQ(r.status, 0) << describe(args, r);
        EXPECT_EQ(r.out, "") << c.name;
        expect_quiet(r, describe(args, r));
        files.push_back(file(c.name));
    }
    const std::vector<std::string> kinds = file_kinds(files);
    const std::vector<std::string> pil = pil_probe(files);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_NE(kinds[i].find(cases[i].file_says), std::string::npos) << cases[i].name << ": " << kinds[i];
        EXPECT_EQ(pil[i].rfind(cases[i].pil_says + " ", 0), 0u) << cases[i].name << ": " << pil[i];
    }
    // Nothing but the pictures: no temporary files left.
    EXPECT_EQ(entries(), std::size(cases));
}

TEST_F(DataCommands, ScreenFailureOfTheServerLeavesNoFile) {
    // The server cannot save the high-resolution bitmap: a failure after the capture.
    const std::vector<std::string> args = {"--simulate", "screen", "-o", file("hires.bmp"), "--format", "hiresbmp"};
    const Result r = zeta(args);
    EXPECT_EQ(r.status, 1) << describe(args, r);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("saving the screen image: "), std::string::npos) << describe(args, r);
    EXPECT_EQ(entries(), 0u);
}

// ---- state ----

TEST_F(DataCommands, StateReadWriteRoundTrip) {
    ASSERT_TRUE(has_daemon()) << daemon_->printed();
    const std::string first = file("first.sta");
    const std::string second = file("second.sta");
    Result r = at_daemon({"set", "CenterFrequency=1500000000"});
    ASSERT_EQ(r.status, 0) << describe(daemon_args({"set", "CenterFrequency=1500000000"}), r);
    r = at_daemon({"state", "read", "-o", first});
    ASSERT_EQ(r.status, 0) << describe(daemon_args({"state", "read", "-o", first}), r);
    EXPECT_EQ(r.out, "");
    expect_quiet(r, "state read");
    const std::string bytes = slurp(first);
    ASSERT_FALSE(bytes.empty());

    // Another setting, then the saved state back: the setting returns.
    r = at_daemon({"set", "CenterFrequency=2500000000"});
    ASSERT_EQ(r.status, 0) << describe(daemon_args({"set", "CenterFrequency=2500000000"}), r);
    r = at_daemon({"state", "write", first});
    ASSERT_EQ(r.status, 0) << describe(daemon_args({"state", "write", first}), r);
    EXPECT_EQ(r.out, "");
    r = at_daemon({"--json", "trace"});
    ASSERT_EQ(r.status, 0) << describe(daemon_args({"--json", "trace"}), r);
    EXPECT_EQ(json::parse(r.out)["settings"]["CenterFrequency"].get<double>(), 1.5e9);

    // Read again: the same bytes.
    r = at_daemon({"state", "read", "-o", second});
    ASSERT_EQ(r.status, 0) << describe(daemon_args({"state", "read", "-o", second}), r);
    EXPECT_EQ(slurp(second), bytes);

    // Bytes that are no state: the analyzer's error queue refuses them even with the
    // device-error switch off, and the switch stays off.
    const std::string noise = file("noise.sta");
    std::ofstream(noise, std::ios::binary) << std::string(3000, '\x5a');
    r = at_daemon({"state", "write", noise});
    EXPECT_EQ(r.status, 1) << describe(daemon_args({"state", "write", noise}), r);
    EXPECT_NE(r.err.find("device errors have been detected: Execution"), std::string::npos) << r.err;
    r = at_daemon({"get", "DetectDeviceErrors"});
    EXPECT_EQ(r.out, "false\n") << describe(daemon_args({"get", "DetectDeviceErrors"}), r);
}

TEST_F(DataCommands, StateWithSimulate) {
    const std::string out = file("sim.sta");
    std::vector<std::string> args = {"--simulate", "state", "read", "-o", out};
    Result r = zeta(args);
    ASSERT_EQ(r.status, 0) << describe(args, r);
    ASSERT_GT(fs::file_size(out), 0u);
    args = {"--simulate", "state", "write", out};
    r = zeta(args);
    EXPECT_EQ(r.status, 0) << describe(args, r);
    EXPECT_EQ(r.out, "");
}

TEST_F(DataCommands, StateFilesThatCannotBeSent) {
    const std::string empty = file("empty.sta");
    std::ofstream(empty).close();
    const std::string huge = file("huge.sta");
    { std::ofstream(huge).close(); }
    fs::resize_file(huge, 17u * 1024 * 1024);  // sparse: costs no disk
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"--simulate", "state", "write", empty}, 1, "empty"},
        {{"--simulate", "state", "write", huge}, 1, "more than"},
        {{"--simulate", "state", "write", file("missing.sta")}, 1, "does not exist"},
        {{"--simulate", "state", "write", work_.string()}, 1, "not a file"},
        {{"--simulate", "state", "read", "-o", (work_ / "no-dir" / "x.sta").string()}, 1, "no-dir"},
    };
    for (const auto& c : cases) {
        const Result r = zeta(c.args);
        EXPECT_EQ(r.status, c.status) << describe(c.args, r);
        EXPECT_EQ(r.out, "") << describe(c.args, r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(c.args, r);
    }
    EXPECT_FALSE(fs::exists(work_ / "no-dir"));
}

// ---- usage ----

TEST_F(DataCommands, UsageErrorsExitWithTwo) {
    const struct {
        std::vector<std::string> args;
        std::string message;  // part of the message on standard error
    } cases[] = {
        {{"--simulate", "trace", "--trace", "4"}, "1 to 3"},
        {{"--simulate", "trace", "--trace", "0"}, "1 to 3"},
        {{"--simulate", "trace", "--trace", "x"}, "trace"},
        {{"--simulate", "trace", "--trace", "1", "--all"}, "--all"},
        {{"--simulate", "trace", "--format", "xml"}, "xml"},
        {{"--simulate", "screen"}, "--output"},
        {{"--simulate", "screen", "-o", file("shot.png")}, "shot.png"},
        {{"--simulate", "screen", "-o", file("shot.BMP")}, "lower case"},
        {{"--simulate", "screen", "-o", file("shot.bmp"), "--format", "png"}, "png"},
        {{"--simulate", "state"}, "subcommand"},
        {{"--simulate", "state", "read"}, "--output"},
        {{"--simulate", "trace", "-o", file("t.csv"), "--format", "CSV"}, "CSV"},
        {{"--simulate", "trace", "-o", ""}, "file name"},
        {{"--simulate", "screen", "-o", ""}, "file name"},
        {{"--simulate", "state", "read", "-o", ""}, "file name"},
        {{"--simulate", "state", "write", ""}, "file name"},
        {{"--simulate", "state", "write"}, "FILE"},
        {{"--simulate", "state", "copy"}, "subcommand"},
    };
    for (const auto& c : cases) {
        const Result r = zeta(c.args);
        EXPECT_EQ(r.status, 2) << describe(c.args, r);
        EXPECT_EQ(r.out, "") << describe(c.args, r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(c.args, r);
    }
    // Nothing was written where the commands ran.
    EXPECT_EQ(entries(), 0u);
}

TEST_F(DataCommands, HelpShowsAnExample) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"trace", "--help"},
                                                 {"screen", "--help"}, {"state", "--help"},
                                                 {"state", "read", "--help"}, {"state", "write", "--help"}}) {
        const Result r = zeta(args);
        EXPECT_EQ(r.status, 0) << describe(args, r);
        EXPECT_NE(r.out.find("Example"), std::string::npos) << describe(args, r);
        EXPECT_NE(r.out.find("zeta "), std::string::npos) << describe(args, r);
    }
}

}  // namespace

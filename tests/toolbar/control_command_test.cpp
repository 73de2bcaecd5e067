// zeta as the host add-in: a workbook saved by one run keeps the toolbar control with
// its Get Data choices and instrument, so the next run without -a reconnects to the
// zeta-sim daemon and repeats them, and a run after the daemon is gone stops with a
// usage error leaving the workbook as it was; the state commands round trip through
// the control's Capture/Restore Settings dialog.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/toolbar/toolbar_fixture.h"

namespace zeta::toolbar::testing {
namespace {

using json = nlohmann::json;

/// A zeta-sim daemon of this build on loopback; stopped by stop() or at the end.
class SimDaemon {
public:
    bool start(std::vector<std::string> env) {
        const std::string program = std::string(ZETA_BUILD_BIN) + "/zeta-sim";
        int out_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        std::vector<std::string> args = {program, "--time-scale", "0.001"};
        std::vector<char*> argv = ::zeta::testing::detail::pointers(args);
        std::vector<char*> envp = ::zeta::testing::detail::pointers(env);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_pipe[1]);
        if (rc != 0) {
            ::close(out_pipe[0]);
            pid_ = -1;
            return false;
        }
        out_ = ::fdopen(out_pipe[0], "r");
        char line[512];
        while (out_ && std::fgets(line, sizeof line, out_)) {
            const std::string text(line);
            const auto at = text.find("TCPIP0::");
            if (at != std::string::npos && text.find("::inst0::INSTR") != std::string::npos)
                address_ = text.substr(at, text.find(' ', at) - at);
            if (text.find("Stop with") != std::string::npos) break;
        }
        return !address_.empty();
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    ~SimDaemon() {
        stop();
        if (out_) std::fclose(out_);
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    std::string address_;
};

class AddInCommand : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zeta-addin-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::vector<std::string> env() const {
        return ::zeta::testing::child_environment(
            {"ZETA_REGISTRY=" + (dir / "registry.db").string(), "XDG_RUNTIME_DIR=" + dir.string()});
    }
    ::zeta::testing::Result zeta(std::vector<std::string> args) const {
        return ::zeta::testing::run_program(std::string(ZETA_BUILD_BIN) + "/zeta", std::move(args), env());
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
    /// The measurement sheets of a workbook as openpyxl reads them, newest first.
    static std::vector<json> measurements(const std::string& book) {
        auto r = ::zeta::testing::run_program("/usr/bin/python3",
                                           {std::string(ZETA_TOOLBAR_TEST_DIR) + "/read_workbook.py", book, "3"},
                                           ::zeta::testing::child_environment({}));
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<json> out;
        if (r.status != 0) return out;
        for (const auto& s : json::parse(r.out))
            if (s["state"] == "visible" && s["name"] != "Sheet1") out.push_back(s);
        return out;
    }

    fs::path dir;
};

TEST_F(AddInCommand, ASavedWorkbookReconnectsAndRepeatsItsChoicesThenFallsBackWhenTheInstrumentIsGone) {
    SimDaemon sim;
    ASSERT_TRUE(sim.start(env()));
    const std::string book = file("m.xlsx");
    auto r = zeta({"-a", sim.address(), "getdata", "--no-chart", "--annotations", "Center Frequency", "--start-cell", "B2", "-o", book});
    ASSERT_EQ(r.status, 0) << r.err;

    // No -a: the workbook's control reconnects to the daemon and repeats the choices.
    r = zeta({"getdata", "-o", book});
    ASSERT_EQ(r.status, 0) << r.err;
    auto sheets = measurements(book);
    ASSERT_EQ(sheets.size(), 2u);
    for (const auto& s : sheets) {
        EXPECT_EQ(s["cells"]["B2"]["v"], "Frequency (Hz)");
        EXPECT_TRUE(s["charts"].empty());
        EXPECT_EQ(s["max_row"], 403);
        EXPECT_EQ(s["cells"]["D2"]["v"], "Center Frequency (Hz)");
        EXPECT_FALSE(s["cells"].contains("E2"));  // the one annotation chosen
    }

    // The instrument is gone: the control opens on "My Computer" without one (at once,
    // not after a long wait) and the command asks for an address; the workbook is kept.
    sim.stop();
    const auto before = fs::last_write_time(book);
    const auto t0 = std::chrono::steady_clock::now();
    r = zeta({"getdata", "-o", book});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("no instrument"), std::string::npos) << r.err;
    EXPECT_EQ(fs::last_write_time(book), before);
    EXPECT_EQ(measurements(book).size(), 2u);
}

TEST_F(AddInCommand, TheStateCommandsRoundTripThroughTheWorkbooksControl) {
    for (const char* kind : {"st.xlsx", "st.docx"}) {
        SCOPED_TRACE(kind);
        const std::string book = file(kind);
        const std::string sta = file(std::string(kind) + ".sta");
        struct Step {
            std::vector<std::string> args;
            int status;
            std::string out;
        };
        const std::vector<Step> steps = {
            {{"--simulate", "state", "capture", "Wide span", "--description", "first one", "--in", book}, 0, ""},
            {{"--simulate", "state", "capture", "Narrow", "--in", book}, 0, ""},
            {{"state", "list", "--in", book}, 0, "Wide span\tfirst one\nNarrow\n"},
            {{"state", "rename", "Narrow", "Tight", "--in", book}, 0, ""},
            {{"state", "export", "Tight", "-o", sta, "--in", book}, 0, ""},
            {{"state", "remove", "Tight", "--in", book}, 0, ""},
            {{"state", "list", "--in", book}, 0, "Wide span\tfirst one\n"},
            {{"--simulate", "state", "import", sta, "--in", book}, 0, ""},
            {{"state", "list", "--in", book}, 0, "Wide span\tfirst one\nTight\n"},
            {{"--simulate", "state", "restore", "Tight", "--in", book}, 0, ""},
            {{"--simulate", "state", "restore", "Nope", "--in", book}, 2, ""},
            {{"state", "list", "--in", file("missing.xlsx")}, 2, ""},
        };
        for (const Step& step : steps) {
            const auto r = zeta(step.args);
            EXPECT_EQ(r.status, step.status) << ::testing::PrintToString(step.args) << r.err;
            if (step.status == 0) {
                EXPECT_EQ(r.out, step.out) << ::testing::PrintToString(step.args);
            }
        }
        EXPECT_TRUE(fs::exists(sta));
    }
}

}  // namespace
}  // namespace zeta::toolbar::testing

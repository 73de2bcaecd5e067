// Configuring the simulated bus: the default bus, configuration text and files,
// the environment at reset, and the control calls, with their error messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "tests/simulator/gpib/sim_gpib_test_support.h"

namespace zeta::sim::gpib_test {
namespace {

// Adds two kinds of cleanup to the shared fixture. The environment variables belong to the whole
// process, so one left set would configure the bus of every later test. The files and their
// directory go with the fixture object, whether or not the test passed.
class SimGpibConfigTest : public SimGpibTest {
protected:
    // The variables go before the base call because that call resets the bus, and a reset reads
    // them. In the other order the bus would be set up once more from the test's own text.
    void TearDown() override {
        unsetenv("ZETA_SIM_GPIB_CONFIG");
        unsetenv("ZETA_SIM_GPIB_CONFIG_FILE");
        unsetenv("ZETA_SIM_GPIB_TIME_SCALE");
        SimGpibTest::TearDown();
    }

    // A file in a private directory of this test; every file is removed with the test.
    std::string temp_file(const std::string& contents) {
        // The directory is made on the first call, so a test without files creates none. mkdtemp
        // overwrites the X's in place, which is why the template is a local array and not a
        // pointer to a literal.
        if (dir_.empty()) {
            char dir[] = "/tmp/sim_gpib_config_XXXXXX";
            EXPECT_NE(mkdtemp(dir), nullptr);
            dir_ = dir;
        }
        // The number is the count of files before this one is added: bus0.conf, then bus1.conf.
        // Two files of one test therefore never share a path.
        files_.push_back(dir_ + "/bus" + std::to_string(files_.size()) + ".conf");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // it, so the contents are on disk before the path is handed out.
        std::ofstream(files_.back()) << contents;
        return files_.back();
    }
    // Files go first, since a directory can be removed only when it is empty. The destructor runs
    // after TearDown, so paths stay valid through the last reset.
    ~SimGpibConfigTest() override {
        for (const auto& f : files_) std::remove(f.c_str());
        if (!dir_.empty()) std::remove(dir_.c_str());
    }

    // Empty until temp_file is first called; a test that builds paths from it has to call
    // temp_file before.
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(SimGpibConfigTest, DefaultBusHoldsOneAnalyzerAtEighteenOnBoardZero) {
    auto analyzer = control_.instrument(0, 18);
    ASSERT_NE(analyzer, nullptr);
    EXPECT_EQ(analyzer->config().model, "K2602B");
    EXPECT_EQ(control_.instrument(0, 5), nullptr);
    EXPECT_EQ(gpib_.ibfind("gpib0"), 0);
    // The two failures differ in kind: a name in board form whose board is not configured gives
    // ENEB, while any other unknown name, such as dev1, gives EDVR.
    EXPECT_EQ(gpib_.ibfind("GPIB1"), -1);
    EXPECT_EQ(err(), ENEB);
    EXPECT_EQ(gpib_.ibfind("dev1"), -1);
    EXPECT_EQ(err(), EDVR);
    // Starts at 0 so that the check fails if ibln leaves the word untouched.
    short listener = 0;
    gpib_.ibln(0, 18, NO_SAD, &listener);
    EXPECT_EQ(listener, 1);
}

// One text exercises the syntax as well as the keys: a full-line and a trailing comment, "pad 3"
// beside "sc=no", a quoted value with a space, and two statements on one line split by a
// semicolon.
TEST_F(SimGpibConfigTest, EveryStatementAndKeyIsApplied) {
    configure(R"(# two boards
time_scale 0.5
board 0 pad 0
board 1 pad 3 sc=no   # not system controller
device 0 18 model=K2604B firmware=A.03.02 options=TG5,NBW serial=US1 manufacturer="Acme Labs" seed=7 sweep_time_scale=0.001
device 1 7 sad=97; device 1 8
)");
    EXPECT_DOUBLE_EQ(control_.time_scale(), 0.5);
    auto a = control_.instrument(0, 18);
    ASSERT_NE(a, nullptr);
    const InstrumentConfig& c = a->config();
    EXPECT_EQ(c.model, "K2604B");
    EXPECT_EQ(c.firmware, "A.03.02");
    EXPECT_EQ(c.options, (std::vector<std::string>{"TG5", "NBW"}));
    EXPECT_EQ(c.serial_number, "US1");
    EXPECT_EQ(c.manufacturer, "Acme Labs");
    EXPECT_EQ(c.seed, 7u);
    // The device key sweep_time_scale ends up in the instrument's own time_scale. It is
    // independent of the bus-wide time_scale of 0.5 checked above.
    EXPECT_DOUBLE_EQ(c.time_scale, 0.001);
    // The sad given as a key becomes part of the address, so this lookup has to pass 97 as well,
    // while the device at 8 is found without one.
    EXPECT_NE(control_.instrument(1, 7, 97), nullptr);
    EXPECT_NE(control_.instrument(1, 8), nullptr);
    int value = -1;
    gpib_.ibask(1, IbcPAD, &value);
    EXPECT_EQ(value, 3);
    gpib_.ibask(1, IbcSC, &value);
    EXPECT_EQ(value, 0);
}

TEST_F(SimGpibConfigTest, BadConfigurationsNameTheLineAndTheProblemAndChangeNothing) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"bord 0", "line 1: unknown statement \"bord\" (expected board, device or time_scale)"},
        {"board 10", "line 1: board number \"10\" is not a number from 0 to 9"},
        {"board 0 pad 31", "line 1: pad \"31\" is not a number from 0 to 30"},
        {"board 0 sc=maybe", "line 1: sc \"maybe\" is not yes or no"},
        {"board 0 speed 3", "line 1: board: unknown word \"speed\""},
        {"board 0\nboard 0", "line 2: board 0 is configured twice (first on line 1)"},
        {"board 0\ndevice 1 5", "line 2: device on board 1, which no board line configures"},
        {"board 0\ndevice 0 0", "line 2: primary address 0 is the address of board 0 itself"},
        {"board 0\ndevice 0 5\ndevice 0 5", "line 3: board 0 already has a device at primary address 5 (line 2)"},
        {"board 0\ndevice 0 5 sad=96\n\ndevice 0 5", "line 4: primary address 5 on board 0 cannot hold devices both"},
        {"board 0\ndevice 0 5 sad=5", "line 2: sad 5 is not 0 (none) or 96 to 126"},
        {"board 0\ndevice 0 5 modle=X", "line 2: unknown key \"modle\""},
        {"board 0\ndevice 0 5 model", "line 2: \"model\" is not a key=value pair"},
        {"board 0\ndevice 0 5 seed=-1", "line 2: seed \"-1\" is not a whole number"},
        {"board 0\ndevice 0 5 manufacturer=\"Acme", "line 2: a quoted value has no closing quote"},
        {"board 0; device 0", "line 1: device needs a board number and a primary address"},
        {"time_scale -1", "line 1: time_scale \"-1\" is not a number from 0 to 1000"},
        {"time_scale 1,5", "line 1: time_scale \"1,5\" is not a number from 0 to 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(control_.configure(c.text));
        EXPECT_NE(control_.last_error().find(c.message), std::string::npos) << control_.last_error();
    }
    // Many of the rejected texts open with a valid "board 0". Had lines been applied as they were
    // read, the board would have been replaced and the analyzer at 18 lost.
    EXPECT_NE(control_.instrument(0, 18), nullptr);  // the default bus is still in place
}

TEST_F(SimGpibConfigTest, ConfigurationFilesAreReadAndTheirErrorsNameTheFile) {
    const std::string path = temp_file("board 0 pad 1\ndevice 0 9\n");
    ASSERT_TRUE(control_.configure_file(path)) << control_.last_error();
    EXPECT_NE(control_.instrument(0, 9), nullptr);
    // A file replaces the whole bus instead of adding to it, so the default analyzer is gone.
    EXPECT_EQ(control_.instrument(0, 18), nullptr);

    // Opening the stream truncates the file, so the same path now holds only the bad text.
    std::ofstream(path) << "board 0\ndevice 0 99\n";
    EXPECT_FALSE(control_.configure_file(path));
    // rfind with position 0 matches at the start only, which makes this a prefix test: the path
    // has to come first, then the line number.
    EXPECT_EQ(control_.last_error().rfind(path + " line 2: primary address \"99\"", 0), 0u) << control_.last_error();
    // The directory exists because temp_file ran above, so only the file itself is missing.
    EXPECT_FALSE(control_.configure_file(dir_ + "/missing.conf"));
    EXPECT_NE(control_.last_error().find("cannot read the configuration file"), std::string::npos);
}

// The steps share one process environment, so each one clears or overwrites the source used before
// it. Otherwise a reset could pass on the settings of an earlier step.
TEST_F(SimGpibConfigTest, ResetTakesTheConfigurationFromTheEnvironment) {
    setenv("ZETA_SIM_GPIB_CONFIG", "board 2 pad 1; device 2 9", 1);
    setenv("ZETA_SIM_GPIB_TIME_SCALE", "0.25", 1);
    ASSERT_TRUE(control_.reset()) << control_.last_error();
    EXPECT_NE(control_.instrument(2, 9), nullptr);
    EXPECT_DOUBLE_EQ(control_.time_scale(), 0.25);
    // The text names board 2 alone, and the default board 0 is not added to it.
    EXPECT_EQ(gpib_.ibfind("gpib0"), -1);

    unsetenv("ZETA_SIM_GPIB_CONFIG");
    setenv("ZETA_SIM_GPIB_CONFIG_FILE", temp_file("board 3\ndevice 3 4\n").c_str(), 1);
    ASSERT_TRUE(control_.reset()) << control_.last_error();
    EXPECT_NE(control_.instrument(3, 4), nullptr);
    unsetenv("ZETA_SIM_GPIB_CONFIG_FILE");
    setenv("ZETA_SIM_GPIB_CONFIG", temp_file("board 4\ndevice 4 6\n").c_str(), 1);  // a path in the text variable
    ASSERT_TRUE(control_.reset()) << control_.last_error();
    EXPECT_NE(control_.instrument(4, 6), nullptr);

    // A bad start-up configuration leaves a bus without boards, so nothing half works.
    setenv("ZETA_SIM_GPIB_CONFIG", "board 0\ndevice 0 0", 1);
    // The first line is valid and the second is not. Board 0 must still be missing afterwards,
    // unlike a failed configure(), which keeps the old bus.
    EXPECT_FALSE(control_.reset());
    EXPECT_NE(control_.last_error().find("ZETA_SIM_GPIB_CONFIG line 2: primary address 0 is the address"),
              std::string::npos)
        << control_.last_error();
    EXPECT_EQ(gpib_.ibfind("gpib0"), -1);
    EXPECT_EQ(err(), ENEB);

    // With both configuration variables gone, the bad time scale is the one thing left that can
    // make the reset fail.
    unsetenv("ZETA_SIM_GPIB_CONFIG");
    unsetenv("ZETA_SIM_GPIB_CONFIG_FILE");
    setenv("ZETA_SIM_GPIB_TIME_SCALE", "fast", 1);
    EXPECT_FALSE(control_.reset());
    EXPECT_NE(control_.last_error().find("ZETA_SIM_GPIB_TIME_SCALE \"fast\""), std::string::npos);
}

TEST_F(SimGpibConfigTest, ControlCallsCheckTheirArguments) {
    EXPECT_TRUE(control_.attach(0, 5, 0, "model=K2601B"));
    EXPECT_EQ(control_.instrument(0, 5)->config().model, "K2601B");
    struct Case {
        // The calls take different arguments, so each is wrapped in a closure that runs later,
        // inside the loop.
        std::function<bool()> call;
        const char* message;
    };
    // The cases rely on the bus as it stands here: board 0 at address 0 with devices at 5 and 18.
    // Each call is refused and must change nothing, since later cases count on the same state.
    const Case cases[] = {
        {[&] { return control_.attach(0, 5); }, "board 0 already has a device at that address"},
        {[&] { return control_.attach(0, 0); }, "primary address 0 is the address of board 0 itself"},
        {[&] { return control_.attach(4, 5); }, "there is no board 4"},
        {[&] { return control_.attach(0, 6, 0, "sad=96"); }, "the options give sad 96 for a device attached at sad 0"},
        {[&] { return control_.attach(0, 6, 0, "colour=red"); }, "unknown key \"colour\""},
        {[&] { return control_.attach(0, 5, 96); }, "cannot hold devices both with and without"},
        {[&] { return control_.detach(0, 6); }, "board 0 has no device at primary address 6"},
        {[&] { return control_.configure_board(0, 5); }, "board 0 has a device at primary address 5"},
        {[&] { return control_.configure_board(10, 0); }, "board number 10 is not 0 to 9"},
        {[&] { return control_.remove_board(7); }, "there is no board 7"},
        {[&] { return control_.set_time_scale(-1); }, "time scale -1 is not a number from 0 to 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_FALSE(c.call());
        EXPECT_NE(control_.last_error().find(c.message), std::string::npos) << control_.last_error();
    }

    // The table showed address 5 refused to the board while a device held it. Once the device is
    // detached, the same call succeeds.
    EXPECT_TRUE(control_.detach(0, 5));
    EXPECT_TRUE(control_.configure_board(0, 5));
    int pad = -1;
    gpib_.ibask(0, IbcPAD, &pad);
    EXPECT_EQ(pad, 5);
    // Opened while the board exists, so that the write below goes through a descriptor whose board
    // has since been removed. That gives EDVR and not ENEB.
    const int ud = open(18);
    EXPECT_TRUE(control_.remove_board(0));
    EXPECT_EQ(gpib_.write(ud, "x") & ERR, ERR);
    EXPECT_EQ(err(), EDVR);
}

}  // namespace
}  // namespace zeta::sim::gpib_test

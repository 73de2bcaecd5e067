// The commands of the zeta framework (find, identify, get, set, scpi, call, describe,
// register, the common options), run as the built program against a simulated
// analyzer: usage errors exit 2, instrument and automation errors exit 1 with the
// server's description, and JSON output reads back.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace zeta::cli::testing {

using namespace ::zeta::testing;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Puts the command line, exit code and both streams into one failure message. Quotes around each
// argument make empty ones and spaces visible, and each stream is cut at 3000 characters because
// trace output can run to hundreds of lines.
std::string describe_run(const std::vector<std::string>& args, const Result& r) {
    std::string text = "zeta";
    for (const auto& a : args) text += " '" + a + "'";
    return text + "\n  exit " + std::to_string(r.status) + "\n  stdout: " + r.out.substr(0, 3000) +
           "\n  stderr: " + r.err.substr(0, 3000);
}

// A closing newline does not add an empty last line, so "a\nb\n" gives two lines, while an empty
// line in the middle is kept. The 401-point checks depend on this count.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // Text without a final newline ends at its size. The start then moves one past it, which
        // ends the loop.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

/// A scratch directory and registry per test.
class ZetaCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests running in parallel out of each other's
        // registry. An earlier process may have had the same id, so leftovers are removed before
        // the directory is made.
        dir_ = fs::temp_directory_path() / ("zeta-cli-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string registry() const { return (dir_ / "registry.db").string(); }

    // Runs the built program against this test's own registry. The env list is taken by value
    // because the registry entry is added to it; callers supply only what else they need.
    Result zeta(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        env.push_back("ZETA_REGISTRY=" + registry());
        return run_program(ZETA_CLI_PROGRAM, args, child_environment(env));
    }

    /// Runs and expects the exit code; the result for further checks.
    Result expect(int code, const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        Result r = zeta(args, std::move(env));
        // A wrong exit code is recorded without stopping the test, so the caller still gets the
        // result and its later checks can report too.
        EXPECT_EQ(r.status, code) << describe_run(args, r);
        return r;
    }

    // Expects exit code 0 and parses standard output alone. Output that is not JSON becomes a test
    // failure showing the whole run, and a null value is returned in place of an exception.
    json expect_json(const std::vector<std::string>& args) {
        Result r = expect(0, args);
        try {
            return json::parse(r.out);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no JSON: " << e.what() << "\n" << describe_run(args, r);
            return json();
        }
    }

    fs::path dir_;
};

// ---- registration --------------------------------------------------------------------

TEST_F(ZetaCommands, RegistersOnFirstUseAndUnregistersOnRequest) {
    // The registry must not exist yet, or the identify below would not be the first use that
    // creates it.
    ASSERT_FALSE(fs::exists(registry()));
    Result first = expect(0, {"identify", "--simulate"});
    EXPECT_NE(first.out.find("K2602B"), std::string::npos);
    EXPECT_TRUE(first.err.empty()) << first.err;  // registration is quiet without -v

    json reg = expect_json({"register", "--json"});
    EXPECT_EQ(reg["registry"], registry());
    // A module added to the product changes this count, and the next check also relies on the
    // office hosts coming last.
    ASSERT_EQ(reg["modules"].size(), 3u) << reg.dump();  // the analyzer server, the NI-488 server, the office hosts
    EXPECT_EQ(reg["modules"][2]["progid"], "ZetaOffice.SpreadsheetApplication");
    for (const auto& m : reg["modules"]) {
        EXPECT_TRUE(m["registered"].get<bool>()) << m.dump();
        EXPECT_TRUE(fs::exists(m["module"].get<std::string>())) << m.dump();
    }
    // Unregistering still lists the modules, now with registered false, and leaves the registry
    // without them for the last step.
    const json gone = expect_json({"register", "--unregister", "--json"});
    for (const auto& m : gone["modules"]) EXPECT_FALSE(m["registered"].get<bool>()) << m.dump();

    // Missing again: the next command registers them again, and says so with -v.
    Result again = expect(0, {"identify", "--simulate", "-v"});
    EXPECT_NE(again.err.find("registered the product's modules in " + registry()), std::string::npos) << again.err;
}

TEST_F(ZetaCommands, WithoutItsModulesTheProgramSaysWhatIsMissing) {
    // A copy of the program with no modules beside it or in a lib/ next to its bin/.
    fs::create_directories(dir_ / "bin");
    const fs::path copy = dir_ / "bin" / "zeta";
    // The program is copied alone so that its search beside itself and in the neighbouring lib
    // finds nothing. Running it from the build directory would find the real modules.
    fs::copy_file(ZETA_CLI_PROGRAM, copy);
    // The environment is built here because the zeta helper runs the built program and not this
    // copy.
    const std::vector<std::string> env = child_environment({"ZETA_REGISTRY=" + registry()});
    Result reg = run_program(copy.string(), {"register"}, env);
    EXPECT_EQ(reg.status, 1) << reg.err;
    // The whole text is compared, which fixes both searched places: the copy's own bin directory
    // and the lib directory next to it.
    EXPECT_EQ(reg.err, "zeta: no module of the product found beside " + (dir_ / "bin").string() + " or in " +
                           (dir_ / "lib").string() + "\n");
    Result id = run_program(copy.string(), {"identify", "--simulate", "-v"}, env);
    EXPECT_EQ(id.status, 1) << id.err;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The rest of the message is left open because it carries the system's own error text.
    EXPECT_EQ(id.err.rfind("zeta: cannot create the analyzer server NvlZeta.ZetaEZ: ", 0), 0u) << id.err;
    EXPECT_NE(id.err.find("(zeta register registers it) (0x"), std::string::npos) << id.err;
}

// ---- identify, get, set --------------------------------------------------------------

TEST_F(ZetaCommands, IdentifiesTheSimulatedAnalyzer) {
    // The model given to --simulate must come back as the identity, and K2605B differs from the
    // K2602B that a bare --simulate gives.
    const json id = expect_json({"identify", "--simulate=K2605B", "--json"});
    EXPECT_EQ(id["model"], "K2605B");
    EXPECT_EQ(id["supported"], true);
    EXPECT_EQ(id["firmware"], "A.03.05");
    EXPECT_FALSE(id["serial_number"].get<std::string>().empty());
    EXPECT_TRUE(id["options"].is_array());
    // Behind the simulator's VXI-11 server on loopback, through the LAN driver.
    EXPECT_TRUE(
        std::regex_match(id["address"].get<std::string>(), std::regex(R"(TCPIP0::127\.0\.0\.1,\d+::inst0::INSTR)")))
        << id["address"];

    // The address from the environment, and the common options before the command.
    Result text = expect(0, {"--json", "identify"}, {"ZETA_ADDRESS=SIM::K2604B"});
    // The SIM:: address selects the simulator without --simulate, and the JSON shows that an
    // option placed before the command took effect.
    EXPECT_EQ(json::parse(text.out)["model"], "K2604B");

    Result table = expect(0, {"identify", "--simulate"});
    EXPECT_NE(table.out.find("Model          K2602B\n"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("Supported      yes\n"), std::string::npos) << table.out;
}

TEST_F(ZetaCommands, GetsSettingsAsValuesLinesAndJson) {
    // One name: the value alone.
    EXPECT_EQ(expect(0, {"get", "points", "--simulate"}).out, "401\n");
    // Several: NAME=VALUE, long and short names alike, in the order asked.
    EXPECT_EQ(expect(0, {"get", "stop-frequency", "SweepPoints", "units", "--simulate"}).out,
              "StopFrequency=3100000000\nSweepPoints=401\nUnitsOfMeasure=DBM\n");
    // None: every setting, which JSON carries with its type.
    const json all = expect_json({"get", "--json", "--simulate"});
    // Adding or removing a setting changes this count, so it has to be updated along with the
    // settings.
    EXPECT_EQ(all.size(), 22u) << all.dump();
    EXPECT_EQ(all["SweepPoints"], 401);
    // JSON carries the frequency as a number, where the text form above prints the same value as
    // 3100000000.
    EXPECT_EQ(all["StopFrequency"], 3.1e9);
    EXPECT_EQ(all["SweepMode"], "Continuous");
    EXPECT_EQ(all["RangeChecking"], true);
    EXPECT_EQ(all["TraceMode1"], "WRIT");
    EXPECT_EQ(all["InstrumentConfiguration"], "SAN");
    EXPECT_EQ(all["Timeout"], 2500);
    EXPECT_TRUE(all["InstrumentDateTime"].is_string());
    // The time differs from run to run, so only its type and its length of 19 characters are
    // checked.
    EXPECT_EQ(all["InstrumentDateTime"].get<std::string>().size(), 19u) << all["InstrumentDateTime"];
}

TEST_F(ZetaCommands, SetChecksEverythingBeforeTheInstrumentAndReportsTheServer) {
    // Code 2 means the assignment was turned down by the program itself, 1 that the server refused
    // it. The value fast is no frequency and gives 2. The value -5GHz parses to -5000000000,
    // reaches the server's range check and gives 1.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;  ///< expected on standard error
    } cases[] = {
        {{"set", "start=100MHz", "stop=1.5 GHz", "rbw=30k", "sweeptime=20ms", "timeout=4000", "detecterrors=on",
          "--simulate"},
         0,
         ""},
        {{"set", "units=DBM", "--simulate"}, 2, "zeta: UnitsOfMeasure is read only"},
        {{"set", "start", "--simulate"}, 2, "zeta: 'start' is no NAME=VALUE assignment"},
        {{"set", "bogus=1", "--simulate"}, 2, "zeta: unknown setting 'bogus'"},
        {{"set", "start=fast", "--simulate"}, 2, "zeta: bad value 'fast' for StartFrequency: want a frequency"},
        {{"set", "rangechecking=maybe", "--simulate"}, 2, "bad value 'maybe' for RangeChecking"},
        {{"set", "timeout=-5", "--simulate"}, 2, "bad value '-5' for Timeout"},
        // The server's range check: its description, and with -v its code and help context.
        {{"set", "start=-5GHz", "--simulate", "-v"},
         1,
         "zeta: cannot set StartFrequency to -5000000000: This method or an input value is not legal for the "
         "currently connected instrument (0x80004005, help context 24 in ZetaServer.hlp)\n"},
    };
    for (const Case& c : cases) {
        Result r = expect(c.code, c.args);
        // Standard output must stay empty on success as well as on failure.
        EXPECT_TRUE(r.out.empty()) << describe_run(c.args, r);
        // An empty message here demands a silent run. Searching for empty text would succeed
        // whatever was printed, so this case needs its own check.
        if (c.message.empty())
            EXPECT_TRUE(r.err.empty()) << describe_run(c.args, r);
        else
            EXPECT_NE(r.err.find(c.message), std::string::npos) << describe_run(c.args, r);
    }
}

// ---- scpi ----------------------------------------------------------------------------

TEST_F(ZetaCommands, ScpiSendsCommandsAndReadsTheAnswersOfQueries) {
    // Only the start of the identity is compared; the fields after the model are left open.
    EXPECT_EQ(expect(0, {"scpi", "*IDN?", "--simulate=K2604B"}).out.rfind("Norvale Technologies,K2604B,", 0), 0u);
    // A command that is no query has no answer to wait for, so it succeeds and prints nothing.
    EXPECT_EQ(expect(0, {"scpi", ":FREQ:CENT 1GHZ", "--simulate"}).out, "");
    const json j = expect_json({"scpi", "--json", "*OPC?", "--simulate"});
    EXPECT_EQ(j["command"], "*OPC?");
    // Only the first character is compared, so the check does not depend on what may follow the
    // digit.
    EXPECT_EQ(j["answer"].get<std::string>().substr(0, 1), "1");

    // A block of reals read by the I/O object's format: one value per line.
    Result block = expect(0, {"scpi", ":FORM:TRAC:DATA REAL,32;:TRAC:DATA? TRACE1", "--format", "R4BE", "--simulate"});
    // One line per sweep point, matching the 401 that get points reports. The format asked of the
    // analyzer and the one given to --format have to agree, or the block would be split into wrong
    // values.
    EXPECT_EQ(lines_of(block.out).size(), 401u) << block.out.substr(0, 200);

    // A query the analyzer never answers times out: an instrument failure.
    Result silent = expect(1, {"scpi", ":NO:SUCH:QUERY?", "--timeout", "300", "--simulate"});
    EXPECT_NE(silent.err.find("zeta: cannot read the answer to :NO:SUCH:QUERY?: "), std::string::npos) << silent.err;
    EXPECT_TRUE(silent.out.empty());

    // Asking for an answer and for none at once is a contradiction in the command line, so it
    // counts as a usage error, as does the empty command below.
    expect(2, {"scpi", "*IDN?", "--read", "--no-read", "--simulate"});
    expect(2, {"scpi", "", "--simulate"});
}

// ---- call ------------------------------------------------------------------------------

TEST_F(ZetaCommands, CallReachesMembersOfBothInterfacesByName) {
    // Without an address the server is not connected, which SupportedModels does not need.
    Result models = expect(0, {"call", "SupportedModels"});
    EXPECT_NE(models.out.find("K2602B\n"), std::string::npos) << models.out;

    // The arguments arrive as text and are converted to the member's parameter types, here a trace
    // number and a boolean.
    EXPECT_EQ(lines_of(expect(0, {"call", "GetTrace", "2", "true", "--simulate"}).out).size(), 401u);
    // The interface prefix picks the member. Values handed back through out parameters are printed
    // as NAME=VALUE lines, with text in quotes.
    EXPECT_EQ(expect(0, {"call", "IUtilities.QueryInstrumentError", "--simulate"}).out,
              "ErrorNumber=0\nErrorDescription=\"No error\"\n");
    EXPECT_EQ(expect(0, {"call", "StartFrequency", "1e8", "--simulate"}).out, "");  // a property put
    // Names match without regard to case, and the interface can be written without its leading I.
    EXPECT_EQ(expect(0, {"call", "utilities.timeout", "--simulate"}).out, "2500\n");

    // An enumeration argument by its member's name.
    const fs::path emf = dir_ / "screen.emf";
    expect(0, {"call", "SaveScreenImage", emf.string(), "Nvl_ImageFormat_EMF", "--simulate"});
    ASSERT_TRUE(fs::exists(emf));
    // The size check rules out a file that was created but holds next to nothing.
    EXPECT_GT(fs::file_size(emf), 1000u);

    const json points = expect_json({"call", "GetSweepNumPoints", "--json", "--simulate"});
    EXPECT_EQ(points["member"], "IZetaEZ::GetSweepNumPoints");
    EXPECT_EQ(points["result"], 401);
    const json self_test = expect_json({"call", "SelfTest", "--json", "--simulate"});
    // SelfTest has no return value, so result is null and its answer stands under out by parameter
    // name.
    EXPECT_EQ(self_test["result"], nullptr);
    EXPECT_EQ(self_test["out"]["TestResult"], 0) << self_test.dump();

    // Code 2 covers calls that can be rejected from the type information alone, 1 those the server
    // refuses. For GetTrace, the argument one is no short and gives 2, while 7 is a good short and
    // fails only in the call, giving 1.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    } errors[] = {
        {{"call", "NoSuchMember"}, 2, "zeta: no member 'NoSuchMember' in IZetaEZ or IUtilities"},
        {{"call", "IOther.Timeout"}, 2, "zeta: unknown interface 'IOther'"},
        {{"call", "GetTrace", "1", "true", "3"}, 2, "zeta: GetTrace takes 0 to 2 arguments: GetTrace("},
        {{"call", "GetTrace", "one"}, 2, "zeta: argument 1 of GetTrace ('one') is no short"},
        {{"call", "SaveScreenImage", "x.gif", "Nvl_Bogus"}, 2,
         "zeta: argument 2 of SaveScreenImage ('Nvl_Bogus') is no Nvl_ImageFormat"},
        {{"call", "GetTrace", "7", "--simulate"}, 1, "zeta: IZetaEZ::GetTrace: "},
        {{"call", "GetSweepNumPoints"},
         1,
         "zeta: IZetaEZ::GetSweepNumPoints: The device automation server is not currently connected"},
    };
    for (const Case& c : errors) {
        Result r = expect(c.code, c.args);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << describe_run(c.args, r);
    }
}

// ---- describe ----------------------------------------------------------------------------

TEST_F(ZetaCommands, DescribeListsMembersFromTheTypeInformation) {
    // No address or --simulate is given: the type information can be read without an instrument.
    Result text = expect(0, {"describe"});
    EXPECT_NE(text.out.find("interface IZetaEZ {57CC122E-71FE-11D3-9CC6-0060B0FB1DE5}"), std::string::npos);
    EXPECT_NE(text.out.find("interface IUtilities {8D3307E5-F44C-11D3-9D1F-0060B0FB1DE5}"), std::string::npos);
    EXPECT_NE(text.out.find("  0x00DE  get     StartFrequency() -> double\n"), std::string::npos) << text.out;

    const json j = expect_json({"describe", "IUtilities", "Nvl_ImageFormat", "ZetaEZ", "--json", "--hidden"});
    // The entries come back in the order the names were given, which the indexes 0 to 2 below rely
    // on.
    ASSERT_EQ(j.size(), 3u);
    bool timeout_put = false;
    for (const auto& m : j[0]["members"]) {
        // A property that can be read and written has one member for each direction under the same
        // name, so the kind is needed to pick the put.
        if (m["name"] == "Timeout" && m["kind"] == "put") {
            timeout_put = true;
            // JSON gives the dispid as a number, so 0x1C3 is compared as 451, whereas the text
            // listing prints hexadecimal.
            EXPECT_EQ(m["dispid"], 0x1C3);
            EXPECT_EQ(m["params"][0]["type"], "long");
            EXPECT_FALSE(m["help"].get<std::string>().empty());
        }
    }
    // Without this flag a missing Timeout put would skip the checks inside the loop and the test
    // would pass.
    EXPECT_TRUE(timeout_put) << j[0].dump();
    EXPECT_EQ(j[1]["kind"], "enum");
    EXPECT_EQ(j[1]["members"][0]["name"], "Nvl_ImageFormat_BMP");
    EXPECT_EQ(j[2]["kind"], "class");

    Result bad = expect(2, {"describe", "IBogus"});
    EXPECT_NE(bad.err.find("zeta: no type 'IBogus' in the server's type library (IEZ, IZetaEZ"), std::string::npos)
        << bad.err;
}

// ---- find ---------------------------------------------------------------------------------

TEST_F(ZetaCommands, FindListsTheSimulatedAnalyzer) {
    // The analyzer this run simulates, by its LAN address.
    const std::regex lan(R"(TCPIP0::127\.0\.0\.1,\d+::inst0::INSTR)");
    const std::string listed = expect(0, {"find", "TCPIP0::127.0.0.1*", "--simulate"}).out;
    // The output is searched and not matched whole, since it ends in a newline and may hold
    // further lines.
    EXPECT_TRUE(std::regex_search(listed, lan)) << listed;
    const json j = expect_json({"find", "--json", "--simulate=K2605B"});
    bool found = false;
    // Other instruments may be listed too, so one entry with the simulator's address and the TCPIP
    // interface is enough.
    for (const auto& f : j)
        found = found || (std::regex_match(f["address"].get<std::string>(), lan) && f["interface"] == "TCPIP");
    EXPECT_TRUE(found) << j.dump();
    // Finding nothing is a success with empty output; only a search that cannot be carried out, as
    // in the next case, exits 1.
    EXPECT_EQ(expect(0, {"find", "SIM::nothing*"}).out, "");
    Result bad = expect(1, {"find", "GPIB 0"});
    EXPECT_NE(bad.err.find("zeta: cannot search for instruments matching GPIB 0: "), std::string::npos) << bad.err;
}

TEST_F(ZetaCommands, GpibAddressesReachTheNi488Server) {
    // The simulated NI-488.2 library: board 0 with an analyzer at primary address 18.
    // The simulated bus and the NI-488 I/O server keep process-wide tables alive at
    // exit by design; their own tests check them for leaks.
    const std::vector<std::string> env = {std::string("ZETA_GPIB_LIBRARY=") + ZETA_SIM_GPIB_LIBRARY,
                                          "ASAN_OPTIONS=detect_leaks=0"};
    // The whole output is compared, so the search must report the analyzer at address 18 and no
    // other.
    EXPECT_EQ(expect(0, {"find", "GPIB*"}, env).out, "GPIB0::18::INSTR\n");
    // Here -a takes the place of --simulate, so the request travels over the simulated GPIB bus
    // and not the LAN.
    Result id = expect(0, {"identify", "--json", "-a", "GPIB0::18::INSTR"}, env);
    EXPECT_EQ(json::parse(id.out)["model"], "K2602B") << id.out;
    EXPECT_EQ(expect(0, {"get", "points", "-a", "GPIB0::18::INSTR"}, env).out, "401\n");
    // Without a GPIB library the search says why.
    Result none =
        expect(1, {"find", "GPIB*"}, {"ZETA_GPIB_LIBRARY=/nonexistent/libgpib.so", "ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_NE(none.err.find("zeta: cannot search for instruments matching GPIB*: "), std::string::npos) << none.err;
}

// ---- common options, help and usage ----------------------------------------------------

TEST_F(ZetaCommands, EveryCommandHasHelpWithAnExample) {
    // The names are written out by hand, so a new command is covered only once it is added here.
    for (const char* command :
         {"find", "identify", "get", "set", "trace", "screen", "state", "scpi", "call", "describe", "register"}) {
        Result r = expect(0, {command, "--help"});
        EXPECT_NE(r.out.find("Example"), std::string::npos) << command << "\n" << r.out;
        EXPECT_NE(r.out.find(std::string("zeta ") + command), std::string::npos) << command << "\n" << r.out;
        // Help that was asked for belongs on standard output and leaves standard error empty.
        EXPECT_TRUE(r.err.empty()) << command;
    }
    Result top = expect(0, {"--help"});
    EXPECT_NE(top.out.find("Exit status: 0 success, 1 instrument or automation failure, 2 usage error."),
              std::string::npos);
}

TEST_F(ZetaCommands, UsageErrorsExitTwoWithAMessage) {
    // Rows with the bare prefix leave the wording open. The row with -a and a misspelt command
    // shows that SIM::x is taken as the option's value and the next word as the command. The last
    // timeout, 4294967296, is 2 to the power 32, one more than an unsigned 32-bit number can hold.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "zeta: no command given"},
        {{"-a", "SIM::x"}, "zeta: no command given"},
        {{"fly"}, "zeta: unknown command 'fly'"},
        {{"-a", "SIM::x", "indentify"}, "zeta: unknown command 'indentify'"},
        {{"identify", "--frobnicate"}, "zeta: "},
        {{"identify"}, "zeta: no instrument address: give -a ADDRESS, set ZETA_ADDRESS, or use --simulate"},
        {{"identify", "--simulate=K9999"}, "zeta: --simulate: unknown model 'K9999' (known: K2601B, K2602B"},
        {{"identify", "--simulate", "--timeout", "-1"}, "zeta: "},
        {{"identify", "--simulate", "--timeout", "4294967296"}, "zeta: "},
    };
    for (const Case& c : cases) {
        Result r = expect(2, c.args);
        // The message must open standard error, so anything printed ahead of it fails the test.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << describe_run(c.args, r);
        EXPECT_NE(r.err.find("(run zeta --help for usage)"), std::string::npos) << describe_run(c.args, r);
        EXPECT_TRUE(r.out.empty()) << describe_run(c.args, r);
    }
}

TEST_F(ZetaCommands, ConnectionFailuresExitOneWithTheServersDescription) {
    expect(0, {"register"});  // so that -v has nothing else to say
    Result r = expect(1, {"identify", "-a", "SIM::nothing-here", "-v"});
    // The program's own wording and the address come first, then the server's description, and
    // with -v the code and help context in brackets.
    EXPECT_EQ(r.err.rfind("zeta: cannot connect to SIM::nothing-here: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Could not open instrument."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(0x80040500, help context 40 in ZetaServer.hlp)\n"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;  // one line

    Result quiet = expect(1, {"identify", "-a", "NOSUCHBUS::1"});
    EXPECT_EQ(quiet.err.find("0x8004"), std::string::npos) << quiet.err;  // the code only with -v
}

// Control characters a user typed (here a screen-clearing escape sequence in the
// address) are shown escaped, never sent to the terminal as they are.
TEST_F(ZetaCommands, ControlCharactersInUserTextAreShownEscaped) {
    expect(0, {"register"});
    // The last two bytes are the UTF-8 form of U+009B, a control character that some terminals
    // treat like escape and an opening bracket. A filter looking only for bytes below 0x20 would
    // let it through.
    Result r = expect(1, {"identify", "-a", "SIM::x\x1b[2J\x1b[H\rgone\x07\xc2\x9b"});
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("SIM::x\\x1b[2J\\x1b[H\\rgone\\x07\\u009b"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The same escaping has to hold where no server is involved, for a command name and for a
    // setting's value.
    Result unknown = expect(2, {"fl\x1by"});
    EXPECT_NE(unknown.err.find("zeta: unknown command 'fl\\x1by'"), std::string::npos) << unknown.err;
    Result setting = expect(2, {"set", "start=1\x1b[2JHz", "--simulate"});
    EXPECT_EQ(setting.err.find('\x1b'), std::string::npos) << setting.err;
}

TEST_F(ZetaCommands, LogPrintsServerEventsAndIoTrafficOnStandardError) {
    Result r = expect(1, {"set", "start=-5GHz", "--simulate", "--log"});
    // The server's error event shows up in the log in addition to the command's own failure
    // message.
    EXPECT_NE(r.err.find("log: CZetaCore::Core Server Object: This method or an input value is not legal"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("io: "), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    Result data = expect(0, {"get", "points", "--simulate", "--log"});
    EXPECT_EQ(data.out, "401\n");  // the log stays off standard output
    // The log shows the query that was sent to the analyzer, while the answer alone goes to
    // standard output for scripts to read.
    EXPECT_NE(data.err.find(":SWEEP:POINTS?"), std::string::npos) << data.err;
}

}  // namespace
}  // namespace zeta::cli::testing

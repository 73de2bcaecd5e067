// The zeta-reg tool run as a program against a scratch registry: each subcommand's
// output and exit status, and the demo end to end.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"

namespace {

namespace fs = std::filesystem;
using zeta::registry::Hive;
using zeta::registry::Registry;

// The class the tests expect the sample module to register. Looking it up while nothing is
// registered gives REGDB_E_CLASSNOTREG, which the status table relies on.
constexpr const char* kSampleClsid = "{B1EDB6B0-CAB6-4BA0-8F42-A2FDEDE57D1B}";

// The status stays -1 when the tool could not be started or did not exit normally, so it can't
// match an expected exit code.
struct ToolRun {
    int status = -1;
    std::string output;  // stdout and stderr together
};

// The command line goes through a shell and args is pasted in as it stands, so callers must quote
// paths and registry keys themselves. Without single quotes the shell would eat the backslashes in
// HKCR\CLSID.
ToolRun run_tool(const std::string& args) {
    ToolRun r;
    const std::string command = std::string("'") + ZETA_REG_TOOL + "' " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
    // pclose returns a wait status, not the exit code, so it has to be unpacked. A tool killed by
    // a signal has no exit code and is reported as -1.
    const int raw = pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

std::string sample() { return std::string("'") + ZETA_SAMPLE_MODULE + "'"; }

class ZetaRegTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zeta-reg-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        db_ = (dir_ / "registry.db").string();
        // The tool inherits this through popen, so it has to be set before the first run_tool. The
        // tests open the same file through db_.
        setenv("ZETA_REGISTRY", db_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ZETA_REGISTRY");
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    std::string db_;
};

TEST_F(ZetaRegTest, RegisterPrintCreateUnregister) {
    ToolRun r = run_tool("register " + sample());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("(2 classes)"), std::string::npos) << r.output;

    r = run_tool(std::string("print 'HKCR\\CLSID\\") + kSampleClsid + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    // The registry is expected to hold the resolved path, so the build's path is made canonical
    // before the comparison.
    const std::string module = fs::canonical(ZETA_SAMPLE_MODULE).string();
    // The indentation is part of what is checked: four spaces for a subkey, eight for the values
    // under it. Each line is searched for on its own, so their order is not checked.
    for (const std::string& line :
         {std::string("HKEY_CLASSES_ROOT\\CLSID\\") + kSampleClsid + "\n", std::string("    InprocServer32\n"),
          "        (default) = \"" + module + "\"\n", std::string("        ThreadingModel = \"Apartment\"\n"),
          std::string("    Programmable\n"), std::string("        (default) = \"Zeta.Sample.1\"\n")}) {
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\nin:\n" << r.output;
    }

    // Creating by name works only because the register step above filled this test's registry.
    r = run_tool("create Zeta.Sample");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("ISample"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("IDispatch"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Increment"), std::string::npos) << r.output;

    r = run_tool("unregister " + sample());
    ASSERT_EQ(r.status, 0) << r.output;
    // The registry is opened directly, so the removal is proved by the stored keys and not by what
    // the tool prints.
    auto reg = Registry::open(db_);
    ASSERT_TRUE(reg);
    EXPECT_FALSE(reg->key_exists(Hive::ClassesRoot, std::string("CLSID\\") + kSampleClsid));
    EXPECT_FALSE(reg->key_exists(Hive::ClassesRoot, "Zeta.Sample"));
}

TEST_F(ZetaRegTest, ExitStatusAndMessages) {
    const std::string missing = (dir_ / "missing.so").string();
    // The rows share one registry, and none of them may register the sample, or the CLSID row
    // would stop failing. An empty says matches at position 0 of whatever was printed, so the
    // frobnicate row checks the status alone. Status 2 stands for a wrong command line, 1 for a
    // well-formed request that failed.
    struct Case {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"", 2, "subcommand"},
        {"frobnicate", 2, ""},
        {"register", 2, "MODULE"},
        {"print 'HKXX\\CLSID'", 2, "hive"},
        {"print 'HKCR\\No.Such.Key'", 1, "no key HKEY_CLASSES_ROOT\\No.Such.Key"},
        {"create No.Such.Class", 1, "CO_E_CLASSSTRING"},
        {std::string("create '") + kSampleClsid + "'", 1, "REGDB_E_CLASSNOTREG"},
        {"register '" + missing + "'", 1, "cannot find the module"},
        {"--registry /proc/zeta-none/r.db register " + sample(), 1, "DllRegisterServer"},
        {"register --help", 0, "Example:"},
        {"print HKCU", 0, "HKEY_CURRENT_USER"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
}

TEST_F(ZetaRegTest, DemoRegistersCallsByNameAndUnregisters) {
    const ToolRun r = run_tool("demo " + sample());
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* text : {"HKEY_CLASSES_ROOT\\Zeta.Sample\n", "CurVer", "Create \"Zeta.Sample\"",
                             "Increment(37)                -> 42",
                             "Count = -1                   -> failed: 0x80020009 DISP_E_EXCEPTION from Zeta.Sample: "
                             "Count must not be negative",
                             "DISP_E_UNKNOWNNAME", "HKEY_CLASSES_ROOT\\Zeta.Sample: removed"}) {
        EXPECT_NE(r.output.find(text), std::string::npos) << text << "\nin:\n" << r.output;
    }
    // The demo must leave nothing behind, so the class key is looked up in the database after the
    // program has ended.
    auto reg = Registry::open(db_);
    ASSERT_TRUE(reg);
    EXPECT_FALSE(reg->key_exists(Hive::ClassesRoot, std::string("CLSID\\") + kSampleClsid));
}

}  // namespace

// Which names each simulated library exports, and that the Linux-names library
// works through those names alone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/simulator/gpib/sim_gpib_test_support.h"

namespace zeta::sim::gpib_test {
namespace {

// Bound by an NI-488 client in its GPIB-32 spelling, with the Linux spelling where it differs.
struct Name {
    // Looked up in the main library, and required to be absent from the Linux-names library when
    // it differs from the other spelling.
    const char* gpib32;
    // Required in both the main library and the Linux-names library.
    const char* linux_name;
};

const std::vector<Name> kBound = {
    {"ibask", "ibask"},       {"ibclr", "ibclr"},         {"ibcmd", "ibcmd"},
    {"ibconfig", "ibconfig"}, {"ibdev", "ibdev"},         {"ibeos", "ibeos"},
    {"ibeot", "ibeot"},       {"ibfindA", "ibfind"},      {"iblines", "iblines"},
    {"ibln", "ibln"},         {"ibloc", "ibloc"},         {"ibonl", "ibonl"},
    {"ibrd", "ibrd"},         {"ibrsp", "ibrsp"},         {"ibsic", "ibsic"},
    {"ibsre", "ibsre"},       {"ibtmo", "ibtmo"},         {"ibtrg", "ibtrg"},
    {"ibwait", "ibwait"},     {"ibwrt", "ibwrt"},         {"FindLstn", "FindLstn"},
    {"PassControl", "PassControl"}, {"Receive", "Receive"}, {"SendIFC", "SendIFC"},
    {"Trigger", "Trigger"},   {"TriggerList", "TriggerList"},
    {"user_ibsta", "ibsta"},  {"user_iberr", "iberr"},    {"user_ibcnt", "ibcnt"},
    // Not bound by that client but part of the same interface.
    {"ibpad", "ibpad"},       {"ibsad", "ibsad"},         {"ibrsc", "ibrsc"},
    {"ibpct", "ibpct"},       {"DevClear", "DevClear"},   {"ReadStatusByte", "ReadStatusByte"},
    {"ThreadIbsta", "ThreadIbsta"}, {"ThreadIberr", "ThreadIberr"}, {"ThreadIbcnt", "ThreadIbcnt"},
    {"ThreadIbcntl", "ThreadIbcntl"}, {"user_ibcntl", "ibcntl"},
};

// Owns one dlopen handle for the length of a test. Loading may fail, so each test asserts the
// handle before any lookup: on Linux a null handle makes dlsym search the whole process and could
// find a name elsewhere.
struct Library {
    // RTLD_NOW resolves all functions at load, so an unresolved one shows as a null handle and not
    // in a later call. RTLD_LOCAL keeps the names out of other libraries' lookups, which matters
    // because these libraries export the same names.
    explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle) dlclose(handle);
    }
    bool has(const char* name) const { return dlsym(handle, name) != nullptr; }
    void* handle;
};

TEST(SimGpibEntryPoints, MainLibraryExportsBothSpellingsAndTheStatusWordsAreOneVariable) {
    Library lib(ZETA_SIM_GPIB_PATH);
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    for (const Name& n : kBound) {
        EXPECT_TRUE(lib.has(n.gpib32)) << n.gpib32;
        EXPECT_TRUE(lib.has(n.linux_name)) << n.linux_name;
    }
    // Equal addresses mean one variable under two names: what a call stores in ibsta is also what
    // a client reads through user_ibsta.
    for (const char* word : {"sta", "err", "cnt", "cntl"}) {
        const std::string user = std::string("user_ib") + word, plain = std::string("ib") + word;
        EXPECT_EQ(dlsym(lib.handle, user.c_str()), dlsym(lib.handle, plain.c_str())) << word;
    }
}

TEST(SimGpibEntryPoints, LinuxLibraryExportsOnlyTheLinuxSpellings) {
    Library lib(ZETA_SIM_GPIB_LINUX_PATH);
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    for (const Name& n : kBound) {
        EXPECT_TRUE(lib.has(n.linux_name)) << n.linux_name;
        // Most names are spelled the same in both columns and must be present, so absence is
        // checked only for pairs such as ibfindA and ibfind.
        if (std::string(n.gpib32) != n.linux_name) {
            EXPECT_FALSE(lib.has(n.gpib32)) << n.gpib32;
        }
    }
}

TEST(SimGpibEntryPoints, FunctionWordsLibraryOffersTheStatusWordsOnlyAsFunctions) {
    Library lib(ZETA_SIM_GPIB_NI_PATH);
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    // Data words are looked up by both spellings. A client that finds any of them would read a
    // variable where this library offers a function.
    for (const char* data : {"ibsta", "iberr", "ibcnt", "ibcntl", "user_ibsta", "user_iberr", "user_ibcnt", "ibfindA"})
        EXPECT_FALSE(lib.has(data)) << data;
    for (const char* function : {"Ibsta", "Iberr", "Ibcnt", "Ibcntl", "ThreadIbsta", "ibfind", "ibdev", "ibrd"})
        EXPECT_TRUE(lib.has(function)) << function;

    // The functions answer the words of the last call.
    SimGpibControl control(ZETA_SIM_GPIB_NI_PATH);
    // The control and lib are opened from the same path, so that the functions looked up below act
    // on the bus this reset prepares.
    ASSERT_TRUE(control.reset());
    // dlsym gives an untyped address, so the signature is stated here by hand and has to match the
    // library's: six ints for ibdev, two for ibonl.
    const auto ibdev = reinterpret_cast<int (*)(int, int, int, int, int, int)>(dlsym(lib.handle, "ibdev"));
    const auto ibonl = reinterpret_cast<int (*)(int, int)>(dlsym(lib.handle, "ibonl"));
    const auto ibsta = reinterpret_cast<int (*)()>(dlsym(lib.handle, "Ibsta"));
    const auto iberr = reinterpret_cast<int (*)()>(dlsym(lib.handle, "Iberr"));
    EXPECT_LT(ibdev(7, 18, 0, T1s, 1, 0), 0);  // no board 7
    EXPECT_TRUE(ibsta() & ERR);
    EXPECT_EQ(iberr(), ENEB);
    const int ud = ibdev(0, 18, 0, T1s, 1, 0);
    ASSERT_GE(ud, 0);
    // A call that succeeds has to clear the ERR left by the failed ibdev above.
    EXPECT_FALSE(ibsta() & ERR);
    EXPECT_EQ(ibonl(ud, 0) & ERR, 0);
}

TEST(SimGpibEntryPoints, LinuxLibraryAnswersThroughItsOwnNamesOnItsOwnBus) {
    SimGpibControl linux_control(ZETA_SIM_GPIB_LINUX_PATH);
    SimGpibControl main_control(ZETA_SIM_GPIB_PATH);
    ASSERT_TRUE(linux_control.reset());
    ASSERT_TRUE(main_control.configure("board 0"));  // the main library's bus has no devices now
    // The flag selects the Linux spellings; with the default, binding would throw on ibfindA,
    // which this library does not export.
    Driver gpib(linux_control.handle(), true);

    // The main library accepts GPIB0 as well, so this difference in case handling belongs to the
    // Linux-names library.
    EXPECT_EQ(gpib.ibfind("GPIB0"), -1);  // boards by their names as configured only
    EXPECT_EQ(gpib.ibfind("gpib0"), 0);
    const int ud = gpib.ibdev(0, 18, 0, T1s, 1, 0);
    ASSERT_GE(ud, 0);
    gpib.write(ud, "*IDN?\n");
    // The main library's bus has nothing at 18, so an answer here can come only from a bus that
    // the Linux-names library keeps for itself.
    EXPECT_EQ(gpib.read(ud).rfind("Norvale Technologies,K2602B,", 0), 0u);
    EXPECT_TRUE(*gpib.sta & END);
    EXPECT_EQ(gpib.ibonl(ud, 0) & ERR, 0);
    EXPECT_NE(linux_control.call_log().find("ibfind(\"gpib0\")"), std::string::npos);
    // Replaces the bare board set up above with the start-up bus.
    main_control.reset();
}

}  // namespace
}  // namespace zeta::sim::gpib_test

// Binding the driver library by name: the GPIB-32 spellings, the Linux GPIB
// spellings, status words offered only as functions, a library that lacks entry
// points, no library at all, and what an object's creation reports when binding fails.
#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "ni488_test_support.h"
#include "platform/automation/variant.h"

namespace zeta::ni488 {
namespace {

using namespace testing;
using ::testing::HasSubstr;

/// Sets ZETA_GPIB_LIBRARY for one scope and restores what was there.
class ScopedLibrary {
public:
    explicit ScopedLibrary(const char* value) {
        if (const char* old = std::getenv("ZETA_GPIB_LIBRARY")) old_ = old;
        if (value)
            setenv("ZETA_GPIB_LIBRARY", value, 1);
        else
            unsetenv("ZETA_GPIB_LIBRARY");
    }
    ~ScopedLibrary() {
        if (old_)
            setenv("ZETA_GPIB_LIBRARY", old_->c_str(), 1);
        else
            unsetenv("ZETA_GPIB_LIBRARY");
    }

private:
    std::optional<std::string> old_;
};

bool still_loaded(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

TEST(Binding, DefaultLibraryName) {
    ScopedLibrary none(nullptr);
    EXPECT_EQ(gpib_library_name(), "libgpib.so.0");
    ScopedLibrary empty("");
    EXPECT_EQ(gpib_library_name(), "libgpib.so.0");
}

TEST(Binding, GpibSpellingsFirst) {
    std::string why;
    auto driver = GpibDriver::load_from(kSimLibrary, &why);
    ASSERT_TRUE(driver) << why;
    for (bool used_linux : driver->used_linux_names()) EXPECT_FALSE(used_linux);
    EXPECT_EQ(driver->used_linux_names().size(), entry_point_names().size());
    EXPECT_EQ(driver->calls().ibfindA, reinterpret_cast<int (*)(const char*)>(dlsym(driver->handle(), "ibfindA")));
}

TEST(Binding, LinuxSpellingsWhenThatIsAllThereIs) {
    std::string why;
    auto driver = GpibDriver::load_from(kSimLinuxLibrary, &why);
    ASSERT_TRUE(driver) << why;
    const auto names = entry_point_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(driver->used_linux_names()[i], !names[i].linux_name.empty()) << names[i].name;
    EXPECT_EQ(static_cast<void*>(driver->calls().user_ibsta), dlsym(driver->handle(), "ibsta"));
}

TEST(Binding, StatusWordsThroughFunctionsWhereTheLibraryHasNoData) {
    std::string why;
    auto with_data = GpibDriver::load_from(kSimLibrary, &why);
    ASSERT_TRUE(with_data) << why;
    EXPECT_FALSE(with_data->status_word_functions());
    EXPECT_EQ(with_data->calls().ibsta_function, nullptr);

    auto driver = GpibDriver::load_from(kSimFunctionWordsLibrary, &why);
    ASSERT_TRUE(driver) << why;
    EXPECT_TRUE(driver->status_word_functions());
    EXPECT_EQ(reinterpret_cast<void*>(driver->calls().ibsta_function), dlsym(driver->handle(), "Ibsta"));
    EXPECT_EQ(reinterpret_cast<void*>(driver->calls().iberr_function), dlsym(driver->handle(), "Iberr"));
    EXPECT_EQ(reinterpret_cast<void*>(driver->calls().ibcnt_function), dlsym(driver->handle(), "Ibcnt"));
}

// Every flavour of the library, through an object: an exchange, and a failure whose
// error number and status come from the status words.
TEST(Binding, AnObjectTalksOverEveryFlavourOfTheLibrary) {
    for (const char* library : {kSimLibrary, kSimLinuxLibrary, kSimFunctionWordsLibrary}) {
        SCOPED_TRACE(library);
        ScopedLibrary scoped(library);
        zeta::sim::SimGpibControl bus(library);  // each library has its own bus
        ASSERT_TRUE(bus.configure("time_scale 0.01; board 0 pad 0; device 0 18 model=K2601B"));
        HRESULT hr = S_OK;
        ComPtr<IIOGpib> io = make_gpib(&hr);
        ASSERT_TRUE(io) << take_error().description.utf8();
        ASSERT_EQ(io->Connect(Variant(u"GPIB0::18::INSTR")), S_OK) << take_error().description.utf8();
        Variant answer;
        ASSERT_EQ(io->Query(Variant(u"*IDN?"), &answer), S_OK) << take_error().description.utf8();
        EXPECT_THAT(answer.as_bstr().utf8(), HasSubstr("K2601B"));
        EXPECT_THAT(bus.call_log(), HasSubstr("ibwrt("));  // through the library's own bus
        // Nothing to read: the time limit runs out, told by ibsta and iberr.
        ASSERT_EQ(io->put_Timeout(100), S_OK);
        ComPtr<io::IResponse> response;
        EXPECT_EQ(io->Read(response.put()), io::NVLIO_E_TIMEOUT);
        EXPECT_EQ(take_error().description, u"Timeout occurred");
        ComPtr<io::IInitialize> init;
        ASSERT_EQ(io->get_Initializer(init.put()), S_OK);
        EXPECT_EQ(init->Close(), S_OK);
        EXPECT_EQ(bus.open_descriptors(), 0);
    }
}

TEST(Binding, MissingEntryPointFailsAndFreesTheLibrary) {
    std::string why;
    EXPECT_FALSE(GpibDriver::load_from(kPartialLibrary, &why));
    EXPECT_THAT(why, HasSubstr("lacks the entry point ibeos"));
    EXPECT_FALSE(still_loaded(kPartialLibrary));
}

TEST(Binding, NoLibrary) {
    std::string why;
    EXPECT_FALSE(GpibDriver::load_from("/nonexistent/libgpib.so.0", &why));
    EXPECT_THAT(why, HasSubstr("cannot load /nonexistent/libgpib.so.0"));
}

TEST(Binding, CreationFailsWithoutAUsableLibrary) {
    for (const char* library : {kPartialLibrary, "/nonexistent/libgpib.so.0"}) {
        ScopedLibrary scoped(library);
        const long before = live_ni488_records();
        HRESULT hr = S_OK;
        EXPECT_FALSE(make_gpib(&hr)) << library;
        EXPECT_EQ(hr, io::NVLIO_E_FAILED);
        const ErrorFields e = take_error();
        EXPECT_EQ(e.description, u"Could not load NI-488.2 Library.");
        EXPECT_EQ(e.help_context, 3u);
        EXPECT_EQ(e.help_file, u"NvlIOUtils.hlp");
        EXPECT_EQ(e.source, u"NvlIONI488.GPIB.1");
        EXPECT_FALSE(last_binding_failure().empty());
        EXPECT_EQ(live_ni488_records(), before);  // the record went with the object
    }
    EXPECT_FALSE(still_loaded(kPartialLibrary));
}

// The Linux library knows its boards by the names of its configuration ("gpib0") and
// compares them exactly: a board written in capitals is found by its lower-case name.
TEST(Binding, BoardNamesInCapitalsReachALibraryThatComparesExactly) {
    ScopedLibrary scoped(kSimLinuxLibrary);
    zeta::sim::SimGpibControl bus(kSimLinuxLibrary);
    ASSERT_TRUE(bus.configure("time_scale 0.01; board 0 pad 0; device 0 18"));
    ComPtr<IIOGpib> io = make_gpib();
    ASSERT_TRUE(io);
    VARIANT_BOOL supported = VARIANT_FALSE;
    EXPECT_EQ(io->CheckAddress(Bstr(u"GPIB0"), &supported), S_OK);
    EXPECT_EQ(supported, VARIANT_TRUE);
    ASSERT_EQ(io->Connect(Variant(u"GPIB0")), S_OK) << take_error().description.utf8();
    std::int16_t board = -1;
    ASSERT_EQ(io->get_BoardNumber(&board), S_OK);
    EXPECT_EQ(board, 0);
    EXPECT_THAT(bus.call_log(), HasSubstr("ibfind(\"gpib0\")"));
    ComPtr<io::IInitialize> init;
    ASSERT_EQ(io->get_Initializer(init.put()), S_OK);
    EXPECT_EQ(init->Close(), S_OK);
    // A name that is not found in either form still fails.
    EXPECT_EQ(io->Connect(Variant(u"GPIB7")), io::NVLIO_E_FAILED);
    EXPECT_EQ(take_error().description, u"Could not open instrument.");
    EXPECT_EQ(bus.open_descriptors(), 0);
}

TEST(Binding, HookSeesTheTableBeforeTheFirstCall) {
    ScopedLibrary scoped(kSimLibrary);
    static int calls = 0;
    static int (*real_ibclr)(int) = nullptr;
    calls = 0;
    BindingHook previous = set_binding_hook([](GpibEntryPoints& t) {
        real_ibclr = t.ibclr;
        t.ibclr = [](int ud) {
            ++calls;
            return real_ibclr(ud);
        };
    });
    zeta::sim::SimGpibControl bus(kSimLibrary);
    ASSERT_TRUE(bus.configure("time_scale 0.01; board 0 pad 0; device 0 18"));
    ComPtr<IIOGpib> io = make_gpib();
    ASSERT_TRUE(io);
    ASSERT_EQ(io->Connect(Variant(u"GPIB0::18::INSTR")), S_OK);
    EXPECT_EQ(io->Clear(), S_OK);
    EXPECT_EQ(calls, 1);
    io.reset();
    set_binding_hook(std::move(previous));
}

}  // namespace
}  // namespace zeta::ni488

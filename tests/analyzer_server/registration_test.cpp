// The module NvlZeta as clients meet it: loaded with dlopen, registered into a scratch
// registry with its own DllRegisterServer, the registry entries of its four classes
// and its type library, creation of "NvlZeta.ZetaEZ" through the registry by program
// identifier (connected to a simulated analyzer), the class objects it serves,
// unloading, and unregistration.
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analyzer_server/interfaces.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/registry/registry.h"
#include "tests/analyzer_server/sim_fixture.h"

namespace zeta::server {
namespace {

using namespace automation;
using registry::Hive;
using registry::Registry;
namespace fs = std::filesystem;

// Loads the module as a shared library and checks it through its exported entry points and the
// registry entries it writes. Each test points ZETA_REGISTRY at a scratch database before opening
// it, and all but the type library test then have the module register itself there. The entries
// are read back, used to resolve and create classes, or removed again, with kRows as the expected
// table. This helper takes the pending error information for failure messages, so a second call
// does not return the same error.
std::string error_description() { return read_error_fields(take_error_info().get()).description.utf8(); }

// The module opened the way a registration tool opens it.
class ModuleHandle {
public:
    // RTLD_NOW resolves every function at load time, so an unresolved one shows up in ok() and not
    // in the middle of a test. RTLD_LOCAL keeps the module's symbols out of the lookups of
    // libraries loaded later.
    ModuleHandle() : h_(dlopen(ZETA_NVLZETA_MODULE, RTLD_NOW | RTLD_LOCAL)) {}
    ~ModuleHandle() {
        if (h_) dlclose(h_);
    }
    // A copy would close the same handle a second time.
    ModuleHandle(const ModuleHandle&) = delete;
    ModuleHandle& operator=(const ModuleHandle&) = delete;

    bool ok() const { return h_ != nullptr; }
    template <class F>
    F entry(const char* name) const {
        // dlsym gives null for a name that is not exported, so callers check the result. F must
        // match the exported function's real signature, as nothing verifies the cast.
        return reinterpret_cast<F>(dlsym(h_, name));
    }
    HRESULT call(const char* name) const {
        auto fn = entry<HRESULT (*)()>(name);
        // A missing entry point becomes a failing result, so the caller's check fails instead of a
        // null pointer being called.
        return fn ? fn() : E_NOTIMPL;
    }

private:
    void* h_;
};

// One class as the registry should show it: progid carries the version number and independent is
// the same name without it.
struct ClassRow {
    Guid clsid;
    const char* progid;
    const char* independent;
    const char* description;
};

const ClassRow kRows[] = {
    {CLSID_ZetaCore, "NvlZeta.ZetaCore.1", "NvlZeta.ZetaCore", "NvlZetaX Class"},
    {CLSID_ZetaEZ, "NvlZeta.ZetaEZ.1", "NvlZeta.ZetaEZ", "NvlZetaEZ Class"},
    {CLSID_Utilities, "NvlZeta.Utilities.1", "NvlZeta.Utilities", "UtilitiesNvlZeta Class"},
    {CLSID_ErrorHandler, "NvlZeta.ErrorHandler.1", "NvlZeta.ErrorHandler", "ErrorHandlerNvlZeta Class"},
};

constexpr const char* kLibId = "{57CC1220-71FE-11D3-9CC6-0060B0FB1DE5}";

// Every test gets a registry database of its own.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zeta-nvlzeta-reg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // getenv returns null for an unset variable, from which no std::string may be built, hence
        // the empty string in that case.
        saved_registry_ = getenv("ZETA_REGISTRY") ? getenv("ZETA_REGISTRY") : "";
        setenv("ZETA_REGISTRY", (dir_ / "registry.db").c_str(), 1);
        // Has to follow the setenv above, or the default registry would be opened instead of the
        // scratch one.
        reg_ = Registry::open_default();
        ASSERT_NE(reg_, nullptr);
        ASSERT_TRUE(module_.ok()) << dlerror();
        clear_error_info();
    }
    void TearDown() override {
        free_unused_modules();
        // The database is closed before the directory that holds it is removed.
        reg_.reset();
        setenv("ZETA_REGISTRY", saved_registry_.c_str(), 1);
        std::error_code ec;
        // The overload with an error code does not throw, so a failed clean-up cannot end the test
        // run.
        fs::remove_all(dir_, ec);
        clear_error_info();
    }

    void register_module() { ASSERT_EQ(module_.call("DllRegisterServer"), S_OK) << error_description(); }

    std::string value(const std::string& path, std::string_view name = "") {
        std::string v;
        // A marker that no expected value equals, so a missing entry is told apart from an empty
        // one in the failure message.
        if (reg_->get_string(Hive::ClassesRoot, path, name, &v) != registry::Error::Ok) return "<absent>";
        return v;
    }
    std::vector<std::string> subkeys(const std::string& path) {
        std::vector<std::string> out;
        reg_->enum_subkeys(Hive::ClassesRoot, path, &out);
        // Sorting makes the result independent of the enumeration order; expected lists must
        // therefore be written in alphabetical order.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Loaded when the fixture is constructed, which is before SetUp changes ZETA_REGISTRY.
    ModuleHandle module_;
    std::unique_ptr<Registry> reg_;
    fs::path dir_;
    std::string saved_registry_;
};

TEST_F(RegistrationTest, RegistersEveryClassAsListed) {
    register_module();
    const std::string path = fs::canonical(ZETA_NVLZETA_MODULE).string();
    for (const ClassRow& r : kRows) {
        SCOPED_TRACE(r.progid);
        const std::string clsid = r.clsid.to_string();
        EXPECT_EQ(value(r.progid), r.description);
        EXPECT_EQ(value(std::string(r.progid) + "\\CLSID"), clsid);
        // The whole list is compared, so an extra subkey fails as well as a missing one.
        EXPECT_EQ(subkeys(r.progid), (std::vector<std::string>{"CLSID"}));

        EXPECT_EQ(value(r.independent), r.description);
        EXPECT_EQ(value(std::string(r.independent) + "\\CLSID"), clsid);
        // CurVer leads from the name without a version to the current one, for example from
        // NvlZeta.ZetaEZ to NvlZeta.ZetaEZ.1.
        EXPECT_EQ(value(std::string(r.independent) + "\\CurVer"), r.progid);

        const std::string key = "CLSID\\" + clsid;
        EXPECT_EQ(value(key), r.description);
        EXPECT_EQ(value(key + "\\ProgID"), r.progid);
        EXPECT_EQ(value(key + "\\VersionIndependentProgID"), r.independent);
        EXPECT_TRUE(reg_->key_exists(Hive::ClassesRoot, key + "\\Programmable"));
        // Both sides are made canonical, so a symbolic link or relative part in the path does not
        // matter. canonical throws for a path that does not exist, which fails the test when the
        // entry is absent.
        EXPECT_EQ(fs::canonical(value(key + "\\InprocServer32")).string(), path);
        EXPECT_EQ(value(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
        EXPECT_EQ(value(key + "\\TypeLib"), kLibId);
        EXPECT_EQ(subkeys(key), (std::vector<std::string>{"InprocServer32", "ProgID", "Programmable", "TypeLib",
                                                          "VersionIndependentProgID"}));
    }
    EXPECT_EQ(value(std::string("TypeLib\\") + kLibId + "\\1.0"), "Norvale Zeta Instrument Automation Server");
    EXPECT_EQ(fs::canonical(value(std::string("TypeLib\\") + kLibId + "\\1.0\\409\\linux")).string(), path);
}

TEST_F(RegistrationTest, ProgramIdentifiersResolveToTheServedClasses) {
    register_module();
    auto get_class_object = module_.entry<DllGetClassObjectFunction>("DllGetClassObject");
    ASSERT_NE(get_class_object, nullptr);
    for (const ClassRow& r : kRows) {
        SCOPED_TRACE(r.progid);
        CLSID versioned, independent;
        ASSERT_EQ(clsid_from_progid(std::string_view(r.progid), &versioned), S_OK);
        ASSERT_EQ(clsid_from_progid(std::string_view(r.independent), &independent), S_OK);
        EXPECT_EQ(versioned, r.clsid);
        EXPECT_EQ(independent, r.clsid);
        ComPtr<IClassFactory> factory;
        // The identifiers were resolved through the registry, but the factory is asked of the
        // module directly, so each half is checked without the other.
        EXPECT_EQ(get_class_object(r.clsid, IClassFactory::iid, factory.put_void()), S_OK);
    }
    ComPtr<IClassFactory> none;
    // A well-formed identifier that is not in kRows: the module must refuse classes it does not
    // serve.
    EXPECT_EQ(get_class_object(Guid::literal("{57CC1299-71FE-11D3-9CC6-0060B0FB1DE5}"), IClassFactory::iid,
                               none.put_void()),
              CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(RegistrationTest, ClientCreatesZetaEZByProgramIdentifierAndConnects) {
    register_module();
    ASSERT_EQ(testing::register_test_classes(), S_OK);
    // Declared before the objects that connect to it, so it is destroyed after them.
    sim::ScopedSimInstrument bench("registration_bench", sim::config_for_model("K2605B"));

    HRESULT hr = S_OK;
    // Uses the name without a version, so creation depends on the entries just registered.
    ComPtr<IZetaEZ> ez = create<IZetaEZ>("NvlZeta.ZetaEZ", &hr);
    ASSERT_TRUE(ez) << hresult_hex(hr) << " " << error_description();

    // The module looks up its own program identifiers in the registry.
    ComPtr<IUtilities> utilities;
    ASSERT_EQ(ez->get_Utilities(utilities.put()), S_OK);
    Bstr progid;
    ASSERT_EQ(utilities->get_ComponentProgID(&progid), S_OK);
    EXPECT_EQ(progid.utf8(), "NvlZeta.ZetaEZ.1");
    // Closing succeeds although nothing was connected yet; the Output after it then fails and
    // supplies error information whose source can be checked.
    ASSERT_EQ(ez->Close(), S_OK);
    EXPECT_EQ(ez->Output(Variant(Bstr(u"*CLS"))), E_FAIL);
    const ErrorFields f = read_error_fields(take_error_info().get());
    EXPECT_EQ(f.source.utf8(), "NvlZeta.ErrorHandler.1");

    // A script's path: everything through IDispatch.
    ComPtr<IDispatch> disp = ez.try_query<IDispatch>();
    ASSERT_TRUE(disp);
    ASSERT_EQ(dispatch_call(disp.get(), u"Connect", DISPATCH_METHOD, {Variant(Bstr::from_utf8(bench.address()))}),
              S_OK)
        << error_description();
    Variant connected;
    ASSERT_EQ(dispatch_call(disp.get(), u"ConnectedStatus", DISPATCH_PROPERTYGET, {}, &connected), S_OK);
    EXPECT_EQ(connected.vt(), VT_BOOL);
    EXPECT_EQ(connected.as_bool(), VARIANT_TRUE);
    Bstr model;
    ASSERT_EQ(utilities->get_InstrumentModel(&model), S_OK);
    EXPECT_EQ(model.utf8(), "K2605B");

    // The module stays loaded while its objects live, and unloads after.
    auto can_unload = module_.entry<DllCanUnloadNowFunction>("DllCanUnloadNow");
    ASSERT_NE(can_unload, nullptr);
    EXPECT_EQ(can_unload(), S_FALSE);
    // ez, disp and utilities each keep the group of objects alive, so the module may report S_OK
    // only once all three are released.
    disp.reset();
    utilities.reset();
    ez.reset();
    EXPECT_EQ(can_unload(), S_OK);
}

TEST_F(RegistrationTest, TypeLibraryIsHandedOutByTheModule) {
    auto get_type_lib = module_.entry<TypeLibSource>(TYPE_LIB_ENTRY_POINT);
    ASSERT_NE(get_type_lib, nullptr);
    ComPtr<ITypeLib> lib;
    // Asked of the entry point directly, without registering first: the library comes from the
    // module and not from a registry lookup.
    ASSERT_EQ(get_type_lib(LIBID_NvlZetaLib, lib.put()), S_OK);
    ComPtr<ITypeInfo> ez;
    // Looked up by class identifier, so this describes the class and not its interface; creatable
    // is a property of the class.
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_ZetaEZ, ez.put()), S_OK);
    TypeAttr attr;
    ASSERT_EQ(ez->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(attr.creatable);
}

TEST_F(RegistrationTest, UnregisterRemovesTheEntries) {
    // Registered first, since otherwise the absence checks below would pass without anything
    // having been removed.
    register_module();
    ASSERT_EQ(module_.call("DllUnregisterServer"), S_OK) << error_description();
    for (const ClassRow& r : kRows) {
        EXPECT_FALSE(reg_->key_exists(Hive::ClassesRoot, r.progid)) << r.progid;
        EXPECT_FALSE(reg_->key_exists(Hive::ClassesRoot, r.independent)) << r.independent;
        EXPECT_FALSE(reg_->key_exists(Hive::ClassesRoot, "CLSID\\" + r.clsid.to_string())) << r.progid;
    }
    EXPECT_FALSE(reg_->key_exists(Hive::ClassesRoot, std::string("TypeLib\\") + kLibId));
    HRESULT hr = S_OK;
    EXPECT_FALSE(create<IZetaEZ>("NvlZeta.ZetaEZ", &hr));
    // Creation stops at the lookup of the program identifier, before any class is sought. hr
    // started as S_OK, so the code was set by the call.
    EXPECT_EQ(hr, CO_E_CLASSSTRING);
}

}  // namespace
}  // namespace zeta::server

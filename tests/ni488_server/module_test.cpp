// The module NvlNI488.so as clients use it: registered with DllRegisterServer, its
// class created by program identifier through the registry (which loads the module),
// its type library found through the module, and unregistered again. This test does
// not link the server classes.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "io_contract/interfaces.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/automation/type_info.h"
#include "platform/registry/registry.h"
#include "simulator/gpib/sim_gpib_control.h"
#include "tests/support/type_library_dump.h"

namespace {

using namespace zeta::automation;
using zeta::io::IIOGpib;
using ::testing::HasSubstr;

// The three identifiers differ only in the last digit of the first group: E8 is the library, E9
// the class and EA the initializer.
constexpr Guid kClsid = Guid::literal("{AFF8D8E9-CE0D-11D3-98BB-00108301CB39}");
constexpr Guid kInitClsid = Guid::literal("{AFF8D8EA-CE0D-11D3-98BB-00108301CB39}");
constexpr Guid kLibId = Guid::literal("{AFF8D8E8-CE0D-11D3-98BB-00108301CB39}");

// The module is loaded once per suite but registered again before each test, so a test that
// unregisters it cannot spoil the next one, whatever the order.
class ModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Must be set before the driver library is looked up, so that the module binds to the
        // simulated bus; the 1 replaces a value already in the environment.
        setenv("ZETA_GPIB_LIBRARY", ZETA_SIM_GPIB_LIBRARY, 1);
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test;
        // RTLD_LOCAL keeps the module's symbols from resolving references in libraries loaded
        // later.
        module_ = dlopen(ZETA_NVLNI488_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        if (module_) dlclose(module_);
    }
    // Most runs register over an existing registration, which must succeed as well.
    void SetUp() override { ASSERT_EQ(entry<HRESULT (*)()>("DllRegisterServer")(), S_OK); }

    // F must match the entry's real signature exactly, because the cast from the looked-up address
    // checks nothing.
    template <class F>
    static F entry(const char* name) {
        void* p = dlsym(module_, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }

    // Shared by the tests of a suite. The derived suite inherits the set-up and tear-down, so it
    // opens the module anew and stores its own handle here.
    static inline void* module_ = nullptr;
};

TEST_F(ModuleTest, ExportsOnlyTheEntryPoints) {
    for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer",
                             "DllGetTypeLib"})
        EXPECT_NE(dlsym(module_, name), nullptr) << name;
    EXPECT_EQ(dlsym(module_, "create_ni488"), nullptr);
}

TEST_F(ModuleTest, Registration) {
    CLSID clsid;
    ASSERT_EQ(clsid_from_progid("NvlIONI488.GPIB", &clsid), S_OK);
    EXPECT_EQ(clsid, kClsid);
    // Both the plain and the versioned identifier lead to the class, but the reverse lookup below
    // gives the versioned one.
    ASSERT_EQ(clsid_from_progid("NvlIONI488.GPIB.1", &clsid), S_OK);
    EXPECT_EQ(clsid, kClsid);
    std::string text;
    ASSERT_EQ(progid_from_clsid(kClsid, &text), S_OK);
    EXPECT_EQ(text, "NvlIONI488.GPIB.1");
    // Starts at a value other than the expected one, so a lookup that leaves it unwritten fails
    // the comparison.
    ThreadingModel model = ThreadingModel::Single;
    ASSERT_EQ(threading_model_of(kClsid, &model), S_OK);
    EXPECT_EQ(model, ThreadingModel::Both);
    ASSERT_EQ(inproc_server_of(kClsid, &text), S_OK);
    // Only the file name is compared, since the directory depends on the build.
    EXPECT_THAT(text, HasSubstr("NvlNI488.so"));

    auto reg = zeta::registry::Registry::open_default();
    ASSERT_TRUE(reg);
    const std::string key = "CLSID\\" + kClsid.to_string();
    EXPECT_TRUE(reg->key_exists(zeta::registry::Hive::ClassesRoot, key + "\\Programmable"));
    ASSERT_EQ(reg->get_string(zeta::registry::Hive::ClassesRoot, key, "", &text), zeta::registry::Error::Ok);
    EXPECT_EQ(text, "NvlNI488 Class");
    // CurVer leads from the plain identifier to the version in force.
    ASSERT_EQ(reg->get_string(zeta::registry::Hive::ClassesRoot, "NvlIONI488.GPIB\\CurVer", "", &text),
              zeta::registry::Error::Ok);
    EXPECT_EQ(text, "NvlIONI488.GPIB.1");
    EXPECT_TRUE(reg->key_exists(zeta::registry::Hive::ClassesRoot, "TypeLib\\" + kLibId.to_string() + "\\1.0"));

    // The initializer is made by its owner only.
    EXPECT_NE(progid_from_clsid(kInitClsid, &text), S_OK);
    EXPECT_FALSE(reg->key_exists(zeta::registry::Hive::ClassesRoot, "CLSID\\" + kInitClsid.to_string()));
    // The initializer's lookup fails on purpose; error information it may have left on the thread
    // must not reach a later test.
    clear_error_info();
}

TEST_F(ModuleTest, CreatedByProgramIdentifierTalksToTheInstrument) {
    // Must name the same library as the environment variable, or the configuration would go to a
    // bus the module does not use.
    zeta::sim::SimGpibControl bus(ZETA_SIM_GPIB_LIBRARY);
    // The scale shortens waits: the default limit of 3000 ms, read back below, lasts 30 ms here.
    ASSERT_TRUE(bus.configure("time_scale 0.01; board 0 pad 0; device 0 18 model=K2601B"));
    HRESULT hr = S_OK;
    // Goes from the identifier through the registry to the module's class factory, so it relies on
    // the registration made in SetUp.
    ComPtr<IIOGpib> io = create<IIOGpib>("NvlIONI488.GPIB", &hr);
    ASSERT_TRUE(io) << hresult_hex(hr) << " " << read_error_fields(take_error_info().get()).description.utf8();
    ASSERT_EQ(io->Connect(Variant(u"GPIB0::18::INSTR")), S_OK);
    Variant answer;
    ASSERT_EQ(io->Query(Variant(u"*IDN?"), &answer), S_OK);
    EXPECT_THAT(answer.as_bstr().utf8(), HasSubstr("K2601B"));
    Bstr progid;
    io->get_ComponentProgID(&progid);
    EXPECT_EQ(progid, u"NvlIONI488.GPIB.1");

    // By name through IDispatch, as scripts call it.
    Variant timeout;
    ASSERT_EQ(dispatch_call(io.get(), u"Timeout", DISPATCH_PROPERTYGET, {}, &timeout), S_OK);
    EXPECT_EQ(timeout, Variant(3000));
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(io->GetTypeInfo(0, 0, info.put()), S_OK);
    TypeAttr attr;
    info->GetTypeAttr(&attr);
    // The type information must describe the object's own interface, not one it derives from.
    EXPECT_EQ(attr.guid, IIOGpib::iid);
    // Releasing the last reference has to close the session, although Close was not called; only
    // then can the descriptor count be 0.
    io.reset();
    EXPECT_EQ(bus.open_descriptors(), 0);
}

// The library the module hands out, against tests/golden/NorvaleIONI488Lib.typelib.txt
// (its identity and help file, INI488IOInit, the classes with their interfaces and
// flags); and that the class's own type information resolves into it.
class TypeLibraryGolden : public ModuleTest {};

TEST_F(TypeLibraryGolden, NorvaleIONI488Lib) {
    ComPtr<ITypeLib> lib;
    // The module is asked directly, so this does not depend on the type library's registry entry.
    ASSERT_EQ(entry<TypeLibSource>("DllGetTypeLib")(kLibId, lib.put()), S_OK);
    std::shared_ptr<const LibraryDesc> desc;
    ASSERT_EQ(lib->GetLibraryDesc(&desc), S_OK);
    ASSERT_TRUE(desc);
    zeta::testing::expect_golden_type_library("NorvaleIONI488Lib", zeta::testing::dump_type_library(*desc));

    ComPtr<ITypeInfo> init;
    // The initializer has no CLSID key in the registry, yet the library must still describe it
    // under its own identifier.
    ASSERT_EQ(lib->FindTypeInfo(u"NvlNI488Init", init.put()), S_OK);
    TypeAttr attr;
    init->GetTypeAttr(&attr);
    EXPECT_EQ(attr.guid, kInitClsid);
}

TEST_F(ModuleTest, UnregisterRemovesTheClass) {
    ASSERT_EQ(entry<HRESULT (*)()>("DllUnregisterServer")(), S_OK);
    CLSID clsid;
    EXPECT_NE(clsid_from_progid("NvlIONI488.GPIB", &clsid), S_OK);
    HRESULT hr = S_OK;
    // Created by class identifier this time: removing only the program identifiers would leave
    // this route open. The module itself is still loaded through module_, so the refusal comes
    // from the missing registration.
    EXPECT_FALSE(create<IIOGpib>(kClsid, &hr));
    clear_error_info();
}

}  // namespace

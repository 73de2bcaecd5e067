// The module NvlInstrumentState as clients meet it: registered into a scratch registry
// with its own DllRegisterServer beside the module hostutil, "NvlInstrumentState.ItemStateInfo"
// created by program identifier through the registry, its members called by name through
// dispatch, and a state file written and read by the hostutil module, which makes the
// item again by program identifier.
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "host_utilities/interfaces.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/registry/registry.h"
#include "state_manager/interfaces.h"

namespace zeta::state {
namespace {

using namespace automation;
namespace fs = std::filesystem;

// Registers two modules in a scratch registry, then carries one item through them: created by
// program identifier, filled by name, written to a file, read back as a second object and
// compared. Registration must come first because creation looks the classes up in that registry.
// Later the type library is inspected, and everything obtained from a module is released before
// that module may be unloaded. The helper here takes the pending error text; the assertions stream
// it only on failure, so passing checks leave the error information alone.
std::string error_description() { return read_error_fields(take_error_info().get()).description.utf8(); }

// Calls the module's own registration entry point. E_FAIL means that the library did not load,
// E_NOTIMPL that it lacks the export. Looking the symbol up through `h` picks this module's
// function, although both modules export the same name.
HRESULT register_module(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) return E_FAIL;
    auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
    // The call must finish before `dlclose`, since `fn` points into the module's code.
    const HRESULT hr = fn ? fn() : E_NOTIMPL;
    dlclose(h);
    return hr;
}

TEST(StateManagerModule, RegisteredClassesWorkAcrossModulesByProgramIdentifier) {
    char tmpl[] = "/tmp/zeta-state-module-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    // Set before the first registration, so that the entries go to the scratch directory; the 1
    // replaces a value inherited from the environment.
    setenv("ZETA_REGISTRY", (dir / "registry.db").c_str(), 1);
    ASSERT_EQ(register_module(ZETA_NVLINSTRUMENTSTATE_MODULE), S_OK) << error_description();
    ASSERT_EQ(register_module(ZETA_HOSTUTIL_MODULE), S_OK) << error_description();

    {
        // The block limits the lifetime of this registry handle, which is gone before the first
        // object is created.
        auto reg = registry::Registry::open_default();
        ASSERT_NE(reg, nullptr);
        std::string v;
        // The class is reached both ways: the program identifier without a version leads to the
        // class identifier and the current version, and for the control the class identifier leads
        // back to the versioned name.
        ASSERT_EQ(reg->get_string(registry::Hive::ClassesRoot, "NvlInstrumentState.ItemStateInfo\\CLSID", "", &v),
                  registry::Error::Ok);
        EXPECT_EQ(v, CLSID_ItemStateInfo.to_string());
        ASSERT_EQ(reg->get_string(registry::Hive::ClassesRoot, "NvlInstrumentState.ItemStateInfo\\CurVer", "", &v),
                  registry::Error::Ok);
        EXPECT_EQ(v, "NvlInstrumentState.ItemStateInfo.1");
        ASSERT_EQ(reg->get_string(registry::Hive::ClassesRoot,
                                  "CLSID\\" + CLSID_InstrumentState.to_string() + "\\ProgID", "", &v),
                  registry::Error::Ok);
        EXPECT_EQ(v, "NvlInstrumentState.InstrumentState.1");
    }

    HRESULT hr = S_OK;
    ComPtr<IDispatch> item = create<IDispatch>("NvlInstrumentState.ItemStateInfo", &hr);
    ASSERT_TRUE(item) << hresult_hex(hr) << " " << error_description();
    // The zero in the middle and the 255 would expose a path that treats the data as text or stops
    // at a zero byte.
    const std::vector<std::uint8_t> data = {9, 8, 7, 0, 255};
    ASSERT_EQ(dispatch_call(item.get(), u"Name", DISPATCH_PROPERTYPUT, {Variant(Bstr(u"Across"))}), S_OK);
    ASSERT_EQ(dispatch_call(item.get(), u"Model", DISPATCH_PROPERTYPUT, {Variant(Bstr(u"K2602B"))}), S_OK);
    // The bytes travel as an array of VT_UI1 inside a variant, the form in which the getter is
    // expected to return them below.
    ASSERT_EQ(dispatch_call(item.get(), u"data", DISPATCH_PROPERTYPUT,
                            {Variant::array(SafeArray::from<std::uint8_t>(VT_UI1, std::span(data)))}),
              S_OK);

    ComPtr<hostutil::IVCUtilities> util = create<hostutil::IVCUtilities>("hostutil.VCUtilities", &hr);
    ASSERT_TRUE(util) << hresult_hex(hr) << " " << error_description();
    const std::string file = (dir / "across.sta").string();
    ASSERT_EQ(util->WriteObjectToFile(item.get(), Bstr::from_utf8(file)), S_OK) << error_description();
    ComPtr<IDispatch> back;
    // Only the file and the program identifier go in, so the values read from `back` must come
    // from the file and not from `item`.
    ASSERT_EQ(util->ReadObjectFromFile(Bstr(u"NvlInstrumentState.ItemStateInfo"), Bstr::from_utf8(file), back.put()),
              S_OK)
        << error_description();
    Variant name, model, bytes;
    ASSERT_EQ(dispatch_call(back.get(), u"Name", DISPATCH_PROPERTYGET, {}, &name), S_OK);
    ASSERT_EQ(dispatch_call(back.get(), u"Model", DISPATCH_PROPERTYGET, {}, &model), S_OK);
    ASSERT_EQ(dispatch_call(back.get(), u"data", DISPATCH_PROPERTYGET, {}, &bytes), S_OK);
    EXPECT_EQ(name.as_bstr().str(), u"Across");
    EXPECT_EQ(model.as_bstr().str(), u"K2602B");
    // Checked before the next line dereferences the array.
    ASSERT_TRUE(bytes.as_array());
    auto got = bytes.as_array()->data<std::uint8_t>();
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), data);

    // The type information answers through the object itself, and the module hands
    // out its library: the creatable item with PropertyBagHack beside its default
    // interface, the control marked as one.
    std::uint32_t count = 0;
    EXPECT_EQ(back->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    {
        // This handle holds its own reference to the library, apart from whatever object creation
        // holds, and is paired with the `dlclose` below.
        void* h = dlopen(ZETA_NVLINSTRUMENTSTATE_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr);
        using GetTypeLib = HRESULT (*)(const Guid&, ITypeLib**);
        auto get_type_lib = reinterpret_cast<GetTypeLib>(dlsym(h, "DllGetTypeLib"));
        ASSERT_NE(get_type_lib, nullptr);
        ComPtr<ITypeLib> lib;
        ASSERT_EQ(get_type_lib(LIBID_NvlInstrumentState, lib.put()), S_OK);
        ComPtr<ITypeInfo> cls;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_ItemStateInfo, cls.put()), S_OK);
        TypeAttr attr;
        ASSERT_EQ(cls->GetTypeAttr(&attr), S_OK);
        EXPECT_TRUE(attr.creatable);
        // Fatal, because index 1 below, counted from zero, needs a second interface.
        ASSERT_EQ(attr.interface_count, 2u);
        ClassInterface second;
        ASSERT_EQ(cls->GetImplType(1, &second), S_OK);
        EXPECT_EQ(second.iid, hostifc::PropertyBagHack::iid);
        ComPtr<ITypeInfo> control;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_InstrumentState, control.put()), S_OK);
        ASSERT_EQ(control->GetTypeAttr(&attr), S_OK);
        EXPECT_TRUE(attr.control);
        // These pointers lead to code in the module, so they are released before its handle is
        // closed; left to their destructors, they would be released after it.
        lib.reset();
        cls.reset();
        control.reset();
        dlclose(h);
    }

    // The objects go first, because a module with live objects must stay loaded; only then can the
    // unused ones be freed.
    item.reset();
    back.reset();
    util.reset();
    free_unused_modules();
    std::error_code ec;
    // The overload with `ec` reports failure without throwing, so a leftover file does not fail
    // the test.
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zeta::state

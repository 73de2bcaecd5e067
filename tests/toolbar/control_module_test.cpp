// The module ZetaControlProj as a host meets it: registered into a scratch registry by
// its own DllRegisterServer, the control made by program identifier through the
// registry, its toolbar commands found by name through dispatch.
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/automation/property_bag.h"
#include "platform/host_ifc/host_ifc.h"
#include "toolbar/zeta_control.h"

namespace zeta::toolbar::testing {
namespace {

using namespace automation;

// The scratch registry has to be in place before the module registers itself, and the control is
// then made by name alone, so a wrong entry written by DllRegisterServer shows up here as a failed
// create.
TEST(ZetaControlProjModule, TheControlComesFromTheRegistry) {
    char tmpl[] = "/tmp/zeta-control-module-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    setenv("ZETA_REGISTRY", (dir / "registry.db").c_str(), 1);
    // RTLD_NOW makes an unresolved function fail here, with its text in dlerror, instead of at a
    // later call. RTLD_LOCAL keeps the module's symbols out of the global scope, so the entry
    // point is looked up through the handle.
    void* h = dlopen(ZETA_CONTROL_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK) << read_error_fields(take_error_info().get()).description.utf8();
    {
        HRESULT hr = S_OK;
        ComPtr<IDispatch> control = create<IDispatch>("ZetaControlProj.ZetaControl", &hr);
        ASSERT_TRUE(control) << hresult_hex(hr);
        struct Member {
            const char16_t* name;
            DISPID id;
        };
        // Name and number are checked as pairs, since a caller may keep the number instead of the
        // name. The table skips 6 and 9.
        for (const Member& m : {Member{u"ConnectedApplication", 1}, Member{u"DoConnect", 2},
                                Member{u"DoDataTransfer", 3}, Member{u"StartTransfer", 4},
                                Member{u"StopTransfer", 5}, Member{u"DoSaveScreenImage", 7},
                                Member{u"DoSetup", 8}, Member{u"DoAbout", 10}}) {
            const char16_t* names[] = {m.name};
            // Zero is none of the expected identifiers, so a lookup that leaves id untouched fails
            // the comparison.
            DISPID id = 0;
            EXPECT_EQ(control->GetIDsOfNames(GUID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
            EXPECT_EQ(id, m.id);
        }
        EXPECT_TRUE(control.try_query<hostifc::ISetupInterface>());
        EXPECT_TRUE(control.try_query<_Utilities>());
        auto persist = control.try_query<IPersistPropertyBag>();
        ASSERT_TRUE(persist);
        CLSID clsid;
        // The class identifier comes from the object itself and must be that of the class behind
        // the program identifier.
        ASSERT_EQ(persist->GetClassID(&clsid), S_OK);
        EXPECT_EQ(clsid, CLSID_ZetaControl);
    }
    // Runs after the block above has released the control and its interfaces.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zeta::toolbar::testing

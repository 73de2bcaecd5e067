// The module NvlIOSettingProj as the toolbar meets it: registered into a scratch
// registry by its own DllRegisterServer, its classes made by program identifier through
// the registry, and its type library naming the control's event interface.
#include <stdlib.h>

#include <filesystem>

#include "io_fixture.h"
#include "io_setting/interfaces.h"
#include "platform/automation/connection_point.h"
#include "platform/automation/module.h"
#include "platform/automation/type_info.h"

namespace zeta::iosetting::test {
namespace {

TEST(NvlIOSettingProjModule, ClassesComeFromTheRegistry) {
    char tmpl[] = "/tmp/zeta-iosetting-module-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    setenv("ZETA_REGISTRY", (dir / "registry.db").c_str(), 1);
    void* h = dlopen(ZETA_NVLIOSETTINGPROJ_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK) << error_text();
    {
        HRESULT hr = S_OK;
        ComPtr<_IOSettingsClass> settings = create<_IOSettingsClass>("NvlIOSettingProj.IOSettingsClass", &hr);
        ASSERT_TRUE(settings) << hresult_hex(hr) << " " << error_text();
        Variant host;
        ASSERT_EQ(settings->get_SelectedHost(&host), S_OK);
        EXPECT_EQ(host.as_bstr().str(), u"");
        ComPtr<_IOSetting> control = create<_IOSetting>("NvlIOSettingProj.IOSetting.1", &hr);
        ASSERT_TRUE(control) << hresult_hex(hr) << " " << error_text();
        VARIANT_BOOL visible = VARIANT_FALSE;
        ASSERT_EQ(control->get_ConnectButtonsVisible(&visible), S_OK);
        EXPECT_EQ(visible, VARIANT_TRUE);
        ComPtr<IConnectionPointContainer> points = control.try_query<IConnectionPointContainer>();
        ASSERT_TRUE(points);
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(points->FindConnectionPoint(__IOSetting::iid, point.put()), S_OK);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zeta::iosetting::test

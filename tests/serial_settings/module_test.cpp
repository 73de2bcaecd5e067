// The module SerialCtlProj as the connection settings and the toolbar meet it:
// registered into a scratch registry by its own DllRegisterServer, its classes made
// by program identifier through the registry, with the defaults each starts with.
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "serial_settings/interfaces.h"

namespace zeta::serial {
namespace {

using namespace automation;

TEST(SerialCtlProjModule, ClassesComeFromTheRegistryWithTheirDefaults) {
    char tmpl[] = "/tmp/zeta-serial-module-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    setenv("ZETA_REGISTRY", (dir / "registry.db").c_str(), 1);
    void* h = dlopen(ZETA_SERIALCTLPROJ_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK) << read_error_fields(take_error_info().get()).description.utf8();
    {
        HRESULT hr = S_OK;
        ComPtr<RS232Interface> config = create<RS232Interface>("SerialCtlProj.RS232Config", &hr);
        ASSERT_TRUE(config) << hresult_hex(hr);
        std::int32_t v = 0;
        ASSERT_EQ(config->get_handshake(&v), S_OK);
        EXPECT_EQ(v, 4);
        ComPtr<_RS232Ctl> ctl = create<_RS232Ctl>("SerialCtlProj.RS232Ctl.1", &hr);
        ASSERT_TRUE(ctl) << hresult_hex(hr);
        ASSERT_EQ(ctl->get_RS232Interface_handshake(&v), S_OK);
        EXPECT_EQ(v, 3);
        EXPECT_TRUE(ctl.try_query<RS232Interface>());
    }
    dlclose(h);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zeta::serial

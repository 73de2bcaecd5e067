/*
 * Keeps one table of the creatable classes and uses it both for the module's entry points and for
 * registration within the process. The constructor publishes the type library first and registers
 * nothing if that fails.
 */
#include "io_setting/registration.h"

#include "io_setting/io_setting.h"
#include "io_setting/io_settings_class.h"
#include "io_setting/type_library.h"
#include "platform/automation/module.h"

namespace zeta::iosetting {

using namespace automation;

namespace {

constexpr ClassEntry kClasses[] = {
    {CLSID_IOSettingsClass, create_io_settings_class, "NvlIOSettingProj.IOSettingsClass.1",
     "NvlIOSettingProj.IOSettingsClass", "IOSettingsClass Class", ThreadingModel::Apartment, LIBID_NvlIOSettingProj},
    {CLSID_IOSetting, create_io_setting, "NvlIOSettingProj.IOSetting.1", "NvlIOSettingProj.IOSetting",
     "IOSetting Control", ThreadingModel::Apartment, LIBID_NvlIOSettingProj},
};

}  // namespace

std::span<const ClassEntry> io_setting_classes() noexcept { return kClasses; }

LocalIOSettingClasses::LocalIOSettingClasses() noexcept {
    hr_ = publish_io_setting_type_library();
    if (failed(hr_)) return;
    // Stops at the first failure and keeps its code. registered_ counts only successes: if the
    // second entry fails it is 1, and the destructor revokes just the first.
    for (const ClassEntry& e : kClasses) {
        const HRESULT hr = register_local_class(e);
        if (failed(hr)) {
            hr_ = hr;
            break;
        }
        ++registered_;
    }
}

LocalIOSettingClasses::~LocalIOSettingClasses() {
    for (std::size_t i = 0; i < registered_; ++i) revoke_local_class(kClasses[i].clsid);
}

}  // namespace zeta::iosetting

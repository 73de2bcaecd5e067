// The classes of the module NvlIOSettingProj and its type library entry.
#pragma once

#include <span>

#include "io_setting/interfaces.h"
#include "platform/automation/class_factory.h"

namespace zeta::iosetting {

/// IOSettingsClass ("NvlIOSettingProj.IOSettingsClass") and IOSetting
/// ("NvlIOSettingProj.IOSetting"), threading model Apartment.
std::span<const automation::ClassEntry> io_setting_classes() noexcept;

inline constexpr automation::TypeLibEntry kIOSettingTypeLibEntry{LIBID_NvlIOSettingProj, kNvlIOSettingProjMajor,
                                                                  kNvlIOSettingProjMinor, "NvlIOSettingProj"};

/// Enters every class of io_setting_classes() in this process's local class table for
/// the lifetime of the object, and publishes the type library.
class LocalIOSettingClasses {
public:
    LocalIOSettingClasses() noexcept;
    ~LocalIOSettingClasses();
    LocalIOSettingClasses(const LocalIOSettingClasses&) = delete;
    LocalIOSettingClasses& operator=(const LocalIOSettingClasses&) = delete;
    automation::HRESULT result() const noexcept { return hr_; }

private:
    automation::HRESULT hr_ = automation::S_OK;
    std::size_t registered_ = 0;
};

}  // namespace zeta::iosetting

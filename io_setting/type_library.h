// The type library NvlIOSettingProj: _IOSettingsClass, _IOSetting, __IOSetting and the
// classes IOSettingsClass and IOSetting (a control); it imports NvlIOUtils (IIO) and
// NvlInstrumentState (_Collection).
#pragma once

#include <memory>

#include "platform/automation/type_info.h"

namespace zeta::iosetting {

std::shared_ptr<const automation::LibraryDesc> io_setting_type_library_desc();

/// Publishes NvlIOSettingProj; harmless to repeat.
automation::HRESULT publish_io_setting_type_library(automation::ITypeLib** out = nullptr) noexcept;

}  // namespace zeta::iosetting

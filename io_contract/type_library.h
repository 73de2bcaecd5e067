// The type library NvlIOUtils: every interface of the I/O contract, its enumerations
// and the classes of the I/O library, with their identifiers.
#pragma once

#include <memory>

#include "platform/automation/guid.h"
#include "platform/automation/type_info.h"

namespace zeta::io {

inline constexpr automation::Guid LIBID_NvlIOUtils = automation::Guid::literal("{AFF8D8E7-CE0D-11D3-98BB-00108301CB39}");
inline constexpr std::uint16_t kNvlIOUtilsMajor = 1;
inline constexpr std::uint16_t kNvlIOUtilsMinor = 0;

/// The manager (IIOManager), program identifier "NvlIOUtils.NvlIOManager".
inline constexpr automation::Guid CLSID_NvlIOManager =
    automation::Guid::literal("{AFF8D8E1-CE0D-11D3-98BB-00108301CB39}");
// The classes Response {AFF8D8DF-...}, Writer {AFF8D8E0-...} and NvlUtilsObject
// {AFF8D8E2-...} are described here too; their identifiers are declared beside their
// implementations in platform/io_library.

/// The library's description: the interfaces (IComponentInfo, IIO, IIOGpib,
/// IIOSerial, IInitialize, IIOEvents, ILogEvents, IIOManager, IIOCollection,
/// IResponse, IResponseFields, IWrite, IIOUtility, IResponseSource), the
/// enumerations of enums.h and the four classes. Built once; throws only when a
/// member table cannot be built.
std::shared_ptr<const automation::LibraryDesc> io_type_library_desc();

/// Publishes the library in this process's catalogue (again, harmlessly, when it is
/// there already) and hands it out through out when given.
automation::HRESULT publish_io_type_library(automation::ITypeLib** out = nullptr) noexcept;

}  // namespace zeta::io

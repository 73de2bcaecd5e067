// The type library NvlZetaLib: the interfaces, enumerations and classes of the
// analyzer server, importing NvlIOUtils for IComponentInfo, ILogEvents and
// NvlIO_Logging.
#pragma once

#include <memory>

#include "platform/automation/type_info.h"

namespace zeta::server {

/// The library's description: IEZ, IZetaEZ, IUtilities, IZetaCore, IForwardWriteLog,
/// ISupportDeviceConnect, IErrorHandler, Nvl_ImageFormat, NvlZeta_SweepMode and the
/// classes ZetaEZ (the only creatable one; default IZetaEZ, default source
/// ILogEvents), ZetaCore (hidden), Utilities and ErrorHandler (hidden). Built once;
/// throws only when a member table cannot be built.
std::shared_ptr<const automation::LibraryDesc> zeta_type_library_desc();

/// Publishes NvlZetaLib (and the imported NvlIOUtils) in this process's catalogue
/// and hands it out through out when given. Harmless to repeat.
automation::HRESULT publish_zeta_type_library(automation::ITypeLib** out = nullptr) noexcept;

}  // namespace zeta::server

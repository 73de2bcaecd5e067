// The host-interface library HostIfc: the contracts between the office-side controls
// and whoever owns them.
//
//   PropertyBagHack  an object's whole persisted state as one byte array and back
//                    (what state files and embedded controls' data carry);
//   ISetupInterface  the live instrument as the state manager sees it: its model and
//                    version, its present state read and written as state data, and
//                    the reader of the older product's state files.
//
// Both are dual: callable through their slots and by dispatch identifier. The
// members are declared in slot order; nothing may be inserted or reordered.
#pragma once

#include <cstdint>

#include "platform/automation/bstr.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/guid.h"
#include "platform/automation/variant.h"

namespace zeta::hostifc {

using automation::Bstr;
using automation::HRESULT;
using automation::IDispatch;
using automation::Variant;

inline constexpr automation::Guid LIBID_HostIfc = automation::Guid::literal("{EC137C4C-17C4-4B10-A8A0-E359CA2386BE}");
inline constexpr std::uint16_t kHostIfcMajor = 1;
inline constexpr std::uint16_t kHostIfcMinor = 0;

/// An object's persisted state as one byte array. Dispatch identifiers 1 and 2.
struct PropertyBagHack : IDispatch {
    ZETA_INTERFACE("{D15E67C0-C7A6-11D3-B92C-0060B0C3347F}", IDispatch);

    /// 1: the object's state as a byte array (VT_ARRAY | VT_UI1).
    virtual HRESULT WritePropertiesToVariant(Variant* result) = 0;
    /// 2: replaces the object's state with one WritePropertiesToVariant produced.
    virtual HRESULT ReadPropertiesFromVariant(const Variant& data) = 0;

protected:
    ~PropertyBagHack() = default;
};

/// The instrument behind a state manager. Dispatch identifiers 1 to 4.
struct ISetupInterface : IDispatch {
    ZETA_INTERFACE("{2C5BEA1A-57D9-4E60-8F18-5182C50DA853}", IDispatch);

    /// 1: model of the connected analyzer ("K2601B").
    virtual HRESULT get_Model(Bstr* pVal) = 0;
    /// 2: the analyzer's present state, read from it (a byte array).
    virtual HRESULT get_SetupValue(Variant* pVal) = 0;
    /// 2: sends saved state data to the analyzer and makes it the present state.
    virtual HRESULT put_SetupValue(const Variant& newVal) = 0;
    /// 3: firmware version of the connected analyzer.
    virtual HRESULT get_Version(Bstr* pVal) = 0;
    /// 4: reads a state file of the older product into a new object of class
    /// returnObjectProgID (model, version "*", data set; name empty). *result is
    /// null (and the call succeeds) when the file is no such file.
    virtual HRESULT GetLegacyTessaroFileInfo(const Bstr& fileName, const Bstr& returnObjectProgID,
                                             IDispatch** result) = 0;

protected:
    ~ISetupInterface() = default;
};

const automation::InterfaceTable<PropertyBagHack>& dispatch_table(automation::dispatch_tag<PropertyBagHack>);
const automation::InterfaceTable<ISetupInterface>& dispatch_table(automation::dispatch_tag<ISetupInterface>);

/// The library's description: PropertyBagHack and ISetupInterface (no classes: the
/// implementations belong to the components).
std::shared_ptr<const automation::LibraryDesc> host_ifc_type_library_desc();
/// Publishes HostIfc in this process's catalogue; harmless to repeat.
HRESULT publish_host_ifc_type_library(automation::ITypeLib** out = nullptr) noexcept;

}  // namespace zeta::hostifc

// The automation interfaces of the instrument state manager NvlInstrumentState:
// _ItemStateInfo (one saved state), _StateInfo (the list of saved states and the link
// to the live instrument), _Collection (the keyed list of states that StateInfo
// Items hands out) and _InstrumentState (the state manager control), with the class
// and library identifiers of the module and the member tables that IDispatch and the
// type library NvlInstrumentState are answered from.
//
// The members of each interface are declared in slot order: a virtual function's
// position is its slot, so nothing may be inserted or reordered. Every member returns
// an HRESULT and leaves thread error information on failure.
#pragma once

#include <cstdint>

#include "platform/automation/bstr.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/guid.h"
#include "platform/automation/property_bag.h"
#include "platform/automation/variant.h"
#include "platform/host_ifc/host_ifc.h"

namespace zeta::state {

using automation::Bstr;
using automation::ComPtr;
using automation::Guid;
using automation::HRESULT;
using automation::IDispatch;
using automation::IPropertyBag;
using automation::IUnknown;
using automation::Variant;
using hostifc::ISetupInterface;
using hostifc::PropertyBagHack;

// ---- identifiers of the module ----

inline constexpr Guid LIBID_NvlInstrumentState = Guid::literal("{F3245544-80EB-4E17-9715-639B81E43829}");
inline constexpr std::uint16_t kNvlInstrumentStateMajor = 1;
inline constexpr std::uint16_t kNvlInstrumentStateMinor = 0;

inline constexpr Guid CLSID_ItemStateInfo = Guid::literal("{CE6BEC18-A96D-414A-B683-620CF404E8A4}");
inline constexpr Guid CLSID_StateInfo = Guid::literal("{613F8049-1993-45FF-91CB-0CFADFC15F39}");
inline constexpr Guid CLSID_InstrumentState = Guid::literal("{088E38E9-D6FD-4481-AD67-CC18010EE5C3}");

/// The program identifier new state items are made by (state files, older-product files).
inline constexpr std::u16string_view kItemStateInfoProgId = u"NvlInstrumentState.ItemStateInfo";

/// The most states a list can keep: its count is persisted as a 16-bit signed integer.
inline constexpr std::int32_t kMaxStates = 32767;

// ---- interfaces ----

/// One saved instrument state. Dispatch identifiers 1 to 6.
struct _ItemStateInfo : IDispatch {
    ZETA_INTERFACE("{CAA0CF3E-DAFF-44A6-B978-88C3CBBD49A9}", IDispatch);

    /// 1: Model and then Version from the setup interface; nothing else changes.
    virtual HRESULT Init(ISetupInterface* setupInt) = 0;
    virtual HRESULT get_Name(Bstr* pVal) = 0;  ///< 2
    virtual HRESULT put_Name(const Bstr& newVal) = 0;
    virtual HRESULT get_Description(Bstr* pVal) = 0;  ///< 3
    virtual HRESULT put_Description(const Bstr& newVal) = 0;
    virtual HRESULT get_data(Variant* pVal) = 0;  ///< 4: the state data (a byte array), Empty until captured
    virtual HRESULT put_data(const Variant& newVal) = 0;
    virtual HRESULT get_Model(Bstr* pVal) = 0;  ///< 5
    virtual HRESULT put_Model(const Bstr& newVal) = 0;
    virtual HRESULT get_Version(Bstr* pVal) = 0;  ///< 6; "*" for an item of an older-product file
    virtual HRESULT put_Version(const Bstr& newVal) = 0;

protected:
    ~_ItemStateInfo() = default;
};

/// An ordered list of values, positions from 1, each optionally under a key that is
/// unique without regard to letter case. Item (DISPID_VALUE), Add (1), Count (2),
/// Remove (3), _NewEnum (DISPID_NEWENUM).
struct _Collection : IDispatch {
    ZETA_INTERFACE("{BB4339F3-FB14-4AEA-90E0-272034AD2AA4}", IDispatch);

    /// A position from 1 or a key (a string). DISP_E_BADINDEX / E_INVALIDARG when
    /// there is no such item.
    virtual HRESULT Item(const Variant& Index, Variant* pVal) = 0;
    /// Appends (or inserts before / after the item named by position or key). A key
    /// already in use fails with E_INVALIDARG and leaves the collection unchanged.
    virtual HRESULT Add(const Variant& Item, const Variant& Key, const Variant& Before, const Variant& After) = 0;
    virtual HRESULT Count(std::int32_t* pVal) = 0;
    virtual HRESULT Remove(const Variant& Index) = 0;
    virtual HRESULT _NewEnum(IUnknown** pVal) = 0;

protected:
    ~_Collection() = default;
};

/// The list of saved states. Dispatch identifiers 1 to 5.
struct _StateInfo : IDispatch {
    ZETA_INTERFACE("{DB79089E-C5A4-462D-BBD0-88A9C7EA51AC}", IDispatch);

    /// 1: the collection itself (callers add, look up and remove through it).
    virtual HRESULT get_Items(_Collection** pVal) = 0;
    virtual HRESULT put_Items(_Collection* newVal) = 0;
    /// 2: the live instrument while the state manager is in use; never persisted.
    virtual HRESULT get_SetupInterface(ISetupInterface** pVal) = 0;
    virtual HRESULT put_SetupInterface(ISetupInterface* newVal) = 0;
    /// 3: an extra file-dialog filter entry for older-product files ("Desc|*.ext"),
    /// empty for none; never persisted.
    virtual HRESULT get_LegacyLodestarFileMask(Variant* pVal) = 0;
    virtual HRESULT put_LegacyLodestarFileMask(const Variant& newVal) = 0;
    /// 4: replaces the items with those stored in propbag.
    virtual HRESULT ReadProperties(IPropertyBag* propbag) = 0;
    /// 5: stores the items in propbag ("StateinfoNumStates", "Stateinfoitem1", ...).
    virtual HRESULT WriteProperties(IPropertyBag* propbag) = 0;

protected:
    ~_StateInfo() = default;
};

/// The state manager control. Dispatch identifiers 1 and 2.
struct _InstrumentState : IDispatch {
    ZETA_INTERFACE("{7C679A2E-E9E7-4111-B1B7-8298FA845A86}", IDispatch);

    /// 1: the StateInfo shown; putting one fills the list from its Items.
    virtual HRESULT get_InstrumentStateInfo(IDispatch** pVal) = 0;
    virtual HRESULT put_InstrumentStateInfo(IDispatch* newVal) = 0;
    /// 2: removes the current-state marker from every entry.
    virtual HRESULT ClearSelectedIcon() = 0;

protected:
    ~_InstrumentState() = default;
};

// ---- member tables ----

using automation::dispatch_tag;
using automation::InterfaceTable;

const InterfaceTable<_ItemStateInfo>& dispatch_table(dispatch_tag<_ItemStateInfo>);
const InterfaceTable<_Collection>& dispatch_table(dispatch_tag<_Collection>);
const InterfaceTable<_StateInfo>& dispatch_table(dispatch_tag<_StateInfo>);
const InterfaceTable<_InstrumentState>& dispatch_table(dispatch_tag<_InstrumentState>);

}  // namespace zeta::state

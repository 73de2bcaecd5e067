// The automation interfaces of the office host utilities hostutil: IVCUtilities (the
// utility object's default interface) and IDebugContainer (which a control outside
// any OLE container may offer to name its stand-in container), with the class and
// library identifiers of the module and the member tables that IDispatch and the type
// library HOSTUTILLib are answered from. Objects are written to files through
// HostIfc's PropertyBagHack (platform/host_ifc/host_ifc.h).
//
// The members are declared in slot order: a virtual function's position is its slot,
// so nothing may be inserted or reordered.
#pragma once

#include <cstdint>

#include "platform/automation/bstr.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/guid.h"
#include "platform/automation/variant.h"
#include "platform/host_ifc/host_ifc.h"

namespace zeta::hostutil {

using automation::Bstr;
using automation::ComPtr;
using automation::DISPID;
using automation::Guid;
using automation::HRESULT;
using automation::IDispatch;
using automation::IUnknown;
using automation::Variant;
using hostifc::PropertyBagHack;

/// A C Boolean argument: true is -1 (VARIANT_TRUE) for these members.
using BOOL = std::int32_t;

// ---- identifiers of the module ----

inline constexpr Guid LIBID_HOSTUTILLib = Guid::literal("{99B89641-48E8-11D3-B90D-0060B0C3347F}");
inline constexpr std::uint16_t kHostUtilLibMajor = 1;
inline constexpr std::uint16_t kHostUtilLibMinor = 0;
inline constexpr Guid CLSID_VCUtilities = Guid::literal("{E33126A7-48F1-11D3-B90D-0060B0C3347F}");

// ---- interfaces of the office object models the utilities ask for ----

inline constexpr Guid IID_ExcelWorkbook = Guid::literal("{000208DA-0000-0000-C000-000000000046}");
inline constexpr Guid IID_ExcelOLEObjects = Guid::literal("{000208A3-0000-0000-C000-000000000046}");
inline constexpr Guid IID_ExcelOLEObject = Guid::literal("{000208A2-0000-0000-C000-000000000046}");
inline constexpr Guid IID_WordDocument = Guid::literal("{0002096B-0000-0000-C000-000000000046}");
inline constexpr Guid IID_WordShapes = Guid::literal("{0002099F-0000-0000-C000-000000000046}");
inline constexpr Guid IID_WordShape = Guid::literal("{000209A0-0000-0000-C000-000000000046}");
inline constexpr Guid IID_WordOLEFormat = Guid::literal("{00020933-0000-0000-C000-000000000046}");

/// The utility object's interface. Dispatch identifiers 1 to 11.
struct IVCUtilities : IDispatch {
    ZETA_INTERFACE("{E33126A6-48F1-11D3-B90D-0060B0C3347F}", IDispatch);

    /// 1: writes the bytes of a one-dimensional byte array to fileName (a whole new
    /// file, put in place atomically).
    virtual HRESULT WriteVariantToTempFile(const Variant& data, const Bstr& fileName) = 0;
    /// 2: the control of class progid embedded in the workbook; with addCtl true (-1)
    /// one is embedded in a new very hidden worksheet when none is found. Null, S_OK
    /// when none is found and addCtl is not true.
    virtual HRESULT AddObjectToExcelWorkbook(IDispatch* wbookObj, const Bstr& progid, BOOL addCtl,
                                             IDispatch** obj) = 0;
    /// 3: the same for a word-processor document (an OLE control shape).
    virtual HRESULT AddObjectToWordDocument(IDispatch* docObj, const Bstr& progid, BOOL addCtl, IDispatch** obj) = 0;
    /// 4: the object's PropertyBagHack bytes into the stream "Object" of a compound file.
    virtual HRESULT WriteObjectToFile(IDispatch* obj, const Bstr& fileName) = 0;
    /// 5: a new object of class progid, loaded from the stream "Object" of a compound file.
    virtual HRESULT ReadObjectFromFile(const Bstr& progid, const Bstr& fileName, IDispatch** obj) = 0;
    /// 6: the extension of a file name, dot included (".sta"); empty when none.
    virtual HRESULT FileSuffix(const Bstr& fileName, Bstr* suffix) = 0;
    /// 7: the workbook that holds the control (through its OLE containers).
    virtual HRESULT GetContainingExcelWorkbook(IDispatch* ctl, IDispatch** wbook) = 0;
    /// 8: the document that holds the control.
    virtual HRESULT GetContainingWordDocument(IDispatch* ctl, IDispatch** doc) = 0;
    /// 9: the object's stream persistence (IPersistStreamInit Save) as a byte array from 1.
    virtual HRESULT PersistObjectToVariant(IDispatch* obj, Variant* objData) = 0;
    /// 10: loads the object (IPersistStreamInit Load) from a byte array.
    virtual HRESULT PersistObjectFromVariant(IDispatch* obj, const Variant& data) = 0;
    /// 11: the window token of the host frame in which the control is active in place.
    virtual HRESULT GetAppFrameWindow(IDispatch* obj, std::int32_t* hWnd) = 0;

protected:
    ~IVCUtilities() = default;
};

/// Offered by a control that is not embedded in an OLE container (a test host): the
/// object that stands in for its container during the container search.
/// Dispatch identifier 1.
struct IDebugContainer : IDispatch {
    ZETA_INTERFACE("{C91CB5C0-A1B9-11D3-81AB-945D0FC10000}", IDispatch);

    virtual HRESULT get_DbgContainer(IDispatch** pVal) = 0;
    virtual HRESULT put_DbgContainer(IDispatch* newVal) = 0;

protected:
    ~IDebugContainer() = default;
};

// ---- member tables ----

using automation::dispatch_tag;
using automation::InterfaceTable;

const InterfaceTable<IVCUtilities>& dispatch_table(dispatch_tag<IVCUtilities>);
const InterfaceTable<IDebugContainer>& dispatch_table(dispatch_tag<IDebugContainer>);

}  // namespace zeta::hostutil

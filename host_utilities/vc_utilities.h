// CVCUtilities, the one class of hostutil: finds the workbook or document that holds
// a control and the host's frame window, embeds controls in workbooks and documents,
// turns an object's stream persistence into a byte array and back, writes byte
// arrays to files and objects to object files (object_file.h) and reads them back.
// It keeps no state between calls.
//
// Failures return an HRESULT and leave error information (source
// "hostutil.VCUtilities", interface IVCUtilities) whose description names what
// failed: the file and the system error, the host member that raised the error.
// Errors the office host raises while a control is embedded are also shown in a
// topmost message box titled "Error" (platform/ui) before E_FAIL is returned.
#pragma once

#include <string>
#include <string_view>

#include "host_utilities/interfaces.h"
#include "io_contract/errors.h"
#include "platform/automation/object.h"

namespace zeta::hostutil {

/// Source named in the error information of every failure.
inline constexpr std::u16string_view kHostUtilSource = u"hostutil.VCUtilities";
/// Title of the message box that shows an error raised by the office host.
inline constexpr std::string_view kHostErrorTitle = "Error";

// Structured storage results of the object file members.
inline constexpr HRESULT STG_E_FILENOTFOUND = automation::hresult(0x80030002);
inline constexpr HRESULT STG_E_PATHNOTFOUND = automation::hresult(0x80030003);
inline constexpr HRESULT STG_E_ACCESSDENIED = automation::hresult(0x80030005);
inline constexpr HRESULT STG_E_WRITEFAULT = automation::hresult(0x8003001D);
inline constexpr HRESULT STG_E_READFAULT = automation::hresult(0x8003001E);
inline constexpr HRESULT STG_E_INVALIDHEADER = automation::hresult(0x800300FB);
inline constexpr HRESULT STG_E_INVALIDNAME = automation::hresult(0x800300FC);
inline constexpr HRESULT STG_E_DOCFILECORRUPT = automation::hresult(0x80030109);
inline constexpr HRESULT STG_E_DOCFILETOOLARGE = automation::hresult(0x80030111);

/// The extension of a file name, dot included: a leading drive ("C:") is set aside,
/// and the extension runs from the last dot after the last '\' or '/' to the end;
/// empty when there is no such dot.
std::u16string file_suffix(std::u16string_view file_name);

class CVCUtilities final
    : public automation::Object<CVCUtilities, automation::DispatchImpl<IVCUtilities>, io::SupportsErrorInfo<IVCUtilities>> {
public:
    CVCUtilities() = default;

    HRESULT WriteVariantToTempFile(const Variant& data, const Bstr& fileName) override;
    HRESULT AddObjectToExcelWorkbook(IDispatch* wbookObj, const Bstr& progid, BOOL addCtl, IDispatch** obj) override;
    HRESULT AddObjectToWordDocument(IDispatch* docObj, const Bstr& progid, BOOL addCtl, IDispatch** obj) override;
    HRESULT WriteObjectToFile(IDispatch* obj, const Bstr& fileName) override;
    HRESULT ReadObjectFromFile(const Bstr& progid, const Bstr& fileName, IDispatch** obj) override;
    HRESULT FileSuffix(const Bstr& fileName, Bstr* suffix) override;
    HRESULT GetContainingExcelWorkbook(IDispatch* ctl, IDispatch** wbook) override;
    HRESULT GetContainingWordDocument(IDispatch* ctl, IDispatch** doc) override;
    HRESULT PersistObjectToVariant(IDispatch* obj, Variant* objData) override;
    HRESULT PersistObjectFromVariant(IDispatch* obj, const Variant& data) override;
    HRESULT GetAppFrameWindow(IDispatch* obj, std::int32_t* hWnd) override;
};

/// Class factory creator of VCUtilities (may be aggregated), for the module's class table.
HRESULT create_vc_utilities(IUnknown* outer, const Guid& riid, void** out) noexcept;

namespace detail {

/// Sets the utilities' error information and returns hr.
HRESULT fail(HRESULT hr, std::u16string_view description) noexcept;
HRESULT fail(HRESULT hr, const std::string& description) noexcept;

/// The container search: the object that holds ctl and answers the interface
/// wanted, returned as that interface's IDispatch. E_FAIL when there is none.
HRESULT find_containing(IDispatch* ctl, const Guid& wanted, std::u16string_view what, IDispatch** out) noexcept;

}  // namespace detail

}  // namespace zeta::hostutil

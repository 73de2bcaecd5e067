// Screen images: GetScreenImage and SaveScreenImage of the core. Both capture the
// screen the same way:
//
//   long transfer (+60000 ms), :MMEM:CAT? "R:" [-> :MMEM:DEL "R:TESSR.WMF"],
//   :MMEM:STOR:SCR "R:TESSR.WMF", :MMEM:DATA? "R:TESSR.WMF" as bytes ("I1"),
//   load the metafile with the imaging kit, copy out the display area, rework it and
//   combine it back, device error test, end of the long transfer
//
// and then hand the picture out as a picture object (an enhanced metafile) or save it
// in the format the caller names or the file name's extension implies.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "analyzer_server/zeta_core.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "platform/imaging/enh_metafile.h"
#include "platform/imaging/kit.h"
#include "platform/imaging/picture.h"

namespace zeta::server {

using automation::ComPtr;
using automation::E_FAIL;
using automation::E_POINTER;
using automation::failed;
using automation::S_OK;
using automation::SafeArray;

namespace {

constexpr std::u16string_view kMsgGetScreenImage = u"IZetaEZ::GetScreenImage method failed";
constexpr std::u16string_view kMsgSaveScreenImage = u"IZetaEZ::SaveScreenImage method failed";
constexpr std::uint32_t kHelpGetScreenImage = 11;
constexpr std::uint32_t kHelpSaveScreenImage = 20;
constexpr std::u16string_view kMsgInvalidImage = u"Invalid image returned:\n";

constexpr std::u16string_view kCatalogQuery = u":MMEM:CAT? \"R:\"";
constexpr std::u16string_view kScreenFile = u"TESSR.WMF";
constexpr std::u16string_view kDeleteScreenFile = u":MMEM:DEL \"R:TESSR.WMF\"";
constexpr std::u16string_view kStoreScreen = u":MMEM:STOR:SCR \"R:TESSR.WMF\"";
constexpr std::u16string_view kDataQuery = u":MMEM:DATA? \"R:TESSR.WMF\"";

// The display area of the loaded picture that the capture reworks.
constexpr int kAreaLeft = 5;
constexpr int kAreaTop = 26;
constexpr int kAreaWidth = 511;
constexpr int kAreaHeight = 426;

/// How a format is saved.
struct SaveRow {
    Nvl_ImageFormat format;
    imaging::FileFormat file_format;
    int bits_per_pixel;
    int quality;
};

constexpr SaveRow kSaveRows[] = {
    {Nvl_ImageFormat_BMP, imaging::FileFormat::bmp, 8, 0}, {Nvl_ImageFormat_GIF, imaging::FileFormat::gif, 8, 0},
    {Nvl_ImageFormat_WMF, imaging::FileFormat::wmf, 8, 0}, {Nvl_ImageFormat_EMF, imaging::FileFormat::emf, 8, 0},
    {Nvl_ImageFormat_TIF, imaging::FileFormat::tif, 8, 0}, {Nvl_ImageFormat_JPG, imaging::FileFormat::jpeg, 24, 30},
};

/// Extensions of Nvl_ImageFormat_UseSuffix, in the order they are compared.
struct SuffixRow {
    std::u16string_view suffix;
    Nvl_ImageFormat format;
};

constexpr SuffixRow kSuffixes[] = {
    {u".bmp", Nvl_ImageFormat_BMP}, {u".wmf", Nvl_ImageFormat_WMF}, {u".gif", Nvl_ImageFormat_GIF},
    {u".tif", Nvl_ImageFormat_TIF}, {u".jpg", Nvl_ImageFormat_JPG}, {u".emf", Nvl_ImageFormat_EMF},
};

// The extension of a file name: from its last period on, when that period lies in
// the last path component; empty otherwise.
std::u16string_view extension_of(std::u16string_view filename) {
    const std::size_t dot = filename.rfind(u'.');
    if (dot == std::u16string_view::npos) return {};
    const std::size_t slash = filename.find_last_of(u"/\\");
    if (slash != std::u16string_view::npos && slash > dot) return {};
    return filename.substr(dot);
}

Nvl_ImageFormat format_for_suffix(std::u16string_view filename, Nvl_ImageFormat unchanged) {
    const std::u16string_view ext = extension_of(filename);
    for (const SuffixRow& row : kSuffixes)
        if (ext == row.suffix) return row.format;
    return unchanged;
}

/// The kit's text for a code, or one of ours for a code it has no text for.
std::u16string kit_text(int code) {
    if (auto text = imaging::kit_error_text(code)) return automation::utf8_to_utf16(*text);
    return u"Unknown imaging error " + automation::utf8_to_utf16(std::to_string(code));
}

// The bytes of the file as the data query delivered them: an array of one-byte
// elements, its element count taken from the first dimension's bounds. Anything
// else yields no bytes (which the kit refuses as no picture).
std::vector<std::uint8_t> file_bytes(const Variant& data) {
    const Variant value = data.deref();
    const SafeArray* array = value.is_array() ? value.as_array() : nullptr;
    if (!array || array->is_null() || array->dims() == 0) return {};
    const std::size_t n = array->count(1);
    if (array->element_type() == automation::VT_UI1) {
        const auto storage = array->data<std::uint8_t>();
        return std::vector<std::uint8_t>(storage.begin(),
                                         storage.begin() + static_cast<std::ptrdiff_t>(std::min(n, storage.size())));
    }
    if (array->element_type() == automation::VT_I1) {
        const auto storage = array->data<std::int8_t>();
        std::vector<std::uint8_t> out(std::min(n, storage.size()));
        std::transform(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(out.size()), out.begin(),
                       [](std::int8_t b) { return static_cast<std::uint8_t>(b); });
        return out;
    }
    return {};
}

// Runs the capture sequence into *bitmap. On failure the report is made (the
// primitive's, the kit's under "Invalid image returned:", or the device error test's)
// and its HRESULT returned; wrapper and help name the member, for the kit's failure
// that the member's wrapper reports.
HRESULT capture(CZetaCore& core, imaging::Bitmap* bitmap, std::u16string_view wrapper, std::uint32_t help) {
    if (HRESULT hr = core.CheckConnected(); failed(hr)) return hr;
    core.BeginLongTransfer(CZetaCore::kLongTransferExtra);

    // An old file would make the store fail. A catalog that cannot be read has been
    // reported by its primitive (which also ended the long transfer); the capture goes
    // on as if the file were not there.
    Variant catalog;
    if (!failed(core.QueryForVariantResult(kCatalogQuery, &catalog))) {
        Bstr text;
        if (catalog.vt() == automation::VT_BSTR)
            text = catalog.as_bstr();
        else if (failed(automation::to_bstr(catalog, &text)))
            text = Bstr();
        if (text.view().find(kScreenFile) != std::u16string_view::npos) core.SendWithNoArg(kDeleteScreenFile);
    }
    core.SendWithNoArg(kStoreScreen);

    Variant data;
    if (HRESULT hr = core.QueryForVariantResult(kDataQuery, u"I1", &data); failed(hr)) return hr;
    std::vector<std::uint8_t> bytes = file_bytes(data);
    data.clear();

    int rc = imaging::load_from_memory(bytes.data(), bitmap, 0, imaging::ColorOrder::native, bytes.size());
    if (rc == imaging::KIT_SUCCESS) {
        imaging::Bitmap area;
        rc = imaging::copy_rect(&area, bitmap, kAreaLeft, kAreaTop, kAreaWidth, kAreaHeight);
        if (rc == imaging::KIT_SUCCESS) rc = imaging::refresh_bitmap(&area);
        if (rc == imaging::KIT_SUCCESS)
            rc = imaging::combine_bitmap(bitmap, kAreaLeft, kAreaTop, kAreaWidth, kAreaHeight, &area, 0, 0,
                                         imaging::CombineMode::copy);
        imaging::free_bitmap(&area);
    }
    bytes = {};
    if (rc != imaging::KIT_SUCCESS) {
        imaging::free_bitmap(bitmap);
        // Reported, then passed on as the failure the member's wrapper reports: the
        // client reads the wrapper message over the kit's words.
        std::u16string message(kMsgInvalidImage);
        message += kit_text(rc);
        core.ReportError(message, E_FAIL);
        return core.ReportExceptionEx(wrapper, E_FAIL, help);
    }

    if (HRESULT hr = core.DeviceErrorCheck(); failed(hr)) {
        imaging::free_bitmap(bitmap);
        return hr;
    }
    core.EndLongTransfer();
    return S_OK;
}

}  // namespace

HRESULT CZetaCore::GetScreenImage(Nvl_ImageFormat, IDispatch** pVal) {
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    try {
        // The picture is the same whatever format is asked for.
        imaging::Bitmap screen;
        if (HRESULT hr = capture(*this, &screen, kMsgGetScreenImage, kHelpGetScreenImage); failed(hr)) return hr;
        std::unique_ptr<imaging::EnhMetafile> metafile = imaging::convert_to_emf(&screen);
        imaging::free_bitmap(&screen);
        if (!metafile) return ReportErrorEx(kMsgGetScreenImage, E_FAIL, kHelpGetScreenImage);
        ComPtr<imaging::IPictureDisp> picture;
        if (HRESULT hr = imaging::create_picture(std::move(metafile), imaging::IPictureDisp::iid, picture.put_void());
            failed(hr))
            return ReportErrorEx(kMsgGetScreenImage, hr, kHelpGetScreenImage);
        *pVal = picture.detach();
        return S_OK;
    } catch (...) {
        automation::hresult_from_current_exception(IZetaEZ::iid);
        return ReportExceptionEx(kMsgGetScreenImage, E_FAIL, kHelpGetScreenImage);
    }
}

HRESULT CZetaCore::SaveScreenImage(const Bstr& filename, Nvl_ImageFormat Format) {
    try {
        if (Format == Nvl_ImageFormat_UseSuffix) Format = format_for_suffix(filename.view(), Format);

        imaging::Bitmap screen;
        if (HRESULT hr = capture(*this, &screen, kMsgSaveScreenImage, kHelpSaveScreenImage); failed(hr)) return hr;

        const SaveRow* row = nullptr;
        for (const SaveRow& r : kSaveRows)
            if (r.format == Format) row = &r;
        // HiResBMP, and a suffix that names no format, cannot be saved.
        int rc = row ? imaging::KIT_SUCCESS
                     : (Format == Nvl_ImageFormat_HiResBMP ? imaging::KIT_ERROR_NOT_SUPPORTED
                                                           : imaging::KIT_ERROR_FILE_FORMAT);
        if (row && row->format == Nvl_ImageFormat_TIF) rc = imaging::prepare_for_tiff(&screen);
        if (rc == imaging::KIT_SUCCESS)
            rc = imaging::save_bitmap(filename.utf8(), &screen, row->file_format, row->bits_per_pixel, row->quality);
        imaging::free_bitmap(&screen);
        if (rc == imaging::KIT_SUCCESS) return S_OK;
        // The kit's text alone: nothing below it is pending.
        automation::clear_error_info();
        return ReportExceptionEx(kit_text(rc), E_FAIL, 0);
    } catch (...) {
        automation::hresult_from_current_exception(IZetaEZ::iid);
        return ReportExceptionEx(kMsgSaveScreenImage, E_FAIL, kHelpSaveScreenImage);
    }
}

}  // namespace zeta::server

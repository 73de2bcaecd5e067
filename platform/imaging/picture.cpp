/*
 * Exposes an enhanced metafile as an automation object. create_picture moves the metafile into a
 * CPicture and asks it for the requested interface; from then on size, rendering and saving are
 * passed on to that metafile. Kit codes from rendering and saving become HRESULTs in fail, which
 * also records an error description. dispatch_table supplies the names and numbers by which
 * late-bound callers reach the IPictureDisp members.
 */
#include "platform/imaging/picture.h"

#include <atomic>

#include "platform/automation/error_info.h"
#include "platform/automation/object.h"
#include "platform/imaging/enh_metafile.h"
#include "platform/imaging/kit.h"

namespace zeta::imaging {

using automation::E_FAIL;
using automation::E_INVALIDARG;
using automation::E_OUTOFMEMORY;
using automation::E_POINTER;
using automation::S_OK;

namespace {

constexpr std::u16string_view picture_source = u"Zeta.Picture";

// The atomic increment gives concurrent callers different values, starting at 1. Atomic signed
// arithmetic wraps, so the step after 2147483647 is negative and the sequence starts again at 1;
// zero is never returned.
std::int32_t next_handle() {
    static std::atomic<std::int32_t> counter{0};
    std::int32_t h = ++counter;
    if (h <= 0) {
        counter = 1;
        h = 1;
    }
    return h;
}

// Members declared alike in IPictureDisp and IPicture, such as get_Width and SaveAsFile, are
// overridden once here and serve both interfaces.
class CPicture final : public automation::Object<CPicture, automation::DispatchImpl<IPictureDisp>, IPicture,
                                                 automation::ISupportErrorInfo> {
public:
    // The metafile must not be null: the other methods use it unchecked and rely on the test in
    // create_picture.
    explicit CPicture(std::unique_ptr<EnhMetafile> metafile) : metafile_(std::move(metafile)), handle_(next_handle()) {}

    HRESULT get_Handle(std::int32_t* handle) override {
        if (!handle) return E_POINTER;
        *handle = handle_;
        return S_OK;
    }
    HRESULT get_hPal(std::int32_t* palette) override {
        if (!palette) return E_POINTER;
        *palette = 0;
        return S_OK;
    }
    HRESULT get_Type(std::int16_t* type) override {
        if (!type) return E_POINTER;
        *type = PICTYPE_ENHMETAFILE;
        return S_OK;
    }
    HRESULT get_Width(std::int32_t* width) override {
        if (!width) return E_POINTER;
        *width = metafile_->width_himetric();
        return S_OK;
    }
    HRESULT get_Height(std::int32_t* height) override {
        if (!height) return E_POINTER;
        *height = metafile_->height_himetric();
        return S_OK;
    }
    HRESULT Render(std::int32_t width, std::int32_t height, Bitmap* out) override {
        if (!out) return E_POINTER;
        const int rc = metafile_->render(out, width, height);
        if (rc == KIT_SUCCESS) return S_OK;
        // Only a memory shortage keeps its own HRESULT; every other kit code becomes E_INVALIDARG,
        // and the precise reason survives in the error text.
        return fail(rc == KIT_ERROR_NO_MEMORY ? E_OUTOFMEMORY : E_INVALIDARG, rc);
    }
    HRESULT SaveAsFile(const Bstr& filename) override {
        // Converting the name or saving may throw, and an exception must not cross the interface,
        // so it is turned into an HRESULT here.
        try {
            const int rc = metafile_->save(filename.utf8());
            return rc == KIT_SUCCESS ? S_OK : fail(E_FAIL, rc);
        } catch (...) {
            return automation::hresult_from_current_exception(IPicture::iid, picture_source);
        }
    }
    // Lends the pointer without giving up ownership: the caller must not delete it or use it after
    // the picture is gone.
    HRESULT GetMetafile(const EnhMetafile** out) override {
        if (!out) return E_POINTER;
        *out = metafile_.get();
        return S_OK;
    }
    HRESULT InterfaceSupportsErrorInfo(const automation::Guid& riid) override {
        return automation::interface_in(riid, {IPicture::iid, IPictureDisp::iid}) ? S_OK : automation::S_FALSE;
    }

private:
    // Codes without a text of their own get the general message. The error is always reported
    // under IPicture, even when the call came through IPictureDisp.
    static HRESULT fail(HRESULT hr, int kit_code) {
        const std::string_view text = kit_error_text(kit_code).value_or("Picture operation failed");
        return automation::report_error(hr, IPicture::iid, picture_source, automation::utf8_to_utf16(text));
    }

    std::unique_ptr<EnhMetafile> metafile_;
    std::int32_t handle_;
};

}  // namespace

const automation::InterfaceTable<IPictureDisp>& dispatch_table(automation::dispatch_tag<IPictureDisp>) {
    using namespace automation;
    // Built on the first call and shared afterwards. The numbers are the DISPIDs noted beside the
    // IPictureDisp members and must stay in step with them, because clients may bind by number.
    static const InterfaceTable<IPictureDisp> table =
        describe_interface<IPictureDisp>(u"IPictureDisp", u"Picture")
            .propget(0, u"Handle", &IPictureDisp::get_Handle, u"Returns the picture's handle.")
            .propget(2, u"hPal", &IPictureDisp::get_hPal, u"Returns the picture's palette (none).")
            .propget(3, u"Type", &IPictureDisp::get_Type, u"Returns the picture's type.")
            .propget(4, u"Width", &IPictureDisp::get_Width, u"Returns the width in hundredths of a millimetre.")
            .propget(5, u"Height", &IPictureDisp::get_Height, u"Returns the height in hundredths of a millimetre.")
            .method(7, u"SaveAsFile", &IPictureDisp::SaveAsFile, u"Saves the picture as an enhanced metafile.",
                    {in(u"filename")});
    return table;
}

// The metafile is taken by value, so it is gone for the caller even when the call fails. The
// result pointer is cleared before the other checks, and exceptions are caught because one leaving
// a noexcept function would end the process.
HRESULT create_picture(std::unique_ptr<EnhMetafile> metafile, const automation::Guid& riid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!metafile) return E_INVALIDARG;
    try {
        auto picture = automation::make_object<CPicture>(std::move(metafile));
        return picture->QueryInterface(riid, out);
    } catch (...) {
        return automation::hresult_from_current_exception(riid, picture_source);
    }
}

}  // namespace zeta::imaging

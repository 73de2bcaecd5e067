// The picture object: an automation object that owns an enhanced metafile, reports
// its size, renders itself into a bitmap and saves itself to a file. Scripts see it
// through IPictureDisp (Handle, hPal, Type, Width, Height as properties, sizes in
// hundredths of a millimetre); C++ callers use IPicture.
//
//   ComPtr<IPictureDisp> picture;
//   HRESULT hr = create_picture(convert_to_emf(&screen), IPictureDisp::iid, picture.put_void());
#pragma once

#include <cstdint>
#include <memory>

#include "platform/automation/bstr.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/idispatch.h"
#include "platform/automation/unknown.h"
#include "platform/imaging/bitmap.h"

namespace zeta::imaging {

class EnhMetafile;

using automation::Bstr;
using automation::HRESULT;

/// Picture types (the Type property).
inline constexpr std::int16_t PICTYPE_UNINITIALIZED = -1;
inline constexpr std::int16_t PICTYPE_NONE = 0;
inline constexpr std::int16_t PICTYPE_BITMAP = 1;
inline constexpr std::int16_t PICTYPE_METAFILE = 2;
inline constexpr std::int16_t PICTYPE_ICON = 3;
inline constexpr std::int16_t PICTYPE_ENHMETAFILE = 4;

/// The picture for C++ callers.
struct IPicture : automation::IUnknown {
    ZETA_INTERFACE("{D9FF862C-C779-45DE-8431-82E3F1B9FDB4}", automation::IUnknown);

    /// A token for the metafile, nonzero and distinct among live pictures.
    virtual HRESULT get_Handle(std::int32_t* handle) = 0;
    virtual HRESULT get_Type(std::int16_t* type) = 0;
    /// Size in hundredths of a millimetre.
    virtual HRESULT get_Width(std::int32_t* width) = 0;
    virtual HRESULT get_Height(std::int32_t* height) = 0;
    /// Plays the metafile into a new width x height bitmap (E_INVALIDARG for a size
    /// the kit refuses).
    virtual HRESULT Render(std::int32_t width, std::int32_t height, Bitmap* out) = 0;
    /// Writes the metafile to a file (UTF-8 path as UTF-16); E_FAIL with the kit's
    /// text as the error description when that fails.
    virtual HRESULT SaveAsFile(const Bstr& filename) = 0;
    /// The metafile itself, owned by the picture for its lifetime.
    virtual HRESULT GetMetafile(const EnhMetafile** out) = 0;

protected:
    ~IPicture() = default;
};

/// The picture for automation clients.
struct IPictureDisp : automation::IDispatch {
    ZETA_INTERFACE("{7A57280F-21BF-4D39-9ADC-28A429BA4949}", automation::IDispatch);

    virtual HRESULT get_Handle(std::int32_t* handle) = 0;  ///< DISPID 0
    virtual HRESULT get_hPal(std::int32_t* palette) = 0;   ///< DISPID 2: always 0
    virtual HRESULT get_Type(std::int16_t* type) = 0;      ///< DISPID 3
    virtual HRESULT get_Width(std::int32_t* width) = 0;    ///< DISPID 4
    virtual HRESULT get_Height(std::int32_t* height) = 0;  ///< DISPID 5
    virtual HRESULT SaveAsFile(const Bstr& filename) = 0;  ///< DISPID 7

protected:
    ~IPictureDisp() = default;
};

const automation::InterfaceTable<IPictureDisp>& dispatch_table(automation::dispatch_tag<IPictureDisp>);

/// Makes a picture of type PICTYPE_ENHMETAFILE that owns metafile and answers riid
/// (IPictureDisp, IPicture, IDispatch or IUnknown). E_INVALIDARG for a null
/// metafile, E_POINTER for a null out.
HRESULT create_picture(std::unique_ptr<EnhMetafile> metafile, const automation::Guid& riid, void** out) noexcept;

}  // namespace zeta::imaging

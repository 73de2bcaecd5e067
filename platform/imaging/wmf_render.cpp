#include "platform/imaging/wmf_render.h"

#include <libwmf/api.h>
#include <libwmf/gd.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/imaging/byte_io.h"
#include "platform/imaging/kit.h"
#include "platform/imaging/metafile_writer.h"
#include "platform/imaging/raster_codec.h"

namespace zeta::imaging {

namespace {

constexpr std::size_t placeable_size = 22;
constexpr std::size_t standard_header_size = 18;

// libwmf keeps font and renderer state that is not safe to share between threads.
std::mutex& libwmf_mutex() {
    static std::mutex m;
    return m;
}

bool standard_header_at(detail::ByteReader& r, std::size_t at) {
    const std::uint16_t type = r.u16(at);
    const std::uint16_t header_words = r.u16(at + 2);
    const std::uint16_t version = r.u16(at + 4);
    return r.ok() && (type == 1 || type == 2) && header_words == 9 && (version == 0x0100 || version == 0x0300);
}

// Walks the records after the standard header: each has at least its six-byte
// prefix and lies inside the data; the chain ends with META_EOF or exactly at the
// end of the data.
int check_records(detail::ByteReader& r, std::size_t at) {
    std::size_t records = 0;
    while (at < r.size()) {
        const std::uint32_t words = r.u32(at);
        const std::uint16_t function = r.u16(at + 4);
        if (!r.ok() || words < 3 || words > (r.size() - at) / 2) return KIT_ERROR_CORRUPT_DATA;
        at += std::size_t{words} * 2;
        if (function == META_EOF) return records ? KIT_SUCCESS : KIT_ERROR_IMAGE_EMPTY;
        ++records;
    }
    return records ? KIT_SUCCESS : KIT_ERROR_IMAGE_EMPTY;
}

int sink(void* context, char* buffer, int length) {
    auto* png = static_cast<std::vector<std::uint8_t>*>(context);
    try {
        png->insert(png->end(), buffer, buffer + length);
        return length;
    } catch (...) {
        return 0;  // libwmf sees a short write and fails the rendering, which is reported
    }
}

int code_of(wmf_error_t e) {
    switch (e) {
        case wmf_E_None: return KIT_SUCCESS;
        case wmf_E_InsMem: return KIT_ERROR_NO_MEMORY;
        default: return KIT_ERROR_CORRUPT_DATA;
    }
}

// Destroys the libwmf instance on every path.
struct Api {
    wmfAPI* api = nullptr;
    ~Api() {
        if (api) wmf_api_destroy(api);
    }
};

// Renders under the libwmf lock into PNG bytes. The gd device draws into an image it
// owns; as a PNG stream through the sink it also frees it, where an image handed out
// raw would leak.
int render_png(std::span<const std::uint8_t> bytes, int dpi, std::vector<std::uint8_t>* png, unsigned* w, unsigned* h) {
    std::lock_guard lock(libwmf_mutex());
    wmfAPI_Options options;
    std::memset(&options, 0, sizeof options);
    options.function = wmf_gd_function;
    const unsigned long flags = WMF_OPT_FUNCTION | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
    // libwmf reads the buffer but declares it writable; it outlives the instance.
    std::vector<unsigned char> copy(bytes.begin(), bytes.end());
    Api a;
    if (wmf_api_create(&a.api, flags, &options) != wmf_E_None) return KIT_ERROR_NO_MEMORY;
    wmf_error_t e = wmf_mem_open(a.api, copy.data(), static_cast<long>(copy.size()));
    if (e != wmf_E_None) return code_of(e);
    wmfD_Rect bbox;
    if ((e = wmf_scan(a.api, 0, &bbox)) != wmf_E_None) return code_of(e);
    if ((e = wmf_display_size(a.api, w, h, dpi, dpi)) != wmf_E_None) return code_of(e);
    if (*w == 0 || *h == 0 || !(bbox.BR.x > bbox.TL.x) || !(bbox.BR.y > bbox.TL.y)) return KIT_ERROR_IMAGE_EMPTY;
    if (*w > static_cast<unsigned>(max_bitmap_side) || *h > static_cast<unsigned>(max_bitmap_side))
        return KIT_ERROR_TOO_LARGE;
    wmf_gd_t* device = WMF_GD_GetData(a.api);
    if (!(device->flags & WMF_GD_SUPPORTS_PNG)) return KIT_ERROR_NOT_SUPPORTED;
    device->type = wmf_gd_png;
    device->bbox = bbox;
    device->width = *w;
    device->height = *h;
    device->sink.context = png;
    device->sink.function = sink;
    // Memory output with our own buffer: the device hands every PNG chunk to the sink.
    device->flags |= WMF_GD_OUTPUT_MEMORY | WMF_GD_OWN_BUFFER;
    if ((e = wmf_play(a.api, 0, &bbox)) != wmf_E_None) return code_of(e);
    wmf_mem_close(a.api);
    // The PNG stream is finished when the instance is destroyed.
    e = wmf_api_destroy(a.api);
    a.api = nullptr;
    if (e != wmf_E_None) return code_of(e);
    return png->empty() ? KIT_ERROR_CORRUPT_DATA : KIT_SUCCESS;
}

}  // namespace

bool looks_like_wmf(std::span<const std::uint8_t> bytes) noexcept {
    detail::ByteReader r(bytes);
    if (r.u32(0) == placeable_key && r.ok()) return true;
    detail::ByteReader s(bytes);
    return standard_header_at(s, 0);
}

int render_wmf(std::span<const std::uint8_t> bytes, int dpi, ColorOrder order, Bitmap* out) noexcept {
    if (!out) return KIT_ERROR_NO_BITMAP;
    if (dpi <= 0 || dpi > 2400) return KIT_ERROR_INVALID_PARAMETER;
    try {
        detail::ByteReader r(bytes);
        std::size_t at = 0;
        if (r.u32(0) == placeable_key && r.ok()) {
            const std::int16_t left = r.i16(6), top = r.i16(8), right = r.i16(10), bottom = r.i16(12);
            const std::uint16_t inch = r.u16(14);
            if (!r.ok() || bytes.size() < placeable_size + standard_header_size) return KIT_ERROR_CORRUPT_DATA;
            if (right == left || bottom == top) return KIT_ERROR_IMAGE_EMPTY;
            if (inch == 0) return KIT_ERROR_CORRUPT_DATA;
            at = placeable_size;
            if (!standard_header_at(r, at)) return KIT_ERROR_CORRUPT_DATA;
        } else if (!standard_header_at(r, 0)) {
            return KIT_ERROR_FILE_FORMAT;
        }
        if (int rc = check_records(r, at + standard_header_size); rc != KIT_SUCCESS) return rc;

        std::vector<std::uint8_t> png;
        unsigned w = 0, h = 0;
        if (int rc = render_png(bytes, dpi, &png, &w, &h); rc != KIT_SUCCESS) return rc;
        Bitmap bitmap;
        if (int rc = decode_raster(png, FileFormat::png, order, &bitmap); rc != KIT_SUCCESS) return rc;
        if (bitmap.width != static_cast<int>(w) || bitmap.height != static_cast<int>(h)) return KIT_ERROR_CORRUPT_DATA;
        bitmap.x_dpi = bitmap.y_dpi = dpi;
        bitmap.source_bits_per_pixel = 24;
        *out = std::move(bitmap);
        return KIT_SUCCESS;
    } catch (const std::bad_alloc&) {
        return KIT_ERROR_NO_MEMORY;
    } catch (...) {
        // The kit answers with its own error numbers; libwmf refused the metafile.
        return KIT_ERROR_CORRUPT_DATA;
    }
}

}  // namespace zeta::imaging

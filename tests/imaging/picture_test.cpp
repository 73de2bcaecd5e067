// The picture object: an enhanced metafile of a real screen with its size, its
// rendering, its file and its automation face.
#include "platform/imaging/picture.h"

#include <gtest/gtest.h>

#include "imaging_test_support.h"
#include "platform/automation/error_info.h"
#include "platform/imaging/enh_metafile.h"
#include "platform/imaging/kit.h"

namespace zeta::imaging {
namespace {

using automation::ComPtr;
using automation::S_OK;
using automation::Variant;

// Builds a picture from a decoded screen by converting the bitmap to an enhanced metafile, then
// holds what the picture reports, renders and saves against that same bitmap. The two helpers
// carry the first three tests: one decodes the screen, the other converts it and asks for the
// picture interface. The creation test passes bad arguments instead. The last test leaves the
// picture out and patches encoded metafile bytes, so that each refusal has a single cause.
Bitmap loaded_screen() {
    const std::vector<std::uint8_t> bytes = test::analyzer_screen();
    Bitmap s;
    EXPECT_EQ(load_from_memory(bytes.data(), &s, 0, ColorOrder::native, bytes.size()), KIT_SUCCESS);
    return s;
}

// Each call converts the bitmap afresh, so two calls give two separate pictures. The check is an
// EXPECT because a failed ASSERT returns void and cannot stand in a function that returns a value.
ComPtr<IPicture> picture_of(const Bitmap& b) {
    ComPtr<IPicture> p;
    EXPECT_EQ(create_picture(convert_to_emf(&b), IPicture::iid, p.put_void()), S_OK);
    return p;
}

TEST(ImagingPicture, ReportsTheScreensSizeAndTypeInBothFaces) {
    const Bitmap screen = loaded_screen();
    ComPtr<IPicture> pic = picture_of(screen);
    ASSERT_TRUE(pic);
    std::int16_t type = 0;
    std::int32_t w = 0, h = 0;
    EXPECT_EQ(pic->get_Type(&type), S_OK);
    EXPECT_EQ(type, PICTYPE_ENHMETAFILE);
    // 640 x 480 pixels at 100 dpi: 162.56 x 121.92 mm.
    EXPECT_EQ(pic->get_Width(&w), S_OK);
    EXPECT_EQ(pic->get_Height(&h), S_OK);
    // Sizes come in hundredths of a millimetre: 640 * 2540 / 100 = 16256 and 480 * 2540 / 100 =
    // 12192.
    EXPECT_EQ(w, 16256);
    EXPECT_EQ(h, 12192);

    auto disp = pic.try_query<IPictureDisp>();
    ASSERT_TRUE(disp);
    auto as_dispatch = pic.try_query<automation::IDispatch>();
    ASSERT_TRUE(as_dispatch);
    EXPECT_TRUE(automation::same_object(as_dispatch.get(), pic.get()));
    Variant v;
    ASSERT_EQ(automation::dispatch_call(as_dispatch.get(), u"Width", automation::DISPATCH_PROPERTYGET, {}, &v), S_OK);
    EXPECT_EQ(v.as_i4(), 16256);
    ASSERT_EQ(automation::dispatch_call(as_dispatch.get(), u"Type", automation::DISPATCH_PROPERTYGET, {}, &v), S_OK);
    EXPECT_EQ(v.as_i2(), PICTYPE_ENHMETAFILE);
    std::int32_t handle = 0, other_handle = 0;
    EXPECT_EQ(disp->get_Handle(&handle), S_OK);
    EXPECT_NE(handle, 0);
    // The second picture is a temporary, but pic is still alive when its handle is read, so an
    // equal value would mean two live pictures sharing one handle.
    EXPECT_EQ(picture_of(screen)->get_Handle(&other_handle), S_OK);
    EXPECT_NE(other_handle, handle);
}

TEST(ImagingPicture, RendersAsTheScreenAtItsSizeAndScaledToOthers) {
    const Bitmap screen = loaded_screen();
    ComPtr<IPicture> pic = picture_of(screen);
    Bitmap same;
    ASSERT_EQ(pic->Render(640, 480, &same), S_OK);
    EXPECT_EQ(same.pixels, screen.pixels);

    Bitmap half;
    ASSERT_EQ(pic->Render(320, 240, &half), S_OK);
    ASSERT_EQ(half.width, 320);
    ASSERT_EQ(half.height, 240);
    // Each target pixel covers a 2 x 2 block of the screen, and either its top left or its bottom
    // right pixel counts: (10, 5) may equal (20, 10) or (21, 11).
    int matches = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            matches += half.rgb_at(x, y) == screen.rgb_at(2 * x, 2 * y) ||
                       half.rgb_at(x, y) == screen.rgb_at(2 * x + 1, 2 * y + 1);
    // The limit is 76800 * 95 / 100 = 72960, so at least 72961 pixels must match.
    EXPECT_GT(matches, 320 * 240 * 95 / 100);

    Bitmap none;
    EXPECT_EQ(pic->Render(0, 480, &none), automation::E_INVALIDARG);
    EXPECT_FALSE(none.allocated);
    EXPECT_FALSE(automation::read_error_fields(automation::take_error_info().get()).description.empty());
}

TEST(ImagingPicture, SavesItselfAsAnEnhancedMetafileOfTheScreen) {
    const Bitmap screen = loaded_screen();
    ComPtr<IPicture> pic = picture_of(screen);
    test::TempDir dir;
    const std::string file = dir.file("picture.emf");
    ASSERT_EQ(pic->SaveAsFile(automation::Bstr::from_utf8(file)), S_OK);
    EXPECT_NE(test::file_type(file).find("Windows Enhanced Metafile"), std::string::npos);
    auto found = test::probe(file, test::write_reference(dir, screen), 640, 480);
    // A key missing from the map reads as an empty string here, so it fails the comparison.
    EXPECT_EQ(found["bounds"], "640x480");
    EXPECT_EQ(found["max_diff"], "0");

    // The file loads back through the kit into the same pixels.
    const std::vector<std::uint8_t> bytes = test::read_bytes(file);
    Bitmap back;
    ASSERT_EQ(load_from_memory(bytes.data(), &back, 0, ColorOrder::native, bytes.size()), KIT_SUCCESS);
    EXPECT_EQ(back.pixels, screen.pixels);
    EXPECT_EQ(back.x_dpi, 100);

    // A place it cannot write fails with the kit's text.
    EXPECT_EQ(pic->SaveAsFile(automation::Bstr::from_utf8(dir.file("no/such/dir.emf"))), automation::E_FAIL);
    // The return code says only that the save failed; the reason travels in the error record.
    EXPECT_EQ(automation::read_error_fields(automation::take_error_info().get()).description, u"Not able to open file");
}

TEST(ImagingPicture, CreationChecksItsArguments) {
    // A non-null start value shows that a failed creation clears the pointer; it is never
    // dereferenced.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(create_picture(nullptr, IPictureDisp::iid, &out), automation::E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    Bitmap b;
    allocate_bitmap(b, 4, 4, ColorOrder::rgb);
    EXPECT_EQ(create_picture(convert_to_emf(&b), IPictureDisp::iid, nullptr), automation::E_POINTER);
    EXPECT_EQ(
        create_picture(convert_to_emf(&b), automation::Guid::literal("{11111111-2222-3333-4444-555555555555}"), &out),
        automation::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

TEST(ImagingEnhMetafile, BrokenMetafilesAreRefused) {
    Bitmap b;
    allocate_bitmap(b, 8, 8, ColorOrder::rgb, 0x123456);
    std::vector<std::uint8_t> good;
    ASSERT_EQ(encode_bitmap(&b, FileFormat::emf, 24, 0, &good), KIT_SUCCESS);
    std::unique_ptr<EnhMetafile> m;
    ASSERT_EQ(EnhMetafile::from_bytes(good, &m), KIT_SUCCESS);

    // Copies the good file and overwrites four bytes at the offset, lowest byte first: 0x7FFFFFF0
    // is stored as F0 FF FF 7F.
    auto with = [&](std::size_t at, std::uint32_t v) {
        std::vector<std::uint8_t> bytes = good;
        for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        return bytes;
    };
    const std::size_t stretch = 108;  // the record after the header
    // Offset 16 is the right edge of the header's bounds and 40 its signature; a record's size
    // follows its 4-byte type, hence stretch + 4.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int code;
    } cases[] = {
        {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 30), KIT_ERROR_CORRUPT_DATA},
        {"no signature", with(40, 0), KIT_ERROR_FILE_FORMAT},
        {"record size zero", with(stretch + 4, 0), KIT_ERROR_CORRUPT_DATA},
        {"record size past the end", with(stretch + 4, 0x7FFFFFF0), KIT_ERROR_CORRUPT_DATA},
        {"empty bounds", with(16, static_cast<std::uint32_t>(-5)), KIT_ERROR_IMAGE_EMPTY},
        {"huge bounds", with(16, 1000000), KIT_ERROR_TOO_LARGE},
    };
    for (const auto& c : cases) EXPECT_EQ(EnhMetafile::from_bytes(c.bytes, &m), c.code) << c.name;

    // A record whose bitmap lies outside it is refused when played.
    std::vector<std::uint8_t> bad_dib = with(stretch + 56, 0x7FFFFFF0);
    // Loading succeeds because the record's own size is still right; the offset inside it only
    // matters when the record is played.
    ASSERT_EQ(EnhMetafile::from_bytes(bad_dib, &m), KIT_SUCCESS);
    Bitmap out;
    EXPECT_EQ(m->render(&out), KIT_ERROR_CORRUPT_DATA);
    EXPECT_FALSE(out.allocated);
}

}  // namespace
}  // namespace zeta::imaging

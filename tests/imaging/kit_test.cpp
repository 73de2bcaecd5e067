// The kit's operations on real analyzer screens and on broken input: loading,
// rectangles, the code texts.
#include "platform/imaging/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "imaging_test_support.h"
#include "platform/imaging/enh_metafile.h"

namespace zeta::imaging {
namespace {

using test::analyzer_screen;

// Colours are written as 0xRRGGBB, the form rgb_at returns whatever the order of the stored bytes.
constexpr std::uint32_t black = 0x000000;
constexpr std::uint32_t yellow = 0xFFFF00;  // trace 1
constexpr std::uint32_t cyan = 0x00FFFF;    // trace 2

// Counts pixels of exactly this colour in a rectangle whose right and bottom edges are not
// included. A negative x1 or y1 stands for the bitmap's edge. Nothing is clipped, so a caller must
// keep the given edges inside the bitmap.
int count_colour(const Bitmap& b, std::uint32_t rgb, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) {
    if (x1 < 0) x1 = b.width;
    if (y1 < 0) y1 = b.height;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += b.rgb_at(x, y) == rgb;
    return n;
}

// Loads with 0 for the bits per pixel, which leaves the depth to the kit. The bitmap is returned
// even after a failure, so a test can check that it is not allocated.
Bitmap load(const std::vector<std::uint8_t>& bytes, int* rc, ColorOrder order = ColorOrder::native) {
    Bitmap b;
    *rc = load_from_memory(bytes.data(), &b, 0, order, bytes.size());
    return b;
}

// A placeable metafile drawing one two-point polyline in red with a 1-unit pen on a
// white rectangle, 100 x 100 units at 100 units per inch; its header may declare a
// larger frame than that.
std::vector<std::uint8_t> two_point_polyline_metafile(int frame_right = 100, int frame_bottom = 100) {
    // The records are collected first because the header in front of them states their total size.
    std::vector<std::uint8_t> body;
    // Metafiles store words low byte first, whatever the machine's own order. Masking also keeps
    // the two low bytes of a larger value.
    auto u16 = [&](int v) {
        body.push_back(static_cast<std::uint8_t>(v & 0xFF));
        body.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    };
    // Low word first, so the colour 0x000000FF becomes the bytes FF 00 00 00, which is red: a
    // metafile colour keeps red in its lowest byte.
    auto u32 = [&](std::uint32_t v) {
        u16(static_cast<int>(v & 0xFFFF));
        u16(static_cast<int>(v >> 16));
    };
    // Brush (white), pen (red), select both, window, rectangle, polyline, EOF.
    u32(7), u16(0x02FC), u16(0), u32(0x00FFFFFF), u16(0);             // CREATEBRUSHINDIRECT solid white
    // The leading number is the record's size in 16-bit words, itself included: two for the size,
    // one for the function, then style, two for the width and two for the colour make 8.
    u32(8), u16(0x02FA), u16(0), u16(1), u16(0), u32(0x000000FF);     // CREATEPENINDIRECT solid, width 1, red
    // Objects are selected by the index they got at creation, brush 0 and pen 1. Swapping the two
    // create records would break these selections.
    u32(4), u16(0x012D), u16(0);                                      // SELECTOBJECT brush
    u32(4), u16(0x012D), u16(1);                                      // SELECTOBJECT pen
    u32(5), u16(0x020B), u16(0), u16(0);                              // SETWINDOWORG
    u32(5), u16(0x020C), u16(100), u16(100);                          // SETWINDOWEXT
    u32(7), u16(0x041B), u16(100), u16(100), u16(0), u16(0);          // RECTANGLE b r t l
    // A count of 2 and then x, y pairs. Size 8 is three words of record head, one for the count
    // and four for the coordinates.
    u32(8), u16(0x0325), u16(2), u16(10), u16(50), u16(90), u16(50);  // POLYLINE (10,50)-(90,50)
    u32(3), u16(0);                                                   // EOF
    std::vector<std::uint8_t> out;
    auto put16 = [&](int v) {
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    };
    // The placeable header: the key in two words, a handle, left, top, right, bottom, units per
    // inch and two reserved words. Right and bottom come from the parameters, so a test can
    // declare a bigger frame than the drawing fills.
    const int words[10] = {0xCDD7, 0x9AC6, 0, 0, 0, frame_right, frame_bottom, 100, 0, 0};
    int checksum = 0;
    for (int w : words) {
        put16(w);
        // The checksum is the exclusive-or of the ten words before it and must be taken over the
        // same values that are written. With it the header is 22 bytes long.
        checksum ^= w;
    }
    put16(checksum);
    // Size in words of the standard header and the records: 9 + 51 = 60 here.
    const std::uint32_t total = static_cast<std::uint32_t>(9 + body.size() / 2);
    put16(1), put16(9), put16(0x0300), put16(static_cast<int>(total & 0xFFFF)), put16(static_cast<int>(total >> 16));
    // Two objects are created and the largest record has 8 words. A change to the records above
    // must keep these numbers and the sizes in step.
    put16(2), put16(8), put16(0), put16(0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The codes must differ, but their texts need not: -1 and -3 both read "Not enough memory
// available". The blank at the end of "Image is empty " is part of the text and is compared.
TEST(ImagingKitCodes, EveryCodeHasATextAndTheKnownOnesReadAsTheKitGivesThem) {
    std::set<int> seen;
    for (int code : kit_codes()) {
        EXPECT_TRUE(seen.insert(code).second) << code;
        ASSERT_TRUE(kit_error_text(code).has_value()) << code;
        EXPECT_FALSE(kit_error_text(code)->empty()) << code;
        EXPECT_TRUE(code == KIT_SUCCESS || code < 0) << code;
    }
    const std::pair<int, std::string_view> known[] = {
        {-1, "Not enough memory available"}, {-2, "Invalid bitmap handle"},      {-3, "Not enough memory available"},
        {-5, "Error writing file"},          {-8, "Invalid filename specified"}, {-9, "Invalid file format"},
        {-13, "Invalid parameter passed"},   {-14, "Not able to open file"},     {-16, "Feature not supported"},
        {-21, "Invalid QFactor specified"},  {-144, "Image is empty "},
    };
    for (const auto& [code, text] : known) EXPECT_EQ(kit_error_text(code), text) << code;
    EXPECT_FALSE(kit_error_text(-9999).has_value());
    // Zero is not one of the kit's codes and has no text, just like an unknown number.
    EXPECT_FALSE(kit_error_text(0).has_value());
}

TEST(ImagingKitLoad, AnalyzerScreenRendersAtItsDisplaySizeWithTracesTextAndGraticule) {
    int rc = 0;
    const Bitmap b = load(analyzer_screen(), &rc);
    ASSERT_EQ(rc, KIT_SUCCESS) << kit_error_text(rc).value_or("?");
    EXPECT_TRUE(b.allocated);
    EXPECT_EQ(b.width, 640);
    EXPECT_EQ(b.height, 480);
    EXPECT_EQ(b.x_dpi, 100);
    EXPECT_EQ(b.rgb_at(2, 2), black);
    // Both traces inside the graticule (50..610 x 72..408 pixels).
    EXPECT_GT(count_colour(b, yellow, 50, 72, 611, 409), 500);
    EXPECT_GT(count_colour(b, cyan, 50, 72, 611, 409), 500);
    // The grey graticule lines and the light annotation text under it.
    EXPECT_GT(count_colour(b, 0x5A5A5A), 1000);
    int light = 0;
    // Looks at the strip below the graticule, rows 410 to 479. A red part above 150 leaves out the
    // graticule grey, which has 0x5A = 90, so what is counted comes from lighter drawing such as
    // text.
    for (int y = 410; y < 480; ++y)
        for (int x = 0; x < 640; ++x) light += (b.rgb_at(x, y) >> 16) > 150;
    EXPECT_GT(light, 200) << "annotation text missing (fonts?)";
}

// One inch at 100 units per inch gives a 100 x 100 picture, so units and pixels agree and the line
// lies near row 50 from x = 10 to 90.
TEST(ImagingKitLoad, TwoPointPolylinesAreDrawn) {
    int rc = 0;
    const Bitmap b = load(two_point_polyline_metafile(), &rc);
    ASSERT_EQ(rc, KIT_SUCCESS) << kit_error_text(rc).value_or("?");
    ASSERT_EQ(b.width, 100);
    ASSERT_EQ(b.height, 100);
    int red = 0;
    // Five rows are searched because rendering may put the line a little above or below row 50. At
    // least 70 of the 80 columns must be red, which leaves room for the line's ends.
    for (int y = 48; y <= 52; ++y) red += count_colour(b, 0xFF0000, 10, y, 90, y + 1);
    EXPECT_GE(red, 70);
    // A point away from the line shows the white rectangle, so the red pixels are not a filled
    // area.
    EXPECT_EQ(b.rgb_at(50, 20), 0xFFFFFFu);
}

TEST(ImagingKitLoad, MetafileHeadersDoNotSizeThePictureBeyondWhatItDraws) {
    // A few hundred bytes whose header declares 74 x 121 inches: refused, not rendered.
    int rc = 0;
    Bitmap huge = load(two_point_polyline_metafile(7432, 12147), &rc);
    EXPECT_EQ(rc, KIT_ERROR_TOO_LARGE);
    EXPECT_EQ(kit_error_text(rc), "Image dimensions are too large");
    // Refusal has to leave no picture behind, so the caller cannot take a half-made bitmap for a
    // result.
    EXPECT_FALSE(huge.allocated);
    // Just inside the limit (40 x 40 inches declared): rendered at the size of the
    // 1 x 1 inch it draws, with the drawing on it.
    const Bitmap b = load(two_point_polyline_metafile(4000, 4000), &rc);
    // 4000 units at 100 per inch are the 40 inches declared. Rendering that frame in full would
    // give a picture far larger than the drawing.
    ASSERT_EQ(rc, KIT_SUCCESS) << kit_error_text(rc).value_or("?");
    // One pixel above 100 is allowed for rounding of the drawn bounds.
    EXPECT_LE(b.width, 101);
    EXPECT_LE(b.height, 101);
    int red = 0;
    // The whole picture is searched, because cutting it down to the drawing may move the line.
    for (int y = 0; y < b.height; ++y) red += count_colour(b, 0xFF0000, 0, y, b.width, y + 1);
    EXPECT_GE(red, 70);
}

TEST(ImagingKitLoad, ColourOrderIsTheOneAskedFor) {
    int rc = 0;
    const Bitmap rgb = load(analyzer_screen(), &rc, ColorOrder::rgb);
    ASSERT_EQ(rc, KIT_SUCCESS);
    const Bitmap bgr = load(analyzer_screen(), &rc, ColorOrder::bgr);
    ASSERT_EQ(rc, KIT_SUCCESS);
    EXPECT_EQ(bgr.order, ColorOrder::bgr);
    ASSERT_EQ(rgb.pixels.size(), bgr.pixels.size());
    bool same = true, swapped = true;
    // Steps through the pixels three bytes at a time. The first and third byte must change places
    // between the two orders; the middle byte is green in both.
    for (std::size_t i = 0; i < rgb.pixels.size(); i += 3) {
        same = same && rgb.pixels[i] == bgr.pixels[i];
        swapped = swapped && rgb.pixels[i] == bgr.pixels[i + 2] && rgb.pixels[i + 2] == bgr.pixels[i];
    }
    // Without this check a picture made of greys would pass as swapped even if the order were
    // ignored. The coloured traces supply pixels whose red and blue differ.
    EXPECT_FALSE(same);
    EXPECT_TRUE(swapped);
}

TEST(ImagingKitLoad, BrokenInputGetsItsCode) {
    // The simulator's corrupted screen: noise with a zero first byte.
    std::vector<std::uint8_t> noise(4096);
    // A linear congruential sequence from a fixed start, so the noise is the same in each run. The
    // top byte is taken because the low bits of such a sequence repeat after short periods.
    std::uint64_t x = 0xC0FFEE;
    for (auto& b : noise) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        b = static_cast<std::uint8_t>(x >> 56);
    }
    noise[0] = 0;
    const std::vector<std::uint8_t> screen = analyzer_screen();
    std::vector<std::uint8_t> truncated(screen.begin(),
                                        screen.begin() + static_cast<std::ptrdiff_t>(screen.size() / 2));
    std::vector<std::uint8_t> bad_record = screen;
    // The placeable header has 22 bytes and the standard header 18, so the first record starts at
    // byte 40. Setting the three low bytes of its size to FF announces at least 0xFFFFFF words,
    // far past the end.
    bad_record[22 + 18] = 0xFF, bad_record[22 + 18 + 1] = 0xFF, bad_record[22 + 18 + 2] = 0xFF;  // first record's size
    std::vector<std::uint8_t> zero_box = screen;
    // Bytes 6 to 13 are the four coordinates, after the 4-byte key and the 2-byte handle.
    std::fill(zero_box.begin() + 6, zero_box.begin() + 14, 0);  // bounding box
    std::vector<std::uint8_t> header_only(screen.begin(), screen.begin() + 22 + 18);
    // The signature and the start of the first chunk, which announces 13 bytes and then has two.
    // It is recognised as PNG, so the answer is corrupt data and not an unknown format.
    std::vector<std::uint8_t> truncated_png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0,
                                               0,    0,   13,  'I', 'H',  'D',  'R',  0,    0};
    // Announces 70 bytes: 54 of headers and two rows of 8 for a 2 x 2 picture in 24 bits. The data
    // stops after 30, inside the second header.
    std::vector<std::uint8_t> bmp_header_only = {'B', 'M', 0x46, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0,  40,
                                                 0,   0,   0,    2, 0, 0, 0, 2, 0, 0, 0,    1, 0, 24, 0};
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int code;
    } cases[] = {
        {"simulator noise", noise, KIT_ERROR_FILE_FORMAT},
        {"empty", {}, KIT_ERROR_FILE_FORMAT},
        {"text", {'h', 'e', 'l', 'l', 'o'}, KIT_ERROR_FILE_FORMAT},
        {"truncated metafile", truncated, KIT_ERROR_CORRUPT_DATA},
        {"record size past the end", bad_record, KIT_ERROR_CORRUPT_DATA},
        {"zero bounding box", zero_box, KIT_ERROR_IMAGE_EMPTY},
        {"headers without records", header_only, KIT_ERROR_IMAGE_EMPTY},
        {"truncated PNG", truncated_png, KIT_ERROR_CORRUPT_DATA},
        {"BMP header only", bmp_header_only, KIT_ERROR_CORRUPT_DATA},
    };
    for (const auto& c : cases) {
        Bitmap b;
        static const std::uint8_t dummy = 0;
        // An empty vector may return a null pointer, and null is refused as an invalid parameter.
        // Pointing at a dummy byte lets the zero size itself be tested.
        const std::uint8_t* data = c.bytes.empty() ? &dummy : c.bytes.data();
        EXPECT_EQ(load_from_memory(data, &b, 0, ColorOrder::native, c.bytes.size()), c.code) << c.name;
        EXPECT_FALSE(b.allocated) << c.name;
    }
    // What a capture of the corrupted screen reports.
    Bitmap b;
    EXPECT_EQ(kit_error_text(load_from_memory(noise.data(), &b, 0, ColorOrder::native, noise.size())),
              "Invalid file format");
}

TEST(ImagingKitLoad, ArgumentsAreChecked) {
    const std::vector<std::uint8_t> screen = analyzer_screen();
    Bitmap b;
    EXPECT_EQ(load_from_memory(nullptr, &b, 0, ColorOrder::native, 10), KIT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(load_from_memory(screen.data(), nullptr, 0, ColorOrder::native, screen.size()), KIT_ERROR_NO_BITMAP);
    // A depth of 8 is refused, while 0 and 24 are accepted further down.
    EXPECT_EQ(load_from_memory(screen.data(), &b, 8, ColorOrder::native, screen.size()), KIT_ERROR_BITS_PER_PIXEL);
    EXPECT_EQ(load_from_memory(screen.data(), &b, 0, static_cast<ColorOrder>(7), screen.size()),
              KIT_ERROR_INVALID_PARAMETER);
    // This success also fills the bitmap, so the failed load after it has something to release.
    // Its 30 bytes end inside the standard header, 8 bytes after the placeable one.
    EXPECT_EQ(load_from_memory(screen.data(), &b, 24, ColorOrder::native, screen.size()), KIT_SUCCESS);
    // A failed load frees what the bitmap held.
    EXPECT_EQ(load_from_memory(screen.data(), &b, 0, ColorOrder::native, 30), KIT_ERROR_CORRUPT_DATA);
    EXPECT_FALSE(b.allocated);
}

TEST(ImagingKitRect, CopyReworkAndCombineBackLeavesThePictureAsItWas) {
    int rc = 0;
    Bitmap screen = load(analyzer_screen(), &rc);
    ASSERT_EQ(rc, KIT_SUCCESS);
    // A full copy of the picture to compare with, as the combine below writes into screen itself.
    const Bitmap before = screen;
    Bitmap part;
    // Takes 511 x 426 pixels from (5, 26). The last pixel of the part, (510, 425), is therefore
    // (515, 451) of the screen, which the corner checks below confirm.
    ASSERT_EQ(copy_rect(&part, &screen, 5, 26, 511, 426), KIT_SUCCESS);
    EXPECT_EQ(part.width, 511);
    EXPECT_EQ(part.height, 426);
    EXPECT_EQ(part.rgb_at(0, 0), screen.rgb_at(5, 26));
    EXPECT_EQ(part.rgb_at(510, 425), screen.rgb_at(515, 451));
    ASSERT_EQ(refresh_bitmap(&part), KIT_SUCCESS);
    ASSERT_EQ(combine_bitmap(&screen, 5, 26, 511, 426, &part, 0, 0, CombineMode::copy), KIT_SUCCESS);
    // Refreshing the part must not change its pixels, and combining it at the same place must not
    // shift it; either would show up here.
    EXPECT_EQ(screen.pixels, before.pixels);
    EXPECT_EQ(free_bitmap(&part), KIT_SUCCESS);
    EXPECT_FALSE(part.allocated);
    EXPECT_TRUE(part.pixels.empty());
}

TEST(ImagingKitRect, CombinePutsTheSourceAtThePlaceAndNowhereElse) {
    Bitmap target, source;
    allocate_bitmap(target, 20, 10, ColorOrder::rgb, 0x102030);
    // The source stores its bytes in the other order than the target, so a combine that copied raw
    // bytes would exchange red and blue.
    allocate_bitmap(source, 4, 4, ColorOrder::bgr, 0xA0B0C0);
    source.set_rgb(1, 2, 0x010203);
    // Reads from (1, 1) of the source and writes 3 x 2 pixels at (10, 5). The marked source pixel
    // (1, 2) is one row below the start and so lands on (10, 6).
    ASSERT_EQ(combine_bitmap(&target, 10, 5, 3, 2, &source, 1, 1, CombineMode::copy), KIT_SUCCESS);
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 20; ++x) {
            const bool in = x >= 10 && x < 13 && y >= 5 && y < 7;
            const std::uint32_t want = !in ? 0x102030u : (x == 10 && y == 6) ? 0x010203u : 0xA0B0C0u;
            EXPECT_EQ(target.rgb_at(x, y), want) << x << "," << y;
        }
    }
}

TEST(ImagingKitRect, RectanglesOutsideAndUnallocatedBitmapsAreRefused) {
    Bitmap b, out, none;
    allocate_bitmap(b, 640, 480, ColorOrder::rgb);
    // Negative origins, empty sizes and rectangles one pixel too wide or too high, such as 631 +
    // 10 = 641 in a width of 640. The entries with 2147483647 would overflow a plain sum of
    // position and size, so the limit has to be tested in a way that cannot overflow.
    const struct {
        int l, t, w, h;
    } bad[] = {{-1, 0, 10, 10},  {0, -1, 10, 10},   {0, 0, 0, 10},           {0, 0, 10, -3},       {631, 0, 10, 10},
               {0, 471, 10, 10}, {5, 26, 636, 426}, {2147483647, 0, 10, 10}, {1, 1, 2147483647, 1}};
    for (const auto& r : bad) {
        EXPECT_EQ(copy_rect(&out, &b, r.l, r.t, r.w, r.h), KIT_ERROR_RECTANGLE) << r.l << " " << r.t << " " << r.w;
        EXPECT_EQ(combine_bitmap(&b, r.l, r.t, r.w, r.h, &b, 0, 0, CombineMode::copy), KIT_ERROR_RECTANGLE);
    }
    EXPECT_EQ(copy_rect(&out, &none, 0, 0, 1, 1), KIT_ERROR_NO_BITMAP);
    EXPECT_EQ(copy_rect(nullptr, &b, 0, 0, 1, 1), KIT_ERROR_NO_BITMAP);
    EXPECT_EQ(combine_bitmap(&none, 0, 0, 1, 1, &b, 0, 0, CombineMode::copy), KIT_ERROR_NO_BITMAP);
    EXPECT_EQ(combine_bitmap(&b, 0, 0, 1, 1, &none, 0, 0, CombineMode::copy), KIT_ERROR_NO_BITMAP);
    // The bitmaps and the rectangle are valid here, so the refusal is due to the combine mode
    // alone.
    EXPECT_EQ(combine_bitmap(&b, 0, 0, 1, 1, &b, 0, 0, static_cast<CombineMode>(3)), KIT_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(refresh_bitmap(&none), KIT_ERROR_NO_BITMAP);
    EXPECT_EQ(prepare_for_tiff(&none), KIT_ERROR_NO_BITMAP);
    EXPECT_EQ(prepare_for_tiff(&b), KIT_SUCCESS);
    EXPECT_EQ(free_bitmap(nullptr), KIT_ERROR_NO_BITMAP);
    // Freeing a bitmap that holds nothing succeeds, so cleaning up twice does no harm; a null
    // pointer is still an error.
    EXPECT_EQ(free_bitmap(&none), KIT_SUCCESS);
    // This function reports failure by a null result, as it has no kit code to return.
    EXPECT_EQ(convert_to_emf(&none), nullptr);
    EXPECT_EQ(convert_to_emf(nullptr), nullptr);
}

// Pixels 0 to 4 are written to 2 to 6 of the same row, so source and target overlap. The result
// must be as if the source had been copied first: 0 1 0 1 2 3 4 7. Copying in place from left to
// right would read pixels already overwritten and give 0 1 0 1 0 1 0 7.
TEST(ImagingKitRect, CombineWithinOneBitmapMovesPixelsAsACopyWould) {
    Bitmap b;
    allocate_bitmap(b, 8, 1, ColorOrder::rgb);
    for (int x = 0; x < 8; ++x) b.set_rgb(x, 0, static_cast<std::uint32_t>(x));
    ASSERT_EQ(combine_bitmap(&b, 2, 0, 5, 1, &b, 0, 0, CombineMode::copy), KIT_SUCCESS);
    const std::uint32_t want[8] = {0, 1, 0, 1, 2, 3, 4, 7};
    for (int x = 0; x < 8; ++x) EXPECT_EQ(b.rgb_at(x, 0), want[x]) << x;
}

}  // namespace
}  // namespace zeta::imaging

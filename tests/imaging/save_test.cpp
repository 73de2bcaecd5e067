// Saving in every format, read back by an independent reader: PIL (through Debian's
// Python) for the headers and pixels, `file` for the metafiles, wmf2gd for the
// pixels of a Windows metafile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "imaging_test_support.h"
#include "platform/imaging/kit.h"

namespace zeta::imaging {
namespace {

using test::probe;
using test::TempDir;

// Saves one screen picture in each format of a table and compares what an outside reader finds in
// the file with the bitmap it came from. The bitmap is decoded once, on first use, and shared by
// const reference, so no test can change it for another. Further tests use small drawn pictures
// for the palette rules, check that refused saves leave nothing on disk, and watch permissions
// when a file is replaced. The last test stays in memory: it encodes the screen and loads the
// bytes back through the kit.
const Bitmap& screen() {
    static const Bitmap b = [] {
        const std::vector<std::uint8_t> bytes = test::analyzer_screen();
        Bitmap s;
        const int rc = load_from_memory(bytes.data(), &s, 0, ColorOrder::native, bytes.size());
        // An ASSERT cannot return from a lambda that yields a bitmap, and without the picture the
        // comparisons would mean nothing, so the run stops here.
        if (rc != KIT_SUCCESS) std::abort();
        return s;
    }();
    return b;
}

// One row of the table: how to save, what the reader must report, and how far the pixels may
// stray. A max_blur_ratio above zero switches to the smoothed comparison, and max_mean_diff is
// then not read.
struct FormatCase {
    const char* name;
    FileFormat format;
    int bits;
    int quality;
    std::map<std::string, std::string> expect;  // probe keys that must read so
    double max_mean_diff;                       // pixels against the bitmap
    bool exact = false;                         // and every pixel the same
    double max_blur_ratio = 0;                  // else: smoothed difference against an all-black picture's
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FormatCase; failures then show the row's name instead of its raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class ImagingSave : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ImagingSave, AnalyzerScreenReadsBackAsWritten) {
    const FormatCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.file(c.name);
    ASSERT_EQ(save_bitmap(file, &screen(), c.format, c.bits, c.quality), KIT_SUCCESS);
    const auto found = probe(file, test::write_reference(dir, screen()), 640, 480);
    // The message is built only when the check fails, so at() is not reached while the key is
    // absent.
    ASSERT_FALSE(found.count("error")) << found.at("error");
    for (const auto& [key, value] : c.expect) {
        ASSERT_TRUE(found.count(key)) << key;
        EXPECT_EQ(found.at(key), value) << key;
    }
    ASSERT_TRUE(found.count("mean_diff"))
        << "pixels not comparable: " << (found.count("pixel_size") ? found.at("pixel_size") : "?");
    // The allowance grows with the picture's own brightness: with a ratio of 0.4 and a ref_level
    // of 50, blur_diff may reach 20.
    if (c.max_blur_ratio > 0) {
        EXPECT_LE(std::stod(found.at("blur_diff")), c.max_blur_ratio * std::stod(found.at("ref_level")));
    } else {
        EXPECT_LE(std::stod(found.at("mean_diff")), c.max_mean_diff);
    }
    if (c.exact) {
        EXPECT_EQ(found.at("max_diff"), "0");
    }
}

// The screen has more than 256 colours (smoothed text), so its 8-bit forms come
// close to it rather than equal it; the 24-bit forms are exact. wmf2gd smooths the
// bitmap it stretches, so a metafile's rendering is near the bitmap, not equal.
const FormatCase six_formats[] = {
    {"screen.bmp",
     FileFormat::bmp,
     8,
     0,
     {{"format", "BMP"},
      {"size", "640x480"},
      {"bits", "8"},
      {"palette", "256"},
      {"compression", "0"},
      {"header", "40"}},
     0.2},
    {"screen.gif",
     FileFormat::gif,
     8,
     0,
     {{"format", "GIF"}, {"size", "640x480"}, {"bits", "8"}, {"palette", "256"}},
     0.05},
    {"screen.tif",
     FileFormat::tif,
     8,
     0,
     {{"format", "TIFF"}, {"size", "640x480"}, {"bits", "8"}, {"photometric", "3"}, {"palette", "256"}},
     0.2},
    {"screen.jpg",
     FileFormat::jpeg,
     24,
     30,
     {{"format", "JPEG"}, {"size", "640x480"}, {"mode", "RGB"}, {"jfif", "1"}, {"bits", "24"}, {"quality", "30"}},
     6.0},
    {"screen.wmf", FileFormat::wmf, 8, 0, {{"format", "WMF"}, {"inch", "100"}, {"frame", "640x480"}}, 0, false, 0.4},
    {"screen.emf",
     FileFormat::emf,
     8,
     0,
     {{"format", "WMF"}, {"bounds", "640x480"}, {"dib_bits", "8"}, {"dib_palette", "256"}},
     0.2},
    // The 24-bit forms of the formats that have one.
    {"screen24.bmp", FileFormat::bmp, 24, 0, {{"format", "BMP"}, {"bits", "24"}, {"palette", "0"}}, 0, true},
    {"screen24.tif", FileFormat::tif, 24, 0, {{"format", "TIFF"}, {"bits", "24"}, {"photometric", "2"}}, 0, true},
    {"screen24.emf", FileFormat::emf, 24, 0, {{"bounds", "640x480"}, {"dib_bits", "24"}}, 0, true},
    {"screen24.wmf", FileFormat::wmf, 24, 0, {{"format", "WMF"}, {"frame", "640x480"}}, 0, false, 0.4},
    {"screen-q90.jpg", FileFormat::jpeg, 24, 90, {{"quality", "90"}, {"jfif", "1"}}, 3.0},
};
INSTANTIATE_TEST_SUITE_P(Formats, ImagingSave, ::testing::ValuesIn(six_formats),
                         [](const ::testing::TestParamInfo<FormatCase>& param_info) {
                             // Test names may hold only letters, digits and underscores, so
                             // screen-q90.jpg becomes screen_q90_jpg. The names must stay distinct
                             // after this change, since GoogleTest refuses duplicates.
                             std::string n = param_info.param.name;
                             // isalnum is undefined for negative values other than EOF, and a
                             // plain char can be negative, hence the cast below.
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(ImagingSaveMetafiles, FileRecognisesBothMetafiles) {
    TempDir dir;
    ASSERT_EQ(save_bitmap(dir.file("s.wmf"), &screen(), FileFormat::wmf, 8, 0), KIT_SUCCESS);
    ASSERT_EQ(save_bitmap(dir.file("s.emf"), &screen(), FileFormat::emf, 8, 0), KIT_SUCCESS);
    EXPECT_NE(test::file_type(dir.file("s.wmf")).find("Windows metafile"), std::string::npos)
        << test::file_type(dir.file("s.wmf"));
    EXPECT_NE(test::file_type(dir.file("s.emf")).find("Windows Enhanced Metafile"), std::string::npos)
        << test::file_type(dir.file("s.emf"));
}

// Pictures that tempt an encoder to fewer bits or to greyscale still come out as 8
// bits with a 256-entry palette.
TEST(ImagingSavePalette, FewColoursAndGreyPicturesKeepEightBitsAndAFullPalette) {
    Bitmap two, grey, many;
    allocate_bitmap(two, 64, 32, ColorOrder::rgb, 0x000000);
    for (int x = 0; x < 64; ++x) two.set_rgb(x, 10, 0xFFFFFF);
    allocate_bitmap(grey, 64, 32, ColorOrder::rgb, 0x202020);
    // x * 3 runs from 0 to 189, below 256, so the multiplication repeats it in the three channels
    // without a carry: x = 63 gives 0xBDBDBD. x % 32 keeps the diagonal inside the 32 rows.
    for (int x = 0; x < 64; ++x) grey.set_rgb(x, x % 32, static_cast<std::uint32_t>(0x010101 * (x * 3)));
    allocate_bitmap(many, 256, 128, ColorOrder::rgb);
    // Red takes 256 values and green 128, which makes 32768 colours. A 256-entry palette can only
    // approximate them, so this picture is allowed a difference while the other two must match
    // exactly.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 256; ++x)
            many.set_rgb(x, y, (static_cast<std::uint32_t>(x) << 16) | (static_cast<std::uint32_t>(y * 2) << 8) | 0x40);
    const struct {
        const char* name;
        const Bitmap* bitmap;
        double mean_diff;
    } pictures[] = {{"two", &two, 0}, {"grey", &grey, 0}, {"many", &many, 4.0}};
    const struct {
        const char* ext;
        FileFormat format;
    } formats[] = {{"bmp", FileFormat::bmp}, {"gif", FileFormat::gif}, {"tif", FileFormat::tif}};
    TempDir dir;
    for (const auto& p : pictures) {
        const std::string ref = test::write_reference(dir, *p.bitmap);
        for (const auto& f : formats) {
            const std::string file = dir.file(std::string(p.name) + "." + f.ext);
            ASSERT_EQ(save_bitmap(file, p.bitmap, f.format, 8, 0), KIT_SUCCESS) << file;
            auto found = probe(file, ref, p.bitmap->width, p.bitmap->height);
            EXPECT_EQ(found["bits"], "8") << file;
            EXPECT_EQ(found["palette"], "256") << file;
            // P is PIL's palette mode; a grey picture stored as plain greyscale would read as L.
            EXPECT_EQ(found["mode"], "P") << file;
            ASSERT_TRUE(found.count("mean_diff")) << file;
            EXPECT_LE(std::stod(found["mean_diff"]), p.mean_diff) << file;
        }
    }
}

TEST(ImagingSaveErrors, RefusedRequestsGetTheirCodesAndWriteNothing) {
    TempDir dir;
    Bitmap none;
    const std::string f = dir.file("x.img");
    // A quality of 0 is an error for JPEG, while the tests above save the other formats with it.
    const struct {
        const char* name;
        std::string file;
        const Bitmap* bitmap;
        FileFormat format;
        int bits;
        int quality;
        int code;
    } cases[] = {
        {"4-bit bmp", f, &screen(), FileFormat::bmp, 4, 0, KIT_ERROR_BITS_PER_PIXEL},
        {"24-bit gif", f, &screen(), FileFormat::gif, 24, 0, KIT_ERROR_BITS_PER_PIXEL},
        {"8-bit jpeg", f, &screen(), FileFormat::jpeg, 8, 30, KIT_ERROR_BITS_PER_PIXEL},
        {"16-bit wmf", f, &screen(), FileFormat::wmf, 16, 0, KIT_ERROR_BITS_PER_PIXEL},
        {"quality 0", f, &screen(), FileFormat::jpeg, 24, 0, KIT_ERROR_QFACTOR},
        {"quality 101", f, &screen(), FileFormat::jpeg, 24, 101, KIT_ERROR_QFACTOR},
        {"unknown format", f, &screen(), static_cast<FileFormat>(42), 8, 0, KIT_ERROR_FILE_FORMAT},
        {"no bitmap", f, &none, FileFormat::bmp, 8, 0, KIT_ERROR_NO_BITMAP},
        {"null bitmap", f, nullptr, FileFormat::bmp, 8, 0, KIT_ERROR_NO_BITMAP},
        {"empty name", "", &screen(), FileFormat::bmp, 8, 0, KIT_ERROR_INVALID_FILENAME},
        {"a directory", dir.path().string(), &screen(), FileFormat::bmp, 8, 0, KIT_ERROR_INVALID_FILENAME},
        {"name ends in a slash", f + "/", &screen(), FileFormat::bmp, 8, 0, KIT_ERROR_INVALID_FILENAME},
        {"no such directory", dir.file("missing/x.bmp"), &screen(), FileFormat::bmp, 8, 0, KIT_ERROR_FILE_OPEN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(save_bitmap(c.file, c.bitmap, c.format, c.bits, c.quality), c.code) << c.name;
        EXPECT_TRUE(kit_error_text(c.code).has_value());
    }
    // Apart from the empty name, every path in the table lies in this directory or is the
    // directory itself, so one look covers them all, a newly made "missing" directory included.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a refused save left a file";
}

TEST(ImagingSaveFiles, ASaveReplacesAnOldFileAndKeepsItsPermissions) {
    TempDir dir;
    const std::string file = dir.file("screen.gif");
    { std::ofstream(file) << "old"; }
    // 0640 differs from the 0644 a new file gets under the common mask 022, so finding it
    // afterwards shows that the old mode was carried over.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(save_bitmap(file, &screen(), FileFormat::gif, 8, 0), KIT_SUCCESS);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // st_mode also holds the file type; 07777 keeps the permission bits and the three special
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(probe(file)["format"], "GIF");
    // Only the picture is left: no temporary sibling.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

    const std::string fresh = dir.file("fresh.bmp");
    ASSERT_EQ(save_bitmap(fresh, &screen(), FileFormat::bmp, 8, 0), KIT_SUCCESS);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process: a file created by another thread in between would get wider
    // permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a mask of 022 this is 0666 & ~022 = 0644.
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// Our own files load back through the kit: BMP, GIF and JPEG through the raster
// decoder, WMF through libwmf playing the embedded DIB, EMF through our player.
// Mean channel difference after a 3 x 3 box smoothing of both pictures (b null: an
// all-black picture), which forgives a renderer that smooths a stretched bitmap.
double smoothed_diff(const Bitmap& a, const Bitmap* b) {
    const auto smooth = [](const Bitmap& m, int x, int y, int c) {
        int sum = 0, n = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int xx = x + dx, yy = y + dy;
                // Neighbours outside the picture are skipped rather than taken as black, and n
                // counts the rest: 4 at a corner, 6 along an edge, 9 inside.
                if (xx < 0 || yy < 0 || xx >= m.width || yy >= m.height) continue;
                sum += static_cast<int>((m.rgb_at(xx, yy) >> (8 * c)) & 0xFF);
                ++n;
            }
        return static_cast<double>(sum) / n;
    };
    double total = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < 3; ++c) total += std::abs(smooth(a, x, y, c) - (b ? smooth(*b, x, y, c) : 0.0));
    return total / (3.0 * a.width * a.height);
}

TEST(ImagingSaveRoundTrip, SavedPicturesLoadBackIntoTheSamePixels) {
    // The WMF row's mean_diff is not read, because that format goes through the smoothed
    // comparison.
    const struct {
        FileFormat format;
        int bits;
        int quality;
        double mean_diff;  // per channel
        bool exact;
    } cases[] = {{FileFormat::bmp, 8, 0, 0.05, false}, {FileFormat::bmp, 24, 0, 0, true},
                 {FileFormat::gif, 8, 0, 0.05, false}, {FileFormat::png, 24, 0, 0, true},
                 {FileFormat::wmf, 24, 0, 0, false},   {FileFormat::emf, 8, 0, 0.05, false},
                 {FileFormat::emf, 24, 0, 0, true},    {FileFormat::jpeg, 24, 95, 3.0, false}};
    for (const auto& c : cases) {
        const std::string what = std::to_string(static_cast<int>(c.format)) + "/" + std::to_string(c.bits);
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(encode_bitmap(&screen(), c.format, c.bits, c.quality, &bytes), KIT_SUCCESS) << what;
        Bitmap back;
        // The loading call is the same for each format, so the kit has to tell the format from the
        // bytes.
        ASSERT_EQ(load_from_memory(bytes.data(), &back, 0, ColorOrder::native, bytes.size()), KIT_SUCCESS) << what;
        ASSERT_EQ(back.width, 640) << what;
        ASSERT_EQ(back.height, 480) << what;
        long total = 0;
        int worst = 0;
        // One index walks both buffers, so the size checks above must come first; they end the
        // test before a picture of another size is compared out of step.
        for (std::size_t i = 0; i < back.pixels.size(); ++i) {
            const int d = std::abs(back.pixels[i] - screen().pixels[i]);
            total += d;
            worst = std::max(worst, d);
        }
        if (c.format == FileFormat::wmf) {
            // libwmf smooths the bitmap it stretches.
            EXPECT_LE(smoothed_diff(back, &screen()), 0.4 * smoothed_diff(screen(), nullptr)) << what;
        } else {
            EXPECT_LE(static_cast<double>(total) / static_cast<double>(back.pixels.size()), c.mean_diff) << what;
        }
        if (c.exact) {
            EXPECT_EQ(worst, 0) << what;
        }
    }
}

}  // namespace
}  // namespace zeta::imaging

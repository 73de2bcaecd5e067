// Screen images against a simulated analyzer: the capture's command sequence and long
// transfer, two captures in a row, saving in every format (read back by PIL through
// Debian's Python and compared with the instrument's own screen), the case-sensitive
// suffixes, HiResBMP, a corrupted screen file, failures of the data query and the
// save, and the picture object of GetScreenImage.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "analyzer_server/zeta_ez.h"
#include "ez_fixture.h"
#include "platform/imaging/kit.h"
#include "platform/imaging/picture.h"
#include "sim_fixture.h"

namespace zeta::server::testing {
namespace {

using automation::E_FAIL;
using Messages = std::vector<std::string>;

// The four commands a capture can send, in this order. The tests compare whole message lists, so
// an extra, missing or swapped command fails them. The delete goes out when an earlier capture has
// left the file on the drive; a first capture on a fresh instrument goes straight from the catalog
// to the store.
const std::string kCatalog = ":MMEM:CAT? \"R:\"";
const std::string kDelete = ":MMEM:DEL \"R:TESSR.WMF\"";
const std::string kStore = ":MMEM:STOR:SCR \"R:TESSR.WMF\"";
const std::string kData = ":MMEM:DATA? \"R:TESSR.WMF\"";

// The independent reader of the imaging tests (its path from the build: __FILE__ is
// relative to the build directory when the compiler cache rewrites paths).
const std::string kProbe = ZETA_IMAGE_PROBE;

/// A directory made with mkdtemp, removed with its contents at the end.
class TempDir {
public:
    // mkdtemp replaces the six X's in place, so it needs a writable buffer that is filled before
    // path_ is taken from it. path_ is set after the call has succeeded.
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zeta-screen-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    // The error_code overload reports a failed removal through ec instead of throwing, which
    // matters in a destructor.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Joins the name to the directory without creating anything, so a test may ask for a path such
    // as "missing/screen.bmp" whose parent does not exist.
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Lets a test prove that a failed save left no file behind, not even an empty or partial one.
    bool empty() const { return std::filesystem::is_empty(path_); }

private:
    std::filesystem::path path_;
};

// Quotes a string for the shell. Inside single quotes only the quote itself is special, so each
// one closes the quoting, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

/// What the probe reads in a file; with a reference bitmap also its pixel differences.
std::map<std::string, std::string> probe(const std::string& file, const imaging::Bitmap* reference = nullptr,
                                         const std::string& reference_file = {}) {
    std::string command = "/usr/bin/python3 " + quoted(kProbe) + " " + quoted(file);
    if (reference) {
        // The reference goes out as bare RGB bytes without a header, row after row from y = 0,
        // which is why width and height follow on the command line. A 640 by 480 screen makes
        // 921600 bytes.
        FILE* f = std::fopen(reference_file.c_str(), "wb");
        for (int y = 0; y < reference->height; ++y)
            for (int x = 0; x < reference->width; ++x) {
                // The shifts take red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7,
                // so 0x112233 is written as the bytes 11 22 33.
                const std::uint32_t rgb = reference->rgb_at(x, y);
                const unsigned char px[3] = {static_cast<unsigned char>(rgb >> 16),
                                             static_cast<unsigned char>(rgb >> 8), static_cast<unsigned char>(rgb)};
                std::fwrite(px, 1, 3, f);
            }
        std::fclose(f);
        command += " " + quoted(reference_file) + " " + std::to_string(reference->width) + " " +
                   std::to_string(reference->height);
    }
    std::map<std::string, std::string> out;
    // Standard error is merged into the output so that a Python traceback reaches the parser below
    // and ends up under "error". If the shell cannot be started the map comes back empty, and the
    // callers' checks on its keys fail.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first equals sign, so a value may contain further ones: "bits=8" gives
        // out["bits"] = "8". Lines without the sign are gathered under "error", which makes the
        // presence of that key a sign of unexpected output.
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
        else
            out["error"] += line + "\n";
    }
    return out;
}

class ScreenImageTest : public SimCoreTest {
protected:
    /// The screen as the instrument last stored it, loaded by the kit.
    imaging::Bitmap stored_screen() {
        const auto bytes = instrument().file("R:TESSR.WMF");
        imaging::Bitmap b;
        EXPECT_TRUE(bytes.has_value());
        // EXPECT_TRUE does not leave the function, so this test guards the dereference. Without a
        // file the caller gets a default bitmap, which the width check or pixel comparison in the
        // tests then catches.
        if (bytes) {
            EXPECT_EQ(imaging::load_from_memory(bytes->data(), &b, 0, imaging::ColorOrder::native, bytes->size()),
                      imaging::KIT_SUCCESS);
        }
        return b;
    }
    void corrupt_screen() {
        // Works on a copy of the current faults and sets it back whole, so faults already set stay
        // in force.
        sim::Faults f = instrument().faults();
        f.corrupt_screen_image = true;
        instrument().set_faults(f);
    }
};

TEST_F(ScreenImageTest, TwoCapturesInARowTheSecondDeletesTheFirstsFile) {
    connect();
    TempDir dir;
    // The streamed take_error runs only when the assertion fails, so it costs nothing on the good
    // path and shows the server's own text on the bad one.
    ASSERT_EQ(core->SaveScreenImage(Bstr::from_utf8(dir.file("one.gif")), Nvl_ImageFormat_UseSuffix), S_OK)
        << take_error().description.utf8();
    EXPECT_EQ(sent(), (Messages{kCatalog, kStore, kData}));
    // The file stays on the drive after a capture.
    EXPECT_TRUE(instrument().file("R:TESSR.WMF").has_value());
    // Drops the first capture's messages, so the next comparison sees the second capture alone,
    // now with the delete between catalog and store.
    clear_sent();
    ASSERT_EQ(core->SaveScreenImage(Bstr::from_utf8(dir.file("two.gif")), Nvl_ImageFormat_UseSuffix), S_OK)
        << take_error().description.utf8();
    EXPECT_EQ(sent(), (Messages{kCatalog, kDelete, kStore, kData}));
    EXPECT_EQ(probe(dir.file("one.gif"))["format"], "GIF");
    EXPECT_EQ(probe(dir.file("two.gif"))["format"], "GIF");
}

TEST_F(ScreenImageTest, TheCaptureRunsAsALongTransferAndEndsWithTheDeviceErrorTest) {
    ComPtr<ProbeIO> io = connect_probed();
    ASSERT_TRUE(io);
    ASSERT_EQ(core->put_DetectDeviceErrors(automation::VARIANT_TRUE), S_OK);
    // Connecting may have set timeouts too, so the list's length is noted here and only the
    // entries added after it are compared.
    const std::size_t before = io->timeouts_put().size();
    TempDir dir;
    ASSERT_EQ(core->SaveScreenImage(Bstr::from_utf8(dir.file("s.bmp")), Nvl_ImageFormat_UseSuffix), S_OK)
        << take_error().description.utf8();
    const std::vector<std::int32_t> timeouts(io->timeouts_put().begin() + static_cast<std::ptrdiff_t>(before),
                                             io->timeouts_put().end());
    // Exactly two changes are expected: the timeout of 5000 is raised by 60000 to 65000 for the
    // transfer, then put back. A missing second entry would leave later commands waiting far too
    // long.
    EXPECT_EQ(timeouts, (std::vector<std::int32_t>{5000 + 60000, 5000}));
    // With device error detection on, the status query comes after the data has been read. The
    // other tests, which leave detection alone, see the list end at the data query.
    EXPECT_EQ(sent(), (Messages{kCatalog, kStore, kData, "*ESR?"}));
    EXPECT_FALSE(core->long_transfer_active());
}

// One save and what the probe must find in its file. Only the keys listed in expect are compared;
// anything else the probe prints is ignored.
struct SaveCase {
    const char* file;
    Nvl_ImageFormat format;
    std::map<std::string, std::string> expect;
    // The largest mean difference allowed. It is not used when smoothed is set, which is why those
    // rows carry 0.
    double mean_diff;       // pixels against the instrument's screen, per channel
    bool smoothed = false;  // compared after smoothing (metafile viewers smooth the bitmap)
};

TEST_F(ScreenImageTest, EverySixFormatsSavesTheScreenAndOpensInAnIndependentReader) {
    connect();
    TempDir dir;
    // The palette formats and the enhanced metafile must match the screen almost exactly, within
    // 0.05, while lossy JPEG at quality 30 gets 6.0. The enhanced metafile reports format "WMF"
    // because PIL reads both metafile kinds through one plugin; its "bounds" key tells them apart
    // from the "frame" of the plain one.
    const SaveCase cases[] = {
        {"screen.bmp",
         Nvl_ImageFormat_UseSuffix,
         {{"format", "BMP"}, {"bits", "8"}, {"palette", "256"}, {"compression", "0"}},
         0.05},
        {"screen.gif", Nvl_ImageFormat_UseSuffix, {{"format", "GIF"}, {"bits", "8"}, {"palette", "256"}}, 0.05},
        {"screen.tif", Nvl_ImageFormat_UseSuffix, {{"format", "TIFF"}, {"bits", "8"}, {"palette", "256"}}, 0.05},
        {"screen.jpg",
         Nvl_ImageFormat_UseSuffix,
         {{"format", "JPEG"}, {"bits", "24"}, {"jfif", "1"}, {"quality", "30"}},
         6.0},
        {"screen.wmf", Nvl_ImageFormat_UseSuffix, {{"format", "WMF"}, {"frame", "640x480"}}, 0, true},
        {"screen.emf", Nvl_ImageFormat_UseSuffix, {{"format", "WMF"}, {"bounds", "640x480"}, {"dib_bits", "8"}}, 0.05},
        // The format argument wins over the name.
        {"named.bmp", Nvl_ImageFormat_GIF, {{"format", "GIF"}, {"bits", "8"}}, 0.05},
        {"picture", Nvl_ImageFormat_TIF, {{"format", "TIFF"}, {"bits", "8"}}, 0.05},
        {"picture.out", Nvl_ImageFormat_JPG, {{"format", "JPEG"}, {"quality", "30"}}, 6.0},
        {"picture.data", Nvl_ImageFormat_EMF, {{"bounds", "640x480"}}, 0.05},
        {"picture.x", Nvl_ImageFormat_WMF, {{"format", "WMF"}}, 0, true},
        {"picture.y", Nvl_ImageFormat_BMP, {{"format", "BMP"}, {"bits", "8"}}, 0.05},
    };
    for (const SaveCase& c : cases) {
        const std::string file = dir.file(c.file);
        ASSERT_EQ(core->SaveScreenImage(Bstr::from_utf8(file), c.format), S_OK)
            << c.file << ": " << take_error().description.utf8();
        // Each save makes a capture of its own that replaces the stored file, so the reference has
        // to be read again after every save and not once before the loop.
        const imaging::Bitmap screen = stored_screen();
        // Also stops the test when the stored screen could not be loaded, before an empty bitmap
        // is used as the reference.
        ASSERT_EQ(screen.width, 640);
        auto found = probe(file, &screen, dir.file("reference.rgb"));
        ASSERT_FALSE(found.count("error")) << found["error"];
        for (const auto& [key, value] : c.expect) EXPECT_EQ(found[key], value) << c.file << " " << key;
        if (c.smoothed) {
            // The key must be known to exist before std::stod: operator[] would insert an empty
            // string for a missing one, and stod throws on that.
            ASSERT_TRUE(found.count("blur_diff")) << c.file;
            // The bound grows with the reference's level instead of being fixed: with a ref_level
            // of 50, a blur_diff of up to 20 passes.
            EXPECT_LE(std::stod(found["blur_diff"]), 0.4 * std::stod(found["ref_level"])) << c.file;
        } else {
            ASSERT_TRUE(found.count("mean_diff")) << c.file;
            EXPECT_LE(std::stod(found["mean_diff"]), c.mean_diff) << c.file;
        }
    }
}

TEST_F(ScreenImageTest, SuffixesAreComparedExactlyAndCaseSensitively) {
    connect();
    ComPtr<automation::IDispatch> picture;
    ASSERT_EQ(core->GetScreenImage(Nvl_ImageFormat_WMF, picture.put()), S_OK);  // leaves the file on the drive
    TempDir dir;
    // The names cover upper and mixed case, the longer "jpeg", no suffix at all, and a dot that
    // belongs to a directory. In the last, "gif/screen" must not be taken for a GIF suffix.
    for (const char* name : {"screen.JPG", "screen.Bmp", "screen.jpeg", "screen", "dir.gif/screen"}) {
        clear_sent();
        EXPECT_EQ(core->SaveScreenImage(Bstr::from_utf8(dir.file(name)), Nvl_ImageFormat_UseSuffix), E_FAIL) << name;
        const auto error = take_error();
        EXPECT_EQ(error.description, u"Invalid file format") << name;
        // Help context 0 and the bare text set this apart from a corrupt screen, whose report ends
        // in the same words but carries the method's message and its own context.
        EXPECT_EQ(error.help_context, 0u);
        // The screen was captured all the same.
        EXPECT_EQ(sent(), (Messages{kCatalog, kDelete, kStore, kData})) << name;
        EXPECT_FALSE(core->long_transfer_active());
    }
    EXPECT_TRUE(dir.empty());
    // The counterpart in lower case: the same directory and call succeed, so the refusals above
    // came from the names alone.
    ASSERT_EQ(core->SaveScreenImage(Bstr::from_utf8(dir.file("screen.jpg")), Nvl_ImageFormat_UseSuffix), S_OK);
    EXPECT_EQ(probe(dir.file("screen.jpg"))["format"], "JPEG");
}

TEST_F(ScreenImageTest, HiResBmpCapturesButSavesNothing) {
    connect();
    TempDir dir;
    // The name ends in ".bmp", so a fallback to the suffix would have saved a file. The refusal
    // therefore comes from the format argument, and it comes after the full capture.
    EXPECT_EQ(core->SaveScreenImage(Bstr::from_utf8(dir.file("screen.bmp")), Nvl_ImageFormat_HiResBMP), E_FAIL);
    const auto error = take_error();
    EXPECT_EQ(error.description, u"Feature not supported");
    EXPECT_EQ(error.help_context, 0u);
    EXPECT_EQ(sent(), (Messages{kCatalog, kStore, kData}));
    EXPECT_TRUE(dir.empty());
}

TEST_F(ScreenImageTest, ACorruptScreenFileIsAnInvalidImageWithTheKitsText) {
    connect();
    corrupt_screen();
    TempDir dir;
    EXPECT_EQ(core->SaveScreenImage(Bstr::from_utf8(dir.file("screen.gif")), Nvl_ImageFormat_UseSuffix), E_FAIL);
    auto error = take_error();
    EXPECT_EQ(error.description,
              u"IZetaEZ::SaveScreenImage method failed\nInvalid image returned:\nInvalid file format");
    // The help context belongs to the member called: 20 for SaveScreenImage and 11 for
    // GetScreenImage below, though both meet the same corrupt file.
    EXPECT_EQ(error.help_context, 20u);
    EXPECT_TRUE(dir.empty());
    EXPECT_FALSE(core->long_transfer_active());

    ComPtr<automation::IDispatch> picture;
    EXPECT_EQ(core->GetScreenImage(Nvl_ImageFormat_WMF, picture.put()), E_FAIL);
    EXPECT_FALSE(picture);
    error = take_error();
    EXPECT_EQ(error.description,
              u"IZetaEZ::GetScreenImage method failed\nInvalid image returned:\nInvalid file format");
    EXPECT_EQ(error.help_context, 11u);
}

TEST_F(ScreenImageTest, GetScreenImageReturnsAPictureOfTheScreenWhateverTheFormat) {
    connect();
    // The instrument's screen changes from sweep to sweep: each picture is compared
    // with the file of its own capture.
    for (Nvl_ImageFormat format : {Nvl_ImageFormat_WMF, Nvl_ImageFormat_JPG, Nvl_ImageFormat_HiResBMP}) {
        ComPtr<automation::IDispatch> dispatch;
        ASSERT_EQ(core->GetScreenImage(format, dispatch.put()), S_OK) << take_error().description.utf8();
        const imaging::Bitmap screen = stored_screen();
        ASSERT_TRUE(dispatch);
        // Both interfaces are asked of the one returned object; scripts use the dispatch one,
        // while Render is called through IPicture.
        auto disp = dispatch.try_query<imaging::IPictureDisp>();
        auto pic = dispatch.try_query<imaging::IPicture>();
        ASSERT_TRUE(disp);
        ASSERT_TRUE(pic);
        std::int16_t type = 0;
        std::int32_t width = 0, height = 0;
        EXPECT_EQ(disp->get_Type(&type), S_OK);
        // The type is an enhanced metafile for all three requested formats, HiResBMP included,
        // which SaveScreenImage refuses.
        EXPECT_EQ(type, imaging::PICTYPE_ENHMETAFILE);
        Variant w;
        ASSERT_EQ(automation::dispatch_call(dispatch.get(), u"Width", automation::DISPATCH_PROPERTYGET, {}, &w), S_OK);
        EXPECT_EQ(w.as_i4(), 16256);  // 640 pixels at 100 dpi in hundredths of a millimetre
        EXPECT_EQ(disp->get_Height(&height), S_OK);
        // The same arithmetic for the height: 480 pixels at 100 dpi are 4.8 inches, times 2540
        // hundredths of a millimetre gives 12192.
        EXPECT_EQ(height, 12192);
        EXPECT_EQ(pic->get_Width(&width), S_OK);
        imaging::Bitmap rendered;
        ASSERT_EQ(pic->Render(640, 480, &rendered), S_OK);
        // Drawn at its own size of 640 by 480 no scaling takes place, so the pixels must be
        // identical rather than merely close.
        EXPECT_EQ(rendered.pixels, screen.pixels);
    }
}

TEST_F(ScreenImageTest, NotConnectedSendsNothing) {
    // The instrument is added but not connected, so there is a message list to prove that nothing
    // was sent.
    add_instrument();
    ComPtr<automation::IDispatch> picture;
    EXPECT_EQ(core->GetScreenImage(Nvl_ImageFormat_WMF, picture.put()), E_FAIL);
    EXPECT_EQ(take_error().description, Bstr(CZetaCore::kMsgNotConnected));
    EXPECT_EQ(core->SaveScreenImage(Bstr(u"/tmp/never.bmp"), Nvl_ImageFormat_UseSuffix), E_FAIL);
    EXPECT_EQ(take_error().description, Bstr(CZetaCore::kMsgNotConnected));
    EXPECT_TRUE(sent().empty());
    // The core is still unconnected here, so the null pointer is reported ahead of the missing
    // connection.
    EXPECT_EQ(core->GetScreenImage(Nvl_ImageFormat_WMF, nullptr), automation::E_POINTER);
}

TEST_F(ScreenImageTest, AFailedDataQueryEndsTheCaptureWithItsReport) {
    ComPtr<ProbeIO> io = connect_probed();
    ASSERT_TRUE(io);
    // Enter is the call that reads the image data. The injected failure is used up by one call, as
    // the second capture below gets its data.
    io->fail(ProbeIO::Op::Enter, io::NVLIO_E_TIMEOUT, u"Timeout expired");
    TempDir dir;
    const HRESULT hr = core->SaveScreenImage(Bstr::from_utf8(dir.file("s.bmp")), Nvl_ImageFormat_UseSuffix);
    EXPECT_TRUE(automation::failed(hr));
    const auto error = take_error();
    EXPECT_NE(error.description.view().find(u"Timeout expired"), std::u16string_view::npos) << error.description.utf8();
    // The failed read must end the capture before the kit is given anything to load; otherwise an
    // image error would hide the timeout.
    EXPECT_EQ(error.description.view().find(u"Invalid image"), std::u16string_view::npos);
    // The raised timeout has to be put back on the failing path as well, or every later command
    // would run with the long one.
    EXPECT_EQ(io->timeouts_put().back(), 5000);
    EXPECT_FALSE(core->long_transfer_active());
    EXPECT_TRUE(dir.empty());
    // The catalog's failure alone does not stop the capture.
    io->fail(ProbeIO::Op::Read, io::NVLIO_E_TIMEOUT, u"Timeout expired");
    clear_sent();
    EXPECT_EQ(core->SaveScreenImage(Bstr::from_utf8(dir.file("s.bmp")), Nvl_ImageFormat_UseSuffix), S_OK)
        << take_error().description.utf8();
    EXPECT_EQ(probe(dir.file("s.bmp"))["format"], "BMP");
}

TEST_F(ScreenImageTest, ASaveTheKitCannotWriteFailsWithTheKitsText) {
    connect();
    TempDir dir;
    // The parent directory does not exist, so the screen is captured and loaded and only the last
    // step, the write, fails. Its text arrives without the method's message in front.
    EXPECT_EQ(core->SaveScreenImage(Bstr::from_utf8(dir.file("missing/screen.bmp")), Nvl_ImageFormat_UseSuffix),
              E_FAIL);
    const auto error = take_error();
    EXPECT_EQ(error.description, u"Not able to open file");
    EXPECT_EQ(error.help_context, 0u);
    EXPECT_FALSE(core->long_transfer_active());
}

// Through the top-level object, as scripts call it.
class ScreenImageClientTest : public SimZetaTest {};

TEST_F(ScreenImageClientTest, ScriptsGetThePictureAndSeeTheWrapperMessageOverTheKitsText) {
    connect();
    Variant result;
    // Called without arguments, which shows that a script may leave out the format.
    ASSERT_EQ(automation::dispatch_call(ez.get(), u"GetScreenImage", automation::DISPATCH_METHOD, {}, &result), S_OK)
        << take_error().description.utf8();
    ASSERT_EQ(result.vt(), automation::VT_DISPATCH);
    Variant width;
    ASSERT_EQ(automation::dispatch_call(result.as_dispatch(), u"Width", automation::DISPATCH_PROPERTYGET, {}, &width),
              S_OK);
    EXPECT_EQ(width.as_i4(), 16256);

    sim::Faults f = instrument().faults();
    f.corrupt_screen_image = true;
    instrument().set_faults(f);
    TempDir dir;
    EXPECT_EQ(ez->SaveScreenImage(Bstr::from_utf8(dir.file("s.jpg")), Nvl_ImageFormat_UseSuffix), E_FAIL);
    auto error = take_error();
    EXPECT_EQ(error.description,
              u"IZetaEZ::SaveScreenImage method failed\nInvalid image returned:\nInvalid file format");
    EXPECT_EQ(error.help_context, 20u);

    automation::ExcepInfo excep;
    // Through dispatch a failure is not returned directly: the call yields DISP_E_EXCEPTION, and
    // the text, help context and original E_FAIL travel in the exception record.
    EXPECT_EQ(automation::dispatch_call(ez.get(), u"GetScreenImage", automation::DISPATCH_METHOD, {}, &result, &excep),
              automation::DISP_E_EXCEPTION);
    EXPECT_EQ(excep.bstrDescription,
              u"IZetaEZ::GetScreenImage method failed\nInvalid image returned:\nInvalid file format");
    EXPECT_EQ(excep.dwHelpContext, 11u);
    EXPECT_EQ(excep.scode, E_FAIL);
}

}  // namespace
}  // namespace zeta::server::testing

/*
 * Asks where the analyzer's screen image should go and delivers it there. The dialog leaves its
 * answer in okSelected, saveToDocument and selectedFilename, which do_picture_transfer reads after
 * the modal run. A chosen file is written directly by the server; placing goes through a temporary
 * file that the server writes and the host application then loads. The host's busy cursor covers
 * the work after the dialog, and failures of the transfer reach the caller.
 */
#include "toolbar/screen_image.h"

#include <stdlib.h>
#include <unistd.h>

#include "platform/automation/error_info.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/modal.h"

namespace zeta::toolbar {

using namespace automation;
namespace fs = std::filesystem;

frmGetScreenImage::frmGetScreenImage() : Presenter("frmGetScreenImage") {
    set_caption("Get Screen Image");
    add(picturePlacement);
    add(saveToFile);
    add(ok);
    add(cancel);
    ok.is_default = true;
    cancel.is_cancel = true;
    choose_placement();
    ok.on_press = [this] {
        if (saveToFile.checked) {
            ui::FileDialogRequest request;
            request.kind = ui::FileDialogKind::Save;
            request.title = "Save Screen Image";
            request.filters = ui::parse_file_filter(
                "GIF (*.gif)|*.gif|Windows Bitmap (*.bmp)|*.bmp|Windows Metafile (*.wmf)|*.wmf|JPEG File Interchange "
                "Format (*.jpg)|*.jpg|Tagged Image File Format (*.tif)|*.tif|Windows Enhanced Metafile (*.emf)|*.emf");
            request.flags = ui::FileDialogOverwritePrompt | ui::FileDialogPathMustExist;
            const ui::FileDialogResult chosen = ui::show_file_dialog(request);
            // A cancelled file dialog or an empty name leaves okSelected false, so the whole
            // dialog then closes as cancelled.
            if (chosen.accepted() && !chosen.file_name->empty()) {
                selectedFilename = *chosen.file_name;
                okSelected = true;
            }
        } else {
            saveToDocument = true;
            okSelected = true;
        }
        close(okSelected ? ui::DialogResult::Ok : ui::DialogResult::Cancel);
    };
    cancel.on_press = [this] {
        okSelected = false;
        close(ui::DialogResult::Cancel);
    };
}

// Sets both boxes, since nothing else here keeps the pair exclusive; the OK handler looks at
// saveToFile alone.
void frmGetScreenImage::choose_placement() {
    picturePlacement.checked = true;
    saveToFile.checked = false;
}

void frmGetScreenImage::choose_file() {
    saveToFile.checked = true;
    picturePlacement.checked = false;
}

TemporaryPicture::TemporaryPicture() {
    // A private directory: nobody else can plant a link under the predictable name.
    std::string pattern = (fs::temp_directory_path() / "zeta-picture-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters in place, which is why the pattern
    // is a modifiable string and is read again afterwards.
    if (!mkdtemp(pattern.data()))
        throw HResultError(E_FAIL, "Cannot make a private temporary directory for the screen image");
    dir_ = pattern;
    file_ = dir_ / ("k2600" + std::to_string(::getpid()) + ".wmf");
}

// The file goes first because remove deletes a directory only when it is empty. The error_code
// forms report failure without throwing, which a destructor must not do; a file that was never
// written is no error.
TemporaryPicture::~TemporaryPicture() {
    std::error_code ec;
    fs::remove(file_, ec);
    fs::remove(dir_, ec);
}

namespace {

// The host's busy cursor for the time of a scope, restored on every path.
class HostCursor {
public:
    HostCursor(PictureHost host, IDispatch* app) : host_(host), app_(app) { set(true); }
    ~HostCursor() {
        SavedErrorInfo keep;
        try {
            set(false);
        } catch (...) {
            // Runs on every exit path: the picture transfer's own result is what the caller gets.
        }
    }
    HostCursor(const HostCursor&) = delete;
    HostCursor& operator=(const HostCursor&) = delete;

private:
    // The two hosts number their cursors differently: 2 means busy for the spreadsheet but normal
    // for the document host, whose property also sits on its System object.
    void set(bool busy) {
        if (host_ == PictureHost::Spreadsheet)
            put(app_, u"Cursor", integer(busy ? 2 : -4143));
        else
            put(object(app_, u"System").get(), u"Cursor", integer(busy ? 0 : 2));
    }
    PictureHost host_;
    IDispatch* app_;
};

}  // namespace

void place_screen_image(PictureHost host, IDispatch* app, server::IZetaEZ* server, const ScreenMetrics& metrics,
                        const std::string& anchor_cell) {
    // Declared before the host calls so that the file still exists while AddPicture loads it; it
    // is deleted on return or on an exception.
    TemporaryPicture picture;
    check(server->SaveScreenImage(Bstr::from_utf8(picture.path().string()), server::Nvl_ImageFormat_WMF));
    const Variant file = text(picture.path().string());
    if (host == PictureHost::Spreadsheet) {
        auto sheet = object(app, u"ActiveSheet");
        // At 96 pixels per inch, 640 pixels are 6.67 inches or 480 points, and 480 pixels are 5
        // inches or 360 points. At 120 pixels per inch the width shrinks to 384 points.
        const Variant width = get(app, u"InchesToPoints", {Variant(640.0 / metrics.pixels_per_inch_x)});
        const Variant height = get(app, u"InchesToPoints", {Variant(480.0 / metrics.pixels_per_inch_y)});
        ComPtr<IDispatch> anchor;
        try {
            anchor = anchor_cell.empty() ? object(app, u"ActiveCell") : object(sheet.get(), u"Range", {text(anchor_cell)});
        } catch (const HResultError&) {
            // A named cell that cannot be found is the caller's error and is passed on. A missing
            // active cell is not: the picture then goes to row 1, column 1.
            if (!anchor_cell.empty()) throw;
        }
        if (!anchor) anchor = object(sheet.get(), u"Cells", {integer(1), integer(1)});
        // The two flags are link to file (no) and save with document (yes): the sheet must hold
        // the picture itself, as the file is about to be deleted.
        call(object(sheet.get(), u"Shapes").get(), u"AddPicture",
             {file, boolean(false), boolean(true), get(anchor.get(), u"Left"), get(anchor.get(), u"Top"), width,
              height});
    } else {
        call(object(object(app, u"ActiveDocument").get(), u"Shapes").get(), u"AddPicture", {file});
    }
}

void do_picture_transfer(PictureHost host, IDispatch* app, server::IZetaEZ* server, const ScreenMetrics& metrics) {
    frmGetScreenImage dialog;
    dialog.documentSaveDestination(host == PictureHost::Spreadsheet ? "Place In Active Sheet at cursor"
                                                                    : "Place In Active Document");
    ui::run_modal(dialog);
    if (!dialog.okSelected) return;
    // Made after the dialog has closed, so the user does not face a busy cursor while choosing.
    HostCursor busy(host, app);
    if (dialog.saveToDocument)
        place_screen_image(host, app, server, metrics);
    else
        check(server->SaveScreenImage(Bstr::from_utf8(dialog.selectedFilename), server::Nvl_ImageFormat_UseSuffix));
}

}  // namespace zeta::toolbar

// "Get Screen Image": the dialog that asks where the analyzer's screen goes, and the
// placing of the image into the active sheet or document or a file of the user's
// choice, through the analyzer server's SaveScreenImage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "analyzer_server/interfaces.h"
#include "platform/ui/presenter.h"
#include "toolbar/host_calls.h"

namespace zeta::toolbar {

class frmGetScreenImage : public ui::Presenter {
public:
    frmGetScreenImage();

    bool okSelected = false;
    bool saveToDocument = false;
    std::string selectedFilename;
    /// The caption of the placing option.
    void documentSaveDestination(const std::string& text) { picturePlacement.label = text; }

    ui::CheckBox picturePlacement{"picturePlacement", ""};  ///< option: placing (the initial choice)
    ui::CheckBox saveToFile{"saveToFile", "Save to File"};   ///< option
    ui::Button ok{"OK", "OK"};
    ui::Button cancel{"Cancel", "Cancel"};

    void choose_placement();
    void choose_file();
};

/// The screen's resolution the placed picture is measured by.
struct ScreenMetrics {
    int pixels_per_inch_x = 96;
    int pixels_per_inch_y = 96;
};

/// A private directory (mkdtemp) holding the temporary picture file "k2600<pid>.wmf";
/// both are removed when the object goes, on every path.
class TemporaryPicture {
public:
    TemporaryPicture();
    ~TemporaryPicture();
    TemporaryPicture(const TemporaryPicture&) = delete;
    TemporaryPicture& operator=(const TemporaryPicture&) = delete;
    const std::filesystem::path& path() const { return file_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path file_;
};

enum class PictureHost { Spreadsheet, Document };

/// The whole "Get Screen Image" of either host: the dialog, then the picture placed
/// (spreadsheet: at the active cell, 640 x 480 pixels measured by the screen) or the
/// file saved in the format its suffix names. Failures propagate.
void do_picture_transfer(PictureHost host, IDispatch* app, server::IZetaEZ* server, const ScreenMetrics& metrics);

/// Places the screen image without the dialog (the command line): on the active sheet
/// at anchor_cell (empty: the active cell), or in the active document.
void place_screen_image(PictureHost host, IDispatch* app, server::IZetaEZ* server, const ScreenMetrics& metrics,
                        const std::string& anchor_cell = {});

}  // namespace zeta::toolbar

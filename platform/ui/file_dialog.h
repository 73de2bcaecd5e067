// Common open and save dialogs. A component fills a FileDialogRequest and calls
// show_file_dialog; the implementation in force asks the user (the desktop app's
// draws the toolkit's dialog, the scripted one in scripted_ui.h answers from its
// queue). Without any, nobody can choose a file and every dialog is cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeta::ui {

enum class FileDialogKind { Open, Save };

/// One filter entry: what the user reads ("State Files (*.sta)") and the patterns it
/// stands for, separated by semicolons ("*.sta" or "*.sta;*.st1").
struct FileFilter {
    std::string description;
    std::string pattern;
    bool operator==(const FileFilter&) const = default;
};

/// Splits the classic filter text "Desc|*.a|Other|*.b;*.c" into entries. An odd
/// trailing description gets an empty pattern; empty text gives no entries.
std::vector<FileFilter> parse_file_filter(std::string_view text);
/// The classic text of entries (the inverse of parse_file_filter).
std::string format_file_filter(const std::vector<FileFilter>& filters);

/// Options of a dialog (combine with |).
enum FileDialogFlags : std::uint32_t {
    FileDialogNone = 0,
    FileDialogOverwritePrompt = 1u << 0,  ///< save: ask before replacing an existing file
    FileDialogPathMustExist = 1u << 1,    ///< the chosen file's directory must exist
    FileDialogFileMustExist = 1u << 2,    ///< open: the chosen file must exist
    FileDialogHideReadOnly = 1u << 3,     ///< no "open read-only" choice
};

struct FileDialogRequest {
    FileDialogKind kind = FileDialogKind::Open;
    std::string title;
    std::vector<FileFilter> filters;
    std::size_t filter_index = 0;    ///< index of the filter chosen first
    std::string file_name;           ///< proposed name (may be empty)
    std::string initial_directory;   ///< where the dialog starts (empty: the implementation's choice)
    std::string default_extension;   ///< without the dot; added to a name the user typed without one
    std::uint32_t flags = FileDialogNone;

    bool has(FileDialogFlags f) const { return (flags & f) != 0; }
};

/// What the user chose; no file name means the dialog was cancelled.
struct FileDialogResult {
    std::optional<std::string> file_name;
    std::size_t filter_index = 0;
    bool accepted() const { return file_name.has_value(); }
};

/// Shows file dialogs; show blocks until the user answers; must not throw.
class IFileDialog {
public:
    virtual ~IFileDialog() = default;
    virtual FileDialogResult show(const FileDialogRequest& request) noexcept = 0;
};

IFileDialog* set_file_dialog(IFileDialog* implementation) noexcept;
IFileDialog& file_dialog() noexcept;

/// Shows a dialog through the implementation in force.
FileDialogResult show_file_dialog(const FileDialogRequest& request) noexcept;

/// name with request's default extension added when its last path element has no
/// extension (and a default extension is set); otherwise name unchanged.
std::string with_default_extension(const FileDialogRequest& request, std::string name);

/// Why a chosen name would be refused by the request's flags, or empty when it
/// passes: "path must exist" and "file must exist" checks against the file system.
/// (Overwrite prompting is the implementation's business: it asks the user.)
std::string check_chosen_file(const FileDialogRequest& request, const std::string& name);

}  // namespace zeta::ui

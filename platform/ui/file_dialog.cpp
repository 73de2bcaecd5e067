/*
 * Passes dialog requests to the installed implementation, or to a default that shows nothing while
 * none is installed. The other functions work on plain text and paths: they convert filter
 * strings, complete a typed name and check the chosen file.
 */
#include "platform/ui/file_dialog.h"

#include <atomic>
#include <filesystem>
#include <system_error>

namespace zeta::ui {

namespace {

class NobodyChooses final : public IFileDialog {
public:
    FileDialogResult show(const FileDialogRequest& request) noexcept override {
        FileDialogResult r;
        r.filter_index = request.filter_index;
        return r;
    }
};

NobodyChooses g_default;
std::atomic<IFileDialog*> g_installed{nullptr};

}  // namespace

// Splits at each bar, then pairs the pieces: "A|*.a|B" gives {A, *.a} and {B, ""}, since a last
// description without a pattern gets an empty one.
std::vector<FileFilter> parse_file_filter(std::string_view text) {
    std::vector<FileFilter> out;
    if (text.empty()) return out;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('|', start);
        pieces.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    for (std::size_t i = 0; i < pieces.size(); i += 2)
        out.push_back({pieces[i], i + 1 < pieces.size() ? pieces[i + 1] : std::string()});
    return out;
}

std::string format_file_filter(const std::vector<FileFilter>& filters) {
    std::string out;
    for (const FileFilter& f : filters) {
        if (!out.empty()) out += '|';
        out += f.description;
        out += '|';
        out += f.pattern;
    }
    return out;
}

IFileDialog* set_file_dialog(IFileDialog* implementation) noexcept { return g_installed.exchange(implementation); }

IFileDialog& file_dialog() noexcept {
    IFileDialog* p = g_installed.load();
    return p ? *p : g_default;
}

FileDialogResult show_file_dialog(const FileDialogRequest& request) noexcept { return file_dialog().show(request); }

std::string with_default_extension(const FileDialogRequest& request, std::string name) {
    if (request.default_extension.empty() || name.empty()) return name;
    const std::size_t slash = name.find_last_of('/');
    // Dots are looked for only after the last slash, so with the extension "sta" the name
    // "/data.d/run" becomes "/data.d/run.sta". A leading dot counts too: ".run" stays unchanged.
    const std::size_t leaf = slash == std::string::npos ? 0 : slash + 1;
    if (name.find('.', leaf) != std::string::npos) return name;
    name += '.';
    name += request.default_extension;
    return name;
}

// Returns an empty string when the name is acceptable, otherwise the text of the first failed
// check. The error_code overloads do not throw on file system errors, so a file that cannot be
// examined counts as not found.
std::string check_chosen_file(const FileDialogRequest& request, const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path(name);
    if (request.has(FileDialogFileMustExist) && !fs::is_regular_file(path, ec)) return name + ": file not found";
    if (request.has(FileDialogPathMustExist)) {
        const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
        if (!fs::is_directory(dir, ec)) return name + ": path not found";
    }
    return {};
}

}  // namespace zeta::ui

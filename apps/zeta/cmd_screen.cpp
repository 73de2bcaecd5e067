// `zeta screen -o FILE [--format F]`: the analyzer's screen saved by the server
// (SaveScreenImage), in the format the file's suffix implies or the one named.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/zeta/cli.h"
#include "apps/zeta/output_format.h"
#include "apps/zeta/progress.h"

namespace zeta::cli {

namespace {

using server::Nvl_ImageFormat;

struct FormatName {
    std::string_view name;
    Nvl_ImageFormat format;
};

// Short names first; the members of Nvl_ImageFormat are accepted by their own names too.
constexpr FormatName kFormats[] = {
    {"bmp", server::Nvl_ImageFormat_BMP},   {"hiresbmp", server::Nvl_ImageFormat_HiResBMP},
    {"gif", server::Nvl_ImageFormat_GIF},   {"wmf", server::Nvl_ImageFormat_WMF},
    {"emf", server::Nvl_ImageFormat_EMF},   {"tif", server::Nvl_ImageFormat_TIF},
    {"tiff", server::Nvl_ImageFormat_TIF},  {"jpg", server::Nvl_ImageFormat_JPG},
    {"jpeg", server::Nvl_ImageFormat_JPG},  {"usesuffix", server::Nvl_ImageFormat_UseSuffix},
};

// The suffixes the server picks a format by, compared exactly as it compares them.
constexpr std::string_view kSuffixes[] = {".bmp", ".wmf", ".gif", ".tif", ".jpg", ".emf"};

constexpr std::string_view kEnumPrefix = "nvl_imageformat_";

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<Nvl_ImageFormat> format_by_name(std::string_view name) {
    std::string key = lower(name);
    if (key.starts_with(kEnumPrefix)) key.erase(0, kEnumPrefix.size());
    for (const FormatName& f : kFormats)
        if (key == f.name) return f.format;
    return std::nullopt;
}

struct ScreenArgs {
    std::string output;
    std::string format;
    std::string cell;
};

void run_screen(Context& ctx, const ScreenArgs& args) {
    if (args.output.empty()) throw CliError(kExitUsage, "--output needs a file name");
    if (args.format.empty() && screen_to_office(ctx, args.output, args.cell)) return;
    Nvl_ImageFormat format = server::Nvl_ImageFormat_UseSuffix;
    if (!args.format.empty()) {
        const auto named = format_by_name(args.format);
        if (!named)
            throw CliError(kExitUsage, "unknown image format '" + args.format +
                                           "': use bmp, gif, wmf, emf, tif, jpg or hiresbmp");
        format = *named;
    }
    if (format == server::Nvl_ImageFormat_UseSuffix) {
        // The server would capture the whole screen before it found out; say it now.
        const std::string ext = std::filesystem::path(args.output).extension().string();
        bool known = false;
        for (std::string_view s : kSuffixes) known = known || ext == s;
        if (!known) {
            std::string message = "cannot tell the image format from the name '" + args.output + "'";
            for (std::string_view s : kSuffixes)
                if (lower(ext) == s) message += " (suffixes are compared in lower case)";
            throw CliError(kExitUsage, message + ": name the file *.bmp, *.gif, *.wmf, *.emf, *.tif or *.jpg, "
                                                 "or give --format");
        }
    }

    std::unique_ptr<AtomicFile> file;
    try {
        // The server writes the screen by name and picks its format by the suffix.
        file = std::make_unique<AtomicFile>(args.output, AtomicFile::TempFile::named);
    } catch (const std::runtime_error& e) {
        throw CliError(kExitFailure, e.what());
    }
    automation::ComPtr<server::IZetaEZ> ez = ctx.ez();
    {
        Progress progress(ctx.err(), ctx.err_is_terminal() && !ctx.options.log, "reading screen image");
        // The temporary name keeps the suffix, so the server decides as it would for the real name.
        check(ez->SaveScreenImage(automation::Bstr::from_utf8(file->temp_path().string()), format),
              "saving the screen image");
    }
    try {
        file->commit();
    } catch (const std::runtime_error& e) {
        throw CliError(kExitFailure, e.what());
    }
}

}  // namespace

void add_screen_command(CLI::App& app, Context& ctx) {
    auto args = std::make_shared<ScreenArgs>();
    CLI::App* cmd = app.add_subcommand("screen", "Save the analyzer's screen image to a file");
    cmd->footer(
        "The server picks the format by the file's suffix (.bmp, .gif, .wmf, .emf, .tif, .jpg), unless --format\n"
        "names one: bmp, gif, wmf, emf, tif, jpg, hiresbmp (or Nvl_ImageFormat_GIF and the like).\n"
        "\n"
        "Examples:\n"
        "  zeta --simulate screen -o screen.gif\n"
        "  zeta -a GPIB0::18::INSTR screen -o capture.img --format jpg\n"
        "  zeta --simulate screen -o book.xlsx --cell B2    (placed in a new sheet of the workbook)\n"
        "  zeta --simulate screen -o report.docx            (placed in the document)");
    cmd->add_option("-o,--output", args->output, "The image file to write")->required()->option_text("FILE");
    cmd->add_option("--format", args->format, "Image format, instead of the file's suffix")->option_text("F");
    cmd->add_option("--cell", args->cell, "With -o BOOK.xlsx: the cell the picture is placed at")->option_text("CELL");
    cmd->callback([&ctx, args] { run_screen(ctx, *args); });
}

}  // namespace zeta::cli

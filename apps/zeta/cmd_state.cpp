// `zeta state read -o FILE` and `zeta state write FILE`: the analyzer's complete state
// as the server reads it (ReadStateData) kept as raw bytes in a file, and sent back
// (WriteStateData).
#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "apps/zeta/addin.h"
#include "apps/zeta/cli.h"
#include "apps/zeta/output_format.h"
#include "platform/automation/error_info.h"
#include "apps/zeta/progress.h"
#include "platform/automation/variant.h"

namespace zeta::cli {

namespace {

using automation::SafeArray;
using automation::Variant;

// Far above any analyzer's state; a larger file is not a state file.
constexpr std::uintmax_t kMaxStateBytes = 16u * 1024 * 1024;

struct StateArgs {
    std::string file;
};

// The bytes of the state data: a one-dimensional array of one-byte elements.
std::vector<std::uint8_t> state_bytes(const Variant& state) {
    const Variant v = state.deref();
    const SafeArray* a = v.is_array() ? v.as_array() : nullptr;
    if (!a || a->dims() != 1 ||
        (a->element_type() != automation::VT_UI1 && a->element_type() != automation::VT_I1))
        throw CliError(kExitFailure, "the server returned " + automation::vartype_name(v.vt()) +
                                         " where state data (an array of bytes) was expected");
    if (a->element_type() == automation::VT_UI1) {
        const auto d = a->data<std::uint8_t>();
        return std::vector<std::uint8_t>(d.begin(), d.end());
    }
    const auto d = a->data<std::int8_t>();
    std::vector<std::uint8_t> out(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) out[i] = static_cast<std::uint8_t>(d[i]);
    return out;
}

void run_read(Context& ctx, const StateArgs& args) {
    if (args.file.empty()) throw CliError(kExitUsage, "--output needs a file name");
    std::unique_ptr<AtomicFile> file;
    try {
        file = std::make_unique<AtomicFile>(args.file);
    } catch (const std::runtime_error& e) {
        throw CliError(kExitFailure, e.what());
    }
    automation::ComPtr<server::IUtilities> utilities = ctx.utilities();
    Variant state;
    {
        Progress progress(ctx.err(), ctx.err_is_terminal() && !ctx.options.log, "reading state data");
        check(utilities->ReadStateData(&state), "reading the state data");
    }
    const std::vector<std::uint8_t> bytes = state_bytes(state);
    if (bytes.empty()) throw CliError(kExitFailure, "the analyzer returned empty state data; nothing was written");
    try {
        file->stream().write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        file->commit();
    } catch (const std::runtime_error& e) {
        throw CliError(kExitFailure, e.what());
    }
}

std::vector<std::uint8_t> read_state_file(const std::string& name) {
    std::error_code ec;
    const std::filesystem::path path(name);
    if (!std::filesystem::exists(path, ec)) throw CliError(kExitFailure, "'" + name + "' does not exist");
    if (!std::filesystem::is_regular_file(path, ec)) throw CliError(kExitFailure, "'" + name + "' is not a file");
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) throw CliError(kExitFailure, "cannot read '" + name + "': " + ec.message());
    if (size == 0) throw CliError(kExitFailure, "'" + name + "' is empty: it holds no state data");
    if (size > kMaxStateBytes)
        throw CliError(kExitFailure, "'" + name + "' holds " + std::to_string(size) + " bytes, more than the " +
                                         std::to_string(kMaxStateBytes) + " bytes state data can have");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CliError(kExitFailure, "cannot open '" + name + "'");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that changes size while it is read is refused rather than sent in part.
    if (static_cast<std::uintmax_t>(in.gcount()) != size || in.peek() != std::char_traits<char>::eof())
        throw CliError(kExitFailure, "cannot read '" + name + "' whole");
    return bytes;
}

void run_write(Context& ctx, const StateArgs& args) {
    if (args.file.empty()) throw CliError(kExitUsage, "state write needs a file name");
    // The file is checked before the instrument is touched: the write presets it first.
    const std::vector<std::uint8_t> bytes = read_state_file(args.file);
    const Variant state(SafeArray::from<std::uint8_t>(automation::VT_UI1, std::span<const std::uint8_t>(bytes)));
    automation::ComPtr<server::IUtilities> utilities = ctx.utilities();
    // Bytes that are no state are refused only by the analyzer's error queue; the write
    // checks it whatever the device-error switch says, and puts the switch back.
    automation::VARIANT_BOOL detect = automation::VARIANT_TRUE;
    check(utilities->get_DetectDeviceErrors(&detect), "reading the device-error switch");
    if (detect == automation::VARIANT_FALSE)
        check(utilities->put_DetectDeviceErrors(automation::VARIANT_TRUE), "switching device-error detection on");
    automation::HRESULT hr = automation::S_OK;
    {
        Progress progress(ctx.err(), ctx.err_is_terminal() && !ctx.options.log, "writing state data");
        hr = utilities->WriteStateData(state);
    }
    if (detect == automation::VARIANT_FALSE) {
        const automation::SavedErrorInfo keep;  // the write's error information outlives the put
        utilities->put_DetectDeviceErrors(automation::VARIANT_FALSE);
    }
    check(hr, "writing the state data");
}

}  // namespace

void add_state_command(CLI::App& app, Context& ctx) {
    CLI::App* cmd = app.add_subcommand("state", "Read or write the analyzer's complete instrument state");
    cmd->require_subcommand(1);
    cmd->footer(
        "Examples:\n"
        "  zeta --simulate state read -o setup.sta\n"
        "  zeta -a GPIB0::18::INSTR state write setup.sta");

    auto read_args = std::make_shared<StateArgs>();
    CLI::App* read = cmd->add_subcommand("read", "Save the instrument state to a file (raw state data)");
    read->footer("Example:\n  zeta --simulate state read -o setup.sta");
    read->add_option("-o,--output", read_args->file, "The state file to write")->required()->option_text("FILE");
    read->callback([&ctx, read_args] { run_read(ctx, *read_args); });

    auto write_args = std::make_shared<StateArgs>();
    CLI::App* write = cmd->add_subcommand("write", "Send a state file written by 'state read' to the analyzer");
    write->footer("Example:\n  zeta -a GPIB0::18::INSTR state write setup.sta");
    write->add_option("FILE", write_args->file, "The state file to send")->required();
    write->callback([&ctx, write_args] { run_write(ctx, *write_args); });

    add_managed_state_commands(*cmd, ctx);
}

}  // namespace zeta::cli

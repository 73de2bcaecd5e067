// zeta identify: who the connected analyzer is.
#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include "apps/zeta/commands.h"
#include "apps/zeta/value_text.h"
#include "platform/automation/bstr.h"

namespace zeta::cli {

using namespace automation;
using server::IUtilities;
using server::IZetaEZ;

namespace {

// Reads one property through a pointer to its getter. A failure ends the command with an error
// that names the property, so no identity is printed with a blank in it.
std::string text_of(IUtilities* u, HRESULT (IUtilities::*get)(Bstr*), std::string_view what) {
    Bstr b;
    check((u->*get)(&b), "cannot read the instrument's " + std::string(what));
    return b.utf8();
}

// Turns an array of variants into texts, in order. A value that is no array gives an empty list,
// which run_identify() then shows as no options.
std::vector<std::string> strings_of(const Variant& v) {
    std::vector<std::string> out;
    const SafeArray* a = v.as_array();
    if (!a) return out;
    for (std::size_t i = 0; i < a->size(); ++i) out.push_back(variant_text(a->at(i)));
    return out;
}

void run_identify(Context& ctx) {
    // This connects to the instrument, or throws when that fails. Everything is read before the
    // first line is printed, so a failing read leaves standard output empty.
    ComPtr<IZetaEZ> ez = ctx.ez();
    ComPtr<IUtilities> u = ctx.utilities();
    const std::string manufacturer = text_of(u.get(), &IUtilities::get_InstrumentManufacturer, "manufacturer");
    const std::string model = text_of(u.get(), &IUtilities::get_InstrumentModel, "model");
    const std::string serial = text_of(u.get(), &IUtilities::get_InstrumentSerialNumber, "serial number");
    const std::string firmware = text_of(u.get(), &IUtilities::get_InstrumentFirmwareVersion, "firmware version");
    Variant models;
    check(ez->get_SupportedModels(&models), "cannot read the supported models");
    const auto supported_models = strings_of(models);
    bool supported = false;
    // The model counts as supported when it equals a listed name, ignoring case; a partial match
    // is not enough.
    for (const auto& m : supported_models) supported = supported || equals_ignore_case(m, model);
    Variant options;
    check(u->Options(&options), "cannot read the installed options");
    const auto installed = strings_of(options);
    Bstr address;
    check(ez->get_ConnectionName(&address), "cannot read the connection name");

    if (ctx.options.json) {
        nlohmann::ordered_json out = {
            {"address", address.utf8()}, {"manufacturer", manufacturer}, {"model", model},
            {"serial_number", serial},   {"firmware", firmware},         {"supported", supported},
            {"options", installed}};
        ctx.out() << out.dump(2) << "\n";
        return;
    }
    auto line = [&](std::string_view name, const std::string& value) {
        // Pads the label to 15 columns: "Serial number" has 13 characters and gets 2 blanks. A
        // label must not be longer than 15, or the unsigned subtraction would wrap to a huge
        // count.
        ctx.out() << name << std::string(15 - name.size(), ' ') << value << "\n";
    };
    line("Address", address.utf8());
    line("Manufacturer", manufacturer);
    line("Model", model);
    line("Serial number", serial);
    line("Firmware", firmware);
    line("Supported", supported ? "yes" : "no");
    if (installed.empty()) line("Options", "none");
    // Only the first option carries the label; the others pass an empty one, which pads to 15
    // blanks and lines them up underneath.
    for (std::size_t i = 0; i < installed.size(); ++i) line(i == 0 ? "Options" : "", installed[i]);
}

}  // namespace

void add_identify_command(CLI::App& app, Context& ctx) {
    auto* cmd = app.add_subcommand("identify", "the analyzer's maker, model, serial number, firmware and options");
    cmd->footer(
        "Examples:\n"
        "  zeta identify --simulate\n"
        "  zeta identify -a GPIB0::18::INSTR --json");
    cmd->callback([&ctx] { run_identify(ctx); });
}

}  // namespace zeta::cli

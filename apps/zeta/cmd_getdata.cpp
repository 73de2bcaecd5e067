// `zeta getdata -o BOOK.xlsx`: Get Data without a desktop. The command line is the
// host add-in here: it drives the toolbar's spreadsheet data connection over the
// spreadsheet host, answers the Get Data and Repeated Measurements dialogs from its
// options (their refusals are its usage errors), and schedules the series itself,
// waiting until each start time the toolbar answers. The workbook is saved after every
// measurement, so an interrupted series keeps every sheet already taken; Ctrl-C stops
// the series once the measurement in flight is saved.
//
// `zeta screen -o BOOK.xlsx|DOC.docx` places the screen image through the same
// connection code (see screen_to_office below, called by the screen command).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apps/zeta/addin.h"
#include "apps/zeta/cli.h"
#include "platform/automation/date.h"
#include "platform/automation/module.h"
#include "platform/ui/scripted_ui.h"
#include "toolbar/data_connection.h"
#include "toolbar/frm_data_transfer.h"
#include "toolbar/measurement_series.h"
#include "toolbar/repeated_measurements.h"
#include "toolbar/screen_image.h"
#include "toolbar/start_time_waiter.h"

namespace zeta::cli {

namespace {

namespace fs = std::filesystem;
using automation::ComPtr;
using automation::DATE;
using automation::IDispatch;
using toolbar::call;
using toolbar::object;
using toolbar::text;

constexpr const char* kSpreadsheetProgId = "ZetaOffice.SpreadsheetApplication";
constexpr const char* kDocumentProgId = "ZetaOffice.DocumentApplication";

// ---- stopping a series ----

std::mutex g_series_mutex;
// Guarded by g_series_mutex. While it is false, take_stop_signal() declines the signal and leaves
// the waiter untouched.
bool g_series_running = false;

// The one waiter shared by the measurement loop, which sleeps in it, and by take_stop_signal(),
// which wakes it. It is created on first use and lives until the program ends.
toolbar::StartTimeWaiter& waiter() {
    static toolbar::StartTimeWaiter w;
    return w;
}

// Marks the span in which a stop signal belongs to the series. Resetting the waiter and setting
// the flag happen under one lock, so a stop can never be accepted and then wiped by the reset. The
// destructor clears the flag on every way out, exceptions included.
class SeriesRunning {
public:
    SeriesRunning() {
        std::lock_guard lock(g_series_mutex);
        waiter().reset();
        g_series_running = true;
    }
    ~SeriesRunning() {
        std::lock_guard lock(g_series_mutex);
        g_series_running = false;
    }
};

// ---- options ----

struct GetDataArgs {
    std::string output;
    // The default applies to a workbook without saved settings; otherwise the saved cell wins
    // unless --start-cell was given.
    std::string start_cell = "A1";
    std::string annotations = "all";
    bool no_chart = false;
    bool no_sci = false;
    // Empty means the option was absent, which differs from an explicit 1: "--repeat 1" can switch
    // off a series the workbook has saved.
    std::optional<std::int32_t> repeat;
    std::string interval;
    std::string duration;
    std::string at;
    /// Options given on this command line (the others keep the workbook's last choices).
    std::vector<std::string> given;
    // Takes the long option name with its dashes, as the command's callback stores it. Only the
    // four options listed there are recorded, so asking for another name gives false.
    bool was_given(const std::string& name) const {
        return std::find(given.begin(), given.end(), name) != given.end();
    }
};

/// "5s", "1m30s", "2h", "1h2m5s" or plain seconds "90".
std::int64_t parse_span(const std::string& option, const std::string& text_value) {
    // Always throws; the return type is only a formality, and the code after a bad() call relies
    // on it not coming back.
    auto bad = [&]() -> std::int64_t {
        throw CliError(kExitUsage, option + ": '" + text_value + "' is no time span (write 5s, 1m30s, 2h or seconds)");
    };
    if (text_value.empty()) bad();
    // A number of -1 means no digits since the last unit, which tells a missing number from a
    // zero. For "1m30s", 1 is multiplied by 60, the number goes back to -1, then 30 is added: 90
    // seconds.
    std::int64_t total = 0, number = -1;
    bool any_unit = false;
    for (char c : text_value) {
        if (c >= '0' && c <= '9') {
            number = (number < 0 ? 0 : number) * 10 + (c - '0');
            // Tested after each digit, so the number cannot overflow however long the run of
            // digits is; exactly 10,000,000 still passes.
            if (number > 10'000'000) bad();
        } else if (c == 'h' || c == 'm' || c == 's') {
            // A unit needs digits before it, so "m" and "1hm" are refused.
            if (number < 0) bad();
            total += number * (c == 'h' ? 3600 : c == 'm' ? 60 : 1);
            number = -1;
            any_unit = true;
        } else {
            bad();
        }
    }
    // Digits left at the end count as seconds only when no unit was used: "90" gives 90, while
    // "1m30" is refused because its last number has no unit.
    if (number >= 0) {
        if (any_unit) bad();
        total += number;
    }
    return total;
}

// Changes the ASCII letters only and does not depend on the locale; used for file extensions and
// annotation names.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Returns one flag for each entry of annotation_names(), in that order, which is the form the Get
// Data dialog takes. Names match without regard to case, and a name given twice simply sets its
// flag again.
std::vector<bool> chosen_annotations(const std::string& spec) {
    const auto& names = toolbar::annotation_names();
    if (lower(spec) == "all") return std::vector<bool>(names.size(), true);
    std::vector<bool> chosen(names.size(), false);
    if (lower(spec) == "none") return chosen;
    std::size_t start = 0;
    // The test includes start == size, so a trailing comma leads to one last empty item, which is
    // skipped. An empty list therefore chooses nothing, just as "none" does.
    while (start <= spec.size()) {
        const auto comma = spec.find(',', start);
        std::string item = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // For an item of blanks only, the search finds nothing and erase removes the whole text;
        // the next line then works on an empty string, where npos + 1 wraps to 0.
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        if (!item.empty()) {
            const auto it = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return lower(n) == lower(item); });
            if (it == names.end()) {
                std::string all;
                for (const auto& n : names) all += (all.empty() ? "" : ", ") + n;
                throw CliError(kExitUsage, "--annotations: unknown annotation '" + item + "'; use all, none or names of: " + all);
            }
            chosen[static_cast<std::size_t>(it - names.begin())] = true;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return chosen;
}

/// --at: "HH:MM" today, or a date and time ("12/24/2026 14:05").
std::pair<std::string, std::string> start_pickers(const std::string& at) {
    // Returns the date and the time as separate texts, because the dialog has one picker for each.
    // "9:05" on Dec 24, 2026 becomes "12/24/2026 9:05" and returns as "12/24/2026" and "9:05".
    // Seconds are dropped, as the time text ends at the minute.
    DATE d = 0;
    std::string full = at;
    // Without a slash or a dash the text is taken as a time of day and today's date is put in
    // front; otherwise it is parsed as it stands.
    if (at.find('/') == std::string::npos && at.find('-') == std::string::npos) {
        automation::DateParts today;
        automation::date_to_parts(automation::date_now(), &today);
        full = fmt::format("{}/{}/{:04} {}", today.month, today.day, today.year, at);
    }
    if (automation::failed(automation::parse_date(automation::utf8_to_utf16(full), &d)))
        throw CliError(kExitUsage, "--at: '" + at + "' is no time (write 14:05 or \"12/24/2026 14:05\")");
    automation::DateParts p;
    automation::date_to_parts(d, &p);
    return {fmt::format("{}/{}/{:04}", p.month, p.day, p.year), fmt::format("{}:{:02}", p.hour, p.minute)};
}

std::string clock_text(DATE d) {
    automation::DateParts p;
    automation::date_to_parts(d, &p);
    return fmt::format("{:02}:{:02}:{:02}", p.hour, p.minute, p.second);
}

// Message boxes separate their lines with CR LF; joining them with blanks keeps an error on one
// line of standard error.
std::string one_line(std::string s) {
    for (std::size_t i; (i = s.find("\r\n")) != std::string::npos;) s.replace(i, 2, " ");
    return s;
}

// ---- the hosts ----

ComPtr<IDispatch> create_host(const char* progid) {
    // Receives the reason when the object cannot be created, for the message below. The modules
    // must already be registered, which is why callers run unconnected_ez() first.
    automation::HRESULT hr = automation::S_OK;
    auto app = automation::create<IDispatch>(progid, &hr);
    if (!app)
        throw CliError(kExitFailure, std::string("cannot start the office host ") + progid + ": " +
                                         automation::hresult_message(hr));
    return app;
}

/// Opens path when it exists, else a new workbook or document; the application's
/// collection member is "Workbooks" or "Documents".
ComPtr<IDispatch> open_or_create(IDispatch* app, std::u16string_view collection, const std::string& path) {
    try {
        auto list = object(app, collection);
        if (fs::exists(path)) return object(list.get(), u"Open", {text(path)});
        return object(list.get(), u"Add");
    } catch (const automation::HResultError& e) {
        throw CliError(kExitFailure, "cannot open " + path + ": " + e.what());
    }
}

// Turns the host's automation error into a CliError naming the file, so the command exits with a
// message instead of a bare result code.
void save_as(IDispatch* file, const std::string& path) {
    try {
        call(file, u"SaveAs", {text(path)});
    } catch (const automation::HResultError& e) {
        throw CliError(kExitFailure, "cannot save " + path + ": " + e.what());
    }
}

// Quits the host on every way out of a command. Errors from Quit are swallowed, since an exception
// leaving a destructor during unwinding would end the program. It keeps a plain pointer, so the
// ComPtr it comes from must be declared before it and so be released after it.
class QuitHost {
public:
    explicit QuitHost(IDispatch* app) : app_(app) {}
    ~QuitHost() {
        try {
            call(app_, u"Quit");
        } catch (...) {
        }
    }
    QuitHost(const QuitHost&) = delete;
    QuitHost& operator=(const QuitHost&) = delete;

private:
    IDispatch* app_;
};

// ---- the command ----

void run_getdata(Context& ctx, const GetDataArgs& args) {
    // The options are checked here, before a host is started or an instrument contacted, so a
    // usage error costs nothing and leaves the workbook untouched.
    const std::string ext = lower(fs::path(args.output).extension().string());
    if (ext != ".xlsx" && ext != ".xlsm")
        throw CliError(kExitUsage, "--output: '" + args.output + "' is no workbook: name it *.xlsx");
    if (args.repeat && !args.duration.empty()) throw CliError(kExitUsage, "give --repeat or --duration, not both");
    if (args.repeat && *args.repeat < 1) throw CliError(kExitUsage, "--repeat: the number must be at least 1");
    const std::vector<bool> annotations = chosen_annotations(args.annotations);
    const std::int64_t interval = args.interval.empty() ? 1 : parse_span("--interval", args.interval);
    const std::int64_t duration = args.duration.empty() ? 0 : parse_span("--duration", args.duration);
    std::optional<std::pair<std::string, std::string>> at;
    if (!args.at.empty()) at = start_pickers(args.at);
    // Any of a count above 1, a duration, a start time or an interval calls for the Repeated
    // Measurements dialog. "--repeat 1" alone does not, while "--interval 5s" alone gives a series
    // of one.
    const bool repeated = (args.repeat && *args.repeat > 1) || duration > 0 || at || !args.interval.empty();
    const std::int32_t count = args.repeat ? *args.repeat : 1;

    ctx.unconnected_ez();  // the modules are registered on first use
    // The toolbar control in the workbook: its saved choices and instrument come with
    // it (the host makes it again when it opens the workbook).
    AddIn addin;
    ComPtr<IDispatch> app = create_host(kSpreadsheetProgId);
    // Declared after app and before book: on leaving, the workbook reference goes first, then the
    // host quits, then the application is released.
    QuitHost quit(app.get());
    ComPtr<IDispatch> book = open_or_create(app.get(), u"Workbooks", args.output);
    toolbar::IToolbarSupport* toolbar_control = addin.embed(app.get(), book.get(), true);
    // Must follow embed(): without -a or --simulate the instrument comes from the settings saved
    // in the file's control.
    addin.connect(ctx);
    ui::ScriptedUi& user = addin.user;

    // The dialogs, answered from the options as a user would fill them in; what the
    // options leave out stays as the workbook's control last had it.
    const bool schedule_given = args.repeat || !args.interval.empty() || !args.duration.empty() || !args.at.empty();
    ui::FormScript repeated_script = {
        ui::custom("schedule", [&](ui::Presenter& p) {
            // The cast is unchecked and relies on this script being registered below under the
            // name FrmRepeatedMeasurements. The script captures local variables by reference, so
            // the dialog has to open while this function is still running.
            auto& control = static_cast<toolbar::FrmRepeatedMeasurements&>(p).repMeasControl1;
            if (at) {
                control.choose_at_set_time();
                control.startDate.text = at->first;
                control.startTime.text = at->second;
            }
            // Limiting the 64-bit value before the cast keeps it within 32 bits: 3000h is
            // 10,800,000 seconds and is passed on as 9,999,999.
            control.put_interval(static_cast<std::int32_t>(std::min<std::int64_t>(interval, 9'999'999)));
            if (duration > 0)
                control.put_Duration(static_cast<std::int32_t>(std::min<std::int64_t>(duration, 9'999'999)));
            else
                control.put_numOfSamples(count);
            return true;
        }),
        ui::press("OK")};
    user.expect_form("frmDataTransfer",
                     {ui::custom("choices",
                                 [&](ui::Presenter& p) {
                                     auto& form = static_cast<toolbar::frmDataTransfer&>(p);
                                     // With saved settings, only options actually given replace
                                     // the dialog's values. A workbook saved with start cell C5
                                     // keeps C5 when --start-cell is absent, although
                                     // args.start_cell holds "A1". Without saved settings every
                                     // value is set, defaults included.
                                     const bool saved = addin.loaded_settings();
                                     if (!saved || args.was_given("--start-cell")) form.startCell.text = args.start_cell;
                                     if (!saved || args.was_given("--annotations")) form.annotationsSelected = annotations;
                                     if (!saved || args.was_given("--no-sci")) form.incEngUnits.checked = !args.no_sci;
                                     if (!saved || args.was_given("--no-chart"))
                                         form.makeExcelGraphCheckBox.checked = !args.no_chart;
                                     // A requested series switches the mode on. A saved series is
                                     // switched off only when schedule options were given that ask
                                     // for none, such as "--repeat 1". With no schedule option at
                                     // all the saved mode stays as it is.
                                     if (repeated)
                                         form.repeated_toggled(true);
                                     else if (saved && schedule_given && form.EnableGetRepeatedMeasurements.checked)
                                         form.repeated_toggled(false);
                                     return true;
                                 }),
                      ui::custom("Repeated Measurements...",
                                 [&](ui::Presenter& p) { return !repeated || p.press("repMeasBtn"); }),
                      ui::press("getDataBtn")});
    // Registered only when the script above will press the button that opens this dialog.
    if (repeated) user.expect_form("FrmRepeatedMeasurements", repeated_script);

    // DoDataTransfer fills this with the first start time, and each StartTransfer replaces it with
    // the next one.
    DATE start = 0;
    automation::VARIANT_BOOL go = automation::VARIANT_FALSE;
    check(toolbar_control->DoDataTransfer(&go, &start), "Get Data failed");
    // The dialog reports refusals in message boxes, so a successful result code is not enough. The
    // first message ends the command: one starting with "Data Transfer" counts as a failure, any
    // other as wrong usage.
    for (const std::string& m : user.message_texts()) {
        const bool usage = m.rfind("Data Transfer", 0) != 0;
        throw CliError(usage ? kExitUsage : kExitFailure, one_line(m));
    }
    if (!go) throw CliError(kExitFailure, "Get Data was not carried out");

    // The progress line rewrites itself with a carriage return and an escape sequence, so it is
    // kept out of redirected output and of --log runs.
    const bool terminal = ctx.err_is_terminal() && !ctx.options.log;
    // The control's schedule knows the real number, for instance when a duration was given or the
    // series came from the saved settings; count serves only when there is no schedule.
    const std::int32_t total = addin.control()->schedule() ? addin.control()->schedule()->total() : count;
    // From here until the function is left, a stop signal ends the series instead of the program.
    SeriesRunning running;
    std::int32_t done = 0;
    bool stopped = false;
    for (;;) {
        // The measurement to come and when it starts.
        if (terminal && (total > 1 || start > automation::date_now()))
            ctx.err() << "\rmeasurement " << done + 1 << " of " << total << ", next at " << clock_text(start)
                      << "\x1b[K" << std::flush;
        // False means a stop arrived during the wait, so no measurement is in flight and the loop
        // can end at once.
        if (!waiter().wait_until(start)) {
            stopped = true;
            break;
        }
        automation::VARIANT_BOOL more_transfers = automation::VARIANT_FALSE;
        check(toolbar_control->StartTransfer(&more_transfers, &start), "the measurement failed");
        const bool more = more_transfers != automation::VARIANT_FALSE;
        // A measurement can also fail by message box alone. This is checked before saving, so the
        // file on disk still holds just the measurements that succeeded.
        if (const auto shown = user.message_texts(); !shown.empty()) {
            if (terminal) ctx.err() << "\r\x1b[K";
            std::string why = shown.front();
            // Only the part after the "Error: " label is kept; the 9 skipped characters are CR, LF
            // and the seven of the label.
            if (const auto at_error = why.find("\r\nError: "); at_error != std::string::npos)
                why = why.substr(at_error + 9);
            throw CliError(kExitFailure, fmt::format("measurement {} of {}: {}", done + 1, total, one_line(why)));
        }
        // Saved before the count goes up, so done never exceeds the number of measurements in the
        // file.
        save_as(book.get(), args.output);
        ++done;
        // Tested before the stop flag: a stop that arrives during the last measurement leaves a
        // completed series, not a stopped one.
        if (!more) break;
        if (waiter().stopped()) {
            stopped = true;
            break;
        }
    }
    if (stopped) {
        DATE cancelled = 0;
        // Tells the control to drop the rest of its schedule. The result is ignored, because the
        // measurements taken are already saved.
        toolbar_control->StopTransfer(&cancelled, automation::VARIANT_TRUE);
    }
    if (terminal) ctx.err() << "\r\x1b[K";
    // The summary goes to standard error, as standard output is for data only. Stopping after 3 of
    // 10 prints "3 measurements in series.xlsx (stopped; 3 of 10)", and the command still returns
    // normally.
    ctx.err() << "zeta: " << done << (done == 1 ? " measurement" : " measurements") << " in " << args.output
              << (stopped ? fmt::format(" (stopped; {} of {})", done, total) : std::string()) << "\n";
}

}  // namespace

bool take_stop_signal() {
    std::lock_guard lock(g_series_mutex);
    // The flag is tested first, so outside a series the waiter is not touched and the caller
    // learns that the signal was not taken.
    return g_series_running && waiter().stop();
}

bool screen_to_office(Context& ctx, const std::string& output, const std::string& cell) {
    const std::string ext = lower(fs::path(output).extension().string());
    const bool sheet = ext == ".xlsx" || ext == ".xlsm";
    const bool document = ext == ".docx";
    if (!sheet && !document) {
        // A cell with an image file as output is refused here rather than silently ignored by the
        // caller's image path.
        if (!cell.empty()) throw CliError(kExitUsage, "--cell places the image in a workbook: name the file *.xlsx");
        return false;
    }
    if (document && !cell.empty()) throw CliError(kExitUsage, "--cell is for workbooks; a document places the image itself");
    ctx.unconnected_ez();  // the modules are registered on first use
    AddIn addin;
    ComPtr<IDispatch> app = create_host(sheet ? kSpreadsheetProgId : kDocumentProgId);
    QuitHost quit(app.get());
    ComPtr<IDispatch> file = open_or_create(app.get(), sheet ? u"Workbooks" : u"Documents", output);
    toolbar::IToolbarSupport* toolbar_control = addin.embed(app.get(), file.get(), sheet);
    addin.connect(ctx);
    // This has to come before DoSaveScreenImage, which places the picture at the selection. Any
    // automation error while selecting is reported as a bad cell name.
    try {
        // The picture goes to the active cell: the one --cell names.
        if (sheet && !cell.empty()) call(object(object(app.get(), u"ActiveSheet").get(), u"Range", {text(cell)}).get(), u"Select");
    } catch (const automation::HResultError&) {
        throw CliError(kExitUsage, "--cell: '" + cell + "' is no cell");
    }
    // Get Screen Image, placed in the sheet or document (the dialog's first choice).
    addin.user.expect_form("frmGetScreenImage", {ui::press("OK")});
    check(toolbar_control->DoSaveScreenImage(), "Get Screen Image failed");
    // Runs before the save, so a failure shown only in a message box leaves the file as it was.
    addin.throw_messages(kExitFailure);
    save_as(file.get(), output);
    return true;
}

void add_getdata_command(CLI::App& app, Context& ctx) {
    // The options write into these fields during parsing, after this function has returned; the
    // callback's shared pointer keeps them alive.
    auto args = std::make_shared<GetDataArgs>();
    CLI::App* cmd = app.add_subcommand("getdata", "Get Data: the visible traces, annotations and a chart into a workbook");
    cmd->footer(
        "Each measurement is a new sheet named by its time (Dec 19, 2026 14h 5m 30s), the workbook saved after\n"
        "every one. A series waits until each start time; Ctrl-C stops it after the measurement in flight.\n"
        "Annotations: Attenuation, Center Frequency, Date/Time, Instrument Model, Instrument Serial Number,\n"
        "Reference Level, Resolution BW, Scale Type, Span Frequency, Start Frequency, Stop Frequency,\n"
        "Sweep Number Of Points, Sweep Time, Video BW.\n"
        "\n"
        "Examples:\n"
        "  zeta --simulate getdata -o measurements.xlsx\n"
        "  zeta --simulate getdata --repeat 10 --interval 1m30s -o series.xlsx\n"
        "  zeta -a GPIB0::18::INSTR getdata --at 14:05 --duration 1h --interval 5m --annotations \"Center Frequency,Span Frequency\" -o run.xlsx");
    cmd->add_option("-o,--output", args->output, "The workbook (opened, or created when it does not exist)")
        ->required()
        ->option_text("BOOK.xlsx");
    cmd->add_option("--start-cell", args->start_cell, "Where the data start on each new sheet (A1)")->option_text("CELL");
    cmd->add_option("--annotations", args->annotations, "all, none, or a comma-separated list of names")
        ->option_text("all|none|LIST");
    cmd->add_flag("--no-chart", args->no_chart, "No chart beside the data");
    cmd->add_flag("--no-sci", args->no_sci, "No scientific number formats");
    cmd->add_option("--repeat", args->repeat, "Number of measurements (at most 500)")->option_text("N");
    cmd->add_option("--interval", args->interval, "Time between measurements: 5s, 1m30s, 2h (1s)")->option_text("SPAN");
    cmd->add_option("--duration", args->duration, "The series' duration instead of --repeat")->option_text("SPAN");
    cmd->add_option("--at", args->at, "Start at this time (14:05, or \"12/24/2026 14:05\")")->option_text("TIME");
    cmd->callback([&ctx, args, cmd] {
        // Records which options were really typed, since a field equal to its default cannot show
        // that. run_getdata() uses this to decide which saved choices to replace.
        for (const char* name : {"--start-cell", "--annotations", "--no-chart", "--no-sci"})
            if (cmd->count(name) > 0) args->given.push_back(name);
        run_getdata(ctx, *args);
    });
}

}  // namespace zeta::cli

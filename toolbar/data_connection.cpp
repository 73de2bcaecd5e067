/*
 * Links the toolbar to its host, a spreadsheet or a word processor, through late-bound calls on
 * the host's automation objects. The base class is inert, and one derived class per host overrides
 * what that host supports. Init has to succeed first, since it finds or checks the host and stores
 * the application and analyzer server that later calls use. Button states then follow the
 * connection: initial, connected or measuring. The spreadsheet class also listens for workbook
 * events to keep the bar in step with its own workbook, and it owns the data transfer settings,
 * which can be saved to and restored from a property bag.
 */
#include "toolbar/data_connection.h"

#include <algorithm>

#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/automation/object.h"
#include "platform/office/interfaces.h"
#include "platform/ui/modal.h"
#include "toolbar/frm_data_transfer.h"

namespace zeta::toolbar {

using namespace automation;

namespace {

// Tells the hosts apart by asking for a member only one of them has: Workbooks for the
// spreadsheet, Documents for the word processor. A null app answers no.
bool answers(IDispatch* app, std::u16string_view member) {
    DISPID id = 0;
    SavedErrorInfo keep;
    return app && succeeded(dispatch_id_of(app, member, &id));
}

// Folds ASCII letters only, so "ZETA.XLA" becomes "zeta.xla" while the bytes of other UTF-8
// characters stay as they are.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Looks the control up afresh on every call, with positions counted from 1. Nothing is cached, so
// a bar removed by the host shows up as an error here and not as a stale pointer.
ComPtr<IDispatch> bar_control(IDispatch* app, int position) {
    auto bar = object(app, u"CommandBars", {text(kCommandBarName)});
    return object(bar.get(), u"Controls", {integer(position)});
}

// The container search of the host utilities: the workbook or document holding ctl.
ComPtr<IDispatch> containing(IDispatch* ctl, std::u16string_view member) {
    HRESULT hr = S_OK;
    auto utilities = create<IDispatch>("hostutil.VCUtilities", &hr);
    check(hr);
    return object(utilities.get(), member, {Variant::dispatch(ctl)});
}

// One row of an initial toolbar table. The visible value is applied only at positions 2 and 3.
struct ButtonState {
    int position;
    bool enabled;
    bool visible;
    const char16_t* tooltip;  // null: not set
};

}  // namespace

// ---- DataConnection: declares the members and does nothing ----

bool DataConnection::DoDataTransfer(bool*, DATE*, std::int32_t*, std::int32_t*) { return false; }
void DataConnection::DoPictureTransfer() {}
bool DataConnection::Init(IDispatch*, server::IZetaEZ*, IDispatch*, std::int32_t) { return false; }
ComPtr<IDispatch> DataConnection::app() { return nullptr; }
void DataConnection::TransferDataToApp() {}
void DataConnection::UpdateConnectedIconAndTooltip(const std::string&) {}
void DataConnection::EnableToolbarButtons() {}
void DataConnection::EnableRepeatMeaureButtons() {}
void DataConnection::EnableSingleMeaureButtons() {}
void DataConnection::UpdateStatus(const std::string&) {}
void DataConnection::SetBusyCursor(bool) {}
SavedDataCvalues DataConnection::SavedDataCValue() { return NoneSaved; }
void DataConnection::WriteProperties(PropertyBag&) {}
void DataConnection::ReadProperties(const PropertyBag&) {}
void DataConnection::DoHelp(std::int32_t, std::int16_t) {}
void DataConnection::SetInitialToolbarState() {}
void DataConnection::SetInRepeatDataTransfer(bool) {}

// Model Z100 at GPIB0::18::INSTR on host LAB2 gives "Connected to Z100 Spectrum Analyzer at
// GPIB0::18::INSTR on LAB2". An empty host name or "My Computer" leaves off the last part. Failed
// server calls are thrown, so callers must be ready for that.
std::string connected_tooltip(server::IZetaEZ* server, const std::string& hostName) {
    ComPtr<server::IUtilities> utilities;
    check(server->get_Utilities(utilities.put()));
    Bstr model;
    check(utilities->get_InstrumentModel(&model));
    ComPtr<IUnknown> io;
    check(utilities->get_IO(io.put()));
    ComPtr<IDispatch> io_dispatch = io.try_query<IDispatch>();
    // An I/O object without IDispatch gives an empty address instead of an error.
    const std::string address = io_dispatch ? utf8_of(get(io_dispatch.get(), u"Address")) : std::string();
    std::string tip = "Connected to " + model.utf8() + " Spectrum Analyzer at " + address;
    if (!hostName.empty() && hostName != "My Computer") tip += " on " + hostName;
    return tip;
}

namespace {

// Connected here means that the server's utilities hold an I/O object. Any failure on the way
// counts as not connected, so event handlers can ask without a try block.
bool has_io(server::IZetaEZ* server) {
    if (!server) return false;
    SavedErrorInfo keep;
    ComPtr<server::IUtilities> utilities;
    if (failed(server->get_Utilities(utilities.put())) || !utilities) return false;
    ComPtr<IUnknown> io;
    return succeeded(utilities->get_IO(io.put())) && io;
}

}  // namespace

// ---- the spreadsheet connection ----

class ExcelDataConnection::EventSink final : public Object<EventSink, IDispatch> {
public:
    // The owner pointer is not counted: the connection holds the sink, and a counted pointer back
    // would keep both alive for good.
    explicit EventSink(ExcelDataConnection* owner) : owner_(owner) {}
    void detach() { owner_ = nullptr; }
    HRESULT GetTypeInfoCount(std::uint32_t* n) override { return *n = 0, S_OK; }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const Guid&, const char16_t* const*, std::uint32_t, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT Invoke(DISPID id, const Guid&, LCID, std::uint16_t, DispParams* params, Variant*, ExcepInfo*,
                   std::uint32_t*) override {
        // After detach() events are still answered with S_OK but go nowhere. Both handled events
        // carry exactly one argument, the workbook.
        if (!owner_ || !params || params->cArgs != 1) return S_OK;
        IDispatch* book = params->rgvarg[0].as_dispatch();
        if (id == office::DISPID_WorkbookActivate) owner_->WorkbookActivate(book);
        if (id == office::DISPID_WorkbookDeactivate) owner_->WorkbookDeactivate(book);
        return S_OK;
    }

private:
    ExcelDataConnection* owner_;
};

ExcelDataConnection::ExcelDataConnection() = default;

ExcelDataConnection::~ExcelDataConnection() {
    SavedErrorInfo keep;
    // Destructors are noexcept by default, so an exception leaving this block would end the
    // process; hence the catch of everything.
    try {
        if (app_ && utf8_of(get(object(app_.get(), u"ActiveWorkbook").get(), u"Name")) != workbook_name_)
            SetInitialToolbarState();
    } catch (...) {
        // A destructor reports nothing; the bar is set anew when the workbook is activated again.
    }
    // Detach comes before Unadvise: the host may hold its own reference to the sink, and an event
    // arriving during or after the teardown must not reach a half-destroyed owner.
    if (sink_) static_cast<EventSink*>(sink_.get())->detach();
    if (point_) point_->Unadvise(cookie_);
}

// With an app, checks that it is the spreadsheet and takes its active workbook; without one, finds
// the workbook containing ctl and gets the application from that. Once app_ is set, further calls
// return true and change nothing, even if they pass another server.
bool ExcelDataConnection::Init(IDispatch* app, server::IZetaEZ* server, IDispatch* ctl, std::int32_t m_hdc) {
    if (app_) return true;
    try {
        ComPtr<IDispatch> book;
        ComPtr<IDispatch> application;
        if (!app) {
            book = containing(ctl, u"GetContainingExcelWorkbook");
            application = object(book.get(), u"Application");
        } else {
            if (!answers(app, u"Workbooks")) return false;  // not the spreadsheet
            application = ComPtr<IDispatch>(app);
            book = object(application.get(), u"ActiveWorkbook");
        }
        // The name is what later ties activate and deactivate events to this connection.
        workbook_name_ = utf8_of(get(book.get(), u"Name"));
        // Events are optional: a host that offers none still connects, but its bar then does not
        // follow workbook changes. point_ is set only after a successful Advise, so the destructor
        // never uses a cookie that was not handed out.
        if (auto container = application.try_query<IConnectionPointContainer>()) {
            ComPtr<IConnectionPoint> point;
            if (succeeded(container->FindConnectionPoint(office::DIID_SpreadsheetAppEvents, point.put()))) {
                sink_ = make_object<EventSink>(this);
                if (succeeded(point->Advise(sink_.get(), &cookie_))) point_ = point;
            }
        }
        // Set only after the lookups that can throw, so a failed Init leaves app_ null and can be
        // tried again.
        app_ = application;
        server_ = ComPtr<server::IZetaEZ>(server);
        hdc_ = m_hdc;
        // ReadProperties may already have restored a transfer before Init; its settings must not
        // be overwritten by a new one.
        if (!transfer_) transfer_ = std::make_unique<DataTransfer>();
        return true;
    } catch (const HResultError&) {
        return false;
    }
}

// Runs the dialog modally on the settings in transfer_. The dialog borrows its pointers and
// ownership stays here. The four outputs are written only after OK; on cancel the caller's values
// stay untouched and the result is false.
bool ExcelDataConnection::DoDataTransfer(bool* immed, DATE* startDate, std::int32_t* num_samples,
                                         std::int32_t* intervalInSeconds) {
    frmDataTransfer dialog;
    dialog.m_app = app_.get();
    dialog.m_server = server_.get();
    dialog.m_dataTransfer = transfer_.get();
    dialog.Load();
    ui::run_modal(dialog);
    const bool ok = dialog.okSelected;
    if (ok) {
        *immed = transfer_->m_immediately;
        *startDate = transfer_->m_startDate;
        *num_samples = transfer_->m_numSamples;
        *intervalInSeconds = transfer_->m_interval;
    }
    dialog.m_dataTransfer = nullptr;
    return ok;
}

// Needs transfer_, which exists once Init or ReadProperties has succeeded.
void ExcelDataConnection::TransferDataToApp() { last_ = transfer_->DoDataTransfer(app_.get(), server_.get()); }

void ExcelDataConnection::DoPictureTransfer() {
    do_picture_transfer(PictureHost::Spreadsheet, app_.get(), server_.get(), metrics);
}

void ExcelDataConnection::UpdateStatus(const std::string& msg) {
    // Writes only while the host's status bar is showing, so a hidden bar stays hidden.
    if (truth_of(get(app_.get(), u"DisplayStatusBar"))) put(app_.get(), u"StatusBar", text(msg));
}

// 2 is the spreadsheet's busy cursor and -4143 its default. In the document connection 2 is the
// normal cursor, so the values cannot be shared.
void ExcelDataConnection::SetBusyCursor(bool val) { put(app_.get(), u"Cursor", integer(val ? 2 : -4143)); }

void ExcelDataConnection::WriteProperties(PropertyBag& bag) {
    if (!transfer_) return;
    // This marker tells ReadProperties that transfer settings follow; a bag without it is left
    // unread.
    bag.write(u"dataTransferSaved", boolean(true));
    transfer_->WriteProperties(bag);
}

void ExcelDataConnection::ReadProperties(const PropertyBag& bag) {
    if (!truth_of(bag.read(u"dataTransferSaved", boolean(false)))) return;
    // Reads into a new object and swaps it in at the end, so an exception halfway leaves the
    // current settings whole.
    auto fresh = std::make_unique<DataTransfer>();
    fresh->ReadProperties(bag);
    transfer_ = std::move(fresh);
}

// The help file lies beside the add-in, so the add-in list, counted from 1, is searched by name
// without regard to case. With path C:\Tools the file is C:\Tools\Zetaxltool.hlp. A context of -1
// is passed as 0, and others, such as 4, unchanged. Without a match nothing happens.
void ExcelDataConnection::DoHelp(std::int32_t, std::int16_t contextID) {
    auto addins = object(app_.get(), u"AddIns");
    const std::int32_t n = get(addins.get(), u"Count").as_i4();
    for (std::int32_t i = 1; i <= n; ++i) {
        auto addin = object(addins.get(), u"Item", {integer(i)});
        if (lower(utf8_of(get(addin.get(), u"Name"))) != "zeta.xla") continue;
        call(app_.get(), u"Help",
             {text(utf8_of(get(addin.get(), u"Path")) + "\\Zetaxltool.hlp"), integer(contextID == -1 ? 0 : contextID)});
    }
}

// The button sets ignore every failure: a missing bar or control changes nothing.
void ExcelDataConnection::SetInitialToolbarState() {
    // Position 3, the connected indicator, starts hidden behind the connect button at 2. Positions
    // 4 to 7 start disabled because they need an instrument.
    static constexpr ButtonState kInitial[] = {
        {1, true, true, u"About Norvale Omni/Zeta"},
        {2, true, true, u"Connect to Omni/Zeta-R/S/T Spectrum Analyzer"},
        {3, true, false, nullptr},
        {4, false, true, u"Capture/Restore Settings"},
        {5, false, true, u"Get Data"},
        {6, false, true, u"Stop Repeated Measurement"},
        {7, false, true, u"Get Screen Image"},
        {8, true, true, u"Help"},
    };
    SavedErrorInfo keep;
    try {
        for (const ButtonState& b : kInitial) {
            auto c = bar_control(app_.get(), b.position);
            put(c.get(), u"Enabled", boolean(b.enabled));
            // Only these two trade places when a connection is made, so the visibility of the
            // other buttons is never touched.
            if (b.position == 2 || b.position == 3) put(c.get(), u"Visible", boolean(b.visible));
            if (b.tooltip) put(c.get(), u"TooltipText", text(b.tooltip));
        }
    } catch (...) {
        // Button states are cosmetic; a bar the host has lost leaves the command itself unaffected.
    }
}

// Applies the pairs in the order given and stops silently at the first failure: buttons already
// set keep their new state and the rest keep their old one.
void ExcelDataConnection::set_buttons(const std::initializer_list<std::pair<int, bool>>& enabled) {
    SavedErrorInfo keep;
    try {
        for (const auto& [position, on] : enabled) put(bar_control(app_.get(), position).get(), u"Enabled", boolean(on));
    } catch (...) {
        // Button states are cosmetic; a bar the host has lost leaves the command itself unaffected.
    }
}

// Leaves the stop button at 6 alone, since connecting starts no repeated measurement.
void ExcelDataConnection::EnableToolbarButtons() { set_buttons({{4, true}, {5, true}, {7, true}, {8, true}}); }

// During a repeated measurement only the stop button works. It comes first in the list, so it is
// already enabled if a later button fails.
void ExcelDataConnection::EnableRepeatMeaureButtons() {
    set_buttons({{6, true}, {1, false}, {2, false}, {3, false}, {4, false}, {5, false}, {7, false}, {8, false}});
}

// The reverse of the repeat set: stop is disabled and everything else enabled. WorkbookActivate
// also uses it when no repetition is running.
void ExcelDataConnection::EnableSingleMeaureButtons() {
    set_buttons({{6, false}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}, {7, true}, {8, true}});
}

void ExcelDataConnection::UpdateConnectedIconAndTooltip(const std::string& hostName) {
    SavedErrorInfo keep;
    try {
        put(bar_control(app_.get(), 2).get(), u"Visible", boolean(false));
        auto indicator = bar_control(app_.get(), 3);
        put(indicator.get(), u"Visible", boolean(true));
        // The tooltip comes last because it queries the server and can throw; by then the
        // indicator has already replaced the connect button.
        put(indicator.get(), u"TooltipText", text(connected_tooltip(server_.get(), hostName)));
    } catch (...) {
        // The connected icon is cosmetic; the connection stands whether or not it shows.
    }
}

void ExcelDataConnection::WorkbookActivate(IDispatch* workbook) {
    SavedErrorInfo keep;
    try {
        // Acts only for this connection's own workbook and only while an instrument is connected;
        // otherwise the bar stays as it is.
        if (!workbook || utf8_of(get(workbook, u"Name")) != workbook_name_ || !has_io(server_.get())) return;
        if (in_repeat_)
            EnableRepeatMeaureButtons();
        else
            EnableSingleMeaureButtons();
        // The host name is not kept, so the tooltip set here lacks the "on" part.
        UpdateConnectedIconAndTooltip("");
    } catch (...) {
        // An event handler has no caller to report to; the next activation sets the bar again.
    }
}

void ExcelDataConnection::WorkbookDeactivate(IDispatch* workbook) {
    SavedErrorInfo keep;
    try {
        // The bar belongs to the application and is shared by its workbooks, so it goes back to
        // the initial state when this one loses focus.
        if (workbook && utf8_of(get(workbook, u"Name")) == workbook_name_) SetInitialToolbarState();
    } catch (...) {
        // An event handler has no caller to report to; the next activation sets the bar again.
    }
}

// ---- the document connection ----

namespace {

// Being noreturn lets the bool DoDataTransfer below consist of this call alone, without a return
// value.
[[noreturn]] void not_in_documents() {
    throw HResultError(kToolbarError, "This operation is not available in a document");
}

}  // namespace

// Finds the host as the spreadsheet version does, but registers for no events and has no early
// exit, so a second successful call replaces the connection. Members are assigned after the
// lookups, so a failed call leaves the earlier ones in place.
bool WordDataConnection::Init(IDispatch* app, server::IZetaEZ* server, IDispatch* ctl, std::int32_t m_hdc) {
    try {
        ComPtr<IDispatch> document, application;
        if (!app) {
            document = containing(ctl, u"GetContainingWordDocument");
            application = object(document.get(), u"Application");
        } else {
            if (!answers(app, u"Documents")) return false;  // not the word processor
            application = ComPtr<IDispatch>(app);
            document = object(application.get(), u"ActiveDocument");
        }
        app_ = application;
        document_ = document;
        server_ = ComPtr<server::IZetaEZ>(server);
        hdc_ = m_hdc;
        return true;
    } catch (const HResultError&) {
        return false;
    }
}

bool WordDataConnection::DoDataTransfer(bool*, DATE*, std::int32_t*, std::int32_t*) { not_in_documents(); }
void WordDataConnection::TransferDataToApp() { not_in_documents(); }
void WordDataConnection::EnableRepeatMeaureButtons() { not_in_documents(); }
void WordDataConnection::EnableSingleMeaureButtons() { not_in_documents(); }

void WordDataConnection::DoPictureTransfer() {
    do_picture_transfer(PictureHost::Document, app_.get(), server_.get(), ScreenMetrics{});
}

// Word counts toolbar changes as edits to the template that holds the bar. Setting Saved keeps it
// from asking the user to save zeta.dot on exit.
void WordDataConnection::mark_template_saved() {
    auto templates = object(app_.get(), u"Templates");
    const std::int32_t n = get(templates.get(), u"Count").as_i4();
    for (std::int32_t i = 1; i <= n; ++i) {
        auto t = object(templates.get(), u"Item", {integer(i)});
        if (lower(utf8_of(get(t.get(), u"Name"))) == "zeta.dot") put(t.get(), u"Saved", boolean(true));
    }
}

// Unlike the spreadsheet's, these fail when the bar or a control is missing.
void WordDataConnection::SetInitialToolbarState() {
    // Without the data and stop buttons the later positions shift: 5 is the screen image here but
    // Get Data in the spreadsheet, and help is at 6 instead of 8.
    static constexpr ButtonState kInitial[] = {
        {1, true, true, u"About Norvale Omni/Zeta"},
        {2, true, true, u"Connect to Omni/Zeta-R/S/T Spectrum Analyzer"},
        {3, true, false, nullptr},
        {4, false, true, u"Capture/Restore Settings"},
        {5, false, true, u"Get Screen Image"},
        {6, true, true, u"Help"},
    };
    for (const ButtonState& b : kInitial) {
        auto c = bar_control(app_.get(), b.position);
        put(c.get(), u"Enabled", boolean(b.enabled));
        if (b.position == 2 || b.position == 3) put(c.get(), u"Visible", boolean(b.visible));
        if (b.tooltip) put(c.get(), u"TooltipText", text(b.tooltip));
    }
    // Reached only if every button was set, since nothing is caught above.
    mark_template_saved();
}

void WordDataConnection::EnableToolbarButtons() {
    put(bar_control(app_.get(), 4).get(), u"Enabled", boolean(true));
    put(bar_control(app_.get(), 5).get(), u"Enabled", boolean(true));
    mark_template_saved();
}

void WordDataConnection::UpdateConnectedIconAndTooltip(const std::string& hostName) {
    // Without an I/O object there is nothing to show as connected, so the bar is reset instead.
    // This also avoids building a tooltip from a missing instrument.
    if (!has_io(server_.get())) {
        SetInitialToolbarState();
        return;
    }
    put(bar_control(app_.get(), 2).get(), u"Visible", boolean(false));
    auto indicator = bar_control(app_.get(), 3);
    put(indicator.get(), u"Visible", boolean(true));
    put(indicator.get(), u"TooltipText", text(connected_tooltip(server_.get(), hostName)));
    EnableToolbarButtons();
    mark_template_saved();
}

void WordDataConnection::UpdateStatus(const std::string& msg) {
    if (truth_of(get(app_.get(), u"DisplayStatusBar"))) put(app_.get(), u"StatusBar", text(msg));
}

void WordDataConnection::SetBusyCursor(bool val) {
    // Word keeps the cursor on its System object, not on the application; 0 is the wait cursor and
    // 2 the normal one.
    put(object(app_.get(), u"System").get(), u"Cursor", integer(val ? 0 : 2));
}

// Queues a request in help_requests instead of calling the host, in the form
// file|command|context|window. With path C:\T and window 100, context 4 gives
// C:\T\Zetawtool.HLP|1|4|100, and context -1 gives C:\T\Zetawtool.HLP|3|0|100.
void WordDataConnection::DoHelp(std::int32_t topHwnd, std::int16_t contextID) {
    auto addins = object(app_.get(), u"AddIns");
    const std::int32_t n = get(addins.get(), u"Count").as_i4();
    for (std::int32_t i = 1; i <= n; ++i) {
        auto addin = object(addins.get(), u"Item", {integer(i)});
        if (lower(utf8_of(get(addin.get(), u"Name"))) != "zeta.dot") continue;
        const std::string file = utf8_of(get(addin.get(), u"Path")) + "\\Zetawtool.HLP";
        // The operating system's help viewer: show context (1) or contents (3).
        help_requests.push_back(file + "|" + std::to_string(contextID == -1 ? 3 : 1) + "|" +
                                std::to_string(contextID == -1 ? 0 : contextID) + "|" + std::to_string(topHwnd));
    }
}

}  // namespace zeta::toolbar

/*
 * Runs the instrument selection control: it lists the GPIB and serial addresses of the chosen
 * host, asks the selected ones who they are and lets the user connect to a supported one. Setting
 * the connection settings comes first, as it makes the I/O manager and fills the address list.
 * Identifying turns addresses into instrument rows, and connecting stores an I/O object in the
 * settings object, which the control shares with its owner. Automation members answer with result
 * codes, while the button handlers show failures in message boxes. Rows, bold marks and selection
 * are kept in step by position.
 */
#include "io_setting/io_setting.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "io_setting/advanced_form.h"
#include "io_setting/com_settings_form.h"
#include "io_setting/io_manager_factory.h"
#include "io_setting/io_settings_class.h"
#include "io_setting/messages.h"
#include "io_setting/serial_connection_text.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "platform/ui/busy_cursor.h"
#include "platform/ui/message_box.h"
#include "platform/ui/modal.h"
#include "serial_settings/rs232_config.h"

namespace zeta::iosetting {

using namespace automation;

namespace {

constexpr std::u16string_view kSource = u"NvlIOSettingProj.IOSetting";
// Load and Save share these keys. A changed key would no longer find the values in existing
// property bags, and Load would fall back to true.
constexpr char16_t kConnectButtonsKey[] = u"ConnectButtonsVisible";
constexpr char16_t kSupportLabelKey[] = u"SupportInstrumentsLabelVisible";
/// How long the handshake lines settle after they were dropped.
constexpr std::chrono::milliseconds kHandshakeSettle{50};

/// The description a failure left (its error information), or the code's message.
std::string describe(HRESULT hr) {
    // The error information must be read before anything else can replace it; only an empty
    // description falls back to the message of the code itself.
    const ErrorFields f = read_error_fields(take_error_info().get());
    std::string text = f.description.utf8();
    return text.empty() ? hresult_message(hr) : text;
}

// Works only inside a catch handler, because it rethrows the current exception to learn its type.
// A KeptFailure has its description in the error information; for other exceptions that
// information would be stale, so it is cleared and the exception's own text is used.
std::string describe_current() {
    try {
        throw;
    } catch (const KeptFailure& f) {
        return describe(f.hr);
    } catch (const std::exception& e) {
        clear_error_info();
        return e.what();
    } catch (...) {
        clear_error_info();
        return "Unknown error";
    }
}

void show_plain(const std::string& text) {
    ui::show_message_box(text, "", ui::MessageBoxButtons::Ok, ui::MessageBoxIcon::None);
}

void show_error(const std::string& text) {
    ui::show_message_box(text, "Error", ui::MessageBoxButtons::Ok, ui::MessageBoxIcon::Critical);
}

std::string narrow(std::u16string_view s) { return utf16_to_utf8(s); }

// Only a to z are changed, independent of the locale. That is enough for addresses such as
// "gpib0::5", and other letters compare exactly.
std::u16string upper(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

bool contains_ignore_case(std::u16string_view text, std::u16string_view part) {
    return upper(text).find(upper(part)) != std::u16string::npos;
}

std::string trimmed(std::string s) {
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

// The object must not be null; a failing get_Address leaves through check as an exception.
std::u16string address_of(IIO* io) {
    Bstr a;
    check(io->get_Address(&a));
    return a.str();
}

/// The addresses of every I/O object FindInstruments lists for pattern.
std::vector<std::u16string> found_addresses(IIOManager* manager, std::u16string_view pattern) {
    ComPtr<io::IIOCollection> list;
    check(manager->FindInstruments(Bstr(pattern), list.put()));
    std::vector<std::u16string> out;
    // No collection at all counts as nothing found, the same as an empty one.
    if (!list) return out;
    std::int32_t n = 0;
    check(list->get_Count(&n));
    // Positions in the collection start at 1, so the last one is n itself. Null items are skipped.
    for (std::int32_t i = 1; i <= n; ++i) {
        ComPtr<IIO> item;
        check(list->get_Item(Variant::i4(i), item.put()));
        if (item) out.push_back(address_of(item.get()));
    }
    return out;
}

/// Field i of an "*IDN?" answer split by the response's parser, blanks trimmed.
std::string field(const Variant& fields, std::int32_t i) {
    // The index counts from 0 over the array's data, whatever lower bound the array declares. An
    // answer "MAKER,X100,0,1.0" split into four elements gives "X100" for i = 1, and i = 4 is
    // refused as too few fields.
    const SafeArray* a = fields.as_array();
    if (!fields.is_array() || !a) throw std::runtime_error("The instrument's answer has no fields");
    const auto& bounds = a->bounds();
    if (bounds.empty() || i >= static_cast<std::int32_t>(bounds[0].elements))
        throw std::runtime_error("The instrument's answer has too few fields");
    Variant item;
    // The array may hold strings directly or Variants; both are brought into one Variant so that
    // to_bstr does the conversion for either.
    if (a->element_type() == VT_BSTR) {
        item = Variant::bstr(a->data<Bstr>()[static_cast<std::size_t>(i)]);
    } else if (a->element_type() == VT_VARIANT) {
        item = a->data<Variant>()[static_cast<std::size_t>(i)];
    } else {
        throw std::runtime_error("The instrument's answer has fields of an unknown kind");
    }
    Bstr text;
    check(to_bstr(item, &text));
    return trimmed(text.utf8());
}

// A model is supported when the collection has an item under its name as key, so letter case does
// not matter. Without a collection, or with an empty name, nothing is supported. A failed lookup
// is an ordinary "no", so its error information is cleared and not left for a later describe to
// pick up.
bool model_supported(_IOSettingsClass* info, const std::string& model) {
    ComPtr<_Collection> models;
    check(info->get_SupportedModels(models.put()));
    if (!models || model.empty()) return false;
    Variant v;
    const HRESULT hr = models->Item(Variant::bstr(Bstr::from_utf8(model)), &v);
    if (failed(hr)) clear_error_info();
    return succeeded(hr);
}

std::string instrument_class(_IOSettingsClass* info) {
    Bstr b;
    check(info->get_InstrumentClass(&b));
    return b.utf8();
}

}  // namespace

CIOSetting::CIOSetting()
    : Presenter("IOSetting"), events_(add_connection_point(__IOSetting::iid, SinkKind::dispatch)) {
    add(addressFrame);
    add(availableAddressList);
    add(hostLabel);
    add(identifyButton);
    add(advancedButton);
    add(instrumentFrame);
    add(instrListView);
    add(supportedLabel);
    add(connectButton);
    add(disconnectButton);
    // The columns have no width until put_IOSettingInfo sets their fractions. Their order must
    // match the column constants used to index the cells of a row.
    instrListView.columns = {{"Instrument Type", 0}, {"Name", 0}, {"Manufacturer", 0}, {"Address", 0}};
    connectButton.enabled = false;
    disconnectButton.enabled = false;
    identifyButton.on_press = [this] { identify(); };
    advancedButton.on_press = [this] { advanced(); };
    connectButton.on_press = [this] { connect(); };
    disconnectButton.on_press = [this] { disconnect(); };
}

// ---- automation members ----------------------------------------------------------

HRESULT CIOSetting::get_IOSettingInfo(_IOSettingsClass** pVal) {
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    try {
        // Without the connect buttons the selection itself is the choice.
        if (info_ && !connect_buttons_visible_) {
            // With the buttons hidden, reading this property has an effect: the previous I/O
            // object is dropped first, then one is made for the selected supported row. If no row
            // is selected or the row is not supported, the settings are returned without an I/O
            // object.
            check(info_->put_IOObject(nullptr));
            if (instrListView.selected && selected_entry_bold()) {
                if (!manager_) throw std::runtime_error("No I/O manager is made for the selected host");
                const std::string& address = instrListView.rows[*instrListView.selected].cells[kAddressColumn];
                ComPtr<IIO> io;
                check(manager_->CreateIO(Bstr::from_utf8(address), io.put()));
                check(info_->put_IOObject(io.get()));
            }
        }
        return info_.copy_to(pVal);
    } catch (const KeptFailure& f) {
        return f.hr;
    } catch (...) {
        return hresult_from_current_exception(_IOSetting::iid, kSource);
    }
}

// The order matters: the host is settled first, then the manager is made for it, and only then can
// the addresses be listed through that manager. A null argument is refused before any state
// changes.
HRESULT CIOSetting::put_IOSettingInfo(_IOSettingsClass* newVal) {
    if (!newVal) return report_error(E_POINTER, _IOSetting::iid, kSource, u"No connection settings given");
    try {
        info_ = ComPtr<_IOSettingsClass>(newVal);
        std::u16string host = selected_host_of(newVal);
        // The default is written back, so that the owner and later comparisons with the selected
        // host see "My Computer" and not an empty name.
        if (host.empty()) {
            host = std::u16string(kMyComputer);
            check(info_->put_SelectedHost(Variant::bstr(Bstr(host))));
        }
        show_host(host);
        // The old manager is released before the new one is made; if that fails, the control has
        // no manager and later attempts to create I/O objects report it.
        manager_.reset();
        check(make_io_manager(host, is_local_host(host, false), manager_.put()));
        refresh_address_list();
        instrListView.columns[kTypeColumn].width_fraction = 0.38;
        instrListView.columns[kNameColumn].width_fraction = 0.15;
        instrListView.columns[kManufacturerColumn].width_fraction = 0.30;
        instrListView.columns[kAddressColumn].width_fraction = 0.20;
        ComPtr<IIO> io;
        check(info_->get_IOObject(io.put()));
        // Settings that already hold a connection get a marked row at once. Remembering the host
        // lets connect recognize this object and keep it when the user picks the same address.
        if (io) {
            current_host_ = host;
            const std::u16string address = address_of(io.get());
            identify_address(address, address, true);
            raise_supported_model_selected(true);
        }
        return S_OK;
    } catch (const KeptFailure& f) {
        return f.hr;
    } catch (...) {
        return hresult_from_current_exception(_IOSetting::iid, kSource);
    }
}

HRESULT CIOSetting::get_ConnectButtonsVisible(VARIANT_BOOL* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = connect_buttons_visible_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CIOSetting::put_ConnectButtonsVisible(VARIANT_BOOL newVal) {
    set_connect_buttons_visible(newVal != VARIANT_FALSE);
    return S_OK;
}

HRESULT CIOSetting::get_SupportInstrumentsLabelVisible(VARIANT_BOOL* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = support_label_visible_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CIOSetting::put_SupportInstrumentsLabelVisible(VARIANT_BOOL newVal) {
    support_label_visible_ = newVal != VARIANT_FALSE;
    supportedLabel.visible = support_label_visible_;
    return S_OK;
}

// Handshaking is switched off before DTR and RTS are lowered, and the first step that fails ends
// the work. The settling pause is spent only when all three steps succeeded. The result is S_OK in
// each case, so callers can use this as clean-up without checking it.
HRESULT CIOSetting::DropHandshake(IIO** ioInstrument) {
    // No handshake lines, or lines that cannot be driven (a pseudo terminal): nothing to release.
    SavedErrorInfo keep;
    if (!ioInstrument || !*ioInstrument) return S_OK;
    ComPtr<io::IIOSerial> serial = ComPtr<IIO>(*ioInstrument).try_query<io::IIOSerial>();
    if (!serial) return S_OK;
    if (failed(serial->put_Handshake(io::NvlIO_Handshake_None)) || failed(serial->put_DTRState(0)) ||
        failed(serial->put_RTSState(0)))
        return S_OK;
    std::this_thread::sleep_for(kHandshakeSettle);
    return S_OK;
}

HRESULT CIOSetting::GetClassID(CLSID* out) {
    if (!out) return E_POINTER;
    *out = CLSID_IOSetting;
    return S_OK;
}

HRESULT CIOSetting::InitNew() {
    set_connect_buttons_visible(true);
    put_SupportInstrumentsLabelVisible(VARIANT_TRUE);
    return S_OK;
}

// Both values are read and converted before either is applied, so a failure on the second key
// leaves the control as it was.
HRESULT CIOSetting::Load(IPropertyBag* bag, IErrorLog*) {
    if (!bag) return E_POINTER;
    bool values[2] = {true, true};
    const char16_t* keys[2] = {kConnectButtonsKey, kSupportLabelKey};
    for (int i = 0; i < 2; ++i) {
        Variant v = Variant::boolean(true);
        const HRESULT hr = bag->Read(keys[i], &v, nullptr);
        // E_INVALIDARG is taken as a key the bag does not have: the default true stays and loading
        // goes on. Other failures are passed to the caller.
        if (hr == E_INVALIDARG) {
            clear_error_info();
            continue;
        }
        if (failed(hr)) return hr;
        if (HRESULT c = to_bool(v, &values[i]); failed(c))
            return report_error(c, _IOSetting::iid, kSource, std::u16string(keys[i]) + u" is no Boolean");
    }
    set_connect_buttons_visible(values[0]);
    put_SupportInstrumentsLabelVisible(values[1] ? VARIANT_TRUE : VARIANT_FALSE);
    return S_OK;
}

// Writes the two keys that Load reads, and stops at the first failure; the two flags are ignored,
// so both values are written on each call.
HRESULT CIOSetting::Save(IPropertyBag* bag, bool, bool) {
    if (!bag) return E_POINTER;
    if (HRESULT hr = bag->Write(kConnectButtonsKey, Variant::boolean(connect_buttons_visible_)); failed(hr)) return hr;
    return bag->Write(kSupportLabelKey, Variant::boolean(support_label_visible_));
}

// ---- helpers -----------------------------------------------------------------------

void CIOSetting::set_connect_buttons_visible(bool visible) {
    // More than looks depend on this flag: when false, get_IOSettingInfo makes the I/O object from
    // the selection and a double click no longer connects.
    connect_buttons_visible_ = visible;
    connectButton.visible = visible;
    disconnectButton.visible = visible;
}

std::u16string CIOSetting::selected_host() const { return info_ ? selected_host_of(info_.get()) : std::u16string(); }

void CIOSetting::show_host(const std::u16string& host) {
    instrumentFrame.label = identified_instruments_caption(narrow(host));
    hostLabel.label = narrow(host);
}

// Automation sinks are told first, then the callback of a host written in C++; an empty callback
// is skipped.
void CIOSetting::raise_supported_model_selected(bool supported) {
    fire_dispatch(events_, DISPID_SupportedModelSelected, LOCALE_USER_DEFAULT, Variant::boolean(supported));
    if (on_supported_model_selected) on_supported_model_selected(supported);
}

void CIOSetting::raise_disconnect() {
    fire_dispatch(events_, DISPID_Disconnect, LOCALE_USER_DEFAULT);
    if (on_disconnect) on_disconnect();
}

bool CIOSetting::selected_entry_bold() const {
    return instrListView.selected && entry_bold(*instrListView.selected);
}

// Replaces the whole selection. Positions past the end are dropped: with five items, {1, 3, 9}
// keeps 1 and 3. The list view holds a single position, so it gets the first of the set, or none.
void CIOSetting::select_addresses(std::vector<std::size_t> positions) {
    address_selection_.clear();
    for (std::size_t p : positions)
        if (p < availableAddressList.items.size()) address_selection_.insert(p);
    availableAddressList.selected =
        address_selection_.empty() ? std::nullopt : std::optional<std::size_t>(*address_selection_.begin());
}

std::vector<std::size_t> CIOSetting::selected_addresses() const {
    // A view that knows one selection only writes it into the list itself.
    if (availableAddressList.selected && !address_selection_.count(*availableAddressList.selected))
        return {*availableAddressList.selected};
    return {address_selection_.begin(), address_selection_.end()};
}

// Null means that the address has no settings object of its own; identify then makes one from the
// defaults. Otherwise the caller gets the stored object itself, so changes to it last until the
// list is refreshed.
ComPtr<serial::RS232Interface> CIOSetting::port_settings(std::u16string_view address) const {
    const Variant* v = port_settings_.find(address);
    if (!v || !v->as_unknown()) return {};
    return ComPtr<IUnknown>(v->as_unknown()).try_query<serial::RS232Interface>();
}

// Needs info_ and a working manager_. GPIB and serial addresses are queried in separate try
// blocks, so a failure in one is shown to the user and the other kind is still listed.
void CIOSetting::refresh_address_list() {
    availableAddressList.items.clear();
    availableAddressList.selected.reset();
    address_selection_.clear();
    try {
        for (const std::u16string& a : found_addresses(manager_.get(), u"GPIB*"))
            // An interface without a device ("GPIB0") is no instrument address.
            if (a.find(u"::") != std::u16string::npos) availableAddressList.items.push_back(narrow(a));
    } catch (...) {
        show_plain(gpib_query_failed_text(describe_current()));
    }
    try {
        // The serial defaults are looked up once and kept for later refreshes: the first
        // configuration object that offers RS232Interface wins, and a newly made one serves when
        // the owner supplies none.
        if (!default_serial_) {
            ComPtr<_Collection> objects;
            check(info_->get_IOConfigurationObjects(objects.put()));
            if (objects) {
                std::int32_t n = 0;
                check(objects->Count(&n));
                for (std::int32_t i = 1; i <= n && !default_serial_; ++i) {
                    Variant v;
                    check(objects->Item(Variant::i4(i), &v));
                    if (IUnknown* u = v.as_unknown()) default_serial_ = ComPtr<IUnknown>(u).try_query<serial::RS232Interface>();
                }
            }
            if (!default_serial_) default_serial_ = serial::make_rs232_config();
        }
        port_settings_.clear();
        for (const std::u16string& a : found_addresses(manager_.get(), u"COM*")) {
            availableAddressList.items.push_back(narrow(a));
            // Each port gets its own copy of the defaults, so that editing one port in the dialog
            // changes neither the defaults nor the other ports.
            ComPtr<serial::RS232Interface> port = serial::make_rs232_config();
            check(serial::copy_rs232_settings(default_serial_.get(), port.get()));
            port_settings_.remove(a);  // a port listed twice keeps one settings object
            check(port_settings_.add(Variant::dispatch(port.get()), a));
        }
    } catch (...) {
        show_plain(com_query_failed_text(describe_current()));
    }
    if (availableAddressList.items.empty()) {
        identifyButton.enabled = false;
    } else {
        identifyButton.enabled = true;
        select_addresses({0});
    }
}

// Looks for the text inside the address cell and not for equality, because the cell of a serial
// row holds the connection text and not the bare address. The first matching row is taken.
std::optional<std::size_t> CIOSetting::find_entry(const std::u16string& shown) const {
    for (std::size_t i = 0; i < instrListView.rows.size(); ++i)
        if (contains_ignore_case(utf8_to_utf16(instrListView.rows[i].cells[kAddressColumn]), shown)) return i;
    return std::nullopt;
}

// Rows and bold marks are parallel lists, so both get an element at the same position, and at may
// be at most the row count. A selection at or below that position moves along: with row 2
// selected, an insert at 0 makes it 3.
void CIOSetting::insert_entry(std::size_t at, std::string type, bool bold) {
    ui::ListView::Row row;
    row.cells = {std::move(type), "", "", ""};
    instrListView.rows.insert(instrListView.rows.begin() + static_cast<std::ptrdiff_t>(at), std::move(row));
    bold_.insert(bold_.begin() + static_cast<std::ptrdiff_t>(at), bold);
    if (instrListView.selected && *instrListView.selected >= at) ++*instrListView.selected;
}

void CIOSetting::remove_entry(std::size_t at) {
    instrListView.rows.erase(instrListView.rows.begin() + static_cast<std::ptrdiff_t>(at));
    bold_.erase(bold_.begin() + static_cast<std::ptrdiff_t>(at));
    // Removing the selected row clears the selection; removing one above it moves the selection
    // up, for example from 2 to 1.
    if (instrListView.selected) {
        if (*instrListView.selected == at) instrListView.selected.reset();
        else if (*instrListView.selected > at) --*instrListView.selected;
    }
}

// Queries one instrument and creates or updates its row; shown finds an existing row,
// connection_text opens the device and becomes the address cell. With mark the row is also flagged
// as connected. Failures are handled here and do not reach the caller, so identify can go on with
// the next address.
void CIOSetting::identify_address(const std::u16string& shown, const std::u16string& connection_text, bool mark) {
    std::optional<std::size_t> entry = find_entry(shown);
    ComPtr<IIO> io;
    try {
        if (!manager_) throw std::runtime_error("No I/O manager is made for the selected host");
        check(manager_->CreateIO(Bstr(connection_text), io.put()));
        if (!io) throw std::runtime_error("The I/O manager gave no I/O object");
        ComPtr<io::IWrite> writer;
        check(io->get_Writer(writer.put()));
        check(writer->WriteString(Bstr(u"*IDN?"), VARIANT_TRUE));
        ComPtr<io::IResponse> response;
        check(io->Read(response.put()));
        ComPtr<io::IResponseFields> fields;
        check(response->get_Fields(fields.put()));
        Variant all;
        check(fields->Next(&all));
        // The standard "*IDN?" answer starts with the manufacturer, followed by the model, hence
        // fields 0 and 1.
        const std::string model = field(all, 1);
        const std::string manufacturer = field(all, 0);
        const bool supported = model_supported(info_.get(), model);

        if (!entry) {
            // New rows go to the top; a row made for a failed query goes to the bottom.
            insert_entry(0, supported ? instrument_class(info_.get()) : std::string(), supported);
            entry = 0;
        } else if (!entry_bold(*entry) && supported) {
            // A row that turns out to be supported moves to the top. remove_entry clears the
            // selection and discards the icon with the row, so both are remembered first and put
            // back afterwards.
            const bool was_selected = instrListView.selected == entry;
            const std::string icon = instrListView.rows[*entry].icon;
            remove_entry(*entry);
            insert_entry(0, instrument_class(info_.get()), true);
            instrListView.rows[0].icon = icon;
            if (was_selected) instrListView.selected = 0;
            entry = 0;
        }
        // The reference is taken only now, because inserting or removing rows above would have
        // invalidated it.
        auto& cells = instrListView.rows[*entry].cells;
        cells[kNameColumn] = model;
        cells[kManufacturerColumn] = manufacturer;
        cells[kAddressColumn] = narrow(connection_text);
        // A supported answer selects its row and allows connecting; an unsupported one leaves
        // selection and buttons alone.
        if (supported) {
            bold_[*entry] = true;
            instrListView.selected = *entry;
            connectButton.enabled = true;
            disconnectButton.enabled = instrListView.rows[*entry].icon == kConnectedIcon;
        }
        if (mark) {
            instrListView.rows[*entry].icon = std::string(kConnectedIcon);
            disconnectButton.enabled = true;
        }
    } catch (...) {
        clear_error_info();
        show_error(identify_failed_text(narrow(shown)));
        if (!entry) {
            insert_entry(instrListView.rows.size(), "", false);
            entry = instrListView.rows.size() - 1;
        }
        auto& cells = instrListView.rows[*entry].cells;
        cells[kNameColumn] = std::string(kUnknownField);
        cells[kManufacturerColumn] = std::string(kUnknownField);
        cells[kAddressColumn] = narrow(connection_text);
        // The object may be missing if CreateIO itself failed; DropHandshake accepts that and also
        // ignores objects that are not serial.
        IIO* raw = io.get();
        DropHandshake(&raw);
        return;
    }
    // Let the instrument go back to its front panel; a failure here changes nothing.
    if (ComPtr<io::IIOGpib> gpib = io.try_query<io::IIOGpib>()) {
        SavedErrorInfo keep;
        gpib->GoToLocal();
    }
}

// ---- what the user does --------------------------------------------------------------

void CIOSetting::identify() {
    // Serial addresses first show the settings dialog, GPIB addresses are queried directly. The
    // normal cursor is restored before the dialog opens and a new busy cursor covers the query
    // after it.
    ui::BusyCursor busy;
    try {
        if (!info_) throw std::runtime_error("No connection settings are set");
        for (std::size_t i : selected_addresses()) {
            if (i >= availableAddressList.items.size()) continue;
            const std::u16string address = utf8_to_utf16(availableAddressList.items[i]);
            if (upper(address).find(u"GPIB") == std::u16string::npos) {
                ComPtr<serial::RS232Interface> settings = port_settings(address);
                if (!settings) {
                    settings = serial::make_rs232_config();
                    check(serial::copy_rs232_settings(default_serial_.get(), settings.get()));
                }
                ComSettingsForm form;
                form.set_caption(com_settings_caption(narrow(address)));
                check(form.put_RS232Settings(settings.get()));
                busy.restore();
                ui::run_modal(form);
                // The dialog's values go back into the port's settings object, which
                // port_settings_ normally holds, so the next identify of this port starts from
                // them.
                check(serial::copy_rs232_settings(form.RS232Settings().get(), settings.get()));
                Bstr text;
                check(SerialConnectionText(address, settings.get(), &text));
                ui::BusyCursor again;
                identify_address(address, text.str(), false);
            } else {
                identify_address(address, address, false);
            }
        }
        // Raised once after the whole loop, for the row selected by then, and not once per
        // address.
        raise_supported_model_selected(selected_entry_bold());
    } catch (...) {
        busy.restore();
        show_error(describe_current());
    }
}

void CIOSetting::double_click_address() {
    if (identifyButton.enabled) identify();
}

void CIOSetting::connect() {
    std::string address;
    try {
        if (!info_ || !instrListView.selected || *instrListView.selected >= instrListView.rows.size())
            throw std::runtime_error("No instrument is selected");
        const std::size_t selected = *instrListView.selected;
        // Kept outside the try block so that the failure message can name the address.
        address = instrListView.rows[selected].cells[kAddressColumn];
        ComPtr<IIO> current;
        check(info_->get_IOObject(current.put()));
        const std::u16string current_address = current ? address_of(current.get()) : std::u16string();
        const std::u16string host = selected_host();
        // Addresses compare without regard to letter case, but the device is opened as
        // listed: a serial device path is case-sensitive.
        if (current_host_ != host || upper(current_address) != upper(utf8_to_utf16(address))) {
            if (!manager_) throw std::runtime_error("No I/O manager is made for the selected host");
            ComPtr<IIO> io;
            check(manager_->CreateIO(Bstr::from_utf8(address), io.put()));
            check(info_->put_IOObject(io.get()));
            current_host_ = host;
        }
        // Only after success are the old marks removed and the selected row marked, so a failed
        // attempt leaves the display as it was.
        for (auto& row : instrListView.rows) row.icon.clear();
        disconnectButton.enabled = true;
        instrListView.rows[selected].icon = std::string(kConnectedIcon);
    } catch (...) {
        clear_error_info();
        show_error(connect_failed_text(address));
    }
}

void CIOSetting::disconnect() {
    try {
        if (instrListView.selected && *instrListView.selected < instrListView.rows.size())
            instrListView.rows[*instrListView.selected].icon.clear();
        disconnectButton.enabled = false;
        if (info_) check(info_->put_IOObject(nullptr));
        // An empty host differs from any named one, so the next connect makes a new I/O object
        // even for the same address. The event follows only once the settings have let go of the
        // old object.
        current_host_.clear();
        raise_disconnect();
    } catch (...) {
        show_error(describe_current());
    }
}

void CIOSetting::click_instrument(std::optional<std::size_t> index) {
    // A position past the end counts as a click beside the rows: the selection is cleared and no
    // event is raised.
    if (index && *index >= instrListView.rows.size()) index.reset();
    instrListView.selected = index;
    disconnectButton.enabled = false;
    if (!index) return;
    if (entry_bold(*index)) {
        connectButton.enabled = true;
        disconnectButton.enabled = instrListView.rows[*index].icon == kConnectedIcon;
        raise_supported_model_selected(true);
    } else {
        connectButton.enabled = false;
        raise_supported_model_selected(false);
    }
}

// With the buttons hidden a double click does nothing, as get_IOSettingInfo then makes the I/O
// object.
void CIOSetting::double_click_instrument() {
    if (connect_buttons_visible_ && selected_entry_bold()) connect();
}

void CIOSetting::advanced() {
    try {
        if (!info_) throw std::runtime_error("No connection settings are set");
        AdvancedForm form;
        check(form.Init(info_.get()));
        ui::run_modal(form);
        const std::u16string chosen = form.m_selectedHost;
        // A dialog left without "Close" chose no host: the control keeps its own.
        if (!chosen.empty() && chosen != selected_host()) {
            ui::BusyCursor busy;
            check(info_->put_SelectedHost(Variant::bstr(Bstr(chosen))));
            show_host(chosen);
            // The manager the dialog holds is taken over and not made a second time. The rows
            // belong to the previous host, so they are cleared together with their bold marks
            // before the new host's addresses are listed.
            manager_ = form.m_mgr;
            instrListView.rows.clear();
            instrListView.selected.reset();
            bold_.clear();
            refresh_address_list();
            connectButton.enabled = false;
            disconnectButton.enabled = false;
        }
    } catch (...) {
        show_error(describe_current());
    }
}

HRESULT create_io_setting(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<CIOSetting>(outer, riid, out);
}

}  // namespace zeta::iosetting

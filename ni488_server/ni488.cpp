// The NI-488 I/O object: creation, component texts, logging, opening and closing a
// connection, the address properties, T1Delay and persistence.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ni488_server/address.h"
#include "ni488_server/ni488_object.h"
#include "platform/automation/convert.h"
#include "platform/automation/module.h"
#include "platform/io_library/io_manager.h"
#include "platform/io_library/io_utility.h"

namespace zeta::ni488 {

namespace {

// Atomic because records may be created and destroyed on different threads without a common lock.
std::atomic<long> g_live_records{0};
// Static TLS (initial-exec): the module is loaded with dlopen, and the leak checker of
// the sanitizer builds cannot walk dynamic TLS blocks safely.
[[gnu::tls_model("initial-exec")]] thread_local std::string t_binding_failure;

// Maps tokens to records without owning them: the weak pointers let a record die with its last
// user. The mutex guards both the map and the counter.
struct RecordTable {
    std::mutex mutex;
    std::map<std::int32_t, std::weak_ptr<detail::NI488Data>> live;
    std::int32_t next = 1;
};

RecordTable& records() {
    // Never destroyed: objects released by static destructors may still look here.
    static RecordTable* table = new RecordTable;
    return *table;
}

// The utility, response and writer objects are made by class identifier, as the
// I/O library's classes are found in process.
void ensure_io_library_classes() {
    static std::once_flag once;
    // Runs once per process. A registration that returns a failure is not tried again, and its
    // error text is cleared so that it does not surface as the error of an object being created.
    std::call_once(once, [] {
        if (automation::failed(io::register_io_library_classes())) automation::clear_error_info();
    });
}

}  // namespace

long live_ni488_records() noexcept { return g_live_records.load(); }

// Kept per thread and emptied at the start of each FinalConstruct, so it must be read on the
// thread that tried to create the object.
std::string last_binding_failure() { return t_binding_failure; }

namespace detail {

// ---- driver state records ----

NI488Data::NI488Data() { ++g_live_records; }

NI488Data::~NI488Data() {
    --g_live_records;
    RecordTable& t = records();
    std::lock_guard lock(t.mutex);
    auto it = t.live.find(token);
    // This record's own weak pointer has already expired by the time its destructor runs. An entry
    // that is still live belongs to another record and must stay.
    if (it != t.live.end() && it->second.expired()) t.live.erase(it);
}

std::shared_ptr<NI488Data> make_record() {
    // Declared before the lock, so if the insertion throws, the mutex is released before the
    // record's destructor takes it again.
    auto record = std::make_shared<NI488Data>();
    RecordTable& t = records();
    std::lock_guard lock(t.mutex);
    // Skips a token that still has an entry, so a new record never replaces another's place in the
    // table.
    do {
        record->token = t.next++;
        if (t.next <= 0) t.next = 1;  // tokens stay positive when the counter wraps
    } while (t.live.count(record->token) != 0);
    t.live[record->token] = record;
    return record;
}

std::shared_ptr<NI488Data> find_record(std::int32_t token) {
    RecordTable& t = records();
    std::lock_guard lock(t.mutex);
    auto it = t.live.find(token);
    // A record whose last owner has just let go may still be listed; lock() then gives null, the
    // same answer as for an unknown token.
    return it == t.live.end() ? nullptr : it->second.lock();
}

// ---- creation ----

NvlNI488::NvlNI488() {
    // Three outgoing interfaces are offered; this server fires none of them.
    add_connection_point(IPropertyNotifySink::iid, SinkKind::custom);
    add_connection_point(io::IIOEvents::iid, SinkKind::dispatch);
    add_connection_point(io::ILogEvents::iid, SinkKind::dispatch);
}

void NI488Link::end() noexcept {
    NI488Data& d = *record;
    // Makes a second call harmless: after the first, the descriptor is -1 and must not go to the
    // driver again.
    if (!d.connected) return;
    const int ud = d.descriptor;
    const int board = d.board;
    // The descriptor goes offline before its board. The results are ignored, so the record is
    // reset even when the driver reports an error. The primary and secondary addresses keep their
    // values; the board number does not.
    d.driver->run([&](const GpibEntryPoints& ib) { return ib.ibonl(ud, 0); });
    d.driver->run([&](const GpibEntryPoints& ib) { return ib.ibonl(board, 0); });
    d.descriptor = -1;
    d.board = -1;
    d.connected = false;
}

NvlNI488::~NvlNI488() {
    // Must come first, because ending the connection calls ibonl through the driver library that
    // the record keeps loaded.
    close();
    if (init_) init_->InnerRelease();  // the initializer is part of this object
    init_ = nullptr;
    data_.reset();  // frees the library once the initializer let go of the record too
}

// Builds the object in dependency order: the record, the driver inside it, then the initializer
// that shares the record. Exceptions from these steps become failure codes.
HRESULT NvlNI488::FinalConstruct() {
    t_binding_failure.clear();
    try {
        data_ = make_record();
        std::string why;
        data_->driver = GpibDriver::load(&why);
        if (!data_->driver) {
            // The error given to the client has a fixed text; the loader's own reason is kept here
            // for last_binding_failure().
            t_binding_failure = why;
            return errors_.io_failed(IIO::iid, kMsgNoLibrary, help::kCreation);
        }
    } catch (...) {
        return errors_.io_failed(IIO::iid, kMsgNoLibrary, help::kCreation);
    }

    try {
        init_ = new NvlNI488Init(this);
        std::int32_t token = data_->token;
        // The token leads SetNI488 back to this same record through the table, so the object and
        // its initializer share ownership of it.
        if (failed(init_->SetNI488(&token))) return errors_.io_failed(IIO::iid, kMsgNoInitializer, help::kCreation);
    } catch (...) {
        return errors_.io_failed(IIO::iid, kMsgNoInitializer, help::kCreation);
    }

    ensure_io_library_classes();
    return Base::FinalConstruct();
}

// Turns a driver status into a result and an error text. Error 6 gives NVLIO_E_TIMEOUT with
// "Timeout occurred"; error 2 gives NVLIO_E_FAILED with "No Listeners on the GPIB board". The
// error number is looked at only when the status has its error bit set.
HRESULT NvlNI488::check(const DriverStatus& st, const Guid& iid, std::uint32_t help_context) const noexcept {
    if (!st.failed()) return S_OK;
    const HRESULT hr = st.err == kErrorTimeout ? io::NVLIO_E_TIMEOUT : io::NVLIO_E_FAILED;
    return errors_.fail(hr, iid, gpib_error_text(st.err), help_context);
}

// ---- opening and closing ----

OpenResult NvlNI488::open_address(std::u16string_view text) {
    // Returned untouched when opening fails; callers test for descriptor -1. On success the caller
    // owns the descriptor and has to release it with ibonl(descriptor, 0).
    OpenResult r;
    const ParsedAddress p = parse_address(text);
    int value = 0;
    // Asks for one setting and leaves it in value, which may be used only when this returns true;
    // after a failed call the field of r keeps its default.
    const auto ask = [&](int ud, int option) {
        return !run([&](const GpibEntryPoints& ib) { return ib.ibask(ud, option, &value); }).failed();
    };
    if (p.yield == -1) {
        // A board alone ("GPIB0") or a name the driver may know. The Linux library
        // compares names exactly, and its boards are named in lower case ("gpib0"):
        // a name it does not know as written is tried in lower case (a board it
        // knows but cannot find is missing either way).
        const std::string name = utf16_to_utf8(text);
        const auto find = [&](const std::string& n) {
            return run([&](const GpibEntryPoints& ib) { return ib.ibfindA(n.c_str()); });
        };
        DriverStatus st = find(name);
        std::string lower = name;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // "GPIB0" is tried as written and then as "gpib0". A name already in lower case is not
        // tried twice.
        if ((st.result < 0 || st.failed()) && st.err != kErrorNoBoard && lower != name) st = find(lower);
        if (st.result < 0 || st.failed()) return r;
        r.descriptor = st.result;
        if (ask(r.descriptor, 0x200)) r.board = value;
        if (ask(r.descriptor, 1)) r.primary = value;
        // The driver's 0 means no secondary address, which this object writes as -1. The ibdev
        // path below converts the other way.
        if (ask(r.descriptor, 2)) r.secondary = value == 0 ? -1 : value;
        // Put to the board, not to the opened descriptor, because this is the controller's own
        // address, the one scan_board leaves out.
        if (ask(r.board, 1)) r.controller_address = value;
        return r;
    }
    // The secondary address goes to the driver as the text gives it.
    const int sad = p.secondary == -1 ? 0 : p.secondary;
    // The last three arguments are the timeout code, the END setting and the end-of-string
    // setting. The timeout is provisional: connect_to applies the object's own through
    // put_Timeout.
    const DriverStatus st =
        run([&](const GpibEntryPoints& ib) { return ib.ibdev(p.board, p.primary, sad, 11, 1, 0); });
    if (st.result < 0 || st.failed()) {
        // A call can fail and still hand out a descriptor; it is released here because the caller
        // will see -1.
        if (st.result >= 0) run([&](const GpibEntryPoints& ib) { return ib.ibonl(st.result, 0); });
        return r;
    }
    r.descriptor = st.result;
    // Tells CheckAddress that a successful open is not yet proof that an instrument is there.
    r.device = true;
    r.board = p.board;
    r.primary = p.primary;
    r.secondary = p.secondary;
    if (ask(p.board, 1)) r.controller_address = value;
    return r;
}

HRESULT NvlNI488::address_when_none(std::u16string* text) {
    // Supplies the address for a connect without one, built from the three address properties; an
    // empty result means they do not name a connection.
    const Lock lock(object_mutex_);
    *text = address_from_settings(data_->board, data_->primary, data_->secondary);
    return text->empty() ? errors_.io_failed(IIO::iid, kMsgNoName, help::kConnect) : S_OK;
}

HRESULT NvlNI488::connect_to(const std::u16string& text, const Guid&, std::uint32_t) {
    // Initialize connects through Connect: failures name Connect either way.
    const Lock lock(object_mutex_);
    // Tested before anything changes, so a malformed string leaves an existing connection open.
    if (!is_valid_connect_string(text)) return errors_.io_failed(IIO::iid, io::kMsgBadConnectString, help::kConnect);
    if (!data_->driver) {
        data_->driver = GpibDriver::load();
        if (!data_->driver) return errors_.io_failed(IIO::iid, kMsgNoLibraryOnConnect, help::kConnect);
    }
    // The old connection ends before the new one is tried, so if opening fails the object is left
    // disconnected.
    if (data_->connected) close();

    const OpenResult r = open_address(text);
    if (r.descriptor == -1) return errors_.io_failed(IIO::iid, io::kMsgCouldNotOpen, help::kConnect);
    data_->descriptor = r.descriptor;
    data_->board = static_cast<std::int16_t>(r.board);
    data_->primary = static_cast<std::int16_t>(r.primary);
    data_->secondary = static_cast<std::int16_t>(r.secondary);
    data_->controller_address = r.controller_address;
    // Must be set before the link is attached, since NI488Link::end does nothing while it is
    // false. The link holds the record, and with it the driver that it needs for closing.
    data_->connected = true;
    if (const HRESULT hr = attach(std::make_shared<NI488Link>(data_), text, IIO::iid, help::kConnect); failed(hr))
        return hr;

    // Settings for the new connection; what the driver makes of each is its own
    // business, so none of the results counts.
    const int ud = r.descriptor;
    int value = 0;
    // Where the driver answers, its board and primary address replace the values taken from the
    // text.
    if (!run([&](const GpibEntryPoints& ib) { return ib.ibask(ud, 0x200, &value); }).failed())
        data_->board = static_cast<std::int16_t>(value);
    if (!run([&](const GpibEntryPoints& ib) { return ib.ibask(ud, 1, &value); }).failed())
        data_->primary = static_cast<std::int16_t>(value);
    run([&](const GpibEntryPoints& ib) { ib.SendIFC(ud); });
    run([&](const GpibEntryPoints& ib) { return ib.ibconfig(ud, 7, 1); });
    run([&](const GpibEntryPoints& ib) { return ib.ibconfig(ud, 12, 0); });  // no end-of-string on reads
    run([&](const GpibEntryPoints& ib) { return ib.ibsre(ud, 1); });
    run([&](const GpibEntryPoints& ib) { return ib.ibeot(ud, 1); });  // END with the last byte of writes
    // A new descriptor starts with a timeout of its own, such as the code 11 given to ibdev, so
    // the stored one is applied again for each connection.
    put_Timeout(snapshot().timeout_ms);
    return S_OK;
}

// Opens a temporary descriptor beside the current connection and leaves the record as it is. Apart
// from a null pointer, trouble is reported as VARIANT_FALSE with S_OK.
HRESULT NvlNI488::CheckAddress(const Bstr& address, VARIANT_BOOL* supported) {
    if (!supported) return E_POINTER;
    *supported = VARIANT_FALSE;
    try {
        const Lock lock(object_mutex_);
        if (!data_->driver) return S_OK;
        const OpenResult r = open_address(address.view());
        if (r.descriptor == -1) return S_OK;
        // For a board alone, opening it is the whole test.
        bool answers = true;
        if (r.device) {
            // A descriptor opens on any address of an existing board: ask the bus
            // whether a listener answers there.
            short listener = 0;
            const int sad = r.secondary == -1 ? 0 : r.secondary;
            const DriverStatus st =
                run([&](const GpibEntryPoints& ib) { return ib.ibln(r.descriptor, r.primary, sad, &listener); });
            answers = !st.failed() && listener != 0;
        }
        // Released whatever the bus answered, since the descriptor was opened just for this
        // question.
        run([&](const GpibEntryPoints& ib) { return ib.ibonl(r.descriptor, 0); });
        if (answers) *supported = VARIANT_TRUE;
    } catch (...) {
        // "Not supported" is the one answer this member has for trouble.
    }
    return S_OK;
}

HRESULT NvlNI488::get_Initializer(IInitialize** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    if (!init_) return errors_.io_failed(IIO::iid, kMsgFindInitializer, help::kInitializer);
    return copy_out<IInitialize>(static_cast<DispatchImpl<IInitialize>*>(init_), value);
}

// Unlike address_when_none, this sets no error when the settings give no address; Initialize tests
// for the empty string and reports it under its own interface.
std::u16string NvlNI488::settings_address() {
    const Lock lock(object_mutex_);
    return address_from_settings(data_->board, data_->primary, data_->secondary);
}

// ---- address properties and T1Delay ----

HRESULT NvlNI488::get_BoardNumber(std::int16_t* value) {
    if (!value) return E_POINTER;
    const Lock lock(object_mutex_);
    *value = data_->board;
    return S_OK;
}

HRESULT NvlNI488::put_BoardNumber(std::int16_t value) {
    const Lock lock(object_mutex_);
    // While connected, the number belongs to the open connection: NI488Link::end takes this board
    // offline, so a change here would make it act on a different one.
    if (connected()) return errors_.io_failed(IIOGpib::iid, kMsgCloseBoard, help::kBoardNumber);
    data_->board = value;
    return S_OK;
}

HRESULT NvlNI488::get_PrimaryAddress(std::int16_t* value) {
    if (!value) return E_POINTER;
    const Lock lock(object_mutex_);
    *value = data_->primary;
    return S_OK;
}

HRESULT NvlNI488::put_PrimaryAddress(std::int16_t value) {
    const Lock lock(object_mutex_);
    if (connected()) return errors_.io_failed(IIOGpib::iid, kMsgClosePrimary, help::kPrimaryAddress);
    // Stored without a range check; the value is put to use when an address is next built from the
    // settings.
    data_->primary = value;
    return S_OK;
}

HRESULT NvlNI488::get_SecondaryAddress(std::int16_t* value) {
    if (!value) return E_POINTER;
    const Lock lock(object_mutex_);
    *value = data_->secondary;
    return S_OK;
}

HRESULT NvlNI488::put_SecondaryAddress(std::int16_t value) {
    const Lock lock(object_mutex_);
    if (connected()) return errors_.io_failed(IIOGpib::iid, kMsgCloseSecondary, help::kSecondaryAddress);
    // -1 stands for no secondary address, as open_address records it.
    data_->secondary = value;
    return S_OK;
}

HRESULT NvlNI488::get_T1Delay(std::int32_t* value) {
    if (!value) return E_POINTER;
    const Lock lock(object_mutex_);
    *value = t1_delay_;
    return S_OK;
}

HRESULT NvlNI488::put_T1Delay(std::int32_t value) {
    // Refused before the lock and before the store, so the previous delay stays in force.
    if (value < 1 || value > 3) return errors_.io_failed(IIOGpib::iid, kMsgT1Delay, help::kT1Delay);
    const Lock lock(object_mutex_);
    // Stored ahead of the driver call, so the new value stays readable even if the driver then
    // reports an error. Without a connection nothing is sent.
    t1_delay_ = value;
    if (!connected()) return S_OK;
    // The delay is configured on the board, not on the device descriptor.
    const int board = data_->board;
    return check(run([&](const GpibEntryPoints& ib) { return ib.ibconfig(board, 17, value); }), IIOGpib::iid,
                 help::kT1Delay);
}

// ---- persistence ----

HRESULT NvlNI488::GetClassID(CLSID* out) {
    if (!out) return E_POINTER;
    *out = CLSID_NvlNI488;
    return S_OK;
}

namespace {

// Reads a property by its dispatch number through the interface's table, so Save and properties()
// can loop over kPersisted without naming each getter.
HRESULT get_property(IIOGpib* self, DISPID dispid, Variant* value) {
    DispParams none;
    return interface_table<IIOGpib>().invoke(self, dispid, DISPATCH_PROPERTYGET, &none, value);
}

HRESULT put_property(IIOGpib* self, DISPID dispid, const Variant& value) {
    Variant arg = value;
    // Automation marks the value of a property put as a named argument with this reserved number.
    DISPID named = DISPID_PROPERTYPUT;
    DispParams params;
    params.rgvarg = &arg;
    params.rgdispidNamedArgs = &named;
    params.cArgs = 1;
    params.cNamedArgs = 1;
    return interface_table<IIOGpib>().invoke(self, dispid, DISPATCH_PROPERTYPUT, &params, nullptr);
}

}  // namespace

HRESULT NvlNI488::Load(IPropertyBag* bag, IErrorLog* log) {
    if (!bag) return E_POINTER;
    try {
        // The put operations lock object_mutex_ again on this thread, so the mutex has to be
        // recursive.
        const Lock lock(object_mutex_);
        // In their order, through their put operations: a connected object refuses
        // the address properties, and the load ends there.
        for (const io::PersistedProperty& p : kPersisted) {
            const std::u16string name(p.name);
            Variant value;
            if (failed(bag->Read(name.c_str(), &value, log))) {
                clear_error_info();  // absent: the current value stays
                continue;
            }
            const HRESULT hr = put_property(this, p.dispid, value);
            // Properties loaded before the refused one keep their new values; nothing is rolled
            // back.
            if (failed(hr)) return hr;
        }
        return S_OK;
    } catch (...) {
        return errors_.from_exception(IIO::iid, 0);
    }
}

// Both flags are ignored: each persisted property is written on every save. The first failure ends
// the loop, with the earlier ones already in the bag.
HRESULT NvlNI488::Save(IPropertyBag* bag, bool, bool) {
    if (!bag) return E_POINTER;
    try {
        const Lock lock(object_mutex_);
        for (const io::PersistedProperty& p : kPersisted) {
            Variant value;
            HRESULT hr = get_property(this, p.dispid, &value);
            if (succeeded(hr)) hr = bag->Write(std::u16string(p.name).c_str(), value);
            if (failed(hr)) return hr;
        }
        return S_OK;
    } catch (...) {
        return errors_.from_exception(IIO::iid, 0);
    }
}

HRESULT NvlNI488::properties(Variant* value) {
    if (!value) return E_POINTER;
    try {
        const Lock lock(object_mutex_);
        std::vector<io::PersistedRow> rows;
        for (const io::PersistedProperty& p : kPersisted) {
            Variant v;
            if (failed(get_property(this, p.dispid, &v))) {
                // The getter's error text is dropped, so the caller gets a bare E_FAIL and no
                // partial table.
                clear_error_info();
                return E_FAIL;
            }
            rows.push_back({io::PersistedSetting{p.name, p.vt}, std::move(v)});
        }
        return io::persisted_table(rows, value);
    } catch (...) {
        return errors_.from_exception(IInitialize::iid, 0);
    }
}

// ---- the initializer ----

NvlNI488Init::NvlNI488Init(NvlNI488* owner) : owner_(owner), errors_(CLSID_NvlNI488Init.to_u16string()) {}

// The initializer answers IUnknown with its own pointer, so it has an identity apart from its
// owner. The cast through one fixed base gives the same pointer each time, as COM requires.
HRESULT NvlNI488Init::QueryInterface(const Guid& riid, void** out) {
    if (out && riid == IUnknown::iid) {
        *out = static_cast<IUnknown*>(static_cast<DispatchImpl<IInitialize>*>(this));
        AddRef();
        return S_OK;
    }
    return InnerQueryInterface(riid, out);
}

// References to the initializer are counted on the owner, so a client that holds just the
// initializer keeps the whole object alive. The initializer itself goes in the owner's destructor,
// through InnerRelease.
std::uint32_t NvlNI488Init::AddRef() { return owner_->identity()->AddRef(); }
std::uint32_t NvlNI488Init::Release() { return owner_->identity()->Release(); }

HRESULT NvlNI488Init::Close() {
    owner_->close();
    return S_OK;
}

HRESULT NvlNI488Init::Properties(Variant* value) { return owner_->properties(value); }

HRESULT NvlNI488Init::Initialize() {
    try {
        const std::u16string address = owner_->settings_address();
        if (address.empty()) return errors_.io_failed(IInitialize::iid, kMsgNoNameInitialize, help::kInitialize);
        // Takes the same path as a client's Connect, so an open connection is replaced and
        // failures carry Connect's error text.
        return owner_->Connect(Variant(Bstr(address)));
    } catch (...) {
        return errors_.from_exception(IInitialize::iid, help::kInitialize);
    }
}

HRESULT NvlNI488Init::Load(IPropertyBag* bag) {
    if (!bag) return E_POINTER;
    return owner_->Load(bag, nullptr);
}

HRESULT NvlNI488Init::Save(IPropertyBag* bag) {
    if (!bag) return E_POINTER;
    return owner_->Save(bag, true, true);
}

HRESULT NvlNI488Init::SetNI488(std::int32_t* NI488Data) {
    if (!NI488Data) return E_POINTER;
    // The parameter hides the type of the same name, hence the qualified name. The shared pointer
    // keeps the record alive while it is stored.
    std::shared_ptr<detail::NI488Data> record = find_record(*NI488Data);
    // An unknown token leaves the record held so far in place.
    if (!record) return errors_.fail(E_INVALIDARG, INI488IOInit::iid, u"No NI-488 data record has that token.", 0);
    data_ = std::move(record);
    return S_OK;
}

}  // namespace detail

}  // namespace zeta::ni488

// The simulated-instrument I/O object: component texts, logging, connection,
// settings, Find, persistence and the initializer.
#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "platform/automation/convert.h"
#include "platform/io_library/io_manager.h"
#include "platform/io_library/io_utility.h"
#include "platform/io_library/log_sink.h"
#include "simulator/sim_io/sim_io_object.h"

namespace zeta::sim::detail {

namespace {

/// Live objects, for the default instance names ("Simulated I/O Server 1", ...).
std::atomic<long> g_live_objects{0};

bool starts_with_ignore_case(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// ---- creation and component texts ----

CSimIO::CSimIO()
    : instance_name_(utf8_to_utf16(fmt::format("Simulated I/O Server {}", ++g_live_objects))),
      errors_(utf8_to_utf16(kSimIOProgId)) {}

CSimIO::~CSimIO() {
    close();
    --g_live_objects;
}

HRESULT CSimIO::FinalConstruct() {
    try {
        utility_ = io::make_io_utility();
    } catch (...) {
        // Reported just below, as a missing utility object.
    }
    if (!utility_) return errors_.io_failed(IIO::iid, kMsgNoUtility, help::kCreation);
    return S_OK;
}

HRESULT CSimIO::get_ComponentProgID(Bstr* value) {
    if (!value) return E_POINTER;
    // Looked up when asked: a registration may name the class differently.
    try {
        *value = Bstr(io::progid_of_class(CLSID_SimIO, errors_.source()));
    } catch (...) {
        *value = Bstr(errors_.source());  // no registry answer: our own identifier
    }
    return S_OK;
}

// ---- logging ----

HRESULT CSimIO::register_log_locked(std::unique_lock<std::mutex>& lock) {
    if (log_cookie_ != 0) return S_OK;
    const Bstr name(instance_name_);
    std::int32_t cookie = 0;
    lock.unlock();  // the utility may call back into the object
    const HRESULT hr = utility_->RegisterLog(self(), name, &cookie);
    lock.lock();
    if (failed(hr)) return hr;
    if (log_cookie_ != 0) {
        // Another thread registered meanwhile; keep one registration.
        lock.unlock();
        utility_->UnregisterLog(cookie);
        lock.lock();
    } else {
        log_cookie_ = cookie;
    }
    return S_OK;
}

HRESULT CSimIO::put_LogInterface(VARIANT_BOOL value) {
    std::unique_lock lock(mutex_);
    log_interface_ = value != VARIANT_FALSE;
    if (log_interface_) return errors_.forward(register_log_locked(lock), IIO::iid, 0);
    const std::int32_t cookie = std::exchange(log_cookie_, 0);
    lock.unlock();
    if (cookie) utility_->UnregisterLog(cookie);
    return S_OK;
}

HRESULT CSimIO::get_LogInterface(VARIANT_BOOL* value) {
    if (!value) return E_POINTER;
    std::lock_guard lock(mutex_);
    *value = log_interface_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CSimIO::get_InstanceName(Bstr* value) {
    if (!value) return E_POINTER;
    std::lock_guard lock(mutex_);
    *value = Bstr(instance_name_);
    return S_OK;
}

HRESULT CSimIO::put_InstanceName(const Bstr& value) {
    std::lock_guard lock(mutex_);
    instance_name_ = value.str();  // used from the next registration on
    return S_OK;
}

// ---- connection ----

Snapshot CSimIO::snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

std::shared_ptr<Link> CSimIO::open_link(const Guid& iid, std::uint32_t help_context) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        link = link_;
    }
    if (!link) {
        errors_.not_connected(iid, help_context);
        return nullptr;
    }
    if (link->lost) {
        errors_.io_failed(iid, kMsgLost, help_context);
        return nullptr;
    }
    return link;
}

void CSimIO::lose(Link& link) {
    if (link.lost.exchange(true)) return;
    log(io::NvlIO_Logging_Error, "connection lost");
}

void CSimIO::close() noexcept {
    std::shared_ptr<Link> link;
    std::int32_t cookie = 0;
    {
        std::lock_guard lock(mutex_);
        link = std::exchange(link_, nullptr);
        cookie = std::exchange(log_cookie_, 0);
    }
    if (cookie) {
        SavedErrorInfo keep;  // closing never disturbs the caller's error information
        utility_->UnregisterLog(cookie);
    }
    if (link) link->abort = true;
}

HRESULT CSimIO::Connect(const Variant& address) {
    ZETA_AUTOMATION_TRY {
        const Variant given = address.is_byref() ? address.deref() : address;
        std::u16string text;
        if (given.is_empty() || given.vt() == VT_ERROR) {
            std::lock_guard lock(mutex_);
            if (!has_address_) return errors_.io_failed(IIO::iid, kMsgNoAddress, help::kConnect);
            text = address_;
        } else {
            Bstr b;
            if (failed(to_bstr(given, &b)))
                return errors_.io_failed(IIO::iid, io::kMsgBadConnectString, help::kConnect);
            text = b.str();
        }
        const std::optional<std::string> name = parse_sim_address(narrow(text));
        if (!name) return errors_.io_failed(IIO::iid, io::kMsgBadConnectString, help::kConnect);

        close();
        std::shared_ptr<Instrument> instrument = SimInstrumentTable::instance().find_or_create_model(*name);
        if (!instrument) return errors_.io_failed(IIO::iid, io::kMsgCouldNotOpen, help::kConnect);

        std::unique_lock lock(mutex_);
        if (link_) link_->abort = true;  // a Connect on another thread got in between
        link_ = std::make_shared<Link>(std::move(instrument));
        address_ = text;
        has_address_ = true;
        remote_enable_ = true;  // the controller asserts remote enable on connecting
        if (log_interface_) {
            const HRESULT hr = register_log_locked(lock);
            if (failed(hr)) return errors_.forward(hr, IIO::iid, help::kConnect);
        }
        lock.unlock();
        log(io::NvlIO_Logging_Info, "connected to " + narrow(text));
        return S_OK;
    }
    catch (...) {
        return errors_.from_exception(IIO::iid, help::kConnect);
    }
}

HRESULT CSimIO::connect_from_settings(const Guid& iid, std::uint32_t help_context) {
    {
        std::lock_guard lock(mutex_);
        if (!has_address_) return errors_.io_failed(iid, kMsgNoAddressInit, help_context);
    }
    return Connect(Variant());
}

HRESULT CSimIO::CheckAddress(const Bstr& address, VARIANT_BOOL* supported) {
    if (!supported) return E_POINTER;
    *supported = VARIANT_FALSE;
    try {
        const std::optional<std::string> name = parse_sim_address(address.utf8());
        if (!name) return S_OK;
        *supported = SimInstrumentTable::instance().can_open(*name) ? VARIANT_TRUE : VARIANT_FALSE;
    } catch (...) {
        // Answering "not supported" is the one result this member has for trouble.
    }
    return S_OK;
}

HRESULT CSimIO::get_Address(Bstr* value) {
    if (!value) return E_POINTER;
    std::lock_guard lock(mutex_);
    *value = Bstr(address_);
    return S_OK;
}

HRESULT CSimIO::get_Initializer(IInitialize** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    try {
        auto init = make_object<CSimIOInit>(this);
        *value = init.detach();
        return S_OK;
    } catch (...) {
        return errors_.io_failed(IIO::iid, u"Could not find IInitialize object.", help::kInitializer);
    }
}

HRESULT CSimIO::Find(const Bstr& pattern, std::int32_t* count, SafeArray* addresses) {
    if (!count || !addresses) return E_POINTER;
    *count = 0;
    ZETA_AUTOMATION_TRY {
        {
            std::lock_guard lock(mutex_);
            if (link_) return errors_.io_failed(IIO::iid, kMsgFindConnected, help::kFind);
        }
        // "SIM" alone lists everything; any other pattern of ours is matched with the
        // manager's wildcards against each entry's address. Other kinds' patterns
        // find nothing here.
        std::u16string_view p = pattern.view();
        if (!starts_with_ignore_case(p, u"SIM")) return S_OK;
        if (p.size() == 3) p = u"SIM*";
        std::vector<std::string> found;
        for (const std::string& name : SimInstrumentTable::instance().names())
            if (io::address_matches(p, utf8_to_utf16(sim_address(name)))) found.push_back(name);
        if (found.empty()) return S_OK;
        SafeArray list = SafeArray::vector(VT_BSTR, static_cast<std::uint32_t>(found.size()), 0);
        auto slots = list.data<Bstr>();
        for (std::size_t i = 0; i < found.size(); ++i) slots[i] = Bstr::from_utf8(sim_address(found[i]));
        *addresses = std::move(list);
        *count = static_cast<std::int32_t>(found.size());
        return S_OK;
    }
    catch (...) {
        return errors_.from_exception(IIO::iid, help::kFind);
    }
}

// ---- settings ----

HRESULT CSimIO::put_BufferSize(std::int32_t value) {
    std::lock_guard lock(mutex_);
    settings_.buffer_size = value;
    return S_OK;
}

HRESULT CSimIO::put_ReadTerminator(std::int16_t value) {
    std::lock_guard lock(mutex_);
    settings_.read_terminator = value;
    return S_OK;
}

HRESULT CSimIO::put_WriteTerminator(std::int16_t value) {
    std::lock_guard lock(mutex_);
    settings_.write_terminator = value;
    return S_OK;
}

HRESULT CSimIO::put_Timeout(std::int32_t value) {
    std::lock_guard lock(mutex_);
    // 0 means no limit; below that the shortest limit there is.
    settings_.timeout_ms = value < 0 ? 1 : value;
    return S_OK;
}

// ---- persistence ----

io::AddressedIOSettings CSimIO::persisted_settings() {
    std::lock_guard lock(mutex_);
    io::AddressedIOSettings s;
    s.log_interface = log_interface_;
    s.instance_name = instance_name_;
    s.buffer_size = settings_.buffer_size;
    s.read_terminator = settings_.read_terminator;
    s.timeout_ms = settings_.timeout_ms;
    s.write_terminator = settings_.write_terminator;
    if (has_address_) s.address = address_;
    return s;
}

HRESULT CSimIO::properties(Variant* value) {
    if (!value) return E_POINTER;
    try {
        return io::persisted_properties(persisted_settings(), value);
    } catch (...) {
        return errors_.from_exception(IInitialize::iid, 0);
    }
}

HRESULT CSimIO::load(IPropertyBag* bag) {
    return io::load_persisted(
        bag, self(),
        [this](const std::u16string& address) {
            std::lock_guard lock(mutex_);
            if (!link_) {  // the address of an open connection stays what it is
                address_ = address;
                has_address_ = true;
            }
        },
        errors_.source());
}

HRESULT CSimIO::save(IPropertyBag* bag) {
    if (!bag) return E_POINTER;
    try {
        return io::save_persisted(bag, persisted_settings());
    } catch (...) {
        return errors_.from_exception(IInitialize::iid, 0);
    }
}

// ---- initializer ----

CSimIOInit::CSimIOInit(CSimIO* owner) : owner_(owner) {}

HRESULT CSimIOInit::Close() {
    owner_->close();
    return S_OK;
}
HRESULT CSimIOInit::Properties(Variant* value) { return owner_->properties(value); }
HRESULT CSimIOInit::Initialize() { return owner_->connect_from_settings(IInitialize::iid, help::kInitialize); }
HRESULT CSimIOInit::Load(IPropertyBag* bag) { return owner_->load(bag); }
HRESULT CSimIOInit::Save(IPropertyBag* bag) { return owner_->save(bag); }

}  // namespace zeta::sim::detail

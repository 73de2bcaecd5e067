// The base of the addressed I/O objects: everything an I/O object does alike (its
// component texts, the exchange settings, log registration, the address and
// Connect, the initializer, the persisted properties, the unused slots, Output,
// Enter, Query and Writer through the utility object, and the argument checks of
// Read, ReadBytes and WriteBytes), over a transport that the object supplies.
//
//   struct Pipe { void end() noexcept; ... };              // one open connection
//   class CPipeIO final : public IOObject<CPipeIO, IIO, Pipe, SupportsErrorInfo<IIO>> {
//   public:
//       static constexpr IOObjectTexts kTexts{u"... Pipe Instrument I/O Server", u"PIPE",
//                                             "Pipe I/O Server", "NvlIOPipe.Pipe.1", CLSID_PipeIO};
//       static constexpr IOSettings kDefaults{};
//       // the transport table:
//       HRESULT connect_to(const std::u16string& address, const Guid& iface, std::uint32_t help_context);
//       HRESULT write_message(Pipe&, const std::string& bytes, const IOSettings&);
//       HRESULT read_message(Pipe&, const IOSettings&, std::string* data);
//       // or, to read straight into the response's storage:
//       // HRESULT read_answer(Pipe&, const IOSettings&, std::vector<std::uint8_t>* data);
//       HRESULT read_bytes(Pipe&, const IOSettings&, std::span<std::uint8_t> target, std::int32_t* count);
//       std::vector<std::u16string> find_addresses(std::u16string_view pattern);
//       HRESULT Clear() override;
//       HRESULT CheckAddress(const Bstr& address, VARIANT_BOOL* supported) override;
//   };
//
// connect_to parses the address, opens a Pipe and hands it to attach(), which makes
// it the object's connection. An exchange gets the open connection from open_link()
// (which reports "Must connect to a device before attempting I/O." when there is
// none). Close ends the connection through its end(): an exchange still running on
// it holds its own pointer and must return soon after.
//
// Optional members of the transport hide the base's defaults: address_given
// (tidies an address given to Connect), address_when_none (the address Connect
// without one uses), link_check (refuses a connection that cannot be used),
// log_failure (what a failed log registration makes of the operation), find_into
// (Find with failures of its own), after_output (a check after Output and after
// the command of Query), extra_persisted/extra_values_locked/put_extra (settings of
// the transport's own persisted between the common ones and Address), serialise
// (one lock for the whole object, taken first by every member and held across its
// exchanges), and kTraits (IOTraits: the argument checks of ReadBytes and
// WriteBytes, the write terminator, the connection log line).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/convert.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "platform/automation/object.h"
#include "platform/automation/property_bag.h"
#include "platform/io_library/io_object_support.h"
#include "platform/io_library/io_utility.h"
#include "platform/io_library/log_sink.h"
#include "platform/io_library/response.h"

namespace zeta::io {

inline constexpr std::u16string_view kIOManufacturer = u"Norvale Technologies";
inline constexpr std::u16string_view kIOVersion = u"1, 0, 0, 0";
/// What Address reads before the first Connect.
inline constexpr std::u16string_view kNotConnectedAddress = u"Not Connected";

/// What an I/O object class says of itself.
struct IOObjectTexts {
    std::u16string_view description;  ///< ComponentDescription
    std::u16string_view interface_type;  ///< InterfaceType
    std::string_view instance_prefix;  ///< default instance names: "<prefix> 1", "<prefix> 2", ...
    std::string_view progid;  ///< the source of its error information
    automation::CLSID clsid;  ///< ComponentProgID looks the class up by it
    std::u16string_view version = kIOVersion;  ///< ComponentVersion
};

/// The small ways an I/O object's checks differ.
struct IOTraits {
    /// ReadBytes and WriteBytes ask for the connection before they look at the buffer.
    bool connection_before_buffer = false;
    /// The code for a buffer that is no byte array.
    automation::HRESULT not_byte_array = automation::E_INVALIDARG;
    /// Arrays of signed bytes count as byte arrays.
    bool signed_bytes = true;
    /// Every negative write terminator means none (else only -1 does).
    bool negative_terminator_is_none = true;
    /// Connecting logs "connected to <address>".
    bool logs_connect = true;
};

/// What serialise() gives an object that takes no lock of its own.
struct NoSerialisation {};

/// The exchange settings every I/O object keeps.
struct IOSettings {
    std::int32_t timeout_ms = 2500;
    std::int32_t buffer_size = 1024;
    std::int16_t read_terminator = -1;
    std::int16_t write_terminator = 10;
};

/// The initializer of an I/O object: holds its owner, which does the work.
template <class Owner>
class IOInitializer final : public automation::Object<IOInitializer<Owner>, automation::DispatchImpl<IInitialize>,
                                                      SupportsErrorInfo<IInitialize>> {
public:
    explicit IOInitializer(Owner* owner) : owner_(owner) {}
    HRESULT Close() override {
        owner_->close();
        return automation::S_OK;
    }
    HRESULT Properties(automation::Variant* value) override { return owner_->properties(value); }
    HRESULT Initialize() override { return owner_->connect_from_settings(IInitialize::iid, help::kInitialize); }
    HRESULT Load(automation::IPropertyBag* bag) override { return owner_->load(bag); }
    HRESULT Save(automation::IPropertyBag* bag) override { return owner_->save(bag); }

private:
    automation::ComPtr<Owner> owner_;
};

/// True for a byte array a caller hands to ReadBytes or WriteBytes.
bool is_byte_array(const automation::SafeArray* a) noexcept;
/// The bytes of such an array.
std::span<std::uint8_t> byte_storage(automation::SafeArray& a);
/// A list of addresses for Find: *addresses a vector of them, *count their number.
void address_list(const std::vector<std::u16string>& found, std::int32_t* count, automation::SafeArray* addresses);
/// True when text begins with prefix, ignoring case.
bool starts_with_ignore_case(std::u16string_view text, std::u16string_view prefix) noexcept;

/// Derived: the I/O object's class; Interface: the interface it offers (IIO or one
/// derived from it); Link: one open connection; Extras: further interfaces of the
/// object (SupportsErrorInfo<...> among them), as Object<> takes them.
template <class Derived, class Interface, class Link, class... Extras>
class IOObject : public automation::Object<Derived, automation::DispatchImpl<Interface>, IResponseSource, Extras...> {
public:
    using Guid = automation::Guid;
    using Bstr = automation::Bstr;
    using Variant = automation::Variant;
    using SafeArray = automation::SafeArray;
    using VARIANT_BOOL = automation::VARIANT_BOOL;

    IOObject()
        : instance_name_(automation::utf8_to_utf16(std::string(Derived::kTexts.instance_prefix) + " " +
                                                   std::to_string(++live_objects_))),
          settings_(Derived::kDefaults),
          errors_(automation::utf8_to_utf16(Derived::kTexts.progid)) {}

    /// Makes the utility object; creation fails without one. Read is IIO's and IResponseSource's.
    HRESULT FinalConstruct() {
        try {
            utility_ = make_io_utility();
        } catch (...) {
            // No utility object: reported below as every other way of not getting one.
        }
        if (!utility_) return errors_.io_failed(IIO::iid, kMsgNoUtility, help::kCreation);
        return automation::S_OK;
    }

    // ---- IComponentInfo ----
    HRESULT get_ComponentManufacturer(Bstr* value) override { return text_out(value, kIOManufacturer); }
    HRESULT get_ComponentDescription(Bstr* value) override { return text_out(value, Derived::kTexts.description); }
    HRESULT get_ComponentVersion(Bstr* value) override { return text_out(value, Derived::kTexts.version); }
    HRESULT get_ComponentProgID(Bstr* value) override {
        if (!value) return automation::E_POINTER;
        // Looked up when asked: a registration may name the class differently.
        try {
            *value = Bstr(progid_of_class(Derived::kTexts.clsid, errors_.source()));
        } catch (...) {
            *value = Bstr(errors_.source());  // no registry answer: our own identifier
        }
        return automation::S_OK;
    }
    HRESULT put_LogInterface(VARIANT_BOOL value) override {
        [[maybe_unused]] const auto serial = derived().serialise();
        std::unique_lock lock(mutex_);
        log_interface_ = value != automation::VARIANT_FALSE;
        if (log_interface_) {
            const HRESULT hr = register_log_locked(lock);
            return automation::failed(hr) ? derived().log_failure(hr, IIO::iid, 0) : hr;
        }
        const std::int32_t cookie = std::exchange(log_cookie_, 0);
        lock.unlock();
        if (cookie) utility_->UnregisterLog(cookie);
        return automation::S_OK;
    }
    HRESULT get_LogInterface(VARIANT_BOOL* value) override {
        if (!value) return automation::E_POINTER;
        [[maybe_unused]] const auto serial = derived().serialise();
        std::lock_guard lock(mutex_);
        *value = log_interface_ ? automation::VARIANT_TRUE : automation::VARIANT_FALSE;
        return automation::S_OK;
    }
    HRESULT get_InstanceName(Bstr* value) override {
        if (!value) return automation::E_POINTER;
        [[maybe_unused]] const auto serial = derived().serialise();
        std::lock_guard lock(mutex_);
        *value = Bstr(instance_name_);
        return automation::S_OK;
    }
    HRESULT put_InstanceName(const Bstr& value) override {
        [[maybe_unused]] const auto serial = derived().serialise();
        std::lock_guard lock(mutex_);
        instance_name_ = value.str();  // used from the next registration on
        return automation::S_OK;
    }

    // ---- IIO ----
    HRESULT Connect(const Variant& address) override {
        ZETA_AUTOMATION_TRY {
            [[maybe_unused]] const auto serial = derived().serialise();
            const Variant given = address.is_byref() ? address.deref() : address;
            std::u16string text;
            if (given.is_empty() || given.vt() == automation::VT_ERROR) {
                if (const HRESULT hr = derived().address_when_none(&text); automation::failed(hr)) return hr;
            } else {
                Bstr b;
                if (automation::failed(automation::to_bstr(given, &b)))
                    return errors_.io_failed(IIO::iid, kMsgBadConnectString, help::kConnect);
                text = derived().address_given(b.str());
            }
            return derived().connect_to(text, IIO::iid, help::kConnect);
        }
        catch (...) {
            return errors_.from_exception(IIO::iid, help::kConnect);
        }
    }
    HRESULT get_Address(Bstr* value) override {
        if (!value) return automation::E_POINTER;
        [[maybe_unused]] const auto serial = derived().serialise();
        std::lock_guard lock(mutex_);
        *value = Bstr(address_);
        return automation::S_OK;
    }
    HRESULT Unused105() override { return errors_.not_implemented(IIO::iid); }
    HRESULT Unused106() override { return errors_.not_implemented(IIO::iid); }
    HRESULT Find(const Bstr& pattern, std::int32_t* count, SafeArray* addresses) override {
        if (!count || !addresses) return automation::E_POINTER;
        *count = 0;
        ZETA_AUTOMATION_TRY {
            [[maybe_unused]] const auto serial = derived().serialise();
            {
                std::lock_guard lock(mutex_);
                if (link_) return errors_.io_failed(IIO::iid, kMsgFindConnected, help::kFind);
            }
            std::vector<std::u16string> found;
            if (const HRESULT hr = derived().find_into(pattern, &found); automation::failed(hr)) return hr;
            address_list(found, count, addresses);
            return automation::S_OK;
        }
        catch (...) {
            return errors_.from_exception(IIO::iid, help::kFind);
        }
    }
    HRESULT get_Initializer(IInitialize** value) override {
        if (!value) return automation::E_POINTER;
        *value = nullptr;
        try {
            *value = automation::make_object<IOInitializer<Derived>>(&derived()).detach();
            return automation::S_OK;
        } catch (...) {
            return errors_.io_failed(IIO::iid, kMsgFindInitializer, help::kInitializer);
        }
    }
    HRESULT get_InterfaceType(Bstr* value) override { return text_out(value, Derived::kTexts.interface_type); }

    HRESULT get_BufferSize(std::int32_t* value) override { return setting_out(value, &IOSettings::buffer_size); }
    HRESULT put_BufferSize(std::int32_t value) override { return setting_in(&IOSettings::buffer_size, value); }
    HRESULT get_ReadTerminator(std::int16_t* value) override {
        return setting_out(value, &IOSettings::read_terminator);
    }
    HRESULT put_ReadTerminator(std::int16_t value) override { return setting_in(&IOSettings::read_terminator, value); }
    HRESULT get_Timeout(std::int32_t* value) override { return setting_out(value, &IOSettings::timeout_ms); }
    HRESULT put_Timeout(std::int32_t value) override {
        // 0: no limit; below it the shortest limit there is.
        return setting_in(&IOSettings::timeout_ms, value < 0 ? 1 : value);
    }
    HRESULT get_WriteTerminator(std::int16_t* value) override {
        return setting_out(value, &IOSettings::write_terminator);
    }
    HRESULT put_WriteTerminator(std::int16_t value) override {
        return setting_in(&IOSettings::write_terminator, value);
    }

    // Output, Enter, Query and Writer go through the utility object as every I/O object's do.
    // A transport that serialises the whole object holds its lock across the utility's
    // calls back into WriteBytes and Read, so that another thread cannot split them.
    HRESULT Output(const Variant& data) override {
        [[maybe_unused]] const auto serial = derived().serialise();
        if (!derived().open_link(IIO::iid, help::kOutput)) return NVLIO_E_FAILED;
        HRESULT hr = utility_->OutputData(self(), data);
        if (automation::succeeded(hr)) hr = derived().after_output(help::kOutput);
        return errors_.forward(hr, IIO::iid, help::kOutput);
    }
    HRESULT Enter(Variant* result, const Bstr& format) override {
        if (!result) return automation::E_POINTER;
        [[maybe_unused]] const auto serial = derived().serialise();
        if (!derived().open_link(IIO::iid, help::kEnter)) return NVLIO_E_FAILED;
        return errors_.forward(utility_->EnterData(self(), result, format), IIO::iid, help::kEnter);
    }
    HRESULT Query(const Variant& command, Variant* result) override {
        if (!result) return automation::E_POINTER;
        [[maybe_unused]] const auto serial = derived().serialise();
        if (!derived().open_link(IIO::iid, help::kQuery)) return NVLIO_E_FAILED;
        HRESULT hr = utility_->OutputData(self(), command);
        if (automation::succeeded(hr)) hr = derived().after_output(help::kQuery);
        if (automation::succeeded(hr)) hr = utility_->EnterData(self(), result, Bstr(u"K"));
        return errors_.forward(hr, IIO::iid, help::kQuery);
    }
    HRESULT get_Writer(IWrite** value) override {
        [[maybe_unused]] const auto serial = derived().serialise();
        return writer_for(self(), value, errors_);
    }

    HRESULT WriteBytes(std::int32_t count, SafeArray* buffer) override {
        if (count == 0) return automation::S_OK;
        if (count < 0) return errors_.io_failed(IIO::iid, kMsgNegativeLength, help::kNegativeLength);
        [[maybe_unused]] const auto serial = derived().serialise();
        std::shared_ptr<Link> link;
        if (const HRESULT hr = checked_link(buffer, help::kWriteBytes, &link); automation::failed(hr)) return hr;
        ZETA_AUTOMATION_TRY {
            const IOSettings s = snapshot();
            const auto source = byte_storage(*buffer);
            const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), source.size());
            std::string bytes(reinterpret_cast<const char*>(source.data()), n);
            const bool none = Derived::kTraits.negative_terminator_is_none ? s.write_terminator < 0
                                                                           : s.write_terminator == -1;
            if (!none) bytes.push_back(static_cast<char>(s.write_terminator & 0xFF));
            return derived().write_message(*link, bytes, s);
        }
        catch (...) {
            return errors_.from_exception(IIO::iid, help::kWriteBytes);
        }
    }
    HRESULT Read(IResponse** response) override {
        if (!response) return automation::E_POINTER;
        *response = nullptr;
        [[maybe_unused]] const auto serial = derived().serialise();
        std::shared_ptr<Link> link = derived().open_link(IIO::iid, help::kRead);
        if (!link) return NVLIO_E_FAILED;
        ZETA_AUTOMATION_TRY {
            if constexpr (requires(Derived& d, Link& l, const IOSettings& st, std::vector<std::uint8_t>* v) {
                              d.read_answer(l, st, v);
                          }) {
                // The transport reads into the response's own storage: a large answer is not copied.
                std::vector<std::uint8_t> data;
                const HRESULT hr = derived().read_answer(*link, snapshot(), &data);
                if (!data.empty() && is_logged(identity())) log(NvlIO_Logging_Input, traffic_line("read", data));
                // A failed read still hands over what arrived.
                automation::SavedErrorInfo keep;
                *response = make_response(std::move(data)).detach();
                return hr;
            } else {
                std::string data;
                const HRESULT hr = derived().read_message(*link, snapshot(), &data);
                if (!data.empty() && is_logged(identity()))
                    log(NvlIO_Logging_Input,
                        traffic_line("read", std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
                automation::SavedErrorInfo keep;
                *response = make_response(data).detach();
                return hr;
            }
        }
        catch (...) {
            return errors_.from_exception(IIO::iid, help::kRead);
        }
    }
    HRESULT ReadBytes(std::int32_t* count, SafeArray* buffer) override {
        if (!count) return automation::E_POINTER;
        if (*count == 0) return automation::S_OK;
        if (*count < 0) return errors_.io_failed(IIO::iid, kMsgNegativeLength, help::kReadBytes);
        [[maybe_unused]] const auto serial = derived().serialise();
        std::shared_ptr<Link> link;
        if (const HRESULT hr = checked_link(buffer, help::kReadBytes, &link); automation::failed(hr)) return hr;
        ZETA_AUTOMATION_TRY {
            auto target = byte_storage(*buffer);
            const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(*count), target.size());
            if (n == 0) {
                *count = 0;
                return automation::S_OK;
            }
            const HRESULT hr = derived().read_bytes(*link, snapshot(), target.first(n), count);
            if (*count > 0 && is_logged(identity()))
                log(NvlIO_Logging_Input, traffic_line("read", target.first(static_cast<std::size_t>(*count))));
            return hr;
        }
        catch (...) {
            return errors_.from_exception(IIO::iid, help::kReadBytes);
        }
    }

    // ---- for the initializer and the finders ----
    /// Stops logging and ends the connection; an exchange waiting on it ends.
    void close() noexcept {
        [[maybe_unused]] const auto serial = derived().serialise();
        close_now();
    }
    HRESULT connect_from_settings(const Guid& iface, std::uint32_t help_context) {
        std::u16string text;
        {
            std::lock_guard lock(mutex_);
            if (!has_address_) return errors_.io_failed(iface, kMsgNoAddressInit, help_context);
            text = address_;
        }
        try {
            return derived().connect_to(text, iface, help_context);
        } catch (...) {
            return errors_.from_exception(iface, help_context);
        }
    }
    /// Gives an unconnected object the address that Connect() without one uses; the
    /// address of an open connection stays what it is.
    void set_address(const std::u16string& address) {
        std::lock_guard lock(mutex_);
        if (link_) return;
        address_ = address;
        has_address_ = true;
    }
    /// Sets the address and connects on the first exchange that needs a connection.
    void set_address_on_demand(const std::u16string& address) {
        std::lock_guard lock(mutex_);
        address_ = address;
        has_address_ = true;
        on_demand_ = true;
    }
    HRESULT properties(Variant* value) {
        if (!value) return automation::E_POINTER;
        [[maybe_unused]] const auto serial = derived().serialise();
        try {
            return persisted_table(persisted_rows(), value);
        } catch (...) {
            return errors_.from_exception(IInitialize::iid, 0);
        }
    }
    HRESULT save(automation::IPropertyBag* bag) {
        if (!bag) return automation::E_POINTER;
        try {
            return save_rows(bag, persisted_rows());
        } catch (...) {
            return errors_.from_exception(IInitialize::iid, 0);
        }
    }
    HRESULT load(automation::IPropertyBag* bag) {
        if (!bag) return automation::E_POINTER;
        ZETA_AUTOMATION_TRY {
            auto apply = [&](const PersistedSetting& p) {
                Variant v;
                const std::u16string name(p.name);
                if (automation::failed(bag->Read(name.c_str(), &v, nullptr))) return;  // absent: keep the current value
                Variant c;
                if (automation::failed(automation::change_type(c, v, p.vt))) return;
                // Through the setters, so that each value is checked and clamped as when
                // set by a client; a refused value keeps the current one, as a put does.
                automation::SavedErrorInfo keep;
                if (p.name == u"LogInterface") put_LogInterface(c.as_bool());
                else if (p.name == u"InstanceName") put_InstanceName(c.as_bstr());
                else if (p.name == u"BufferSize") put_BufferSize(c.as_i4());
                else if (p.name == u"ReadTerminator") put_ReadTerminator(c.as_i2());
                else if (p.name == u"Timeout") put_Timeout(c.as_i4());
                else if (p.name == u"WriteTerminator") put_WriteTerminator(c.as_i2());
                else if (p.name == u"Address") {
                    if (!c.as_bstr().empty()) set_address(c.as_bstr().str());
                } else derived().put_extra(p.name, c);
            };
            for (const PersistedSetting& p : kIOPersisted) apply(p);
            for (const PersistedSetting& p : Derived::extra_persisted()) apply(p);
            apply(kAddressPersisted);
            return automation::S_OK;
        }
        ZETA_AUTOMATION_CATCH(IInitialize::iid, errors_.source())
    }

    // ---- the transport's defaults ----
    std::u16string address_given(std::u16string text) { return text; }
    HRESULT address_when_none(std::u16string* text) {
        std::lock_guard lock(mutex_);
        if (!has_address_) return errors_.io_failed(IIO::iid, kMsgNoAddress, help::kConnect);
        *text = derived().address_given(address_);
        return automation::S_OK;
    }
    /// For an object that keeps its own Find.
    std::vector<std::u16string> find_addresses(std::u16string_view) { return {}; }
    HRESULT find_into(const Bstr& pattern, std::vector<std::u16string>* found) {
        *found = derived().find_addresses(pattern.view());
        return automation::S_OK;
    }
    HRESULT log_failure(HRESULT hr, const Guid& iface, std::uint32_t help_context) {
        return errors_.forward(hr, iface, help_context);
    }
    HRESULT after_output(std::uint32_t) { return automation::S_OK; }
    NoSerialisation serialise() const { return {}; }
    HRESULT link_check(const Link&, const Guid&, std::uint32_t) { return automation::S_OK; }
    static std::span<const PersistedSetting> extra_persisted() { return {}; }
    std::vector<Variant> extra_values_locked() { return {}; }
    void put_extra(std::u16string_view, const Variant&) {}
    static constexpr IOTraits kTraits{};

    /// The open connection (made now for an object set to connect on demand), or null
    /// after reporting why there is none.
    std::shared_ptr<Link> open_link(const Guid& iface, std::uint32_t help_context) {
        std::shared_ptr<Link> link;
        std::u16string pending;
        {
            std::lock_guard lock(mutex_);
            link = link_;
            if (!link && on_demand_) pending = address_;
        }
        if (!link && !pending.empty()) {
            HRESULT hr = automation::E_FAIL;
            try {
                hr = derived().connect_to(pending, iface, help_context);
            } catch (...) {
                hr = errors_.from_exception(iface, help_context);
            }
            if (automation::failed(hr)) return nullptr;
            std::lock_guard lock(mutex_);
            link = link_;
        }
        if (!link) {
            errors_.not_connected(iface, help_context);
            return nullptr;
        }
        if (automation::failed(derived().link_check(*link, iface, help_context))) return nullptr;
        return link;
    }

protected:
    ~IOObject() override {
        close_now();
        --live_objects_;
    }
    /// Makes link the object's connection to address: the address is kept, logging
    /// registered when it is on, and "connected to <address>" logged.
    HRESULT attach(std::shared_ptr<Link> link, const std::u16string& address, const Guid& iface,
                   std::uint32_t help_context) {
        std::unique_lock lock(mutex_);
        std::shared_ptr<Link> previous = std::exchange(link_, std::move(link));
        address_ = address;
        has_address_ = true;
        HRESULT hr = automation::S_OK;
        if (log_interface_) hr = register_log_locked(lock);
        lock.unlock();
        if (previous) previous->end();  // a Connect on another thread got in between
        if (automation::failed(hr)) {
            hr = derived().log_failure(hr, iface, help_context);
            if (automation::failed(hr)) return hr;
        }
        if (Derived::kTraits.logs_connect) log(NvlIO_Logging_Info, "connected to " + automation::utf16_to_utf8(address));
        return automation::S_OK;
    }
    IOSettings snapshot() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    std::uint32_t time_limit() const {
        return static_cast<std::uint32_t>(std::max<std::int32_t>(snapshot().timeout_ms, 0));
    }
    automation::IUnknown* identity() {
        return static_cast<automation::IUnknown*>(static_cast<automation::DispatchImpl<Interface>*>(this));
    }
    IIO* self() { return static_cast<IIO*>(static_cast<automation::DispatchImpl<Interface>*>(this)); }
    void log(std::int32_t logging, std::string_view message) { log_io(identity(), logging, message); }
    static HRESULT text_out(Bstr* out, std::u16string_view text) {
        if (!out) return automation::E_POINTER;
        *out = Bstr(text);
        return automation::S_OK;
    }

    mutable std::mutex mutex_;   // settings, link_, address, log registration, and the transport's settings
    std::mutex exchange_mutex_;  // one exchange with the instrument at a time
    std::mutex connect_mutex_;   // one Connect at a time, where a transport needs it
    std::shared_ptr<Link> link_;
    std::u16string address_{kNotConnectedAddress};
    bool has_address_ = false;
    std::u16string instance_name_;
    IOSettings settings_;
    bool log_interface_ = false;
    bool on_demand_ = false;
    std::int32_t log_cookie_ = 0;
    automation::ComPtr<IIOUtility> utility_;
    const IOErrorReporter errors_;

private:
    Derived& derived() { return static_cast<Derived&>(*this); }
    /// close() without the object's lock: also for the destructor, when the
    /// transport's members are gone.
    void close_now() noexcept {
        std::shared_ptr<Link> link;
        std::int32_t cookie = 0;
        {
            std::lock_guard lock(mutex_);
            link = std::exchange(link_, nullptr);
            cookie = std::exchange(log_cookie_, 0);
            on_demand_ = false;
        }
        if (cookie) {
            automation::SavedErrorInfo keep;  // closing never disturbs the caller's error information
            utility_->UnregisterLog(cookie);
        }
        // The connection closes here, or when the exchange that still holds it ends.
        if (link) link->end();
    }

    /// The connection and the buffer check of ReadBytes and WriteBytes, in the
    /// transport's order; the failure after reporting it.
    HRESULT checked_link(SafeArray* buffer, std::uint32_t help_context, std::shared_ptr<Link>* link) {
        if (Derived::kTraits.connection_before_buffer) {
            *link = derived().open_link(IIO::iid, help_context);
            if (!*link) return NVLIO_E_FAILED;
        }
        const bool bytes = is_byte_array(buffer) &&
                           (Derived::kTraits.signed_bytes || buffer->element_type() == automation::VT_UI1);
        if (!bytes) return errors_.fail(Derived::kTraits.not_byte_array, IIO::iid, kMsgNotByteArray, help_context);
        if (!*link) *link = derived().open_link(IIO::iid, help_context);
        return *link ? automation::S_OK : NVLIO_E_FAILED;
    }
    HRESULT register_log_locked(std::unique_lock<std::mutex>& lock) {
        if (log_cookie_ != 0) return automation::S_OK;
        const Bstr name(instance_name_);
        std::int32_t cookie = 0;
        lock.unlock();  // the utility may call back into the object
        const HRESULT hr = utility_->RegisterLog(self(), name, &cookie);
        lock.lock();
        if (automation::failed(hr)) return hr;
        if (log_cookie_ != 0) {
            // Another thread registered meanwhile; keep one registration.
            lock.unlock();
            utility_->UnregisterLog(cookie);
            lock.lock();
        } else {
            log_cookie_ = cookie;
        }
        return automation::S_OK;
    }
    std::vector<PersistedRow> persisted_rows() {
        std::lock_guard lock(mutex_);
        std::vector<PersistedRow> rows{
            {kIOPersisted[0], Variant::boolean(log_interface_)},
            {kIOPersisted[1], Variant(Bstr(instance_name_))},
            {kIOPersisted[2], Variant::i4(settings_.buffer_size)},
            {kIOPersisted[3], Variant::i2(settings_.read_terminator)},
            {kIOPersisted[4], Variant::i4(settings_.timeout_ms)},
            {kIOPersisted[5], Variant::i2(settings_.write_terminator)},
        };
        std::vector<Variant> extra = derived().extra_values_locked();
        const auto names = Derived::extra_persisted();
        for (std::size_t i = 0; i < names.size() && i < extra.size(); ++i) rows.push_back({names[i], extra[i]});
        rows.push_back({kAddressPersisted, Variant(Bstr(has_address_ ? address_ : std::u16string()))});
        return rows;
    }
    template <class T>
    HRESULT setting_out(T* out, T IOSettings::*member) {
        if (!out) return automation::E_POINTER;
        [[maybe_unused]] const auto serial = derived().serialise();
        *out = snapshot().*member;
        return automation::S_OK;
    }
    template <class T>
    HRESULT setting_in(T IOSettings::*member, T value) {
        [[maybe_unused]] const auto serial = derived().serialise();
        std::lock_guard lock(mutex_);
        settings_.*member = value;
        return automation::S_OK;
    }

    inline static std::atomic<long> live_objects_{0};  ///< for the default instance names
};

}  // namespace zeta::io

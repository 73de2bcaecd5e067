/*
 * Holds the connection settings in plain members and moves them to and from a property bag. The
 * getters and setters only hand these members over, while ReadProperties and WriteProperties carry
 * the real work and share the bag keys defined here, so a change to one side needs the same change
 * in the other. Failures inside both travel as exceptions: reading turns them into a disconnected
 * state, writing turns them back into a result code. The free functions convert between
 * collections and text vectors and serve both directions.
 */
#include "io_setting/io_settings_class.h"

#include "io_setting/io_manager_factory.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "state_manager/collection.h"

namespace zeta::iosetting {

using namespace automation;

namespace {

constexpr std::u16string_view kSource = u"NvlIOSettingProj.IOSettingsClass";
constexpr char16_t kSelectedHostKey[] = u"IOSettingSelectedHost";
constexpr char16_t kConnectionNameKey[] = u"IOSettingConnectionName";
constexpr char16_t kNumHostsKey[] = u"IOSettingNumHosts";
/// The time a saved instrument has to answer when the settings are read.
constexpr std::int32_t kReconnectTimeoutMs = 1000;

// Shared by the getters that return an interface pointer; the null test comes first because the
// copy writes through out.
template <class T>
HRESULT copy_out(const ComPtr<T>& p, T** out) {
    if (!out) return E_POINTER;
    return p.copy_to(out);
}

/// The value under name, or fallback when the bag has none. Throws HResultError for
/// any other failure of the bag.
Variant read_or(IPropertyBag* bag, const char16_t* name, Variant fallback) {
    // Seeding v with the fallback gives Read a value of the expected type to start from.
    // E_INVALIDARG is taken as "no such entry", and its error information is cleared so that a
    // normal absence leaves no trace for the caller.
    Variant v = fallback;
    const HRESULT hr = bag->Read(name, &v, nullptr);
    if (hr == E_INVALIDARG) {
        clear_error_info();
        return fallback;
    }
    if (failed(hr)) throw HResultError(hr, "The property bag cannot be read");
    return v;
}

}  // namespace

// Carries only the code and no text, so a handler can tell this failure from others and return it
// without replacing the error information already set by the callee.
void check(HRESULT hr) {
    if (failed(hr)) throw KeptFailure{hr};
}

// Reading and writing both build their keys here, which keeps the numbering the same: position 2
// gives "IOSettingHost2".
std::u16string host_key(std::int32_t position) { return u"IOSettingHost" + utf8_to_utf16(std::to_string(position)); }

std::vector<std::u16string> collection_texts(_Collection* list) {
    std::vector<std::u16string> out;
    // A null list counts as an empty one, which lets WriteProperties pass hosts_ without testing
    // it first.
    if (!list) return out;
    std::int32_t n = 0;
    check(list->Count(&n));
    // Collection positions start at 1, so a list of three is read at 1, 2 and 3, and the loop must
    // include n itself.
    for (std::int32_t i = 1; i <= n; ++i) {
        Variant v;
        check(list->Item(Variant::i4(i), &v));
        Bstr text;
        check(to_bstr(v, &text));
        out.push_back(text.str());
    }
    return out;
}

ComPtr<_Collection> keyed_text_collection(const std::vector<std::u16string>& texts) {
    ComPtr<_Collection> list = state::make_collection();
    for (const std::u16string& t : texts) {
        // A text that Add refuses is skipped and the rest still go in: "LabA", "laba", "LabB"
        // leaves two items, with "LabB" at position 2. Positions can therefore differ from those
        // in the vector.
        if (succeeded(list->Add(Variant::bstr(Bstr(t)), Variant::bstr(Bstr(t)), Variant::missing(),
                                    Variant::missing())))
            continue;
        clear_error_info();  // a repeat under another letter case
    }
    return list;
}

std::u16string selected_host_of(_IOSettingsClass* info) {
    Variant v;
    check(info->get_SelectedHost(&v));
    Bstr text;
    // An empty variant skips the conversion and yields the empty string.
    if (!v.is_empty()) check(to_bstr(v, &text));
    return text.str();
}

HRESULT CIOSettingsClass::get_SupportedModels(_Collection** pVal) { return copy_out(supported_models_, pVal); }
HRESULT CIOSettingsClass::put_SupportedModels(_Collection* newVal) {
    supported_models_ = ComPtr<_Collection>(newVal);
    return S_OK;
}
HRESULT CIOSettingsClass::get_AutomationServerVersion(Bstr* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = server_version_;
    return S_OK;
}
HRESULT CIOSettingsClass::put_AutomationServerVersion(const Bstr& newVal) {
    server_version_ = newVal;
    return S_OK;
}
HRESULT CIOSettingsClass::get_InstrumentClass(Bstr* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = instrument_class_;
    return S_OK;
}
HRESULT CIOSettingsClass::put_InstrumentClass(const Bstr& newVal) {
    instrument_class_ = newVal;
    return S_OK;
}
HRESULT CIOSettingsClass::get_Hosts(_Collection** pVal) { return copy_out(hosts_, pVal); }
HRESULT CIOSettingsClass::put_Hosts(_Collection* newVal) {
    hosts_ = ComPtr<_Collection>(newVal);
    return S_OK;
}
HRESULT CIOSettingsClass::get_IOObject(IIO** pVal) { return copy_out(io_, pVal); }
// Null is accepted and means disconnected; WriteProperties then stores nothing.
HRESULT CIOSettingsClass::put_IOObject(IIO* newVal) {
    io_ = ComPtr<IIO>(newVal);
    return S_OK;
}
HRESULT CIOSettingsClass::get_SelectedHost(Variant* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = Variant::bstr(selected_host_);
    return S_OK;
}
// The value is converted into a local first, so text that cannot be converted leaves the previous
// host in place. An empty variant sets the host to the empty string.
HRESULT CIOSettingsClass::put_SelectedHost(const Variant& newVal) {
    ZETA_AUTOMATION_TRY {
        Bstr text{u""};
        if (!newVal.is_empty())
            if (HRESULT hr = to_bstr(newVal, &text); failed(hr))
                return report_error(hr, _IOSettingsClass::iid, kSource, u"The selected host must be text");
        selected_host_ = std::move(text);
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(_IOSettingsClass::iid, kSource)
}
HRESULT CIOSettingsClass::get_IOConfigurationObjects(_Collection** pVal) {
    return copy_out(configuration_objects_, pVal);
}
HRESULT CIOSettingsClass::put_IOConfigurationObjects(_Collection* newVal) {
    configuration_objects_ = ComPtr<_Collection>(newVal);
    return S_OK;
}

HRESULT CIOSettingsClass::ReadProperties(IPropertyBag* PropBag) {
    if (!PropBag) return report_error(E_POINTER, _IOSettingsClass::iid, kSource, u"No property bag to read from");
    try {
        std::int16_t n = 0;
        // The count may have been stored as a 16-bit or a 32-bit integer, so it is converted here
        // instead of being read by type. A missing entry counts as 0.
        check(to_i2(read_or(PropBag, kNumHostsKey, Variant::i2(0)), &n));
        // With a count of 0 the present hosts_ is kept, not cleared.
        if (n > 0) {
            std::vector<std::u16string> hosts;
            for (std::int32_t i = 1; i <= n; ++i) {
                Bstr text;
                check(to_bstr(read_or(PropBag, host_key(i).c_str(), Variant::bstr(Bstr(u""))), &text));
                hosts.push_back(text.str());
            }
            // Assigned before any connection is tried, so the host list survives when the
            // instrument below does not answer.
            hosts_ = keyed_text_collection(hosts);
        }
        Bstr name;
        check(to_bstr(read_or(PropBag, kConnectionNameKey, Variant::bstr(Bstr(u""))), &name));
        // Without a saved connection there is nothing to reopen, and the selected host and I/O
        // object stay as they were before the call.
        if (name.str().empty()) return S_OK;
        Bstr host;
        check(to_bstr(read_or(PropBag, kSelectedHostKey, Variant::bstr(Bstr(u""))), &host));
        selected_host_ = host;
        ComPtr<IIOManager> manager;
        check(make_io_manager(host.view(), is_local_host(host.view(), false), manager.put()));
        ComPtr<IIO> io;
        check(manager->CreateIO(name, io.put()));
        // A success code without an object is treated like a failed call; the throw only serves to
        // reach the handler below.
        if (!io) throw HResultError(E_POINTER, "");
        // The saved instrument must answer at once; its own timeout is put back after.
        std::int32_t timeout = 0;
        check(io->get_Timeout(&timeout));
        check(io->put_Timeout(kReconnectTimeoutMs));
        Variant answer;
        // Both results are held back and tested only after the timeout is restored. Testing the
        // query at once would skip the restore on failure and leave the object with the short
        // timeout.
        const HRESULT asked = io->Query(Variant::bstr(Bstr(u"*IDN?")), &answer);
        const HRESULT restored = io->put_Timeout(timeout);
        check(asked);
        check(restored);
        // The member is set last, so it receives only an object that has answered.
        io_ = io;
        return S_OK;
    } catch (...) {
        // A saved instrument that is gone is no failure: the settings open disconnected.
        clear_error_info();
        // Undoes the host taken from the bag, which was assigned before the connection attempt,
        // and drops an I/O object held from earlier.
        selected_host_ = Bstr(kMyComputer);
        io_.reset();
        return S_OK;
    }
}

HRESULT CIOSettingsClass::WriteProperties(IPropertyBag* PropBag) {
    if (!PropBag) return report_error(E_POINTER, _IOSettingsClass::iid, kSource, u"No property bag to write to");
    if (!io_) return S_OK;
    try {
        // The address and all host texts are fetched before the first Write, so a failure in
        // either leaves the bag untouched. A failing Write, however, ends the call with the
        // earlier entries already stored.
        Bstr address;
        check(io_->get_Address(&address));
        const std::vector<std::u16string> hosts = collection_texts(hosts_.get());
        const Bstr host = selected_host_.str().empty() ? Bstr(kMyComputer) : selected_host_;
        check(PropBag->Write(kSelectedHostKey, Variant::bstr(host)));
        check(PropBag->Write(kConnectionNameKey, Variant::bstr(address)));
        // No list and an empty list are stored with different integer types, but ReadProperties
        // treats both as zero hosts.
        check(PropBag->Write(kNumHostsKey, hosts_ ? Variant::i4(static_cast<std::int32_t>(hosts.size()))
                                                  : Variant::i2(0)));
        // The vector counts from 0 and the keys from 1: two hosts are written as "IOSettingHost1"
        // and "IOSettingHost2", matching the loop in ReadProperties.
        for (std::size_t i = 0; i < hosts.size(); ++i)
            check(PropBag->Write(host_key(static_cast<std::int32_t>(i + 1)).c_str(), Variant::bstr(Bstr(hosts[i]))));
        return S_OK;
    } catch (const KeptFailure& f) {
        return f.hr;  // the bag's or the I/O object's own error information stays
    } catch (...) {
        return hresult_from_current_exception(_IOSettingsClass::iid, kSource);
    }
}

HRESULT create_io_settings_class(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<CIOSettingsClass>(outer, riid, out);
}

ComPtr<_IOSettingsClass> make_io_settings_class() { return make_object<CIOSettingsClass>(); }

}  // namespace zeta::iosetting

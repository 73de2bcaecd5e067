// The persisted settings and the utility-object exchanges of the addressed I/O objects.
#include "platform/io_library/io_object_support.h"

#include <iterator>
#include <vector>

#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "platform/io_library/writer.h"

namespace zeta::io {

using namespace automation;

namespace {

constexpr std::u16string_view kMsgNoWriter = u"Can not create an IWrite Object.";

std::vector<Variant> values_in_order(const AddressedIOSettings& s) {
    return {Variant::boolean(s.log_interface), Variant(Bstr(s.instance_name)), Variant::i4(s.buffer_size),
            Variant::i2(s.read_terminator),    Variant::i4(s.timeout_ms),       Variant::i2(s.write_terminator),
            Variant(Bstr(s.address))};
}

}  // namespace

HRESULT persisted_properties(const AddressedIOSettings& settings, Variant* value) noexcept {
    if (!value) return E_POINTER;
    try {
        const std::vector<Variant> values = values_in_order(settings);
        const std::uint32_t rows = static_cast<std::uint32_t>(std::size(kAddressedIOPersisted));
        SafeArray table(VT_VARIANT, {SafeArrayBound{rows, 0}, SafeArrayBound{2, 0}});
        for (std::uint32_t i = 0; i < rows; ++i) {
            const std::int32_t row = static_cast<std::int32_t>(i);
            throw_if_failed(table.put({row, 0}, Variant(kAddressedIOPersisted[i].name)));
            throw_if_failed(table.put({row, 1}, values[i]));
        }
        *value = Variant::array(std::move(table));
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(IInitialize::iid);
    }
}

HRESULT load_persisted(IPropertyBag* bag, IIO* io, const std::function<void(const std::u16string&)>& set_address,
                       std::u16string_view source) noexcept {
    if (!bag || !io) return E_POINTER;
    ZETA_AUTOMATION_TRY {
        for (const PersistedSetting& p : kAddressedIOPersisted) {
            Variant v;
            const std::u16string name(p.name);
            if (failed(bag->Read(name.c_str(), &v, nullptr))) continue;  // absent: keep the current value
            Variant c;
            if (failed(change_type(c, v, p.vt))) continue;
            // Through the setters, so that each value is checked and clamped as when set by a client.
            if (p.name == u"LogInterface") {
                io->put_LogInterface(c.as_bool());
            } else if (p.name == u"InstanceName") {
                io->put_InstanceName(c.as_bstr());
            } else if (p.name == u"BufferSize") {
                io->put_BufferSize(c.as_i4());
            } else if (p.name == u"ReadTerminator") {
                io->put_ReadTerminator(c.as_i2());
            } else if (p.name == u"Timeout") {
                io->put_Timeout(c.as_i4());
            } else if (p.name == u"WriteTerminator") {
                io->put_WriteTerminator(c.as_i2());
            } else if (p.name == u"Address" && !c.as_bstr().empty()) {
                if (set_address) set_address(c.as_bstr().str());
            }
        }
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(IInitialize::iid, source)
}

HRESULT save_persisted(IPropertyBag* bag, const AddressedIOSettings& settings) noexcept {
    if (!bag) return E_POINTER;
    try {
        const std::vector<Variant> values = values_in_order(settings);
        for (std::size_t i = 0; i < std::size(kAddressedIOPersisted); ++i) {
            const HRESULT hr = bag->Write(std::u16string(kAddressedIOPersisted[i].name).c_str(), values[i]);
            if (failed(hr)) return hr;
        }
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(IInitialize::iid);
    }
}

HRESULT output_through(IIOUtility* utility, IIO* io, const Variant& data, const IOErrorReporter& errors) noexcept {
    return errors.forward(utility->OutputData(io, data), IIO::iid, help::kOutput);
}

HRESULT enter_through(IIOUtility* utility, IIO* io, Variant* result, const Bstr& format,
                      const IOErrorReporter& errors) noexcept {
    if (!result) return E_POINTER;
    return errors.forward(utility->EnterData(io, result, format), IIO::iid, help::kEnter);
}

HRESULT query_through(IIOUtility* utility, IIO* io, const Variant& command, Variant* result,
                      const IOErrorReporter& errors) noexcept {
    if (!result) return E_POINTER;
    HRESULT hr = utility->OutputData(io, command);
    if (succeeded(hr)) hr = utility->EnterData(io, result, Bstr(u"K"));
    return errors.forward(hr, IIO::iid, help::kQuery);
}

HRESULT writer_for(IIO* io, IWrite** value, const IOErrorReporter& errors) noexcept {
    if (!value) return E_POINTER;
    *value = nullptr;
    try {
        ComPtr<IWrite> writer = make_writer(io);
        if (!writer) return errors.io_failed(IIO::iid, kMsgNoWriter, help::kWriter);
        *value = writer.detach();
        return S_OK;
    } catch (...) {
        return errors.io_failed(IIO::iid, kMsgNoWriter, help::kWriter);
    }
}

}  // namespace zeta::io

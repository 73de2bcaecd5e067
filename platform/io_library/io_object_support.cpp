// The persisted settings and the utility-object exchanges of the addressed I/O objects.
#include "platform/io_library/io_object_support.h"

#include <iterator>
#include <vector>

#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/io_library/io_object.h"
#include "platform/io_library/writer.h"

namespace zeta::io {

using namespace automation;

// Rows go into a two-dimensional array, first index the setting and second index the column, both
// counted from 0. The caller's Variant is assigned only once the whole table stands, so a failure
// halfway leaves it as it was.
HRESULT persisted_table(const std::vector<PersistedRow>& rows, Variant* value) noexcept {
    if (!value) return E_POINTER;
    try {
        const std::uint32_t n = static_cast<std::uint32_t>(rows.size());
        SafeArray table(VT_VARIANT, {SafeArrayBound{n, 0}, SafeArrayBound{2, 0}});
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::int32_t row = static_cast<std::int32_t>(i);
            throw_if_failed(table.put({row, 0}, Variant(rows[i].setting.name)));
            throw_if_failed(table.put({row, 1}, rows[i].value));
        }
        *value = Variant::array(std::move(table));
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(IInitialize::iid);
    }
}

HRESULT save_rows(IPropertyBag* bag, const std::vector<PersistedRow>& rows) noexcept {
    if (!bag) return E_POINTER;
    try {
        for (const PersistedRow& r : rows) {
            // The name is a string_view, which promises no terminating null, so it is copied into
            // a string before Write gets a C string. The temporary lives until Write returns.
            const HRESULT hr = bag->Write(std::u16string(r.setting.name).c_str(), r.value);
            // Rows written before the failure stay in the bag; nothing is rolled back.
            if (failed(hr)) return hr;
        }
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(IInitialize::iid);
    }
}

// Use this check before byte_storage, which takes any element type other than VT_UI1 to be VT_I1.
bool is_byte_array(const SafeArray* a) noexcept {
    return a && !a->is_null() && (a->element_type() == VT_UI1 || a->element_type() == VT_I1);
}

// The span points into the array's own storage, so writes through it change the array, and it must
// not outlive that storage.
std::span<std::uint8_t> byte_storage(SafeArray& a) {
    if (a.element_type() == VT_UI1) return a.data<std::uint8_t>();
    auto s = a.data<std::int8_t>();
    return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

void address_list(const std::vector<std::u16string>& found, std::int32_t* count, SafeArray* addresses) {
    // With nothing found neither output is touched, so the caller must have set count and
    // addresses beforehand.
    if (found.empty()) return;
    SafeArray list = SafeArray::vector(VT_BSTR, static_cast<std::uint32_t>(found.size()), 0);
    auto slots = list.data<Bstr>();
    for (std::size_t i = 0; i < found.size(); ++i) slots[i] = Bstr(found[i]);
    *addresses = std::move(list);
    *count = static_cast<std::int32_t>(found.size());
}

bool starts_with_ignore_case(std::u16string_view text, std::u16string_view prefix) noexcept {
    // For the prefix "gpib", the text "GPIB0" has its first four characters compared and matches,
    // while "GP" fails on length alone. An empty prefix matches any text.
    return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

HRESULT writer_for(IIO* io, IWrite** value, const IOErrorReporter& errors) noexcept {
    if (!value) return E_POINTER;
    *value = nullptr;
    try {
        ComPtr<IWrite> writer = make_writer(io);
        // A null writer and an exception end in the same reported error, and *value is already
        // null by then.
        if (!writer) return errors.io_failed(IIO::iid, kMsgNoWriter, help::kWriter);
        *value = writer.detach();
        return S_OK;
    } catch (...) {
        return errors.io_failed(IIO::iid, kMsgNoWriter, help::kWriter);
    }
}

HRESULT register_io_object(IORegistration& state, const ClassEntry& entry, IOKind kind,
                           std::u16string_view class_failure) noexcept {
    try {
        // The lock spans the flag tests and the registrations, so two threads cannot both find a
        // flag false and register twice.
        std::lock_guard lock(state.mutex);
        HRESULT hr = register_io_library_classes();
        if (failed(hr)) return hr;
        // Each flag is set only after its step succeeded. If the class registers but the kind
        // fails, the next call skips the class and tries the kind again.
        if (!state.class_registered) {
            hr = register_local_class(entry);
            if (failed(hr)) return report_error(hr, IIO::iid, utf8_to_utf16(entry.progid), class_failure);
            state.class_registered = true;
        }
        if (!state.kind_registered) {
            hr = register_io_kind(std::move(kind));
            if (failed(hr)) return hr;
            state.kind_registered = true;
        }
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(IIO::iid, utf8_to_utf16(entry.progid));
    }
}

ComPtr<IIO> connect_new(const ClassEntry& entry, std::string_view address, HRESULT* hr) noexcept {
    HRESULT r = S_OK;
    ComPtr<IIO> io;
    try {
        r = entry.create(nullptr, IIO::iid, io.put_void());
        if (succeeded(r)) r = io->Connect(Variant::from_utf8(address));
    } catch (...) {
        r = hresult_from_current_exception(IIO::iid, utf8_to_utf16(entry.progid));
    }
    if (hr) *hr = r;
    // An object that was created but failed to connect is released here, so a non-null result
    // always means a connected object.
    if (failed(r)) io.reset();
    return io;
}

IOConnector connector_for(const ClassEntry& entry) {
    // The lambda keeps a reference to entry, not a copy, so entry must outlive every copy of the
    // connector.
    return [&entry](const Bstr& address, IIO** io) -> HRESULT {
        if (!io) return E_POINTER;
        *io = nullptr;
        HRESULT hr = S_OK;
        ComPtr<IIO> made = connect_new(entry, address.utf8(), &hr);
        if (!made) return hr;
        *io = made.detach();
        return S_OK;
    };
}

}  // namespace zeta::io

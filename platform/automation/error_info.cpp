#include "platform/automation/error_info.h"

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "platform/automation/object.h"

namespace zeta::automation {
namespace {

// The thread's pending error information, one reference held. This library is
// shared by every module of the process, so what a server module sets is what its
// host takes. Whatever is still pending when the thread ends is released with it.
struct PendingSlot {
    IErrorInfo* info = nullptr;
    ~PendingSlot() {
        if (IErrorInfo* p = std::exchange(info, nullptr)) p->Release();
    }
};
thread_local PendingSlot pending;

IErrorInfo*& slot() noexcept { return pending.info; }

HRESULT copy_text(const Bstr& from, Bstr* out) noexcept {
    if (!out) return E_POINTER;
    try {
        *out = from;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT store_text(Bstr& to, const Bstr& from) noexcept {
    try {
        to = from;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The error information object. It is filled by its creator and then read, usually
// on one thread; it holds no lock.
class ErrorInfoObject final : public Object<ErrorInfoObject, IErrorInfo, ICreateErrorInfo> {
public:
    ErrorInfoObject() = default;
    explicit ErrorInfoObject(const ErrorFields& fields) : fields_(fields) {}

    HRESULT GetGUID(Guid* out) override {
        if (!out) return E_POINTER;
        *out = fields_.iid;
        return S_OK;
    }
    HRESULT GetSource(Bstr* out) override { return copy_text(fields_.source, out); }
    HRESULT GetDescription(Bstr* out) override { return copy_text(fields_.description, out); }
    HRESULT GetHelpFile(Bstr* out) override { return copy_text(fields_.help_file, out); }
    HRESULT GetHelpContext(std::uint32_t* out) override {
        if (!out) return E_POINTER;
        *out = fields_.help_context;
        return S_OK;
    }

    HRESULT SetGUID(const Guid& g) override {
        fields_.iid = g;
        return S_OK;
    }
    HRESULT SetSource(const Bstr& s) override { return store_text(fields_.source, s); }
    HRESULT SetDescription(const Bstr& s) override { return store_text(fields_.description, s); }
    HRESULT SetHelpFile(const Bstr& s) override { return store_text(fields_.help_file, s); }
    HRESULT SetHelpContext(std::uint32_t ctx) override {
        fields_.help_context = ctx;
        return S_OK;
    }

private:
    ErrorFields fields_;
};

}  // namespace

HRESULT create_error_info(ICreateErrorInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
        *out = make_object<ErrorInfoObject>().detach();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

ComPtr<IErrorInfo> make_error_info(const ErrorFields& fields) {
    return make_object<ErrorInfoObject>(fields);
}

void set_error_info(IErrorInfo* info) noexcept {
    if (info) {
        info->AddRef();
    }
    // Release the old one only after the slot holds the new one: its destructor may
    // set error information itself.
    if (IErrorInfo* old = std::exchange(slot(), info)) old->Release();
}

HRESULT get_error_info(IErrorInfo** out) noexcept {
    if (!out) return E_POINTER;
    *out = std::exchange(slot(), nullptr);
    return *out ? S_OK : S_FALSE;
}

ComPtr<IErrorInfo> take_error_info() noexcept { return ComPtr<IErrorInfo>::adopt(std::exchange(slot(), nullptr)); }

void clear_error_info() noexcept { set_error_info(nullptr); }

ErrorFields read_error_fields(IErrorInfo* info) {
    ErrorFields f;
    if (!info) return f;
    // A getter that fails leaves its field as it was.
    if (failed(info->GetGUID(&f.iid))) f.iid = GUID_NULL;
    if (failed(info->GetSource(&f.source))) f.source = Bstr();
    if (failed(info->GetDescription(&f.description))) f.description = Bstr();
    if (failed(info->GetHelpFile(&f.help_file))) f.help_file = Bstr();
    if (failed(info->GetHelpContext(&f.help_context))) f.help_context = 0;
    return f;
}

HRESULT report_error(HRESULT hr, const ErrorFields& fields) noexcept {
    try {
        set_error_info(make_error_info(fields).get());
    } catch (...) {
        // Without memory for the new report, leave none rather than a stale one.
        clear_error_info();
    }
    return hr;
}

HRESULT report_error(HRESULT hr, const Guid& iid, std::u16string_view source, std::u16string_view description,
                     std::u16string_view help_file, std::uint32_t help_context) noexcept {
    try {
        ErrorFields f;
        f.iid = iid;
        f.source = Bstr(source);
        f.description = Bstr(description);
        f.help_file = Bstr(help_file);
        f.help_context = help_context;
        return report_error(hr, f);
    } catch (...) {
        // Without memory for the fields, leave no report rather than a stale one.
        clear_error_info();
        return hr;
    }
}

CaughtException read_current_exception(HRESULT fallback) noexcept {
    CaughtException caught;
    caught.code = fallback;
    try {
        std::exception_ptr current = std::current_exception();
        if (!current) {
            caught.text = "Unknown error";
            return caught;
        }
        try {
            std::rethrow_exception(current);
        } catch (const HResultError& e) {
            if (failed(e.code())) caught.code = e.code();
            caught.text = e.what();
        } catch (const std::bad_alloc&) {
            caught.code = E_OUTOFMEMORY;
            caught.out_of_memory = true;
        } catch (const std::exception& e) {
            caught.text = e.what();
        } catch (...) {
            caught.text = "Unknown error";
        }
    } catch (...) {
        // Copying the text ran out of memory: the code stands without it.
        caught.text.clear();
    }
    return caught;
}

HRESULT current_exception_code(HRESULT fallback) noexcept { return read_current_exception(fallback).code; }

HRESULT hresult_from_current_exception(const Guid& iid, std::u16string_view source) noexcept {
    CaughtException caught = read_current_exception(E_FAIL);
    try {
        if (caught.text.empty()) caught.text = hresult_message(caught.code);
        return report_error(caught.code, iid, source, utf8_to_utf16(caught.text));
    } catch (...) {
        // Composing the description ran out of memory.
        clear_error_info();
        return caught.code;
    }
}

bool interface_in(const Guid& riid, std::initializer_list<Guid> iids) noexcept {
    for (const Guid& g : iids)
        if (g == riid) return true;
    return false;
}

}  // namespace zeta::automation

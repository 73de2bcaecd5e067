/*
 * Turns failures of I/O objects into a result code plus thread error information. A small fixed
 * table gives the library's own codes a name and a text. The reporter's from_exception and forward
 * work out a description and hand it to fail, which adds the source and help file; both are
 * noexcept, so they catch a failure to build the text and still return the code.
 */
#include "io_contract/errors.h"

#include <exception>
#include <new>
#include <string>

#include "platform/automation/module.h"

namespace zeta::io {

using namespace automation;

namespace {

struct CodeText {
    HRESULT code;
    std::string_view name;
    std::u16string_view text;
};

// The views point at string literals, so what the lookups below return stays valid for the whole
// run.
constexpr CodeText kCodes[] = {
    {NVLIO_E_FAILED, "NVLIO_E_FAILED", u"I/O operation failed"},
    {NVLIO_E_TIMEOUT, "NVLIO_E_TIMEOUT", u"Timeout occurred"},
    {NVLIO_E_EVENT_STATUS, "NVLIO_E_EVENT_STATUS", u"Event Status Bit is asserted"},
    {NVLIO_E_BAD_PATTERN, "NVLIO_E_BAD_PATTERN", u"Bad search pattern"},
};

const CodeText* find_code(HRESULT hr) noexcept {
    for (const CodeText& c : kCodes)
        if (c.code == hr) return &c;
    return nullptr;
}

}  // namespace

std::string_view io_error_name(HRESULT hr) noexcept {
    const CodeText* c = find_code(hr);
    return c ? c->name : std::string_view{};
}

std::u16string_view io_error_text(HRESULT hr) noexcept {
    const CodeText* c = find_code(hr);
    return c ? c->text : std::u16string_view{};
}

HRESULT IOErrorReporter::fail(HRESULT hr, const Guid& iid, std::u16string_view description,
                              std::uint32_t help_context) const noexcept {
    return report_error(hr, iid, source_, description, kIOHelpFile, help_context);
}

HRESULT IOErrorReporter::from_exception(const Guid& iid, std::uint32_t help_context) const noexcept {
    CaughtException caught = read_current_exception(NVLIO_E_FAILED);
    // Converting the text allocates and may throw; an exception leaving this noexcept function
    // would end the process.
    try {
        if (caught.out_of_memory)
            caught.text = "Out of memory";
        else if (caught.text.empty())
            caught.text = hresult_message(caught.code);
        return fail(caught.code, iid, utf8_to_utf16(caught.text), help_context);
    } catch (...) {
        // Without this, the caller could read a description left by an earlier failure.
        clear_error_info();
        return caught.code;
    }
}

HRESULT IOErrorReporter::forward(HRESULT hr, const Guid& iid, std::uint32_t help_context) const noexcept {
    if (succeeded(hr)) return hr;
    ComPtr<IErrorInfo> pending = take_error_info();
    if (pending) {
        // Taking the information removed it from the thread, so it is put back for the caller.
        set_error_info(pending.get());
        return hr;
    }
    try {
        std::u16string text(io_error_text(hr));
        // NVLIO_E_TIMEOUT gets "Timeout occurred" from the table; E_FAIL is not listed and gets
        // the general message.
        if (text.empty()) text = utf8_to_utf16(hresult_message(hr));
        return fail(hr, iid, text, help_context);
    } catch (...) {
        // No memory for the description: the code is passed on without one.
        return hr;
    }
}

std::u16string progid_of_class(const Guid& clsid, std::u16string_view fallback) {
    std::string progid;
    if (succeeded(progid_from_clsid(clsid, &progid)) && !progid.empty()) return utf8_to_utf16(progid);
    // Left pending, the failed lookup's information would be taken by a later forward as the cause
    // of its own failure.
    clear_error_info();
    return std::u16string(fallback);
}

}  // namespace zeta::io

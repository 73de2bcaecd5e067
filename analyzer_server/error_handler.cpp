/*
 * Turns a message and a result code into error information for the calling thread, and hands the
 * code back so that a caller can report and return in one statement. The public report methods
 * differ only in the help context and in whether they include a lower-level error; all of them end
 * in report(). Including one means taking the pending error off the thread and appending its text
 * to the new description. Reports made at successive levels therefore build up one description,
 * outermost message first. The names and the debug flag shape the text but not the result.
 */
#include "analyzer_server/error_handler.h"

#include <new>
#include <string>

#include "platform/automation/error_info.h"
#include "platform/ui/message_box.h"

namespace zeta::server {

using namespace automation;

namespace {

// What the name getters return for a name that was never set.
constexpr std::u16string_view kUnknownName = u"Unknown";
// Compared with the whole lower-level description; a text that merely contains these words is kept
// as it is.
constexpr std::u16string_view kNoError = u"No error";

// Only a null name reads as "Unknown"; a name set to an empty string comes back empty.
HRESULT get_name(const Bstr& name, Bstr* out) noexcept {
    if (!out) return E_POINTER;
    try {
        *out = name.is_null() ? Bstr(kUnknownName) : name;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// A null value is refused and the old name stays. An empty string is accepted.
HRESULT put_name(Bstr* name, const Bstr& value) noexcept {
    if (value.is_null()) return E_UNEXPECTED;
    try {
        *name = value;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The description of the pending lower-level error; taking it clears it. Nothing
// when none is pending or its description cannot be read.
std::optional<Bstr> take_lower_level_description() {
    // The pending error is gone from the thread after this line, even when its description cannot
    // be read.
    ComPtr<IErrorInfo> pending = take_error_info();
    if (!pending) return std::nullopt;
    Bstr description;
    if (failed(pending->GetDescription(&description))) return std::nullopt;
    return description;
}

}  // namespace

HRESULT ErrorHandler::get_ClassName(Bstr* pVal) { return get_name(class_name_, pVal); }
HRESULT ErrorHandler::put_ClassName(const Bstr& newVal) { return put_name(&class_name_, newVal); }
HRESULT ErrorHandler::get_InstanceName(Bstr* pVal) { return get_name(instance_name_, pVal); }
HRESULT ErrorHandler::put_InstanceName(const Bstr& newVal) { return put_name(&instance_name_, newVal); }

HRESULT ErrorHandler::put_DebugMessageEnabled(VARIANT_BOOL newVal) {
    // VARIANT_TRUE is -1, so a caller passing 1 switches the messages off.
    debug_ = newVal == VARIANT_TRUE;
    return S_OK;
}

// Leaves the pending lower-level error out of the text; the new error information then replaces
// it.
HRESULT ErrorHandler::ReportError(const Bstr& ErrorMessage, HRESULT ErrorCode) {
    return report(ErrorMessage, ErrorCode, kDefaultHelpContext, false);
}

// For failures that a lower layer has already described: its pending text is added below the
// message.
HRESULT ErrorHandler::ReportException(const Bstr& ErrorMessage, HRESULT ErrorCode) {
    return report(ErrorMessage, ErrorCode, kDefaultHelpContext, true);
}

HRESULT ErrorHandler::ReportErrorEx(const Bstr& ErrorMessage, HRESULT ErrorCode, std::uint32_t HelpId) {
    return report(ErrorMessage, ErrorCode, HelpId, false);
}

HRESULT ErrorHandler::ReportExceptionEx(const Bstr& ErrorMessage, HRESULT ErrorCode, std::uint32_t HelpId) {
    return report(ErrorMessage, ErrorCode, HelpId, true);
}

std::u16string ErrorHandler::long_text(std::u16string_view message) const {
    // An unset name contributes nothing here (the getters say "Unknown" instead).
    std::u16string text = u"\nClass: ";
    text += class_name_.view();
    text += u" Instance: ";
    text += instance_name_.view();
    text += u"\nCondition: ";
    text += message;
    return text;
}

HRESULT ErrorHandler::report(const Bstr& message, HRESULT code, std::uint32_t help, bool lower_level) noexcept {
    // Callers return this value as their own result, so success must not come out of a failure
    // report. Only S_OK is replaced; other codes, S_FALSE included, pass through.
    const HRESULT result = code == S_OK ? DISP_E_EXCEPTION : code;

    Bstr description;
    try {
        std::optional<Bstr> lower;
        if (lower_level) lower = take_lower_level_description();
        std::u16string text;
        // Tests whether a description was obtained, not whether it has text. With debugging off,
        // message "A" and lower-level text "B" give "A\nB"; an empty lower-level text still adds
        // the line feed.
        if (lower) {
            const std::u16string_view lower_text = lower->view() == kNoError ? kUnidentifiedLowerLevelError
                                                                              : lower->view();
            if (debug_) {
                text = long_text(message.view());
                text += u"\n\nLower-level Error:\n";
            } else {
                text = message.str();
                text += u"\n";
            }
            text += lower_text;
        } else {
            text = debug_ ? long_text(message.view()) : message.str();
        }
        // Shown before the description is stored, so an exception raised here also falls back to
        // the plain message.
        if (debug_) {
            ui::show_message_box(utf16_to_utf8(text), utf16_to_utf8(kErrorBoxTitle), ui::MessageBoxButtons::Ok,
                                 ui::MessageBoxIcon::None);
        }
        description = Bstr(std::move(text));
    } catch (...) {
        description = message;  // no memory for the long text: the message alone
    }

    try {
        // Kept apart from composing the text: if the error object cannot be made or filled, the
        // result code is still returned, only without a description.
        ComPtr<ICreateErrorInfo> info;
        if (failed(create_error_info(info.put()))) return result;
        info->SetGUID(GUID_NULL);
        // The source is whatever program identifier the ErrorHandler class is
        // registered under; without a registration it stays empty.
        const std::u16string source = io::progid_of_class(CLSID_ErrorHandler, {});
        if (!source.empty()) info->SetSource(Bstr(source));
        // The help file and the context are set as a pair or not at all. A report with help 0, as
        // Close in the core makes it, carries no reference to help.
        if (help != 0 && !help_file_.empty()) {
            info->SetHelpFile(help_file_);
            info->SetHelpContext(help);
        }
        info->SetDescription(description);
        // Replaces whatever error the thread had pending. This is what the next report with a
        // lower level picks up.
        set_error_info(info.try_query<IErrorInfo>().get());
    } catch (...) {
        // The caller still gets its result code.
    }
    return result;
}

HRESULT create_error_handler(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance<ErrorHandler>(outer, riid, out);
}

// Both names are set before the handler is handed out, so its long messages can identify their
// origin from the first report on. A failure to set either is thrown, not returned.
ComPtr<IErrorHandler> make_error_handler(std::u16string_view class_name, std::u16string_view instance_name) {
    ComPtr<ErrorHandler> handler = make_object<ErrorHandler>();
    throw_if_failed(handler->put_ClassName(Bstr(class_name)));
    throw_if_failed(handler->put_InstanceName(Bstr(instance_name)));
    return ComPtr<IErrorHandler>(handler.get());
}

}  // namespace zeta::server

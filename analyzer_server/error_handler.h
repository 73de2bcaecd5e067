// The error handler of the analyzer server: each server object (core, top-level
// object, utilities object) builds one directly and reports every failure through
// it. A report composes the description (short or, with debugging messages on, long
// with the class and instance names and shown in a message box), sets the thread's
// error information and returns the HRESULT the caller should return.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "analyzer_server/interfaces.h"
#include "io_contract/errors.h"
#include "platform/automation/object.h"

namespace zeta::server {

/// Help context of ReportError and ReportException.
inline constexpr std::uint32_t kDefaultHelpContext = 10;
/// What a lower-level "No error" description is replaced by.
inline constexpr std::u16string_view kUnidentifiedLowerLevelError = u"An unidentified lower-level error was detected";
/// Title of the message box shown with debugging messages on.
inline constexpr std::u16string_view kErrorBoxTitle = u"Norvale Technologies K2600 Automation Server Error";

/// The ErrorHandler class (NvlZeta.ErrorHandler).
class ErrorHandler final : public automation::Object<ErrorHandler, automation::DispatchImpl<IErrorHandler>,
                                                     io::SupportsErrorInfo<IErrorHandler>> {
public:
    ErrorHandler() = default;

    HRESULT get_ClassName(Bstr* pVal) override;
    HRESULT put_ClassName(const Bstr& newVal) override;
    HRESULT get_InstanceName(Bstr* pVal) override;
    HRESULT put_InstanceName(const Bstr& newVal) override;
    HRESULT put_DebugMessageEnabled(VARIANT_BOOL newVal) override;
    HRESULT ReportError(const Bstr& ErrorMessage, HRESULT ErrorCode) override;
    HRESULT ReportException(const Bstr& ErrorMessage, HRESULT ErrorCode) override;
    HRESULT ReportErrorEx(const Bstr& ErrorMessage, HRESULT ErrorCode, std::uint32_t HelpId) override;
    HRESULT ReportExceptionEx(const Bstr& ErrorMessage, HRESULT ErrorCode, std::uint32_t HelpId) override;

private:
    HRESULT report(const Bstr& message, HRESULT code, std::uint32_t help, bool lower_level) noexcept;
    /// "\nClass: <class> Instance: <instance>\nCondition: <message>".
    std::u16string long_text(std::u16string_view message) const;

    Bstr class_name_;
    Bstr instance_name_;
    Bstr help_file_{kZetaHelpFile};
    bool debug_ = false;
};

/// Class factory creator of ErrorHandler (may be aggregated), for the module's class table.
HRESULT create_error_handler(IUnknown* outer, const Guid& riid, void** out) noexcept;

/// A new handler with both names set, the way each server object builds its own.
/// Throws std::bad_alloc.
ComPtr<IErrorHandler> make_error_handler(std::u16string_view class_name, std::u16string_view instance_name);

}  // namespace zeta::server

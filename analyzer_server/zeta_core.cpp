#include "analyzer_server/zeta_core.h"

#include <new>

#include "analyzer_server/error_handler.h"
#include "io_contract/enums.h"
#include "platform/automation/error_info.h"

namespace zeta::server {

using automation::ComPtr;
using automation::E_FAIL;
using automation::E_NOTIMPL;
using automation::failed;
using automation::IErrorInfo;
using automation::S_OK;

namespace {

constexpr std::u16string_view kMsgWriteLogFailed = u"IZetaEZ::WriteLog method failed";
constexpr std::uint32_t kHelpWriteLog = 57;

// What an error handler returns for a report: the code, or DISP_E_EXCEPTION for 0.
constexpr HRESULT report_result(HRESULT code) noexcept { return code == S_OK ? automation::DISP_E_EXCEPTION : code; }

}  // namespace

CZetaCore::CZetaCore() : error_handler_(make_error_handler(kClassName, kInstanceName)) {}

CZetaCore::~CZetaCore() {
    // A release must not disturb the error information its caller may still read.
    automation::SavedErrorInfo keep;
    if (!failed(Close())) {
        io_.reset();
        forget_identity();
        connection_name_ = Bstr();
        io_progid_ = Bstr();
        instance_name_ = Bstr();
    }
    error_handler_.reset();
}

// ---- reports ----

HRESULT CZetaCore::ReportError(std::u16string_view message, HRESULT code) noexcept {
    return report(ReportKind::Error, message, code, kDefaultHelpContext, true);
}

HRESULT CZetaCore::ReportException(std::u16string_view message, HRESULT code) noexcept {
    return report(ReportKind::Exception, message, code, kDefaultHelpContext, true);
}

HRESULT CZetaCore::ReportErrorEx(std::u16string_view message, HRESULT code, std::uint32_t help) noexcept {
    return report(ReportKind::ErrorEx, message, code, help, true);
}

HRESULT CZetaCore::ReportExceptionEx(std::u16string_view message, HRESULT code, std::uint32_t help) noexcept {
    return report(ReportKind::ExceptionEx, message, code, help, true);
}

HRESULT CZetaCore::report(ReportKind kind, std::u16string_view message, HRESULT code, std::uint32_t help,
                          bool log) noexcept {
    try {
        {
            // The lower-level error stays pending for the Exception forms; the clean-up
            // calls below must neither replace it nor leave an error of their own.
            ComPtr<IErrorInfo> pending = automation::take_error_info();
            // A failure never leaves the raised timeout of a long transfer behind.
            if (long_transfer_active_) EndLongTransfer();
            // The device clear discards whatever the instrument still holds for us,
            // such as the unread answer of a query whose read failed.
            if (io_) io_->Clear();
            automation::set_error_info(pending.get());
        }
        HRESULT result = report_result(code);
        if (error_handler_) {
            const Bstr text(message);
            switch (kind) {
                case ReportKind::Error: result = error_handler_->ReportError(text, code); break;
                case ReportKind::Exception: result = error_handler_->ReportException(text, code); break;
                case ReportKind::ErrorEx: result = error_handler_->ReportErrorEx(text, code, help); break;
                case ReportKind::ExceptionEx: result = error_handler_->ReportExceptionEx(text, code, help); break;
            }
        }
        if (log) WriteLog(message);
        return result;
    } catch (...) {
        // Building the report ran out of memory: the code goes back without it.
        return code;
    }
}

void CZetaCore::WriteLog(std::u16string_view message) noexcept {
    if (!logging_ || !back_pointer_) return;
    try {
        // Sinks run inside this call and may leave error information of their own;
        // the report being logged keeps its own.
        ComPtr<IErrorInfo> ours = automation::take_error_info();
        HRESULT hr = S_OK;
        ComPtr<IForwardWriteLog> forward;
        hr = back_pointer_->QueryInterface(IForwardWriteLog::iid, forward.put_void());
        if (!failed(hr)) hr = forward->ForwardWriteLog(Bstr(kLogSource), io::NvlIO_Logging_Error, Bstr(message));
        forward.reset();
        if (failed(hr)) {
            // Reported once, and not logged again: the log is what failed.
            report(ReportKind::ExceptionEx, kMsgWriteLogFailed, hr, kHelpWriteLog, false);
            return;
        }
        automation::set_error_info(ours.get());
    } catch (...) {
        // Nothing may escape a report; a log message that cannot be built is dropped.
    }
}

// ---- IZetaCore ----

HRESULT CZetaCore::_InstallEasy(IUnknown* EasyObject) {
    back_pointer_ = EasyObject;
    return S_OK;
}

// ---- creation ----

HRESULT create_zeta_core(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return automation::create_instance<CZetaCore>(outer, riid, out);
}

ComPtr<IZetaEZ> make_zeta_core(HRESULT* hr) noexcept {
    ComPtr<IZetaEZ> core;
    const HRESULT r = create_zeta_core(nullptr, IZetaEZ::iid, core.put_void());
    if (hr) *hr = r;
    if (failed(r)) core.reset();
    return core;
}

}  // namespace zeta::server

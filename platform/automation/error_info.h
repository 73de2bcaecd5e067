// Thread error information: what a failed automation call leaves for its caller
// (interface identifier, source, description, help file, help context), and the
// boundary helpers that turn exceptions into an HRESULT plus error information.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/automation/bstr.h"
#include "platform/automation/unknown.h"

namespace zeta::automation {

struct IErrorInfo : IUnknown {
    ZETA_INTERFACE("{1CF2B120-547D-101B-8E65-08002B2BD119}", IUnknown);
    virtual HRESULT GetGUID(Guid* out) = 0;
    virtual HRESULT GetSource(Bstr* out) = 0;
    virtual HRESULT GetDescription(Bstr* out) = 0;
    virtual HRESULT GetHelpFile(Bstr* out) = 0;
    virtual HRESULT GetHelpContext(std::uint32_t* out) = 0;

protected:
    ~IErrorInfo() = default;
};

struct ICreateErrorInfo : IUnknown {
    ZETA_INTERFACE("{22F03340-547D-101B-8E65-08002B2BD119}", IUnknown);
    virtual HRESULT SetGUID(const Guid& g) = 0;
    virtual HRESULT SetSource(const Bstr& s) = 0;
    virtual HRESULT SetDescription(const Bstr& s) = 0;
    virtual HRESULT SetHelpFile(const Bstr& s) = 0;
    virtual HRESULT SetHelpContext(std::uint32_t ctx) = 0;

protected:
    ~ICreateErrorInfo() = default;
};

/// Answers whether an object's interface leaves error information on failure.
struct ISupportErrorInfo : IUnknown {
    ZETA_INTERFACE("{DF0B3D60-548F-101B-8E65-08002B2BD119}", IUnknown);
    virtual HRESULT InterfaceSupportsErrorInfo(const Guid& riid) = 0;  ///< S_OK or S_FALSE

protected:
    ~ISupportErrorInfo() = default;
};

/// The fields of one error information object, as plain values.
struct ErrorFields {
    Guid iid;
    Bstr source;
    Bstr description;
    Bstr help_file;
    std::uint32_t help_context = 0;
};

/// A new, empty error information object (answers IErrorInfo and ICreateErrorInfo).
HRESULT create_error_info(ICreateErrorInfo** out);
/// A new error information object holding the given fields.
ComPtr<IErrorInfo> make_error_info(const ErrorFields& fields);

/// Pending error information is per thread and shared by every module of the
/// process (this library is one shared object): what a server module sets, the host
/// that called it takes.

/// Replaces this thread's pending error information (null clears it).
void set_error_info(IErrorInfo* info) noexcept;
/// Takes this thread's pending error information; taking clears it. S_FALSE and
/// null when nothing is pending.
HRESULT get_error_info(IErrorInfo** out) noexcept;
ComPtr<IErrorInfo> take_error_info() noexcept;
/// Drops whatever is pending on this thread.
void clear_error_info() noexcept;
/// Reads every field of an error information object (absent fields stay default;
/// a null object gives all defaults).
ErrorFields read_error_fields(IErrorInfo* info);

/// Keeps the pending error information of this thread safe across calls that may
/// replace it (event sinks, clean-up calls): takes it when made, puts it back when
/// destroyed, replacing whatever those calls left.
class SavedErrorInfo {
public:
    SavedErrorInfo() noexcept : saved_(take_error_info()) {}
    ~SavedErrorInfo() { set_error_info(saved_.get()); }
    SavedErrorInfo(const SavedErrorInfo&) = delete;
    SavedErrorInfo& operator=(const SavedErrorInfo&) = delete;

    /// What was pending when this was made.
    IErrorInfo* get() const noexcept { return saved_.get(); }

private:
    ComPtr<IErrorInfo> saved_;
};

/// Sets this thread's error information from the fields and returns hr: the usual
/// last line of a failing automation member.
HRESULT report_error(HRESULT hr, const ErrorFields& fields) noexcept;
HRESULT report_error(HRESULT hr, const Guid& iid, std::u16string_view source, std::u16string_view description,
                     std::u16string_view help_file = {}, std::uint32_t help_context = 0) noexcept;

/// What the exception being handled says, as the one exception ladder of the tree
/// reads it (every boundary helper below and in the components goes through it).
struct CaughtException {
    HRESULT code = E_FAIL;
    /// The exception's own text; empty when it has none (or for bad_alloc), "Unknown
    /// error" for an exception that is no std::exception, or when none is handled.
    std::string text;
    bool out_of_memory = false;  ///< std::bad_alloc (code E_OUTOFMEMORY)
};

/// The exception ladder: HResultError keeps its code (a success code becomes
/// fallback), bad_alloc is E_OUTOFMEMORY, anything else fallback. Call it inside a
/// catch block. Should copying the text run out of memory, the text is empty.
CaughtException read_current_exception(HRESULT fallback = E_FAIL) noexcept;

/// The code alone of the exception being handled (read_current_exception's code), for
/// a member that reports the failure under a message of its own.
HRESULT current_exception_code(HRESULT fallback = E_FAIL) noexcept;

/// Boundary helper for a catch (...) block: HResultError keeps its code, bad_alloc
/// is E_OUTOFMEMORY, anything else E_FAIL; the exception's text becomes the
/// description of fresh error information with the given source and interface.
/// An HResultError carrying a success code gives E_FAIL (an exception is a failure);
/// an unknown exception, or none at all, gives E_FAIL with "Unknown error"; an empty
/// text is replaced by the code's message. Returns the code it reports.
HRESULT hresult_from_current_exception(const Guid& iid = GUID_NULL, std::u16string_view source = {}) noexcept;

/// Implements ISupportErrorInfo for a fixed list of interfaces.
bool interface_in(const Guid& riid, std::initializer_list<Guid> iids) noexcept;

}  // namespace zeta::automation

/// Wraps the body of an automation member: exceptions become an HRESULT with
/// error information.  ZETA_AUTOMATION_TRY { ... } ZETA_AUTOMATION_CATCH(IID, u"Source")
#define ZETA_AUTOMATION_TRY try
#define ZETA_AUTOMATION_CATCH(iid, source) \
    catch (...) {                          \
        return ::zeta::automation::hresult_from_current_exception(iid, source); \
    }

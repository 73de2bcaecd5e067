/*
 * Turns late-bound host calls and server results into values or exceptions. get, object, put and
 * call all go through invoke and differ in the dispatch flags and the argument order, while check
 * gives direct server calls the same error handling. Small helpers convert values to and from
 * Variant and form cell addresses. TimeoutRaise ties a temporary server timeout to a scope.
 */
#include "toolbar/host_calls.h"

#include <cmath>
#include <span>

#include "platform/automation/error_info.h"

namespace zeta::toolbar {

using namespace automation;

namespace {

// An empty description is replaced by the code's own text, so a silent failure still gives the
// user something to read.
[[noreturn]] void fail_with(HRESULT hr, std::string description) {
    if (description.empty()) description = hresult_message(hr);
    throw HResultError(hr, description);
}

Variant invoke(IDispatch* obj, std::u16string_view name, std::uint16_t flags, std::span<const Variant> args) {
    if (!obj) fail_with(E_POINTER, "Object variable not set (" + utf16_to_utf8(name) + ")");
    Variant result;
    ExcepInfo ei;
    const HRESULT hr = dispatch_call(obj, name, flags, args, &result, &ei);
    if (failed(hr)) {
        std::string description = ei.bstrDescription.utf8();
        // The call's own exception record comes first; the thread's error object is consulted only
        // when that record has no text.
        if (description.empty()) description = read_error_fields(take_error_info().get()).description.utf8();
        // DISP_E_EXCEPTION only says that the member raised an error; the specific code is then in
        // scode, unless that is zero.
        const HRESULT code = hr == DISP_E_EXCEPTION && ei.scode != 0 ? ei.scode : hr;
        fail_with(code, description);
    }
    return result;
}

}  // namespace

Variant get(IDispatch* obj, std::u16string_view name, std::initializer_list<Variant> args) {
    // Both flags are passed because a caller by name need not know whether the member is a
    // property or a method.
    return invoke(obj, name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, std::span<const Variant>(args.begin(), args.size()));
}

ComPtr<IDispatch> object(IDispatch* obj, std::u16string_view name, std::initializer_list<Variant> args) {
    const Variant v = get(obj, name, args);
    const Variant d = v.is_byref() ? v.deref() : v;
    // A null object counts as a failure here, so callers can chain the result without testing it.
    if ((d.vt() != VT_DISPATCH && d.vt() != VT_UNKNOWN) || !d.as_unknown())
        fail_with(E_POINTER, "Object variable not set (" + utf16_to_utf8(name) + ")");
    if (d.vt() == VT_DISPATCH) return ComPtr<IDispatch>(d.as_dispatch());
    ComPtr<IDispatch> out;
    check(d.as_unknown()->QueryInterface(IDispatch::iid, out.put_void()));
    return out;
}

// Index arguments 2 and 3 with value v are passed as 2, 3, v.
void put(IDispatch* obj, std::u16string_view name, const Variant& value, std::initializer_list<Variant> index) {
    if (index.size() == 0) {
        invoke(obj, name, DISPATCH_PROPERTYPUT, std::span<const Variant>(&value, 1));
        return;
    }
    std::vector<Variant> args(index);
    args.push_back(value);
    invoke(obj, name, DISPATCH_PROPERTYPUT, args);
}

Variant call(IDispatch* obj, std::u16string_view name, std::initializer_list<Variant> args) {
    return invoke(obj, name, DISPATCH_METHOD, std::span<const Variant>(args.begin(), args.size()));
}

void check(HRESULT hr) {
    if (succeeded(hr)) return;
    fail_with(hr, read_error_fields(take_error_info().get()).description.utf8());
}

Variant text(std::u16string_view s) { return Variant(Bstr(s)); }
Variant text(const std::string& utf8) { return Variant(Bstr::from_utf8(utf8)); }
Variant boolean(bool b) { return Variant(b); }
Variant integer(std::int32_t n) { return Variant::i4(n); }

std::string utf8_of(const Variant& in) {
    const Variant v = in.is_byref() ? in.deref() : in;
    return v.vt() == VT_BSTR ? v.as_bstr().utf8() : std::string();
}

// Strings, empty values and other types not listed count as false.
bool truth_of(const Variant& in) {
    const Variant v = in.is_byref() ? in.deref() : in;
    switch (v.vt()) {
        case VT_BOOL: return v.as_bool() != 0;
        case VT_I2: return v.as_i2() != 0;
        case VT_I4: return v.as_i4() != 0;
        case VT_R8: return v.as_r8() != 0;
        default: return false;
    }
}

// Letters have no zero digit, hence the column - 1. Column 28 gives remainder 1, "B", then column
// 1 gives "A", so "AB". Zero or a negative column gives an empty string.
std::string column_letters(std::int32_t column) {
    std::string out;
    while (column > 0) {
        const int rem = (column - 1) % 26;
        out.insert(out.begin(), static_cast<char>('A' + rem));
        column = (column - 1) / 26;
    }
    return out;
}

std::string a1(std::int32_t row, std::int32_t column) { return column_letters(column) + std::to_string(row); }

// The utilities pointer is borrowed and must outlive this object. If either call throws, no
// destructor runs, which is right because raised_ is set only after the new timeout was accepted.
TimeoutRaise::TimeoutRaise(server::IUtilities* utilities, std::int32_t required_ms) : utilities_(utilities) {
    check(utilities_->get_Timeout(&old_));
    if (old_ < required_ms) {
        check(utilities_->put_Timeout(required_ms));
        raised_ = true;
    }
}

TimeoutRaise::~TimeoutRaise() {
    if (!raised_) return;
    // Restored also when the fetch failed: every later command of the server would
    // otherwise wait a whole sweep longer. The failure that brought us here is kept.
    SavedErrorInfo keep;
    // The result is dropped because a destructor must not throw; restore() is the way to learn of
    // a refusal.
    utilities_->put_Timeout(old_);
}

void TimeoutRaise::restore() {
    if (!raised_) return;
    // Cleared before the call, so a refused restore is not tried again by the destructor.
    raised_ = false;
    check(utilities_->put_Timeout(old_));
}

}  // namespace zeta::toolbar

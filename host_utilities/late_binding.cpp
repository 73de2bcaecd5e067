/*
 * Calls members of automation objects by name or identifier through IDispatch and turns failed
 * HRESULTs into HostCallError. A caller typically resolves a name with id_of, passes the
 * identifier to get or put, which both go through invoke, and converts the returned Variant with
 * object_of or int_of. The error's flag is true when Invoke or the name lookup failed, and false
 * for a null object or a result of the wrong kind.
 */
#include "host_utilities/late_binding.h"

#include <algorithm>

#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"

namespace zeta::hostutil::detail {

using namespace automation;

namespace {

// Takes the first non-empty text: the exception's description, then the pending error info, then
// the message for the code. DISP_E_EXCEPTION says only that the member raised something, so a
// failing scode replaces it.
std::string failure_text(HRESULT hr, const ExcepInfo& excep) {
    std::string d = excep.bstrDescription.utf8();
    if (d.empty()) d = read_error_fields(take_error_info().get()).description.utf8();
    if (d.empty()) d = hresult_message(hr == DISP_E_EXCEPTION && failed(excep.scode) ? excep.scode : hr);
    return d;
}

}  // namespace

Variant invoke(IDispatch* object, DISPID id, std::uint16_t flags, std::vector<Variant> args, std::string_view what) {
    if (!object) throw HostCallError(std::string(what) + ": no object", false);
    // IDispatch expects arguments last to first: {a, b} is passed as rgvarg[0] = b, rgvarg[1] = a.
    std::reverse(args.begin(), args.end());
    DispParams params;
    DISPID named = DISPID_PROPERTYPUT;
    params.rgvarg = args.data();
    params.cArgs = static_cast<std::uint32_t>(args.size());
    // A property put must mark the new value as the named argument DISPID_PROPERTYPUT; after the
    // reversal, the last argument given is the one it matches.
    if (flags & DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &named;
        params.cNamedArgs = 1;
    }
    Variant result;
    ExcepInfo excep;
    std::uint32_t arg_err = 0;
    // Drops error info left by earlier calls, so failure_text cannot report a stale description.
    clear_error_info();
    const HRESULT hr = object->Invoke(id, GUID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                                      (flags & DISPATCH_PROPERTYPUT) ? nullptr : &result, &excep, &arg_err);
    if (failed(hr)) throw HostCallError(failure_text(hr, excep), true);
    // Resolving a by-reference result here lets object_of compare vt() exactly.
    return result.is_byref() ? result.deref() : result;
}

Variant get(IDispatch* object, DISPID id, std::string_view what, std::vector<Variant> args) {
    // Both flags are passed because a late-bound caller may not know whether the member is a
    // method or a property.
    return invoke(object, id, DISPATCH_METHOD | DISPATCH_PROPERTYGET, std::move(args), what);
}

void put(IDispatch* object, DISPID id, const Variant& value, std::string_view what) {
    invoke(object, id, DISPATCH_PROPERTYPUT, {value}, what);
}

DISPID id_of(IDispatch* object, std::u16string_view name, std::string_view what) {
    if (!object) throw HostCallError(std::string(what) + ": no object", false);
    DISPID id = DISPID_UNKNOWN;
    clear_error_info();
    const HRESULT hr = dispatch_id_of(object, name, &id);
    if (failed(hr)) {
        std::string d = read_error_fields(take_error_info().get()).description.utf8();
        if (d.empty()) d = std::string(what) + ": unknown member (" + hresult_message(hr) + ")";
        throw HostCallError(d, true);
    }
    return id;
}

ComPtr<IDispatch> query_dispatch(IUnknown* object, const Guid& iid, std::string_view what) {
    if (!object) throw HostCallError(std::string(what) + " gave no object", false);
    void* found = nullptr;
    // GUID_NULL asks for plain IDispatch. The reference QueryInterface added passes to the
    // returned ComPtr.
    if (failed(object->QueryInterface(iid == GUID_NULL ? IDispatch::iid : iid, &found)) || !found)
        throw HostCallError(std::string(what) + " is not the object expected (interface " + iid.to_string() + ")",
                            false);
    // Every interface asked for here derives from IDispatch.
    return ComPtr<IDispatch>::adopt(static_cast<IDispatch*>(static_cast<IUnknown*>(found)));
}

ComPtr<IDispatch> object_of(const Variant& value, const Guid& iid, std::string_view what) {
    IUnknown* p = nullptr;
    if (value.vt() == VT_DISPATCH) p = value.as_dispatch();
    else if (value.vt() == VT_UNKNOWN) p = value.as_unknown();
    // Any other variant type leaves p null, which query_dispatch reports as no object.
    return query_dispatch(p, iid, what);
}

std::int32_t int_of(const Variant& value, std::string_view what) {
    Variant v;
    if (failed(change_type(v, value, VT_I4)))
        throw HostCallError(std::string(what) + " is not a number (" + debug_string(value) + ")", false);
    return v.as_i4();
}

}  // namespace zeta::hostutil::detail

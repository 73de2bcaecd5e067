// Calls into the office hosts' object models through IDispatch only: by dispatch
// identifier (the spreadsheet's members) or by name (the word processor's). A
// failure throws HostCallError with the description the host gave, so that the add
// operations can show it and answer E_FAIL.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/dispatch.h"

namespace zeta::hostutil::detail {

/// A call into the host that failed, or a value the host gave that cannot be used.
class HostCallError : public std::runtime_error {
public:
    /// raised_by_host: the host's member failed (what the user is shown), rather than
    /// an object missing an interface or a member giving no object.
    HostCallError(std::string description, bool raised_by_host)
        : std::runtime_error(std::move(description)), raised_by_host_(raised_by_host) {}
    bool raised_by_host() const noexcept { return raised_by_host_; }

private:
    bool raised_by_host_;
};

/// Invokes member id on object with args in the member's order (not reversed); what
/// names the member in the error ("Worksheets.Count").
automation::Variant invoke(automation::IDispatch* object, automation::DISPID id, std::uint16_t flags,
                           std::vector<automation::Variant> args, std::string_view what);
/// A property read or a method call with a result (DISPATCH_METHOD | DISPATCH_PROPERTYGET).
automation::Variant get(automation::IDispatch* object, automation::DISPID id, std::string_view what,
                        std::vector<automation::Variant> args = {});
/// A property write.
void put(automation::IDispatch* object, automation::DISPID id, const automation::Variant& value,
         std::string_view what);
/// The dispatch identifier of a member name.
automation::DISPID id_of(automation::IDispatch* object, std::u16string_view name, std::string_view what);

/// The object a value holds, asked for iid and handed out as its IDispatch (the
/// hosts' interfaces are dual); throws when the value holds no object or the object
/// does not answer iid (IDispatch::iid: any dispatch object).
automation::ComPtr<automation::IDispatch> object_of(const automation::Variant& value, const automation::Guid& iid,
                                                    std::string_view what);
/// The same for an object pointer.
automation::ComPtr<automation::IDispatch> query_dispatch(automation::IUnknown* object, const automation::Guid& iid,
                                                         std::string_view what);

/// A 32-bit integer from a value the host returned (Count, Type).
std::int32_t int_of(const automation::Variant& value, std::string_view what);

}  // namespace zeta::hostutil::detail

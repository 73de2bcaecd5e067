// Checks of member tables that every suite of an automation interface makes: the
// table of an interface, the members a table dispatches (those of its bases first),
// that every member reaches the C++ method of its own name, and the vtable slots of
// C++ member functions.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/type_info.h"
#include "platform/automation/variant.h"

namespace zeta::testing {

/// The member table of interface I.
template <class I>
const automation::DispatchTable& table_of() {
    return dispatch_table(automation::dispatch_tag<I>{});
}

/// "get Name 12" / "put Name 12" / "Name 12" for each member in slot order.
inline std::vector<std::string> listing(const std::vector<const automation::MemberDesc*>& members) {
    std::vector<std::string> out;
    for (const automation::MemberDesc* m : members) {
        const std::string kind = m->kind == automation::MemberKind::PropGet   ? "get "
                                 : m->kind == automation::MemberKind::PropPut ? "put "
                                                                              : "";
        out.push_back(kind + automation::utf16_to_utf8(m->name) + " " + std::to_string(m->dispid));
    }
    return out;
}

/// The members a description gives a dispatcher: its bases' first, then its own.
inline std::vector<const automation::MemberDesc*> described_members(const automation::InterfaceDesc& d) {
    std::vector<const automation::MemberDesc*> out;
    if (d.base) out = described_members(*d.base);
    for (const automation::MemberDesc& m : d.members) out.push_back(&m);
    return out;
}

/// The table dispatches exactly the members of its description and its bases, in
/// slot order (the description's own members are what the type library shows).
inline void expect_table_follows_description(const automation::DispatchTable& t) {
    ASSERT_TRUE(t.desc());
    EXPECT_EQ(listing(t.members()), listing(described_members(*t.desc())));
}

/// The C++ method of a member: get_Name, put_Name or Name.
inline std::string cpp_name(const automation::MemberDesc& m) {
    const std::string name = automation::utf16_to_utf8(m.name);
    if (m.kind == automation::MemberKind::PropGet) return "get_" + name;
    if (m.kind == automation::MemberKind::PropPut) return "put_" + name;
    return name;
}

/// An [in] argument of the parameter's type.
inline automation::Variant sample_argument(automation::VARTYPE vt) {
    using namespace automation;
    if (vt & VT_ARRAY) return Variant::array(SafeArray::vector(static_cast<VARTYPE>(vt & ~VT_ARRAY), 1));
    switch (vt) {
        case VT_BSTR: return Variant(Bstr(u"x"));
        case VT_I2: return Variant::i2(1);
        case VT_UI1: return Variant::ui1(1);
        case VT_UI4: return Variant::ui4(1);
        case VT_R8: return Variant::r8(1.5);
        case VT_BOOL: return Variant::bool_raw(VARIANT_TRUE);
        case VT_UNKNOWN: return Variant::unknown(nullptr);
        case VT_DISPATCH: return Variant::dispatch(nullptr);
        default: return Variant::i4(1);
    }
}

/// Invokes every member of the table on self (the object as the table's interface)
/// with an argument for every parameter ([out] ones by reference) and checks that the
/// C++ method of the member's own name ran: ran() names the method that ran since it
/// was last asked ("" for none). Members named in unbound (C++ names) are described
/// only: they answer DISP_E_MEMBERNOTFOUND and run nothing.
inline void expect_every_member_reaches_its_method(const automation::DispatchTable& table, void* self,
                                                   const std::function<std::string()>& ran,
                                                   const std::vector<std::string>& unbound = {}) {
    using namespace automation;
    for (const MemberDesc* m : table.members()) {
        const std::string expected = cpp_name(*m);
        SCOPED_TRACE(expected);
        std::deque<Variant> outs;
        std::vector<Variant> args;  // in member order
        for (const ParamDesc& p : m->params) {
            if (p.is_retval()) continue;
            if (p.is_out()) {
                outs.push_back(sample_argument(p.base_vt()));
                args.push_back(Variant::byref(VT_VARIANT, &outs.back()));
            } else {
                args.push_back(sample_argument(p.base_vt()));
            }
        }
        std::vector<Variant> reversed(args.rbegin(), args.rend());
        DISPID put_id = DISPID_PROPERTYPUT;
        DispParams params;
        params.rgvarg = reversed.data();
        params.cArgs = static_cast<std::uint32_t>(reversed.size());
        if (m->kind == MemberKind::PropPut) {
            params.rgdispidNamedArgs = &put_id;
            params.cNamedArgs = 1;
        }
        ran();  // forget what ran before
        Variant result;
        const HRESULT hr =
            table.invoke_erased(self, m->dispid, GUID_NULL, kind_bit(m->kind), &params, &result, nullptr, nullptr);
        if (std::find(unbound.begin(), unbound.end(), expected) != unbound.end()) {
            EXPECT_EQ(hr, DISP_E_MEMBERNOTFOUND);
            EXPECT_EQ(ran(), "");
            continue;
        }
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(ran(), expected);
    }
}

/// The vtable slot of a virtual member function (Itanium C++ ABI: the pointer holds
/// 1 + the byte offset in the vtable).
template <class M>
std::size_t slot_of(M pm) {
    static_assert(sizeof(M) == 2 * sizeof(std::uintptr_t));
    std::uintptr_t raw[2];
    std::memcpy(raw, &pm, sizeof raw);
    return (raw[0] - 1) / sizeof(void*);
}

template <class... M>
std::vector<std::size_t> slots(M... pm) {
    return {slot_of(pm)...};
}

inline std::vector<std::size_t> consecutive(std::size_t first, std::size_t n) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(first + i);
    return out;
}

}  // namespace zeta::testing

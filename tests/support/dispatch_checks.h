// Checks of member tables that every suite of an automation interface makes: the
// table of an interface, the members a table dispatches (those of its bases first),
// and the vtable slots of C++ member functions.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/type_info.h"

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

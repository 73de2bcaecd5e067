// The finders the LAN I/O object asks: Find and the I/O manager list what every
// registered finder gives that matches the pattern, a finder counts once however often
// it is registered, and a finder that throws fails the search with its own text.
// Nothing here opens a link: listing never connects.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "io_contract/errors.h"
#include "platform/automation/error_info.h"
#include "platform/io_library/io_manager.h"
#include "platform/veld_core/lan_io.h"

namespace {

using namespace zeta;
using automation::Bstr;
using automation::ComPtr;
using automation::SafeArray;
using io::IIO;

std::vector<std::string> two_bench_instruments() {
    return {"TCPIP0::10.0.0.7::inst0::INSTR", "TCPIP1::10.0.0.8::gpib0,5::INSTR"};
}

std::vector<std::string> one_more() { return {"TCPIP0::10.0.0.9::inst0::INSTR"}; }

std::vector<std::u16string> g_patterns_searched;
// What a network search finds: one of the announced ones again (in other letter case) and one more.
std::vector<std::string> network_search(std::u16string_view pattern) {
    g_patterns_searched.emplace_back(pattern);
    return {"tcpip0::10.0.0.7::inst0::instr", "TCPIP0::192.168.4.20::inst0::INSTR"};
}

std::vector<std::string> broken() { throw std::runtime_error("the bench list is unreadable"); }

// Find on a closed object: the addresses, in the finders' order.
std::vector<std::string> find(const char16_t* pattern, automation::HRESULT* hr = nullptr) {
    ComPtr<IIO> io;
    EXPECT_EQ(veld::create_lan_io(nullptr, IIO::iid, io.put_void()), automation::S_OK);
    std::int32_t count = -1;
    SafeArray list;
    const automation::HRESULT r = io->Find(Bstr(pattern), &count, &list);
    if (hr) *hr = r;
    std::vector<std::string> out;
    if (automation::failed(r) || count == 0) return out;
    auto slots = list.data<Bstr>();
    for (std::int32_t i = 0; i < count; ++i) out.push_back(slots[static_cast<std::size_t>(i)].utf8());
    return out;
}

TEST(LanFinders, FindListsWhatEveryFinderGivesThatMatches) {
    EXPECT_TRUE(find(u"TCPIP").empty());  // no finder yet
    ASSERT_EQ(veld::register_lan_finder(two_bench_instruments), automation::S_OK);
    ASSERT_EQ(veld::register_lan_finder(one_more), automation::S_OK);
    ASSERT_EQ(veld::register_lan_finder(two_bench_instruments), automation::S_OK);  // counts once

    EXPECT_EQ(find(u"TCPIP"), (std::vector<std::string>{"TCPIP0::10.0.0.7::inst0::INSTR",
                                                         "TCPIP1::10.0.0.8::gpib0,5::INSTR",
                                                         "TCPIP0::10.0.0.9::inst0::INSTR"}));
    EXPECT_EQ(find(u"tcpip1::*"), (std::vector<std::string>{"TCPIP1::10.0.0.8::gpib0,5::INSTR"}));
    EXPECT_TRUE(find(u"GPIB*").empty());  // another kind's pattern
    EXPECT_EQ(veld::register_lan_finder(nullptr), automation::E_POINTER);
}

TEST(LanFinders, TheIOManagerListsThemAsObjectsThatConnectLater) {
    ASSERT_EQ(veld::register_lan_io_classes(), automation::S_OK);
    ASSERT_EQ(veld::register_lan_finder(two_bench_instruments), automation::S_OK);
    std::vector<ComPtr<IIO>> found;
    ASSERT_EQ(io::find_instruments(Bstr(u"TCPIP0::10.0.0.7::*"), &found), automation::S_OK);
    ASSERT_EQ(found.size(), 1u);
    Bstr address;
    ASSERT_EQ(found[0]->get_Address(&address), automation::S_OK);
    EXPECT_EQ(address.utf8(), "TCPIP0::10.0.0.7::inst0::INSTR");
}

TEST(LanFinders, SearchesRunAfterTheFindersWithThePatternAndListNothingTwice) {
    ASSERT_EQ(veld::register_lan_finder(two_bench_instruments), automation::S_OK);
    ASSERT_EQ(veld::register_lan_search(network_search), automation::S_OK);
    ASSERT_EQ(veld::register_lan_search(network_search), automation::S_OK);  // counts once
    EXPECT_EQ(find(u"TCPIP"), (std::vector<std::string>{"TCPIP0::10.0.0.7::inst0::INSTR",
                                                         "TCPIP1::10.0.0.8::gpib0,5::INSTR",
                                                         "TCPIP0::192.168.4.20::inst0::INSTR"}));
    EXPECT_EQ(find(u"TCPIP0::192.*"), (std::vector<std::string>{"TCPIP0::192.168.4.20::inst0::INSTR"}));
    EXPECT_EQ(g_patterns_searched, (std::vector<std::u16string>{u"TCPIP*", u"TCPIP0::192.*"}));
    EXPECT_EQ(veld::register_lan_search(nullptr), automation::E_POINTER);
}

TEST(LanFinders, AFinderThatThrowsFailsTheSearchWithItsText) {
    ASSERT_EQ(veld::register_lan_finder(broken), automation::S_OK);
    automation::HRESULT hr = automation::S_OK;
    EXPECT_TRUE(find(u"TCPIP*", &hr).empty());
    EXPECT_EQ(hr, io::NVLIO_E_FAILED);
    EXPECT_EQ(automation::read_error_fields(automation::take_error_info().get()).description.utf8(),
              "the bench list is unreadable");
}

}  // namespace

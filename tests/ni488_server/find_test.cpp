// Find: listeners on every board ("GPIB*") and on one board ("GPIB0"), an empty board,
// refused patterns, and the I/O manager reaching the object by address.
#include <string>
#include <vector>

#include "ni488_test_support.h"
#include "platform/automation/dispatch.h"
#include "platform/io_library/io_manager.h"

namespace zeta::ni488 {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A null list becomes an empty vector, so a Find that hands out no array can be checked with
// IsEmpty and against a count of 0.
std::vector<std::string> texts(const SafeArray& list) {
    std::vector<std::string> out;
    if (list.is_null()) return out;
    for (const Bstr& b : list.data<Bstr>()) out.push_back(b.utf8());
    return out;
}

class FindTest : public SimBusTest {
protected:
    /// Find on a new object: the count, the addresses and the result.
    HRESULT find(const std::u16string& pattern, std::vector<std::string>* found, IIOGpib* object = nullptr) {
        // Holds the new object alive until Find has returned; an object passed in stays with the
        // caller, who can inspect it afterwards.
        ComPtr<IIOGpib> own;
        if (!object) {
            own = make_gpib();
            object = own.get();
        }
        // Starts at -1, which no list size can equal, so a Find that returns without writing the
        // count fails the check below.
        std::int32_t count = -1;
        SafeArray list;
        const HRESULT hr = object->Find(Bstr(pattern), &count, &list);
        *found = texts(list);
        // Runs for refused patterns too, so those must report 0. It is an EXPECT because an ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_EQ(count, static_cast<std::int32_t>(found->size()));
        return hr;
    }
};

TEST_F(FindTest, EveryBoardListsItsInstruments) {
    configure("board 0 pad 0; device 0 5; device 0 18");
    ComPtr<IIOGpib> io = make_gpib();
    std::vector<std::string> found;
    ASSERT_EQ(find(u"GPIB*", &found, io.get()), S_OK);
    // The order is by address number: as text, 18 would come before 5.
    EXPECT_THAT(found, ElementsAre("GPIB0::5::INSTR", "GPIB0::18::INSTR"));
    // Boards 1 to 9 do not open and are skipped; the board's own address is not asked.
    EXPECT_THAT(calls("ibfindA"), ::testing::SizeIs(10));
    EXPECT_THAT(call_log(), ::testing::Not(HasSubstr("ibln(0, 0, 0")));
    // Primary addresses run from 0 to 30, which is 31; without the board's own address 0, 30 are
    // asked.
    EXPECT_THAT(calls("ibln"), ::testing::SizeIs(30));
    std::int32_t timeout = 0;
    io->get_Timeout(&timeout);
    EXPECT_EQ(timeout, 10000);  // what the scan set stays
    Bstr address;
    io->get_Address(&address);
    EXPECT_EQ(address, u"GPIB0");  // the last connection made
}

// With the board at 5, address 0 is an ordinary instrument, so the address left out must follow
// the board's configuration and not be a fixed 0. The lower-case pattern also shows that case does
// not matter, while the addresses come back in capitals.
TEST_F(FindTest, BoardAddressIsSkipped) {
    configure("board 0 pad 5; device 0 0; device 0 18");
    std::vector<std::string> found;
    ASSERT_EQ(find(u"gpib*", &found), S_OK);
    EXPECT_THAT(found, ElementsAre("GPIB0::0::INSTR", "GPIB0::18::INSTR"));
    EXPECT_THAT(call_log(), ::testing::Not(HasSubstr("ibln(0, 5, 0")));
}

TEST_F(FindTest, AnEmptyBoardIsListedItself) {
    configure("board 0 pad 0");
    std::vector<std::string> found;
    ASSERT_EQ(find(u"GPIB*", &found), S_OK);
    EXPECT_THAT(found, ElementsAre("GPIB0"));
    EXPECT_THAT(calls("ibln"), ::testing::SizeIs(1));  // the first refusal ends the scan
}

// An empty board is listed only while nothing has been found before it. In the first bus, board 1
// follows GPIB0::9 and is dropped; in the second, board 0 is empty and comes first, so it stays in
// the list even though board 1 then adds an instrument.
TEST_F(FindTest, AnEmptyBoardAfterInstrumentsIsNotListed) {
    configure("board 0 pad 0; device 0 9; board 1 pad 0; board 2 pad 0; device 2 4");
    std::vector<std::string> found;
    ASSERT_EQ(find(u"GPIB*", &found), S_OK);
    EXPECT_THAT(found, ElementsAre("GPIB0::9::INSTR", "GPIB2::4::INSTR"));
    configure("board 0 pad 0; board 1 pad 0; device 1 4");
    ASSERT_EQ(find(u"GPIB*", &found), S_OK);
    EXPECT_THAT(found, ElementsAre("GPIB0", "GPIB1::4::INSTR"));
}

TEST_F(FindTest, OneBoard) {
    configure("board 0 pad 0; device 0 5; board 1 pad 0; device 1 7");
    std::vector<std::string> found;
    ASSERT_EQ(find(u"GPIB1", &found), S_OK);
    EXPECT_THAT(found, ElementsAre("GPIB1::7::INSTR"));
    // Checked before the next search, because the log keeps growing until it is cleared. One line
    // means board 0 was not opened.
    EXPECT_THAT(calls("ibfindA"), ElementsAre(HasSubstr("ibfindA(\"GPIB1\")")));
    ASSERT_EQ(find(u"GPIB5", &found), S_OK);  // no such board: nothing, and no failure
    EXPECT_THAT(found, IsEmpty());
}

TEST_F(FindTest, Refusals) {
    std::vector<std::string> found;
    // A wrong character after the prefix, nothing after it, and a wildcard other than the star.
    for (const std::u16string pattern : {u"GPIBX", u"GPIB", u"GPIB?"}) {
        const HRESULT hr = find(pattern, &found);
        // Taking the error also clears it, so each pass sees only the error of its own pattern.
        const ErrorFields e = take_error();
        EXPECT_EQ(hr, io::NVLIO_E_BAD_PATTERN);
        EXPECT_EQ(e.description, u"Incorrect GPIB expression, must be in form of \"GPIB[0-9][*]\".");
        EXPECT_EQ(e.help_context, 107u);
        EXPECT_EQ(e.iid, io::IIOManager::iid);
        EXPECT_THAT(found, IsEmpty());
    }
    // From here the log must stay empty through making the object as well as through Find.
    clear_call_log();
    // Another kind's pattern finds nothing here, and leaves the list untouched.
    ComPtr<IIOGpib> io = make_gpib();
    std::int32_t count = -1;
    // One element marks the array: a replaced or emptied list would no longer count 1. Find is
    // called directly because the helper starts from a null list, which could not show the
    // difference.
    SafeArray untouched = SafeArray::vector(automation::VT_BSTR, 1);
    ASSERT_EQ(io->Find(Bstr(u"COM*"), &count, &untouched), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(untouched.count(), 1u);
    EXPECT_THAT(call_log(), IsEmpty());

    // A connected object refuses.
    ComPtr<IIOGpib> connected = connect(u"GPIB0::18::INSTR");
    // The inner call runs first and leaves the error that failure_of then takes. The object is
    // released when the test body ends, before TearDown counts open descriptors.
    EXPECT_EQ(failure_of(find(u"GPIB*", &found, connected.get())),
              (Failure{io::NVLIO_E_FAILED, "Must close the session before object can be used for Find().", 107}));
}

TEST_F(FindTest, ScanErrorIsRecordedAndFindStillSucceeds) {
    configure("board 0 pad 0; device 0 5");
    // Device 5 is on the bus, so the empty result below comes from the failed call. Nor is GPIB0
    // listed in its place, as it would be for an empty board.
    ASSERT_TRUE(control().inject_error("ibln", 4));
    std::vector<std::string> found;
    ASSERT_EQ(find(u"GPIB0", &found), S_OK);
    EXPECT_THAT(found, IsEmpty());
    // The result is S_OK, so the pending error information is the only sign that the scan broke
    // off.
    EXPECT_EQ(take_error().description, u"Invalid argument to function call");
}

TEST_F(FindTest, ByNameThroughIDispatch) {
    configure("board 0 pad 0; device 0 5; device 0 18");
    ComPtr<IIOGpib> io = make_gpib();
    Variant count, list;
    ASSERT_EQ(automation::dispatch_call(io.get(), u"Find", automation::DISPATCH_METHOD,
                                        {Variant(u"GPIB*"), Variant::byref(automation::VT_VARIANT, &count),
                                         Variant::byref(automation::VT_VARIANT, &list)}),
              S_OK)
        << take_error().description.utf8();
    EXPECT_EQ(count, Variant(2));
    // Stops the test here if the type is wrong, since the next line dereferences the array.
    ASSERT_EQ(list.vt(), automation::VT_ARRAY | automation::VT_BSTR);
    EXPECT_THAT(texts(*list.as_array()), ElementsAre("GPIB0::5::INSTR", "GPIB0::18::INSTR"));
}

TEST_F(FindTest, TheManagerReachesTheObjectByAddress) {
    configure("board 0 pad 0; device 0 5; device 0 18");
    ComPtr<io::IIO> io;
    // The object arrives already connected: the query below works without a call to Connect.
    ASSERT_EQ(io::create_io(Bstr(u"GPIB0::18::INSTR"), io.put()), S_OK) << take_error().description.utf8();
    Bstr text;
    io->get_ComponentProgID(&text);
    EXPECT_EQ(text, u"NvlIONI488.GPIB.1");
    Variant answer;
    ASSERT_EQ(io->Query(Variant(u"*IDN?"), &answer), S_OK);
    // Ends this session before the search, which then starts with no connection held by the test.
    io.reset();

    std::vector<ComPtr<io::IIO>> list;
    ASSERT_EQ(io::find_instruments(Bstr(u"GPIB*"), &list), S_OK) << take_error().description.utf8();
    std::vector<std::string> addresses;
    for (const auto& item : list) {
        Bstr address;
        item->get_Address(&address);
        addresses.push_back(address.utf8());
    }
    EXPECT_THAT(addresses, ElementsAre("GPIB0::5::INSTR", "GPIB0::18::INSTR"));
}

}  // namespace
}  // namespace zeta::ni488

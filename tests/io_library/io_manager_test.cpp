// The I/O manager: routing of CreateIO by address prefix (case, longest prefix,
// later registration, unknown and empty addresses, what a connector reports),
// FindInstruments over the kinds a pattern selects (bad patterns, failing kinds),
// the collection it returns, kinds made by program identifier, and the manager as
// a class created by program identifier and called through IDispatch.
#include "platform/io_library/io_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "io_contract/type_library.h"
#include "platform/automation/convert.h"
#include "platform/automation/module.h"
#include "platform/io_library/io_collection.h"

using namespace zeta::automation;
using namespace zeta::io;

namespace {

// Each use expands to one override of an `IIO` method that answers E_NOTIMPL. The variadic part
// carries the unnamed parameter types, commas included, so methods of any arity fit. `override`
// makes the build fail if a listed signature no longer matches the interface.
#define NOT_USED(name, ...) \
    HRESULT name(__VA_ARGS__) override { return E_NOTIMPL; }

/// An I/O object that remembers the address it was connected to and says which kind
/// made it through InterfaceType. Find lists `finds` for any pattern and records it.
class FakeIO : public Object<FakeIO, DispatchImpl<IIO>> {
public:
    // Needed by `FindingIO`, whose constructor takes no arguments and fills the fields afterwards.
    FakeIO() = default;
    FakeIO(std::u16string kind_tag, std::u16string connected_to)
        : tag(std::move(kind_tag)), address(std::move(connected_to)) {}

    // Answered by get_InterfaceType; this is how a test learns which kind produced an object.
    std::u16string tag = u"fake";
    // Keeps this text until a Connect succeeds. The two-argument constructor sets it directly, so
    // objects made by `fake_kind` never go through Connect.
    std::u16string address = u"Not Connected";
    // Handed out whole by Find, whatever the pattern, so any narrowing seen in a result was done
    // by the caller.
    std::vector<std::u16string> finds;
    std::vector<std::u16string> find_patterns;
    // A failure code here makes Connect report an error and leave `address` as it was.
    HRESULT connect_result = S_OK;

    // Accepts any value that converts to text. `address` is assigned last, after both failure
    // exits, so a refused connection never looks connected.
    HRESULT Connect(const Variant& value) override {
        Bstr text;
        if (failed(to_bstr(value, &text))) return E_INVALIDARG;
        // Leaves error information behind as well as the code. The find tests rely on this to show
        // that a refused address does not leak a pending error out of a successful search.
        if (failed(connect_result)) return report_error(connect_result, IIO::iid, u"Fake", u"nothing at " + text.str());
        address = text.str();
        return S_OK;
    }
    HRESULT get_Address(Bstr* value) override {
        *value = address;
        return S_OK;
    }
    HRESULT get_InterfaceType(Bstr* value) override {
        *value = tag;
        return S_OK;
    }
    // With no finds, `count` becomes 0 and `addresses` is not touched, so a caller must look at
    // the count before using the array.
    HRESULT Find(const Bstr& pattern, std::int32_t* count, SafeArray* addresses) override {
        find_patterns.push_back(pattern.str());
        *count = static_cast<std::int32_t>(finds.size());
        if (finds.empty()) return S_OK;
        *addresses = SafeArray::vector(VT_BSTR, static_cast<std::uint32_t>(finds.size()));
        // Elements are assigned as `Bstr` objects in place, matching the VT_BSTR element type
        // given when the array was made.
        for (std::size_t i = 0; i < finds.size(); ++i) addresses->data<Bstr>()[i] = finds[i];
        return S_OK;
    }

    NOT_USED(get_ComponentManufacturer, Bstr*)
    NOT_USED(get_ComponentDescription, Bstr*)
    NOT_USED(get_ComponentVersion, Bstr*)
    NOT_USED(get_ComponentProgID, Bstr*)
    NOT_USED(put_LogInterface, VARIANT_BOOL)
    NOT_USED(get_LogInterface, VARIANT_BOOL*)
    NOT_USED(get_InstanceName, Bstr*)
    NOT_USED(put_InstanceName, const Bstr&)
    NOT_USED(CheckAddress, const Bstr&, VARIANT_BOOL*)
    NOT_USED(Clear)
    NOT_USED(Unused105)
    NOT_USED(Unused106)
    NOT_USED(Enter, Variant*, const Bstr&)
    NOT_USED(get_Initializer, IInitialize**)
    NOT_USED(Output, const Variant&)
    NOT_USED(Read, IResponse**)
    NOT_USED(get_BufferSize, std::int32_t*)
    NOT_USED(put_BufferSize, std::int32_t)
    NOT_USED(ReadBytes, std::int32_t*, SafeArray*)
    NOT_USED(get_ReadTerminator, std::int16_t*)
    NOT_USED(put_ReadTerminator, std::int16_t)
    NOT_USED(Query, const Variant&, Variant*)
    NOT_USED(get_Timeout, std::int32_t*)
    NOT_USED(put_Timeout, std::int32_t)
    NOT_USED(get_Writer, IWrite**)
    NOT_USED(WriteBytes, std::int32_t, SafeArray*)
    NOT_USED(get_WriteTerminator, std::int16_t*)
    NOT_USED(put_WriteTerminator, std::int16_t)
};

#undef NOT_USED

// Uses EXPECT rather than ASSERT because the gtest ASSERT macros return without a value and so do
// not compile in a function that returns one.
std::u16string tag_of(IIO* io) {
    Bstr t;
    EXPECT_EQ(io->get_InterfaceType(&t), S_OK);
    return t.str();
}
std::u16string address_of(IIO* io) {
    Bstr a;
    EXPECT_EQ(io->get_Address(&a), S_OK);
    return a.str();
}
// Takes the pending error information away as it reads it. Call it once per failure and keep the
// result when several fields are to be checked.
ErrorFields taken() { return read_error_fields(take_error_info().get()); }

/// A kind that connects a FakeIO tagged `tag` and finds the given addresses.
IOKind fake_kind(std::u16string tag, std::vector<std::u16string> prefixes, std::vector<std::u16string> finds = {}) {
    IOKind k;
    k.prefixes = std::move(prefixes);
    // Copied, not moved: both lambdas below still capture `tag`.
    k.name = tag;
    // Captures by value because the kind outlives this call. The address goes into the object
    // unchanged, so a test can see exactly what the router passed on. `detach` gives the reference
    // to the caller's pointer.
    k.connect = [tag](const Bstr& address, IIO** io) -> HRESULT {
        *io = make_object<FakeIO>(tag, address.str()).detach();
        return S_OK;
    };
    // Filters its own list with `address_matches` and appends the hits in list order. No match is
    // still S_OK.
    k.find = [tag, finds](const Bstr& pattern, std::vector<ComPtr<IIO>>* found) -> HRESULT {
        for (const std::u16string& a : finds)
            if (address_matches(pattern.view(), a)) found->push_back(make_object<FakeIO>(tag, a));
        return S_OK;
    };
    return k;
}

// Keeps the order of the list, so comparing the result with an expected vector also checks the
// order in which kinds and their devices were reported.
std::vector<std::u16string> addresses(const std::vector<ComPtr<IIO>>& list) {
    std::vector<std::u16string> out;
    for (const auto& io : list) out.push_back(address_of(io.get()));
    return out;
}

// ---- CreateIO routing ----

class Routing : public ::testing::Test {
protected:
    // Each member registers its kind when the fixture is built and withdraws it when the fixture
    // goes, so tests do not see one another's kinds. The declaration order is also the order in
    // which the "*" search is expected to list the devices.
    ScopedIOKind gpib{fake_kind(u"gpib", {u"GPIB"}, {u"GPIB0::5::INSTR", u"GPIB0::18::INSTR"})};
    // Its prefix begins with the whole of "GPIB", so any address of this kind also fits the kind
    // above; only the longest-prefix rule separates them. It finds nothing.
    ScopedIOKind vxi{fake_kind(u"vxi", {u"GPIB-VXI"})};
    // One kind with two unrelated spellings; both must reach the same connector.
    ScopedIOKind lan{fake_kind(u"lan", {u"TCPIP", u"lan["}, {u"TCPIP0::10.0.0.7::inst0::INSTR"})};
    ScopedIOKind serial{fake_kind(u"serial", {u"ASRL", u"COM"}, {u"COM1", u"COM2"})};
    ScopedIOKind sim{fake_kind(u"sim", {u"SIM"}, {u"SIM::bench1"})};
};

TEST_F(Routing, ByPrefixWithoutCaseLongestWins) {
    // Stops here if registration failed, which would otherwise show up below as confusing routing
    // errors.
    ASSERT_EQ(gpib.result(), S_OK);
    struct Case {
        const char16_t* address;
        const char16_t* kind;
        const char16_t* passed;  // what the connector received
    };
    // "GPIB-VXI0::3" starts with both "GPIB" (4 characters) and "GPIB-VXI" (8), and the longer one
    // wins. Prefixes are compared without case, yet the connector gets the address in its original
    // case. Blanks and tabs around it are removed first, as the TCPIP row shows.
    const Case cases[] = {
        {u"GPIB0::5::INSTR", u"gpib", u"GPIB0::5::INSTR"},
        {u"gpib1,7", u"gpib", u"gpib1,7"},
        {u"GPIB-VXI0::3", u"vxi", u"GPIB-VXI0::3"},
        {u"gpib-vxi0", u"vxi", u"gpib-vxi0"},
        {u"  TCPIP0::10.0.0.7::inst0::INSTR \t", u"lan", u"TCPIP0::10.0.0.7::inst0::INSTR"},
        {u"lan[10.0.0.7]:hpib7,18", u"lan", u"lan[10.0.0.7]:hpib7,18"},
        {u"COM1::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR", u"serial",
         u"COM1::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {u"ASRL3::INSTR", u"serial", u"ASRL3::INSTR"},
        {u"sim::bench1", u"sim", u"sim::bench1"},
    };
    for (const Case& c : cases) {
        // A new pointer for each row, so an object from an earlier row cannot satisfy the checks
        // of a later one.
        ComPtr<IIO> io;
        ASSERT_EQ(create_io(Bstr(c.address), io.put()), S_OK) << utf16_to_utf8(c.address);
        EXPECT_EQ(tag_of(io.get()), c.kind) << utf16_to_utf8(c.address);
        EXPECT_EQ(address_of(io.get()), c.passed);
    }
}

TEST_F(Routing, UnknownOrEmptyAddressIsABadConnectString) {
    for (const char16_t* address : {u"XYZ0::1", u"GPB0", u"", u"   ", u"LA"}) {
        ComPtr<IIO> io;
        EXPECT_EQ(create_io(Bstr(address), io.put()), NVLIO_E_FAILED) << utf16_to_utf8(address);
        EXPECT_FALSE(io);
        const ErrorFields f = taken();
        EXPECT_TRUE(f.description.view().starts_with(u"Bad Connect String")) << f.description.utf8();
        // No connector was chosen, so the error is reported for the manager's interface and not
        // for `IIO`.
        EXPECT_EQ(f.iid, IIOManager::iid);
        EXPECT_EQ(f.source, u"NvlIOUtils.NvlIOManager.1");
        EXPECT_EQ(f.help_file, u"NvlIOUtils.hlp");
    }
    // The address is a valid one here, so the null result pointer alone causes the failure.
    EXPECT_EQ(create_io(Bstr(u"GPIB0"), nullptr), E_POINTER);
}

TEST_F(Routing, LaterRegistrationOfAPrefixWinsUntilItGoes) {
    ComPtr<IIO> io;
    {
        // Registers "sim" while the fixture holds "SIM". The two count as the same prefix because
        // case is ignored, and the newer registration takes over.
        ScopedIOKind other(fake_kind(u"other-sim", {u"sim"}));
        ASSERT_EQ(create_io(Bstr(u"SIM::x"), io.put()), S_OK);
        EXPECT_EQ(tag_of(io.get()), u"other-sim");
        // The shadowed kind does not answer FindInstruments for that prefix either.
        std::vector<ComPtr<IIO>> found;
        ASSERT_EQ(find_instruments(Bstr(u"SIM*"), &found), S_OK);
        EXPECT_TRUE(found.empty());
    }
    // `other` was withdrawn at the closing brace, which uncovers the fixture's kind again;
    // registering over a prefix hides the older kind but does not remove it.
    ASSERT_EQ(create_io(Bstr(u"SIM::x"), io.put()), S_OK);
    EXPECT_EQ(tag_of(io.get()), u"sim");
}

TEST(RoutingFailures, ConnectorResultsPassThrough) {
    // Fails and leaves its own error information, which must reach the caller unaltered.
    IOKind failing;
    failing.prefixes = {u"FAIL"};
    failing.connect = [](const Bstr&, IIO**) {
        return report_error(NVLIO_E_TIMEOUT, IIO::iid, u"Fake.IO", u"Timeout occurred", u"NvlIOUtils.hlp", 40);
    };
    // Fails with a bare code and no error information.
    IOKind silent;
    silent.prefixes = {u"SILENT"};
    silent.connect = [](const Bstr&, IIO**) { return E_ACCESSDENIED; };
    // Claims success but never sets the object pointer.
    IOKind empty;
    empty.prefixes = {u"NULL"};
    empty.connect = [](const Bstr&, IIO**) { return S_OK; };
    // Throws instead of returning. The lambda needs its explicit HRESULT return type, since a body
    // that only throws would be deduced as void.
    IOKind throwing;
    throwing.prefixes = {u"THROW"};
    throwing.connect = [](const Bstr&, IIO**) -> HRESULT { throw std::runtime_error("driver crashed"); };
    ScopedIOKind a(failing), b(silent), c(empty), d(throwing);

    ComPtr<IIO> io;
    // The code, source and description are all the connector's; the manager does not replace them
    // with its own.
    EXPECT_EQ(create_io(Bstr(u"FAIL0"), io.put()), NVLIO_E_TIMEOUT);
    ErrorFields f = taken();
    EXPECT_EQ(f.source, u"Fake.IO") << "the connector's own information";
    EXPECT_EQ(f.description, u"Timeout occurred");

    // The code still passes through unchanged. Only the missing error information is supplied,
    // under the manager's name.
    EXPECT_EQ(create_io(Bstr(u"SILENT0"), io.put()), E_ACCESSDENIED);
    f = taken();
    EXPECT_EQ(f.source, u"NvlIOUtils.NvlIOManager.1") << "filled in when the connector left none";
    EXPECT_FALSE(f.description.empty());

    // Success without an object is turned into a failure, so a caller that sees S_OK can use the
    // pointer.
    EXPECT_EQ(create_io(Bstr(u"NULL0"), io.put()), NVLIO_E_FAILED);
    EXPECT_EQ(taken().description, u"Could not open instrument.");

    // The exception stops at `create_io`: it becomes a failure code, and the text from what()
    // becomes the description.
    EXPECT_EQ(create_io(Bstr(u"THROW0"), io.put()), NVLIO_E_FAILED);
    EXPECT_EQ(taken().description, u"driver crashed");
}

TEST(Registration, RefusesIncompleteKinds) {
    // Has a prefix but no connector, so nothing could serve an address routed to it.
    IOKind no_connector;
    no_connector.prefixes = {u"X"};
    IOKind no_prefix = fake_kind(u"x", {});
    // One good prefix does not save the kind: the empty one beside it, which every address would
    // begin with, makes the whole registration fail.
    IOKind empty_prefix = fake_kind(u"x", {u"GPIB", u""});
    IOKind long_prefix = fake_kind(u"x", {std::u16string(65, u'P')});
    for (IOKind* k : {&no_connector, &no_prefix, &empty_prefix, &long_prefix}) {
        // Starts at a value other than 0, so the check for 0 proves that a refused registration
        // resets the cookie.
        IOKindCookie cookie = 99;
        EXPECT_EQ(register_io_kind(*k, &cookie), E_INVALIDARG);
        EXPECT_EQ(cookie, 0u);
        EXPECT_FALSE(taken().description.empty());
    }
    IOKindCookie cookie = 0;
    // The overload that takes the parts separately. The find function may be left empty, while the
    // connector may not.
    ASSERT_EQ(register_io_kind({u"TMP"}, [](const Bstr&, IIO**) { return E_FAIL; }, {}, &cookie), S_OK);
    // The newest registration is listed last.
    EXPECT_EQ(registered_io_kinds().back(), u"TMP");
    EXPECT_EQ(unregister_io_kind(cookie), S_OK);
    // Withdrawing a cookie a second time gives S_FALSE, which is still a success code, so a
    // repeated cleanup does no harm.
    EXPECT_EQ(unregister_io_kind(cookie), S_FALSE);
}

// ---- FindInstruments ----

TEST_F(Routing, PatternsSelectKinds) {
    struct Case {
        const char16_t* pattern;
        std::vector<std::u16string> expected;
    };
    // The pattern picks kinds as well as devices. "G*" is shorter than the prefix "GPIB" and still
    // reaches that kind. "gpib0::1*" keeps GPIB0::18 but drops GPIB0::5, whose next character is
    // 5. "*::INSTR" leaves out the COM and SIM devices, which lack that ending. "XYZ*" selects
    // nothing, which is an empty success, not an error.
    const Case cases[] = {
        {u"*", {u"GPIB0::5::INSTR", u"GPIB0::18::INSTR", u"TCPIP0::10.0.0.7::inst0::INSTR", u"COM1", u"COM2",
                u"SIM::bench1"}},
        {u"GPIB*", {u"GPIB0::5::INSTR", u"GPIB0::18::INSTR"}},
        {u"gpib0::1*", {u"GPIB0::18::INSTR"}},
        {u"G*", {u"GPIB0::5::INSTR", u"GPIB0::18::INSTR"}},
        {u"COM*", {u"COM1", u"COM2"}},
        {u"COM?", {u"COM1", u"COM2"}},
        {u"sim*", {u"SIM::bench1"}},
        {u"*::INSTR", {u"GPIB0::5::INSTR", u"GPIB0::18::INSTR", u"TCPIP0::10.0.0.7::inst0::INSTR"}},
        {u"XYZ*", {}},
    };
    for (const Case& c : cases) {
        std::vector<ComPtr<IIO>> found;
        ASSERT_EQ(find_instruments(Bstr(c.pattern), &found), S_OK) << utf16_to_utf8(c.pattern);
        EXPECT_EQ(addresses(found), c.expected) << utf16_to_utf8(c.pattern);
    }
}

TEST_F(Routing, BadPatterns) {
    for (const std::u16string& pattern : {std::u16string(), std::u16string(u"  "), std::u16string(u"GPIB *"),
                                          std::u16string(u"COM\u00e9*"), std::u16string(u"GP\x01IB"),
                                          std::u16string(257, u'*')}) {
        // Must stay empty: a bad pattern is refused before any kind can add to the list.
        std::vector<ComPtr<IIO>> found;
        EXPECT_EQ(find_instruments(Bstr(pattern), &found), NVLIO_E_BAD_PATTERN) << utf16_to_utf8(pattern);
        EXPECT_TRUE(found.empty());
        const ErrorFields f = taken();
        EXPECT_EQ(f.help_context, 107u);
        EXPECT_TRUE(f.description.view().starts_with(u"Bad search pattern")) << f.description.utf8();
    }
}

TEST(FindFailures, AFailingKindCountsOnlyWhenNothingElseAnswers) {
    IOKind broken = fake_kind(u"broken", {u"GPIB"});
    // Adds an object before it fails, to show that partial results of a failed kind are thrown
    // away.
    broken.find = [](const Bstr&, std::vector<ComPtr<IIO>>* found) {
        found->push_back(make_object<FakeIO>(u"broken", u"GPIB9"));  // dropped: the kind failed
        return report_error(NVLIO_E_BAD_PATTERN, IIO::iid, u"Fake.GPIB", u"Incorrect GPIB expression");
    };
    ScopedIOKind a(broken);
    ScopedIOKind b(fake_kind(u"serial", {u"COM"}, {u"COM1"}));

    std::vector<ComPtr<IIO>> found;
    // Both kinds are asked. COM1 was found, so the search succeeds and the failure of the other
    // kind is dropped.
    ASSERT_EQ(find_instruments(Bstr(u"*"), &found), S_OK);
    EXPECT_EQ(addresses(found), std::vector<std::u16string>{u"COM1"});
    // A successful search leaves no error pending, even though one kind reported one on the way.
    EXPECT_FALSE(take_error_info());

    // Emptied so that the next check sees only what the second search adds.
    found.clear();
    // Here the failing kind is the only one with anything to say, so its code, source and
    // description become the result of the search.
    EXPECT_EQ(find_instruments(Bstr(u"GPIBX"), &found), NVLIO_E_BAD_PATTERN);
    EXPECT_TRUE(found.empty());
    const ErrorFields f = taken();
    EXPECT_EQ(f.source, u"Fake.GPIB");
    EXPECT_EQ(f.description, u"Incorrect GPIB expression");
}

TEST(AddressMatches, Wildcards) {
    struct Case {
        const char16_t* pattern;
        const char16_t* address;
        bool match;
    };
    // The pattern must cover the whole address. "COM?" fails on "COM10" because ? takes the 1 and
    // the 0 is left over; "a*b" fails on "abc" because of the final c. A star may take nothing, so
    // "*" matches the empty address. In "a*b*c" against "aXXbYc" the stars take XX and Y.
    const Case cases[] = {
        {u"GPIB*", u"gpib0::5::INSTR", true}, {u"COM?", u"COM1", true},       {u"COM?", u"COM10", false},
        {u"*::INSTR", u"GPIB0::5::INSTR", true}, {u"*", u"", true},           {u"a*b*c", u"aXXbYc", true},
        {u"a*b", u"abc", false},              {u"*b*", u"abc", true},         {u"", u"x", false},
        {u"GPIB0", u"GPIB0", true},           {u"GPIB0", u"GPIB01", false},   {u"**x", u"abx", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(address_matches(c.pattern, c.address), c.match)
            << utf16_to_utf8(c.pattern) << " / " << utf16_to_utf8(c.address);
}

// ---- kinds made by program identifier ----

const Guid kFindClsid = Guid::literal("{3C1F6E52-9B0A-4D7C-8E21-5A4B3C2D1E0F}");

// Every object of the class finds the same two devices and records the patterns it
// was asked, so the test can see what the kind passed down.
std::vector<std::u16string> g_find_patterns;

// Default-constructible, so the class registration can create it by program identifier. The test
// never holds the objects that do the searching, which is why the patterns are recorded outside
// them.
class FindingIO : public FakeIO {
public:
    FindingIO() {
        tag = u"progid";
        // Three addresses are listed, but Connect refuses the one with "::13::", so two devices
        // remain.
        finds = {u"FAKEBUS0::4::INSTR", u"FAKEBUS0::9::INSTR", u"FAKEBUS0::13::INSTR"};
    }
    // The base call still returns all three addresses whatever the pattern, leaving the filtering
    // to the kind.
    HRESULT Find(const Bstr& pattern, std::int32_t* count, SafeArray* list) override {
        g_find_patterns.push_back(pattern.str());
        return FakeIO::Find(pattern, count, list);
    }
    HRESULT Connect(const Variant& value) override {
        Bstr text;
        to_bstr(value, &text);
        // Sets the failure before handing over to the base class, which then reports the error and
        // keeps the old address. Nothing resets it, so this object refuses every later Connect
        // too.
        if (text.view().find(u"::13::") != std::u16string_view::npos) connect_result = NVLIO_E_FAILED;
        return FakeIO::Connect(value);
    }
};

TEST(ProgIdKind, ConnectsAndFindsThroughObjectsOfTheClass) {
    // Makes the class creatable under both a versioned and an unversioned identifier. It is
    // declared before the kind and so is destroyed after it; the kind creates objects of this
    // class for connecting and for finding.
    LocalClassRegistration cls(ClassEntry{kFindClsid, create_instance<FindingIO>, "Zeta.TestFindIO.1",
                                          "Zeta.TestFindIO", "Test", ThreadingModel::Both});
    ASSERT_EQ(cls.result(), S_OK);
    ScopedIOKind kind(progid_io_kind("Zeta.TestFindIO", {u"FAKEBUS"}, u"Test bus"));
    ASSERT_EQ(kind.result(), S_OK);

    ComPtr<IIO> io;
    ASSERT_EQ(create_io(Bstr(u"fakebus0::4"), io.put()), S_OK);
    EXPECT_EQ(tag_of(io.get()), u"progid");
    // The address arrives in lower case as typed, although the prefix was registered in upper
    // case.
    EXPECT_EQ(address_of(io.get()), u"fakebus0::4");

    // "*" is narrowed to the kind's own interfaces; the address that does not
    // connect is left out.
    g_find_patterns.clear();
    std::vector<ComPtr<IIO>> found;
    ASSERT_EQ(find_instruments(Bstr(u"*"), &found), S_OK);
    // A single entry also shows that the class was asked only once.
    EXPECT_EQ(g_find_patterns, std::vector<std::u16string>{u"FAKEBUS*"});
    EXPECT_EQ(addresses(found), (std::vector<std::u16string>{u"FAKEBUS0::4::INSTR", u"FAKEBUS0::9::INSTR"}));
    // Connecting to the ::13:: address reported an error during the search; it must not remain
    // after a success.
    EXPECT_FALSE(take_error_info());

    // A pattern of its own goes down as it is and filters the answer.
    g_find_patterns.clear();
    found.clear();
    ASSERT_EQ(find_instruments(Bstr(u"FAKEBUS0::9*"), &found), S_OK);
    EXPECT_EQ(g_find_patterns, std::vector<std::u16string>{u"FAKEBUS0::9*"});
    // Find answered with all three addresses again; only the one that fits the pattern is kept.
    EXPECT_EQ(addresses(found), std::vector<std::u16string>{u"FAKEBUS0::9::INSTR"});
}

TEST(ProgIdKind, UnknownProgIdFailsCleanly) {
    // Looked up in the registry too: one that cannot be opened, so no test leaves a file.
    setenv("ZETA_REGISTRY", "/proc/zeta-no-such-dir/registry.db", 1);
    ScopedIOKind kind(progid_io_kind("Zeta.NoSuchIOClass", {u"NOSUCH"}));
    ComPtr<IIO> io;
    // Any failure code will do here; what counts is that no object comes back and that a
    // description explains why.
    EXPECT_TRUE(failed(create_io(Bstr(u"NOSUCH0"), io.put())));
    EXPECT_FALSE(io);
    EXPECT_FALSE(taken().description.empty());
    std::vector<ComPtr<IIO>> found;
    // This kind alone is selected by the pattern, so its failure is the result of the whole
    // search.
    EXPECT_TRUE(failed(find_instruments(Bstr(u"NOSUCH*"), &found)));
    clear_error_info();
    // The checks in this test are EXPECT and not ASSERT. A failing ASSERT would return before this
    // line and leave the variable set for later tests.
    unsetenv("ZETA_REGISTRY");
}

// ---- the manager object and its collection ----

TEST_F(Routing, ManagerByProgIdThroughIDispatch) {
    // Must come before the manager is created by name, since this makes its class known.
    ASSERT_EQ(register_io_library_classes(), S_OK);
    ASSERT_EQ(register_io_library_classes(), S_OK) << "a second call is harmless";

    HRESULT hr = S_OK;
    ComPtr<IIOManager> manager = create<IIOManager>("NvlIOUtils.NvlIOManager", &hr);
    ASSERT_TRUE(manager) << hresult_hex(hr);
    EXPECT_TRUE(create<IIOManager>(CLSID_NvlIOManager));
    // Tells automation clients that error information left after a failed call on this interface
    // really belongs to it.
    EXPECT_EQ(manager.try_query<ISupportErrorInfo>()->InterfaceSupportsErrorInfo(IIOManager::iid), S_OK);

    ComPtr<IDispatch> disp = manager.query<IDispatch>();
    Variant result;
    // Goes by method name and loosely typed arguments, the way a script would, and so also covers
    // the conversion of the string argument and of the returned object.
    ASSERT_EQ(dispatch_call(disp.get(), u"CreateIO", DISPATCH_METHOD, {Variant(u"COM2")}, &result), S_OK);
    ASSERT_EQ(result.vt(), VT_DISPATCH);
    // The object comes back as a plain IDispatch pointer, so it has to be queried for `IIO` before
    // its own methods can be used.
    ComPtr<IIO> io = ComPtr<IDispatch>(result.as_dispatch()).query<IIO>();
    EXPECT_EQ(address_of(io.get()), u"COM2");

    ExcepInfo e;
    // Invoke reports every failure of the method itself as DISP_E_EXCEPTION. The method's real
    // code is found in `scode` of the exception record.
    EXPECT_EQ(dispatch_call(disp.get(), u"CreateIO", DISPATCH_METHOD, {Variant(u"NOPE")}, &result, &e),
              DISP_E_EXCEPTION);
    EXPECT_EQ(e.scode, NVLIO_E_FAILED);
    EXPECT_EQ(e.bstrSource, u"NvlIOUtils.NvlIOManager.1");

    ComPtr<IIOCollection> list;
    ASSERT_EQ(manager->FindInstruments(Bstr(u"GPIB*"), list.put()), S_OK);
    std::int32_t count = 0;
    ASSERT_EQ(list->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
    // The same pointer held a collection from the call above. It must be null after the failure,
    // so no caller mistakes the old list for a new answer.
    EXPECT_EQ(manager->FindInstruments(Bstr(u"GPIB *"), list.put()), NVLIO_E_BAD_PATTERN);
    EXPECT_FALSE(list);
    clear_error_info();
}

TEST(Collection, ItemByPositionAndAddressAndEnumeration) {
    // The null sits in the middle on purpose: once it is dropped, COM1 moves up from third to
    // second place.
    std::vector<ComPtr<IIO>> items = {make_object<FakeIO>(u"a", u"GPIB0::5::INSTR"), nullptr,
                                      make_object<FakeIO>(u"b", u"COM1")};
    ComPtr<IIOCollection> list;
    ASSERT_EQ(make_io_collection(items, list.put()), S_OK);
    std::int32_t count = 0;
    ASSERT_EQ(list->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2) << "null entries are left out";

    struct Case {
        Variant index;
        HRESULT hr;
        const char16_t* address;
    };
    SafeArray arr = SafeArray::vector(VT_I4, 1);
    // Positions start at 1. A string that reads as a number is a position ("1"), any other is an
    // address compared without case ("com1"). The value 1e12 does not fit a 32-bit position and is
    // a bad index, not a wrapped one. Empty and missing values are bad indexes too, while an array
    // or an object is a type mismatch.
    const Case cases[] = {
        {Variant::i4(1), S_OK, u"GPIB0::5::INSTR"},
        {Variant::i2(2), S_OK, u"COM1"},
        {Variant::r8(2.0), S_OK, u"COM1"},
        {Variant(u"1"), S_OK, u"GPIB0::5::INSTR"},
        {Variant(u"com1"), S_OK, u"COM1"},
        {Variant::i4(0), DISP_E_BADINDEX, nullptr},
        {Variant::i4(3), DISP_E_BADINDEX, nullptr},
        {Variant::i4(-1), DISP_E_BADINDEX, nullptr},
        {Variant::r8(1e12), DISP_E_BADINDEX, nullptr},
        {Variant(u"COM9"), DISP_E_BADINDEX, nullptr},
        {Variant(), DISP_E_BADINDEX, nullptr},
        {Variant::missing(), DISP_E_BADINDEX, nullptr},
        {Variant::array(arr), DISP_E_TYPEMISMATCH, nullptr},
        {Variant::unknown(items[0].get()), DISP_E_TYPEMISMATCH, nullptr},
    };
    for (const Case& c : cases) {
        ComPtr<IIO> io;
        EXPECT_EQ(list->get_Item(c.index, io.put()), c.hr) << debug_string(c.index);
        // A null `address` marks the rows that must fail; those must leave no object and must
        // explain themselves.
        if (c.address) {
            ASSERT_TRUE(io);
            EXPECT_EQ(address_of(io.get()), c.address);
        } else {
            EXPECT_FALSE(io);
            EXPECT_FALSE(taken().description.empty()) << debug_string(c.index);
        }
    }
    // By reference, as a script engine passes a variable.
    Variant position = Variant::i4(2);
    ComPtr<IIO> io;
    // The variant holds only a pointer to `position`, which therefore has to live through the
    // call.
    ASSERT_EQ(list->get_Item(Variant::byref(VT_VARIANT, &position), io.put()), S_OK);
    EXPECT_EQ(address_of(io.get()), u"COM1");

    // For-each: the enumerator hands out the items as VT_DISPATCH, in order.
    ComPtr<IUnknown> unk;
    ASSERT_EQ(list->get__NewEnum(unk.put()), S_OK);
    ComPtr<IEnumVARIANT> e = unk.query<IEnumVARIANT>();
    Variant got[3];
    std::uint32_t fetched = 0;
    // Three are asked for and two exist, so the enumerator fills two and answers S_FALSE, the
    // usual sign that the sequence ended early.
    EXPECT_EQ(e->Next(3, got, &fetched), S_FALSE);
    // Checked with ASSERT because the lines below read `got[1]`, which is filled only if two items
    // came.
    ASSERT_EQ(fetched, 2u);
    ASSERT_EQ(got[1].vt(), VT_DISPATCH);
    EXPECT_EQ(address_of(ComPtr<IDispatch>(got[1].as_dispatch()).query<IIO>().get()), u"COM1");

    // And through IDispatch: Item is the default member.
    ComPtr<IDispatch> disp = list.query<IDispatch>();
    Variant r;
    Variant argv[] = {Variant::i4(1)};
    // One positional argument and no named ones.
    DispParams dp{argv, nullptr, 1, 0};
    ASSERT_EQ(disp->Invoke(DISPID_VALUE, GUID_NULL, 0, DISPATCH_PROPERTYGET, &dp, &r, nullptr, nullptr), S_OK);
    EXPECT_EQ(r.vt(), VT_DISPATCH);
    DispParams none{};
    // The request a for-each loop makes. It takes no arguments and yields the enumerator as
    // VT_UNKNOWN, unlike an item, which is VT_DISPATCH.
    ASSERT_EQ(disp->Invoke(DISPID_NEWENUM, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr), S_OK);
    EXPECT_EQ(r.vt(), VT_UNKNOWN);
}

}  // namespace

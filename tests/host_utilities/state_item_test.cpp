// The state manager's own state item (module NvlInstrumentState, created by program
// identifier) through WriteObjectToFile and ReadObjectFromFile: olefile finds the
// stream "Object" holding the count and the item bag (a property bag's contents
// form), and the item read back holds all five values, a multi-line description and
// a state that was never captured included.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "tests/host_utilities/host_test_support.h"
#include "tests/storage/storage_test_support.h"

namespace zeta::hostutil_test {
namespace {

using namespace storage_test;

constexpr char kItem[] = "NvlInstrumentState.ItemStateInfo";

class StateItemFileTest : public HostUtilTest {
protected:
    // Runs once, before the first test, because creating the item by program identifier needs the
    // module's registration. The registration has to outlast the handle: items are created only
    // after dlclose.
    static void SetUpTestSuite() {
        void* h = dlopen(ZETA_STATE_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
        ASSERT_NE(fn, nullptr);
        ASSERT_EQ(fn(), S_OK);
        dlclose(h);
    }
    // A failed ASSERT leaves only this helper, and the test goes on; the property's name in the
    // message tells which call it was.
    static void set(IDispatch* o, std::u16string_view name, Variant v) {
        ASSERT_EQ(dispatch_call(o, name, DISPATCH_PROPERTYPUT, {std::move(v)}), S_OK) << utf16_to_utf8(name);
    }
    // EXPECT, since ASSERT cannot be used in a function that returns a value. It also tells a
    // failed read from a property that is really empty, as "data" is in the second round.
    static Variant value(IDispatch* o, std::u16string_view name) {
        Variant v;
        EXPECT_EQ(dispatch_call(o, name, DISPATCH_PROPERTYGET, {}, &v), S_OK) << utf16_to_utf8(name);
        return v;
    }
    TempDir dir_;
};

TEST_F(StateItemFileTest, RoundTripsAndOlefileReadsTheItemBag) {
    const std::vector<std::uint8_t> state = pattern_bytes(7000, 4);
    // The round without data comes second and writes to the same path, over the longer file of the
    // first.
    for (bool captured : {true, false}) {
        SCOPED_TRACE(captured);
        HRESULT hr = S_OK;
        ComPtr<IDispatch> item = create<IDispatch>(kItem, &hr);
        ASSERT_TRUE(item) << hresult_hex(hr) << " " << description();
        set(item.get(), u"Name", Variant(u"Wide span"));
        set(item.get(), u"Description", Variant(u"first line\r\nsecond line"));
        set(item.get(), u"Model", Variant(u"K2601B"));
        set(item.get(), u"Version", Variant(u"A.02.10"));
        if (captured) set(item.get(), u"data", Variant(SafeArray::from<std::uint8_t>(VT_UI1, state, 1)));

        const std::string path = dir_.file("wide span.sta");
        ASSERT_EQ(util_->WriteObjectToFile(item.get(), Bstr::from_utf8(path)), S_OK) << description();
        int status = 0;
        const std::string seen = read_with_olefile(path, "Object", &status);
        ASSERT_EQ(status, 0) << seen;
        // Cuts out the hex digits between "data " (five characters) and the line end: for "data
        // 0400" with the line end at 9, the length is 9 - 0 - 5 = 4.
        const std::size_t at = seen.find("data ");
        ASSERT_NE(at, std::string::npos) << seen;
        const std::string data_hex = seen.substr(at + 5, seen.find('\n', at) - at - 5);
        // Count, then the bag's magic "ZBAG" and version 1.0.
        const std::size_t bag = data_hex.size() / 2 - 4;
        // The count is worked out from the stream's length, two digits a byte less the four count
        // bytes. A bag of 7100 bytes (0x1BBC) must give "bc1b0000". The fixed last byte holds for
        // bags below 16 MiB.
        EXPECT_EQ(data_hex.substr(0, 8), hex({static_cast<std::uint8_t>(bag), static_cast<std::uint8_t>(bag >> 8),
                                               static_cast<std::uint8_t>(bag >> 16), 0}));
        // Digits 8 to 23 are bytes 4 to 11 of the stream, the first eight behind the count.
        EXPECT_EQ(data_hex.substr(8, 16), "5a42414701000000");

        ComPtr<IDispatch> back;
        ASSERT_EQ(util_->ReadObjectFromFile(Bstr::from_utf8(kItem), Bstr::from_utf8(path), back.put()), S_OK)
            << description();
        EXPECT_EQ(value(back.get(), u"Name").as_bstr().utf8(), "Wide span");
        // The line break must come back as both characters; any line-end conversion on the way
        // would fail here.
        EXPECT_EQ(value(back.get(), u"Description").as_bstr().utf8(), "first line\r\nsecond line");
        EXPECT_EQ(value(back.get(), u"Model").as_bstr().utf8(), "K2601B");
        EXPECT_EQ(value(back.get(), u"Version").as_bstr().utf8(), "A.02.10");
        const Variant data = value(back.get(), u"data");
        if (captured) {
            // ASSERT, because the next line takes the value as an array of bytes.
            ASSERT_EQ(data.vt(), VT_ARRAY | VT_UI1);
            const auto got = data.as_array()->data<std::uint8_t>();
            EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), state);
        } else {
            // A state never captured must stay empty and not turn into an array of no bytes.
            EXPECT_EQ(data.vt(), VT_EMPTY);
        }
    }
}

}  // namespace
}  // namespace zeta::hostutil_test

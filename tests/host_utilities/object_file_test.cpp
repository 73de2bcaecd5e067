// Object files (.sta): a state item written by WriteObjectToFile comes back whole
// through ReadObjectFromFile, and olefile reads the stream "Object" (count, then the
// item's bytes). Files of another compound-file writer read too, with bytes after
// the counted ones ignored. Writing over a longer file leaves nothing of it; a new
// file takes the user's umask. Every bad file has its own result and a description
// naming the file: not a compound file, truncated, no "Object" stream, a count
// larger than the stream, an unknown class, a missing file or directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host_utilities/object_file.h"
#include "host_utilities/vc_utilities.h"
#include "tests/host_utilities/host_test_support.h"
#include "tests/storage/storage_test_support.h"

namespace zeta::hostutil_test {
namespace {

using namespace storage_test;
using hostutil::STG_E_DOCFILECORRUPT;
using hostutil::STG_E_FILENOTFOUND;
using hostutil::STG_E_INVALIDHEADER;
using hostutil::STG_E_PATHNOTFOUND;

// Puts out the lowest byte first whatever the machine's own byte order; the cast keeps only the
// low eight bits of each shift. 0x7FFFFFF0 becomes F0 FF FF 7F.
std::vector<std::uint8_t> le32(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ObjectFileTest : public HostUtilTest {
protected:
    void SetUp() override {
        HostUtilTest::SetUp();
        ASSERT_TRUE(dir_.ok());
    }
    // Also checks, for each failing read that goes through here, that no object was handed out. On
    // success the item reaches the caller only if out was given; the bad-file cases leave it null
    // and look at the result alone.
    HRESULT read(const std::string& path, ComPtr<StateItem>* out = nullptr) {
        ComPtr<IDispatch> obj;
        const HRESULT hr = util_->ReadObjectFromFile(Bstr::from_utf8(kStateItemProgId), Bstr::from_utf8(path), obj.put());
        // Static casts check nothing at run time. They hold because the class asked for is
        // kStateItemProgId, so the way down from IDispatch through PropertyBagHack ends at a real
        // StateItem; another program identifier must not be read through this helper.
        if (succeeded(hr) && out) *out = ComPtr<StateItem>(static_cast<StateItem*>(static_cast<PropertyBagHack*>(obj.get())));
        if (failed(hr)) {
            EXPECT_EQ(obj, nullptr);
        }
        return hr;
    }
    TempDir dir_;
};

TEST_F(ObjectFileTest, StateItemRoundTripsAndOlefileReadsIt) {
    // Compound files keep streams below 4096 bytes in the mini stream and longer ones in whole
    // sectors, so 6000 is sure to take the second way. With 512-byte sectors, 100000 bytes need
    // 196 of them, more than the 128 that one allocation table sector can map.
    for (std::size_t size : {std::size_t{0}, std::size_t{20}, std::size_t{6000}, std::size_t{100000}}) {
        SCOPED_TRACE(size);
        auto item = make_item(u"State 1", {});
        item->bag()->write(u"Data", Variant(SafeArray::from<std::uint8_t>(VT_UI1, pattern_bytes(size), 1)));
        const std::string path = dir_.file("state1.sta");
        ASSERT_EQ(util_->WriteObjectToFile(disp(item.get()), Bstr::from_utf8(path)), S_OK) << description();

        const auto bag = item->bag()->contents();
        int status = 0;
        const std::string seen = read_with_olefile(path, "Object", &status);
        ASSERT_EQ(status, 0) << seen;
        // The 4 is the count in front of the bag: a bag of 28 bytes makes a stream of 32. The line
        // end is part of the search, so 32 cannot match the start of 320.
        EXPECT_NE(seen.find("stream Object " + std::to_string(4 + bag.size()) + "\n"), std::string::npos) << seen;
        // Compares the stream from first byte to last; the closing line end makes surplus bytes
        // behind the bag fail the match.
        EXPECT_NE(seen.find("data " + hex(concat(le32(static_cast<std::uint32_t>(bag.size())), bag)) + "\n"),
                  std::string::npos);

        ComPtr<StateItem> back;
        ASSERT_EQ(read(path, &back), S_OK) << description();
        EXPECT_TRUE(back->bag()->equals(*item->bag()));
    }
}

TEST_F(ObjectFileTest, ReadsFilesOfAnotherWriterUpToTheCount) {
    auto item = make_item(u"Imported", {1, 2, 3});
    const auto bag = item->bag()->contents();
    // Behind the counted bytes, what an in-place overwrite of a longer item left.
    const auto stream = concat(concat(le32(static_cast<std::uint32_t>(bag.size())), bag), pattern_bytes(5000));
    const std::string path = dir_.file("theirs.sta");
    // The count says bag.size() while the stream is 5000 bytes longer, so a reader that went by
    // the stream's length would take in the pattern bytes too.
    ASSERT_TRUE(write_with_independent_writer(dir_, path, {{"Object", stream}}));
    ComPtr<StateItem> back;
    ASSERT_EQ(read(path, &back), S_OK) << description();
    EXPECT_TRUE(back->bag()->equals(*item->bag()));
}

TEST_F(ObjectFileTest, WritingOverALongerFileLeavesNothingOfIt) {
    const std::string path = dir_.file("state.sta");
    auto big = make_item(u"Big", {});
    big->bag()->write(u"Data", Variant(SafeArray::from<std::uint8_t>(VT_UI1, pattern_bytes(20000), 1)));
    ASSERT_EQ(util_->WriteObjectToFile(disp(big.get()), Bstr::from_utf8(path)), S_OK);
    auto small = make_item(u"Small", {7});
    ASSERT_EQ(util_->WriteObjectToFile(disp(small.get()), Bstr::from_utf8(path)), S_OK);
    const std::string seen = read_with_olefile(path);
    // Equality instead of a search: a second stream, or a length kept from the big item, would
    // change the listing.
    EXPECT_EQ(seen, "stream Object " + std::to_string(4 + small->bag()->contents().size()) + "\n");
    // The directory must hold the one file only, so a helper file left behind by either write
    // would show here.
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"state.sta"}));
}

TEST_F(ObjectFileTest, NewFileTakesTheUsersUmask) {
    // The mask belongs to the whole process. It is put back before the first ASSERT, which would
    // leave the test on failure and pass 027 on to the tests after it.
    const mode_t old = ::umask(027);
    const std::string path = dir_.file("new.sta");
    const HRESULT hr = util_->WriteObjectToFile(disp(make_item(u"n", {}).get()), Bstr::from_utf8(path));
    ::umask(old);
    ASSERT_EQ(hr, S_OK);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 0666 without the bits of 027 is 0640. A file created as private and never widened would show
    // 0600. The 07777 drops the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ObjectFileTest, BadFilesAreRefusedClearly) {
    auto item = make_item(u"x", {1});
    const auto bag = item->bag()->contents();
    const std::string good = dir_.file("good.sta");
    ASSERT_EQ(util_->WriteObjectToFile(disp(item.get()), Bstr::from_utf8(good)), S_OK);
    const auto good_bytes = read_bytes(good);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;  // empty: made with the independent writer from stream
        std::vector<std::uint8_t> stream;
        HRESULT hr;
        std::string text;  // part of the description
    };
    // The cuts need good.sta to be at least 1100 bytes long. 200 ends within the 512-byte header;
    // 1100 is past it, in the middle of a later sector. "onebyte.sta" is the nearest miss, a count
    // one above what is there, and "bag.sta" has a correct count of 4, so only the contents can be
    // refused.
    const Case cases[] = {
        {"text.sta", {'n', 'o', 't', ' ', 'c', 'f', 'b'}, {}, STG_E_INVALIDHEADER, "is not a compound file"},
        {"cut.sta", std::vector<std::uint8_t>(good_bytes.begin(), good_bytes.begin() + 1100), {}, STG_E_DOCFILECORRUPT,
         "is a truncated compound file"},
        {"header.sta", std::vector<std::uint8_t>(good_bytes.begin(), good_bytes.begin() + 200), {}, STG_E_DOCFILECORRUPT,
         "ends inside its header"},
        {"nostream.sta", {}, {}, STG_E_FILENOTFOUND, "holds no stream \"Object\""},
        {"count.sta", {}, concat(le32(0x7FFFFFF0), bag), E_FAIL,
         "claims 2147483632 bytes but holds only " + std::to_string(bag.size())},
        {"onebyte.sta", {}, concat(le32(static_cast<std::uint32_t>(bag.size() + 1)), bag), E_FAIL, "claims"},
        {"short.sta", {}, {1, 0}, E_FAIL, "ends before its byte count (2 bytes)"},
        {"bag.sta", {}, concat(le32(4), {'j', 'u', 'n', 'k'}), E_FAIL, "cannot read the properties"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file(c.name);
        // "nostream.sta" has file and stream both empty, so it is told by its name. Without that
        // branch it would get an empty "Object" stream and test a missing count instead of a
        // missing stream.
        if (!c.file.empty()) {
            write_bytes(path, c.file);
        } else if (std::string(c.name) == "nostream.sta") {
            ASSERT_TRUE(write_with_independent_writer(dir_, path, {{"Other", bag}}));
        } else {
            ASSERT_TRUE(write_with_independent_writer(dir_, path, {{"Object", c.stream}}));
        }
        EXPECT_EQ(read(path), c.hr) << hresult_hex(c.hr);
        const std::string d = description();
        EXPECT_NE(d.find(c.text), std::string::npos) << d;
        EXPECT_NE(d.find(path), std::string::npos) << d;
    }
}

TEST_F(ObjectFileTest, ArgumentsAndFileSystemFailures) {
    ComPtr<IDispatch> obj;
    const std::string good = dir_.file("good.sta");
    ASSERT_EQ(util_->WriteObjectToFile(disp(make_item(u"x", {}).get()), Bstr::from_utf8(good)), S_OK);
    // The file is a good one, so the refusal can only come from the class name.
    EXPECT_EQ(util_->ReadObjectFromFile(Bstr(u"No.Such.Class"), Bstr::from_utf8(good), obj.put()), E_INVALIDARG);
    EXPECT_EQ(obj, nullptr);

    const std::string absent = dir_.file("absent.sta");
    EXPECT_EQ(read(absent), STG_E_FILENOTFOUND);
    EXPECT_EQ(description(), "cannot open \"" + absent + "\": No such file or directory");

    // Here the directories are missing too, which has a result of its own, unlike the absent file
    // in an existing directory above.
    const std::string nodir = dir_.file("no/dir/state.sta");
    EXPECT_EQ(util_->WriteObjectToFile(disp(make_item(u"x", {}).get()), Bstr::from_utf8(nodir)), STG_E_PATHNOTFOUND);
    EXPECT_NE(description().find(nodir), std::string::npos);

    // An object without PropertyBagHack.
    auto plain = make_object<Embedded>();
    // Both refused writes aim at the good file, so that the read below can show they did not touch
    // it.
    EXPECT_EQ(util_->WriteObjectToFile(plain->dispatch(), Bstr::from_utf8(good)), E_NOINTERFACE);
    EXPECT_EQ(util_->WriteObjectToFile(nullptr, Bstr::from_utf8(good)), E_INVALIDARG);
    // What failed to be written left the earlier file as it was.
    ComPtr<StateItem> back;
    ASSERT_EQ(read(good, &back), S_OK);
    EXPECT_EQ(back->bag()->read(u"Name").as_bstr().utf8(), "x");
}

}  // namespace
}  // namespace zeta::hostutil_test

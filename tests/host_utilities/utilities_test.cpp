// The utility members that need no office host: the container search through sites,
// containers that are themselves embedded and IDebugContainer; the frame window
// through the control and in-place sites; FileSuffix; WriteVariantToTempFile (a
// whole file, the failure returned); stream persistence to a byte array and back.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host_utilities/vc_utilities.h"
#include "platform/storage/user_file.h"
#include "tests/host_utilities/host_test_support.h"
#include "tests/storage/storage_test_support.h"

namespace zeta::hostutil_test {
namespace {

using namespace storage_test;

// Fixture for the two container lookups. Each helper takes the control and passes out->put() as
// the result pointer, so a test sees the HRESULT and the object found. The util_ member and
// description() come from HostUtilTest.
class ContainerSearch : public HostUtilTest {
protected:
    HRESULT workbook_of(IDispatch* ctl, ComPtr<IDispatch>* out) {
        return util_->GetContainingExcelWorkbook(ctl, out->put());
    }
    HRESULT document_of(IDispatch* ctl, ComPtr<IDispatch>* out) {
        return util_->GetContainingWordDocument(ctl, out->put());
    }
};

// Workbook and document lookups run on one control. Success for one kind must not leak into the
// other, so a container of the wrong kind counts as not found.
TEST_F(ContainerSearch, ControlOnASheetFindsItsWorkbook) {
    auto book = make_object<WorkbookContainer>();
    auto ctl = embed_in(book.get());
    ComPtr<IDispatch> found;
    ASSERT_EQ(workbook_of(ctl->dispatch(), &found), S_OK);
    // Identity is checked, not just the kind. The container object is reachable through more than
    // one interface, so the cast picks the one handed to same_object.
    EXPECT_TRUE(same_object(found.get(), static_cast<ITestWorkbook*>(book.get())));
    // The same control is in no document.
    ComPtr<IDispatch> doc;
    // A failed search returns E_FAIL, leaves the result null and sets the description that a
    // caller can show.
    EXPECT_EQ(document_of(ctl->dispatch(), &doc), E_FAIL);
    EXPECT_EQ(doc, nullptr);
    EXPECT_EQ(description(), "The control is not contained in a document");
}

TEST_F(ContainerSearch, ControlInADocumentFindsItsDocument) {
    auto document = make_object<DocumentContainer>();
    auto ctl = embed_in(document.get());
    ComPtr<IDispatch> found;
    ASSERT_EQ(document_of(ctl->dispatch(), &found), S_OK);
    EXPECT_TRUE(same_object(found.get(), static_cast<ITestDocument*>(document.get())));
    ComPtr<IDispatch> book;
    EXPECT_EQ(workbook_of(ctl->dispatch(), &book), E_FAIL);
}

// The chain is ctl, inner_form, outer_form, book: two containers on the way are neither workbook
// nor document. A search that looked just at the direct container would stop at inner_form and
// fail here.
TEST_F(ContainerSearch, ClimbsThroughContainersThatAreThemselvesEmbedded) {
    auto book = make_object<WorkbookContainer>();
    auto outer_form = embed_in(book.get());
    // An Embedded object plays both parts, control and container. The cast selects its container
    // side.
    auto inner_form = embed_in(static_cast<IOleContainer*>(outer_form.get()));
    auto ctl = embed_in(static_cast<IOleContainer*>(inner_form.get()));
    ComPtr<IDispatch> found;
    ASSERT_EQ(workbook_of(ctl->dispatch(), &found), S_OK);
    EXPECT_TRUE(same_object(found.get(), static_cast<ITestWorkbook*>(book.get())));
}

TEST_F(ContainerSearch, ControlWithoutAContainerNamesItsStandIn) {
    auto book = make_object<WorkbookContainer>();
    auto stand_in = embed_in(book.get());
    // The test host gives the control a site without a container.
    auto ctl = make_object<Embedded>(true);
    ctl->SetClientSite(make_object<Site>(nullptr, nullptr).get());
    ctl->put_DbgContainer(stand_in->dispatch());
    ComPtr<IDispatch> found;
    ASSERT_EQ(workbook_of(ctl->dispatch(), &found), S_OK);
    EXPECT_TRUE(same_object(found.get(), static_cast<ITestWorkbook*>(book.get())));

    // A stand-in that is not embedded, or none at all, ends the search.
    ctl->put_DbgContainer(static_cast<ITestWorkbook*>(book.get()));
    EXPECT_EQ(workbook_of(ctl->dispatch(), &found), E_FAIL);
    ctl->put_DbgContainer(nullptr);
    EXPECT_EQ(workbook_of(ctl->dispatch(), &found), E_FAIL);
}

// Three ways to have nothing to climb from: a null control, an object without IOleObject, and an
// embeddable object that was never given a site.
TEST_F(ContainerSearch, FailsPlainlyWithoutAnEmbeddedObject) {
    ComPtr<IDispatch> found;
    EXPECT_EQ(workbook_of(nullptr, &found), E_FAIL);
    auto item = make_item(u"x", {});
    EXPECT_EQ(workbook_of(disp(item.get()), &found), E_FAIL);
    EXPECT_EQ(description(), "The control is not an embedded object (no IOleObject)");
    // No site, no container, nothing named: no result.
    auto alone = make_object<Embedded>();
    EXPECT_EQ(workbook_of(alone->dispatch(), &found), E_FAIL);
}

// Here b sits in a, and a is then given a site whose container is b. A climb that merely followed
// containers would go round for ever, so the search has to notice the loop or limit its depth and
// report E_FAIL.
TEST_F(ContainerSearch, ContainersThatHoldEachOtherEndTheSearch) {
    auto a = make_object<Embedded>();
    auto b = embed_in(static_cast<IOleContainer*>(a.get()));
    a->SetClientSite(make_object<Site>(ComPtr<IOleContainer>(static_cast<IOleContainer*>(b.get())), nullptr).get());
    ComPtr<IDispatch> found;
    EXPECT_EQ(workbook_of(b->dispatch(), &found), E_FAIL);
    // Break the cycle so both are freed.
    a->Close(0);
    b->Close(0);
}

// The window handle travels from the Frame through the in-place site to the caller, so the number
// given to Frame must come back unchanged.
TEST_F(HostUtilTest, AppFrameWindowComesThroughTheControlAndInPlaceSites) {
    auto book = make_object<WorkbookContainer>();
    auto ctl = embed_in(book.get(), false, make_object<Frame>(0x2A01));
    std::int32_t hwnd = 0;
    ASSERT_EQ(util_->GetAppFrameWindow(ctl->dispatch(), &hwnd), S_OK);
    EXPECT_EQ(hwnd, 0x2A01);

    // A site that is not a control site, or no in-place site, or no site: E_FAIL.
    auto not_control = make_object<Embedded>();
    // This site has a container and a frame, and the final false takes away its control-site side.
    // The E_FAIL can therefore be put down to that one difference.
    not_control->SetClientSite(make_object<Site>(ComPtr<IOleContainer>(book.get()), make_object<Frame>(7), false).get());
    EXPECT_EQ(util_->GetAppFrameWindow(not_control->dispatch(), &hwnd), E_FAIL);
    // Embedded without a Frame argument, so the container is there but no frame window can be had.
    auto no_frame = embed_in(book.get());
    EXPECT_EQ(util_->GetAppFrameWindow(no_frame->dispatch(), &hwnd), E_FAIL);
    EXPECT_EQ(util_->GetAppFrameWindow(make_object<Embedded>()->dispatch(), &hwnd), E_FAIL);
    EXPECT_EQ(util_->GetAppFrameWindow(nullptr, &hwnd), E_FAIL);
}

// The suffix starts at the last dot of the last path component and keeps the dot and the letter
// case. Slash and backslash both end a directory part: in "C:dir.d\\noext" the last dot lies
// before the backslash, so the result is empty. A closing dot gives ".", and a name that begins
// with its sole dot is suffix from end to end.
TEST_F(HostUtilTest, FileSuffix) {
    struct Case {
        const char16_t* name;
        const char16_t* suffix;
    };
    const Case cases[] = {
        {u"state1.sta", u".sta"},
        {u"C:\\states\\state1.sta", u".sta"},
        {u"/home/u/states/state1.STA", u".STA"},
        {u"archive.tar.gz", u".gz"},
        {u"noext", u""},
        {u"/home/u/dir.d/noext", u""},
        {u"C:dir.d\\noext", u""},
        {u"C:file.sta", u".sta"},
        {u"C:", u""},
        {u"dir\\sub/file.", u"."},
        {u".profile", u".profile"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        Bstr suffix;
        ASSERT_EQ(util_->FileSuffix(Bstr(c.name), &suffix), S_OK);
        // Compared as UTF-8 so that a mismatch prints readable text, followed by the name that
        // caused it.
        EXPECT_EQ(suffix.utf8(), Bstr(c.suffix).utf8()) << Bstr(c.name).utf8();
    }
}

// Wraps bytes in a one-dimensional VT_UI1 array. The lower bound can be chosen because arrays from
// script hosts may start at 1 as well as 0.
Variant bytes_variant(const std::vector<std::uint8_t>& b, std::int32_t lower_bound = 0) {
    return Variant(SafeArray::from<std::uint8_t>(VT_UI1, b, lower_bound));
}

TEST_F(HostUtilTest, WriteVariantToTempFileWritesAWholeFile) {
    std::string dir;
    ASSERT_TRUE(storage::private_temp_directory(&dir).ok());
    // The process id keeps test runs that go on at the same time from writing to the same name.
    const std::string path = dir + "/k2600" + std::to_string(::getpid()) + ".wmf";
    write_bytes(path, pattern_bytes(5000));  // a longer file from an earlier run
    const auto content = pattern_bytes(300, 9);
    // The 300 bytes replace a file of 5000. Writing over the old file without cutting it would
    // leave 4700 old bytes behind, which the comparison below would show. The array starts at
    // index 1, so code that counted from 0 would shift or lose a byte.
    ASSERT_EQ(util_->WriteVariantToTempFile(bytes_variant(content, 1), Bstr::from_utf8(path)), S_OK) << description();
    EXPECT_EQ(read_bytes(path), content);
    // By reference, as a script passes it.
    Variant v = bytes_variant({1, 2, 3});
    // The variant holds a pointer to another variant, which must be followed before the array is
    // found.
    ASSERT_EQ(util_->WriteVariantToTempFile(Variant::byref(VT_VARIANT, &v), Bstr::from_utf8(path)), S_OK);
    EXPECT_EQ(read_bytes(path), (std::vector<std::uint8_t>{1, 2, 3}));
    std::remove(path.c_str());
}

// A failure of the file system gives E_FAIL with a description, while an argument of the wrong
// form gives E_INVALIDARG.
TEST_F(HostUtilTest, WriteVariantToTempFileReturnsTheFailure) {
    TempDir tmp;
    const std::string path = tmp.file("missing/dir/picture.wmf");
    EXPECT_EQ(util_->WriteVariantToTempFile(bytes_variant({1}), Bstr::from_utf8(path)), E_FAIL);
    // The text carries the path and the system's reason, so a caller can tell which file failed
    // and why.
    EXPECT_EQ(description(), "cannot create a file beside \"" + path + "\": No such file or directory");

    EXPECT_EQ(util_->WriteVariantToTempFile(Variant(u"text"), Bstr::from_utf8(tmp.file("a"))), E_INVALIDARG);
    // A 2 x 2 byte array has the right element type but two dimensions, so it is refused as well.
    EXPECT_EQ(util_->WriteVariantToTempFile(Variant(SafeArray(VT_UI1, {{2, 0}, {2, 0}})), Bstr::from_utf8(tmp.file("a"))),
              E_INVALIDARG);
    EXPECT_EQ(util_->WriteVariantToTempFile(bytes_variant({1}), Bstr(u"")), E_INVALIDARG);
    // None of the refused calls may leave a file in the directory, not even an empty one.
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

// Saves an item into a byte array and loads a fresh StateItem from it. Equal bags at the end show
// that the state went through the bytes alone, as the two objects share nothing else.
TEST_F(HostUtilTest, PersistObjectToVariantAndBackCopiesTheState) {
    auto item = make_item(u"State 1", {4, 5, 6});
    Variant data;
    ASSERT_EQ(util_->PersistObjectToVariant(disp(item.get()), &data), S_OK);
    ASSERT_EQ(data.vt(), VT_ARRAY | VT_UI1);
    // The array handed out is 1-based, so a caller indexing it must start at 1.
    EXPECT_EQ(data.as_array()->lbound(), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(data.as_array()->data<std::uint8_t>().begin(),
                                        data.as_array()->data<std::uint8_t>().end()),
              item->bag()->contents());

    auto copy = make_object<StateItem>();
    ASSERT_EQ(util_->PersistObjectFromVariant(disp(copy.get()), data), S_OK) << description();
    EXPECT_TRUE(copy->bag()->equals(*item->bag()));
}

TEST_F(HostUtilTest, PersistObjectFailures) {
    auto item = make_item(u"x", {});
    // With no place for the result the call is refused as a bad argument, before the question of
    // whether the object can be saved matters.
    EXPECT_EQ(util_->PersistObjectToVariant(disp(item.get()), nullptr), E_INVALIDARG);
    Variant data;
    // An Embedded object offers no stream persistence, so saving and loading both end in E_FAIL,
    // even though the data passed for loading is a proper byte array.
    auto no_stream = make_object<Embedded>();
    EXPECT_EQ(util_->PersistObjectToVariant(no_stream->dispatch(), &data), E_FAIL);
    EXPECT_EQ(util_->PersistObjectFromVariant(disp(item.get()), Variant(u"no bytes")), E_INVALIDARG);
    EXPECT_EQ(util_->PersistObjectFromVariant(no_stream->dispatch(), bytes_variant({1})), E_FAIL);
    // Bytes the object cannot load: the failure reaches the caller.
    EXPECT_EQ(util_->PersistObjectFromVariant(disp(item.get()), bytes_variant({'n', 'o', 'p', 'e'})), E_FAIL);
    // The message joins the utility's own words with the reason given by the property bag. Just
    // the start is matched, so the bag's detail may change freely.
    EXPECT_NE(description().find("the object cannot load the data: property bag:"), std::string::npos);
}

}  // namespace
}  // namespace zeta::hostutil_test

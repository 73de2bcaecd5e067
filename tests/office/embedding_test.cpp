// Embedded controls as the host utilities meet them: the walk over a workbook by
// dispatch identifier and interface identifier, the add path that puts a control on
// a very hidden sheet, the container search from the control through its site, the
// document's shapes by name, and controls whose class is gone by the time the file
// is opened again.
#include "platform/automation/enum_variant.h"
#include "platform/automation/ole.h"
#include "platform/automation/property_bag.h"
#include "platform/office/interfaces.h"
#include "tests/office/office_fixture.h"

namespace zeta::office::testing {
namespace {

// Finds and adds controls the way a numeric caller does, with by_id for members and query for
// interfaces, and mixes in named access to compare results. The helpers report a mismatch as a
// non-fatal failure and carry on, so a test asserts where it could not go on without the object.
// From a control, class_of asks for its class and containing climbs to its workbook or document.
// The last test alters the control's registration, which other tests here depend on, and must
// restore it before it ends.
constexpr Guid kWorkbookIid = Guid::literal("{000208DA-0000-0000-C000-000000000046}");
constexpr Guid kOLEObjectsIid = Guid::literal("{000208A3-0000-0000-C000-000000000046}");
constexpr Guid kOLEObjectIid = Guid::literal("{000208A2-0000-0000-C000-000000000046}");
constexpr Guid kDocumentIid = Guid::literal("{0002096B-0000-0000-C000-000000000046}");
constexpr Guid kShapesIid = Guid::literal("{0002099F-0000-0000-C000-000000000046}");
constexpr Guid kShapeIid = Guid::literal("{000209A0-0000-0000-C000-000000000046}");
constexpr Guid kOLEFormatIid = Guid::literal("{00020933-0000-0000-C000-000000000046}");
// The same value as CLSID_TestControl in the control module's header; the two have to change
// together.
constexpr Guid kTestControlClsid = Guid::literal("{A3D7E915-6C2B-4F08-9E41-7B5C3A2D8E60}");

// Invoke by number, the way the host utilities call.
Variant by_id(IDispatch* o, DISPID id, std::uint16_t flags, std::vector<Variant> args = {}) {
    // IDispatch takes its arguments last first: {a, b, c} is passed as {c, b, a}. Callers can
    // therefore write them in reading order.
    std::vector<Variant> reversed(args.rbegin(), args.rend());
    DISPID named = DISPID_PROPERTYPUT;
    DispParams p;
    p.rgvarg = reversed.data();
    p.cArgs = static_cast<std::uint32_t>(reversed.size());
    // A property put must mark the new value as the named argument DISPID_PROPERTYPUT. Named
    // arguments come first in rgvarg, so after the reversal the value has to be the last entry of
    // args. The pointer refers to a local that lives until Invoke returns.
    if (flags & DISPATCH_PROPERTYPUT) {
        p.rgdispidNamedArgs = &named;
        p.cNamedArgs = 1;
    }
    Variant result;
    ExcepInfo ei;
    const HRESULT hr = o->Invoke(id, GUID_NULL, LOCALE_EN_US, flags, &p, &result, &ei, nullptr);
    // Does not stop the test: after a failure the caller still gets result, whatever Invoke left
    // in it.
    EXPECT_EQ(hr, S_OK) << "dispid " << hresult_hex(id) << ": " << ei.bstrDescription.utf8();
    return result;
}

// A value of another type is reported and becomes a null pointer, so as_dispatch is not called on
// it.
ComPtr<IDispatch> as_object(const Variant& v) {
    EXPECT_EQ(v.vt(), VT_DISPATCH);
    return ComPtr<IDispatch>(v.vt() == VT_DISPATCH ? v.as_dispatch() : nullptr);
}

// A null object counts as E_POINTER, so an earlier step that failed shows up here as a failed
// expectation and not as a crash.
template <class I>
ComPtr<I> query(IUnknown* u, const Guid& iid) {
    ComPtr<I> out;
    EXPECT_EQ(u ? u->QueryInterface(iid, out.put_void()) : E_POINTER, S_OK) << iid.to_string();
    return out;
}

// The control itself is asked through IPersist, the base of the IPersistPropertyBag it implements;
// the host's OLE object plays no part.
CLSID class_of(IDispatch* control) {
    CLSID c;
    auto persist = ComPtr<IDispatch>(control).try_query<IPersist>();
    EXPECT_TRUE(persist);
    if (persist) persist->GetClassID(&c);
    return c;
}

// The container search: IOleObject -> client site -> container -> the wanted interface.
ComPtr<IDispatch> containing(IDispatch* control, const Guid& wanted) {
    auto ole = ComPtr<IDispatch>(control).try_query<IOleObject>();
    if (!ole) return nullptr;
    ComPtr<IOleClientSite> site;
    // GetClientSite can succeed and still give null when no site was set, so both are checked.
    if (failed(ole->GetClientSite(site.put())) || !site) return nullptr;
    ComPtr<IOleContainer> container;
    if (failed(site->GetContainer(container.put()))) return nullptr;
    ComPtr<IDispatch> found;
    // The result is not checked: a container without the wanted interface leaves found null, and
    // the negative checks below rely on that.
    container->QueryInterface(wanted, found.put_void());
    return found;
}

TEST(OfficeEmbedding, WorkbookWalkAndAddByNumber) {
    auto app = create_host(kSpreadsheetProgId);
    auto book = obj(obj(app.get(), u"Workbooks").get(), u"Add");
    auto wb = query<IDispatch>(book.get(), kWorkbookIid);
    // Both flags together let a member answer as a method or as a property get, as Item and
    // OLEObjects are called here.
    constexpr std::uint16_t kGet = DISPATCH_METHOD | DISPATCH_PROPERTYGET;

    // Add: the application, screen updating off, a very hidden sheet, a control on it.
    auto application = as_object(by_id(wb.get(), DISPID_Application, DISPATCH_PROPERTYGET));
    // Kept so that the add path can put back the setting it found once the control is in place.
    const Variant updating = by_id(application.get(), DISPID_ScreenUpdating, DISPATCH_PROPERTYGET);
    EXPECT_EQ(updating, Variant(true));
    by_id(application.get(), DISPID_ScreenUpdating, DISPATCH_PROPERTYPUT, {Variant(false)});
    auto sheets = as_object(by_id(wb.get(), DISPID_Worksheets, DISPATCH_PROPERTYGET));
    const Variant m = Variant::missing();
    // Each missing value stands for an optional argument left out; with no position given, the new
    // sheet comes first, as the Item(1) check below confirms.
    auto added = as_object(by_id(sheets.get(), DISPID_Add, DISPATCH_METHOD, {m, m, m, m}));
    // 2 is xlSheetVeryHidden, the constant the later check reads back.
    by_id(added.get(), DISPID_Visible, DISPATCH_PROPERTYPUT, {integer(2)});
    auto first = as_object(by_id(sheets.get(), DISPID_Item, kGet, {integer(1)}));
    EXPECT_EQ(get(first.get(), u"Name"), get(added.get(), u"Name"));
    auto oles = query<IDispatch>(as_object(by_id(first.get(), DISPID_OLEObjects, kGet)).get(), kOLEObjectsIid);
    std::vector<Variant> add_args = {text(u"ZetaOfficeTest.Control")};
    // Pads the class name with ten missing values to the eleven arguments of this Add; by_id then
    // reverses them, so the name ends up last in rgvarg.
    add_args.resize(11, m);
    auto ole = as_object(by_id(oles.get(), DISPID_Add, DISPATCH_METHOD, add_args));
    by_id(ole.get(), DISPID_OLEObject_Activate, DISPATCH_METHOD);
    auto control = as_object(by_id(ole.get(), DISPID_OLEObject_Object, DISPATCH_PROPERTYGET));
    by_id(application.get(), DISPID_ScreenUpdating, DISPATCH_PROPERTYPUT, {updating});
    EXPECT_EQ(get(app.get(), u"ScreenUpdating"), Variant(true));
    EXPECT_EQ(get(added.get(), u"Visible").as_i4(), xlSheetVeryHidden);
    EXPECT_EQ(get(control.get(), u"Text").as_bstr().view(), u"new");  // InitNew ran

    // Walk: every sheet's OLE objects through _NewEnum, the control by its class.
    ComPtr<IDispatch> found;
    const std::int32_t count = by_id(sheets.get(), DISPID_Count, DISPATCH_PROPERTYGET).as_i4();
    // The sheet the new workbook began with and the very hidden one: hiding a sheet does not take
    // it out of the count.
    EXPECT_EQ(count, 2);
    for (std::int32_t i = 1; i <= count; ++i) {
        auto sheet = as_object(by_id(sheets.get(), DISPID_Item, kGet, {integer(i)}));
        auto list = query<IDispatch>(as_object(by_id(sheet.get(), DISPID_OLEObjects, kGet)).get(), kOLEObjectsIid);
        // Skips the sheet without controls, so the enumerator is only asked for where there is
        // something to list.
        if (by_id(list.get(), DISPID_Count, DISPATCH_PROPERTYGET).as_i4() == 0) continue;
        const Variant e = by_id(list.get(), DISPID_NEWENUM, DISPATCH_PROPERTYGET);
        auto en = ComPtr<IUnknown>(e.as_unknown()).try_query<io::IEnumVARIANT>();
        ASSERT_TRUE(en);
        Variant item;
        std::uint32_t fetched = 0;
        // One item per call; at the end Next returns something other than S_OK, which ends the
        // loop.
        while (en->Next(1, &item, &fetched) == S_OK && fetched == 1) {
            auto item_ole = query<IDispatch>(item.as_dispatch(), kOLEObjectIid);
            auto object = as_object(by_id(item_ole.get(), DISPID_OLEObject_Object, DISPATCH_PROPERTYGET));
            if (class_of(object.get()) == kTestControlClsid) found = object;
        }
    }
    ASSERT_TRUE(found);
    // Compares object identity: the walk must reach the very control that Add made, not a second
    // instance with the same class.
    EXPECT_TRUE(same_object(found.get(), control.get()));

    // The container search from the control reaches its workbook, not a document.
    auto container = containing(control.get(), kWorkbookIid);
    ASSERT_TRUE(container);
    EXPECT_EQ(get(container.get(), u"Name"), get(book.get(), u"Name"));
    EXPECT_FALSE(containing(control.get(), kDocumentIid));
    EXPECT_EQ(get(control.get(), u"ContainerName"), get(book.get(), u"Name"));

    // The site is a control site with the OLE object as its extended control, and an
    // in-place site whose frame has a window.
    ComPtr<IOleClientSite> site;
    ASSERT_EQ(ComPtr<IDispatch>(control).query<IOleObject>()->GetClientSite(site.put()), S_OK);
    auto control_site = site.try_query<IOleControlSite>();
    ASSERT_TRUE(control_site);
    ComPtr<IDispatch> extended;
    ASSERT_EQ(control_site->GetExtendedControl(extended.put()), S_OK);
    // The control has no progID member of its own, so this answer shows that the extended control
    // is the host's object around it.
    EXPECT_EQ(get(extended.get(), u"progID").as_bstr().view(), u"ZetaOfficeTest.Control");
    auto in_place = site.try_query<IOleInPlaceSite>();
    ASSERT_TRUE(in_place);
    ComPtr<IOleInPlaceFrame> frame;
    ASSERT_EQ(in_place->GetWindowContext(frame.put()), S_OK);
    // Starts at 0 so that the check for a nonzero token proves GetWindow filled it in.
    WindowToken window = 0;
    EXPECT_EQ(frame->GetWindow(&window), S_OK);
    EXPECT_NE(window, 0u);

    // Once the workbook is closed the site has no container any more.
    call(book.get(), u"Close");
    // The test still holds the site after the close, so the site must report a failure and not
    // hand out the closed workbook.
    ComPtr<IOleContainer> gone;
    EXPECT_TRUE(failed(site->GetContainer(gone.put())));
}

TEST(OfficeEmbedding, UnknownControlClassFailsWithItsName) {
    auto app = create_host(kSpreadsheetProgId);
    // The returned workbook is not kept; the application holds it, and the next line reaches its
    // sheet through ActiveSheet.
    obj(obj(app.get(), u"Workbooks").get(), u"Add");
    auto oles = obj(obj(app.get(), u"ActiveSheet").get(), u"OLEObjects");
    Call c = invoke(oles.get(), u"Add", DISPATCH_METHOD, {text(u"No.Such.Control")});
    EXPECT_FALSE(c.ok());
    // The message must contain the requested class name, so a user can tell which control is not
    // available.
    EXPECT_NE(c.description.find("No.Such.Control"), std::string::npos) << c.description;
    // The failed Add must not leave an empty OLE object in the collection.
    EXPECT_EQ(get(oles.get(), u"Count").as_i4(), 0);
}

TEST(OfficeEmbedding, DocumentShapesByName) {
    auto app = create_host(kDocumentProgId);
    auto doc = query<IDispatch>(obj(obj(app.get(), u"Documents").get(), u"Add").get(), kDocumentIid);
    auto shapes = query<IDispatch>(obj(doc.get(), u"Shapes").get(), kShapesIid);
    EXPECT_EQ(get(shapes.get(), u"Count").as_i4(), 0);
    auto shape = query<IDispatch>(obj(shapes.get(), u"AddOLEControl", {text(u"ZetaOfficeTest.Control")}).get(), kShapeIid);
    // 12 is msoOLEControlObject.
    EXPECT_EQ(get(shape.get(), u"Type").as_i4(), 12);
    auto format = query<IDispatch>(obj(shape.get(), u"OLEFormat").get(), kOLEFormatIid);
    auto control = obj(format.get(), u"Object");
    EXPECT_EQ(class_of(control.get()), kTestControlClsid);
    auto item = obj(shapes.get(), u"Item", {integer(1)});
    // Reaching the shape again by position must lead to the same live control, not to a newly
    // created one.
    EXPECT_TRUE(same_object(obj(obj(item.get(), u"OLEFormat").get(), u"Object").get(), control.get()));
    auto container = containing(control.get(), kDocumentIid);
    ASSERT_TRUE(container);
    EXPECT_FALSE(containing(control.get(), kWorkbookIid));
    EXPECT_EQ(get(container.get(), u"Name"), get(doc.get(), u"Name"));
}

// The test control's registration removed and put back, for a file whose control
// cannot be made again.
HRESULT unregister_test_control() {
    // Loads the module directly to call its own unregister entry point. A module that does not
    // load gives E_FAIL, one without that entry E_NOTIMPL. The library is closed only after the
    // call, since fn points into it.
    void* h = dlopen(ZETA_TEST_CONTROL_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!h) return E_FAIL;
    auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllUnregisterServer"));
    const HRESULT hr = fn ? fn() : E_NOTIMPL;
    dlclose(h);
    return hr;
}

TEST(OfficeEmbedding, ControlWhoseClassIsGoneKeepsItsSavedProperties) {
    TempDir dir;
    const std::string file = dir.file("kept.xlsx");
    auto app = create_host(kSpreadsheetProgId);
    auto book = obj(obj(app.get(), u"Workbooks").get(), u"Add");
    auto ole = obj(obj(obj(app.get(), u"ActiveSheet").get(), u"OLEObjects").get(), u"Add", {text(u"ZetaOfficeTest.Control")});
    put(obj(ole.get(), u"Object").get(), u"Text", text(u"survives"));
    call(book.get(), u"SaveAs", {text(utf8_to_utf16(file))});
    call(book.get(), u"Close");

    // From here until register_module the checks are non-fatal. An ASSERT in between would leave
    // the test early with the class still unregistered, and later tests that add the control would
    // fail.
    ASSERT_EQ(unregister_test_control(), S_OK);
    auto reopened = obj(obj(app.get(), u"Workbooks").get(), u"Open", {text(utf8_to_utf16(file))});
    // The OLE object is still listed at its position; only asking it for the control fails, with
    // an error that names the class.
    auto dormant = obj(obj(obj(app.get(), u"ActiveSheet").get(), u"OLEObjects").get(), u"Item", {integer(1)});
    Call c = invoke(dormant.get(), u"Object", DISPATCH_PROPERTYGET, {});
    EXPECT_FALSE(c.ok());
    EXPECT_NE(c.description.find("ZetaOfficeTest.Control"), std::string::npos) << c.description;
    call(reopened.get(), u"Save");  // the bag goes back into the file unchanged
    call(reopened.get(), u"Close");

    // Must come before the next Open, so that the class can be created again when the control is
    // asked for.
    ASSERT_EQ(register_module(ZETA_TEST_CONTROL_MODULE), S_OK);
    auto again = obj(obj(app.get(), u"Workbooks").get(), u"Open", {text(utf8_to_utf16(file))});
    auto live = obj(obj(obj(obj(app.get(), u"ActiveSheet").get(), u"OLEObjects").get(), u"Item", {integer(1)}).get(),
                    u"Object");
    // The text has been through two saves, the second with no control to ask for its values. A
    // control started afresh by InitNew would say "new" instead.
    EXPECT_EQ(get(live.get(), u"Text").as_bstr().view(), u"survives");
    call(again.get(), u"Close");
}

}  // namespace
}  // namespace zeta::office::testing

// AddObjectToExcelWorkbook and AddObjectToWordDocument: find the control of a class
// in a workbook or document, or embed one. The hosts are reached only through
// IDispatch (the spreadsheet by dispatch identifier, the word processor by member
// name) and through their interfaces by identifier.
#include <optional>

#include "host_utilities/late_binding.h"
#include "host_utilities/vc_utilities.h"
#include "platform/automation/enum_variant.h"
#include "platform/automation/error_info.h"
#include "platform/automation/property_bag.h"
#include "platform/automation/module.h"
#include "platform/ui/message_box.h"

namespace zeta::hostutil {

using namespace automation;
using detail::fail;
using detail::get;
using detail::HostCallError;
using detail::int_of;
using detail::object_of;
using detail::put;
using detail::query_dispatch;

namespace {

// Dispatch identifiers of the spreadsheet's object model.
constexpr DISPID kWorksheets = 0x1EE;
constexpr DISPID kCount = 0x76;
constexpr DISPID kItem = 0xAA;
constexpr DISPID kOLEObjects = 0x31F;
// An identifier with the top bit set does not fit the signed DISPID as a positive number; the cast
// makes the change to a negative value explicit.
constexpr DISPID kObject = static_cast<DISPID>(0x80010419);
constexpr DISPID kApplication = 0x94;
constexpr DISPID kScreenUpdating = 0x17E;
constexpr DISPID kAdd = 0xB5;
constexpr DISPID kVisible = 0x22E;
constexpr DISPID kOLEObjectActivate = static_cast<DISPID>(0x80010130);

// Worksheet.Visible: hidden so that only a program can show it again.
constexpr std::int32_t kSheetVeryHidden = 2;
// Shape.Type of an OLE control.
constexpr std::int32_t kShapeOLEControlObject = 12;

// Automation's true is -1, not 1. find_or_add compares for equality, so an add argument of 1
// searches but embeds nothing.
constexpr BOOL kTrue = -1;

// The class identifier the embedded object reports, if it reports one.
std::optional<CLSID> class_of(IDispatch* object) {
    // Having no identifier is not an error: nullopt compares unequal to a CLSID, so the searches
    // simply pass over an object that lacks IPersist or whose GetClassID fails.
    if (!object) return std::nullopt;
    ComPtr<IPersist> persist;
    if (failed(object->QueryInterface(IPersist::iid, persist.put_void())) || !persist) return std::nullopt;
    CLSID clsid;
    if (failed(persist->GetClassID(&clsid))) return std::nullopt;
    return clsid;
}

// Placeholders for optional arguments that are left out, so that a call still passes a full list
// in the member's order. Callers overwrite the positions they want to give, such as args[0] for
// the ProgID.
std::vector<Variant> missing(std::size_t n) { return std::vector<Variant>(n, Variant::missing()); }

// Shows an error the host raised the way the user must see it: on top of every
// window, since it has no owner window.
void show_host_error(const std::string& description) {
    ui::MessageBoxRequest request;
    request.text = description;
    request.title = std::string(kHostErrorTitle);
    request.buttons = ui::MessageBoxButtons::Ok;
    request.topmost = true;
    ui::show_message_box(request);
}

// Only a failure of the host's own member opens a message box; a missing interface or object goes
// back to the caller without one. In both cases the text becomes the error description and the
// result is E_FAIL.
HRESULT embedding_failure(const HostCallError& e) {
    if (e.raised_by_host()) show_host_error(e.what());
    return fail(E_FAIL, std::string(e.what()));
}

// Puts the application's screen updating back on every way out.
class ScreenUpdatingGuard {
public:
    // saved is the value read before updating was switched off, not a fixed true, so an
    // application that already had updating off keeps it off.
    ScreenUpdatingGuard(ComPtr<IDispatch> app, Variant saved) : app_(std::move(app)), saved_(std::move(saved)) {}
    // When an exception unwinds add_to_workbook, this runs before the handler in find_or_add, so
    // updating has been put back before a message box opens. An exception leaving a destructor
    // would end the program, hence the handler for everything.
    ~ScreenUpdatingGuard() {
        if (!app_) return;
        try {
            SavedErrorInfo keep;
            put(app_.get(), kScreenUpdating, saved_, "Application.ScreenUpdating");
        } catch (...) {
            // Runs on every exit path: the embedding's own result is what the caller gets.
        }
    }
    /// Restores now and reports a failure.
    void restore() {
        // Emptying app_ first disarms the destructor, so the value is not written a second time
        // even when the put below throws. Such a throw makes the whole add fail with E_FAIL,
        // although the control is embedded by then.
        ComPtr<IDispatch> app = std::move(app_);
        put(app.get(), kScreenUpdating, saved_, "Application.ScreenUpdating");
    }
    // A copy would hold the application too and write the saved value a second time.
    ScreenUpdatingGuard(const ScreenUpdatingGuard&) = delete;
    ScreenUpdatingGuard& operator=(const ScreenUpdatingGuard&) = delete;

private:
    ComPtr<IDispatch> app_;
    Variant saved_;
};

// Goes through the sheets by index and through the OLE objects of a sheet by enumerator, and
// returns the first control whose class matches, or null when there is none. Hidden sheets belong
// to Worksheets as well, so a control that add_to_workbook placed on its very hidden sheet is
// found by a later call.
ComPtr<IDispatch> find_in_workbook(IDispatch* workbook, const CLSID& clsid) {
    ComPtr<IDispatch> sheets = object_of(get(workbook, kWorksheets, "Workbook.Worksheets"), IDispatch::iid,
                                         "Workbook.Worksheets");
    const std::int32_t count = int_of(get(sheets.get(), kCount, "Worksheets.Count"), "Worksheets.Count");
    // The host's collections count from 1: a count of 3 asks for items 1, 2 and 3, and a count of
    // 0 skips the loop.
    for (std::int32_t i = 1; i <= count; ++i) {
        ComPtr<IDispatch> sheet = object_of(get(sheets.get(), kItem, "Worksheets.Item", {Variant(i)}),
                                            IDispatch::iid, "Worksheets.Item");
        ComPtr<IDispatch> objects = object_of(get(sheet.get(), kOLEObjects, "Worksheet.OLEObjects"),
                                              IID_ExcelOLEObjects, "Worksheet.OLEObjects");
        // Sheets without OLE objects are left before the enumerator is requested, because a
        // missing enumerator is treated as an error below.
        if (int_of(get(objects.get(), kCount, "OLEObjects.Count"), "OLEObjects.Count") == 0) continue;
        Variant enum_value = get(objects.get(), DISPID_NEWENUM, "OLEObjects._NewEnum");
        // The enumerator may arrive as either kind of object pointer. A value of another type
        // leaves null here and is reported as no enumerator.
        IUnknown* enum_unknown = enum_value.vt() == VT_DISPATCH  ? enum_value.as_dispatch()
                                 : enum_value.vt() == VT_UNKNOWN ? enum_value.as_unknown()
                                                                 : nullptr;
        ComPtr<io::IEnumVARIANT> items;
        if (!enum_unknown || failed(enum_unknown->QueryInterface(io::IEnumVARIANT::iid, items.put_void())) || !items)
            throw HostCallError("OLEObjects._NewEnum gave no enumerator", false);
        for (;;) {
            Variant item;
            std::uint32_t fetched = 0;
            // S_FALSE marks the end of the enumeration. Anything else but S_OK with one item ends
            // this sheet in the same way, and the search goes on with the next sheet.
            if (items->Next(1, &item, &fetched) != S_OK || fetched != 1) break;
            ComPtr<IDispatch> ole_object = object_of(item, IID_ExcelOLEObject, "OLEObjects item");
            Variant embedded = get(ole_object.get(), kObject, "OLEObject.Object");
            IUnknown* raw = embedded.vt() == VT_DISPATCH ? embedded.as_dispatch() : embedded.as_unknown();
            if (!raw) continue;  // an object that is not running has no Object
            ComPtr<IDispatch> control = query_dispatch(raw, IDispatch::iid, "OLEObject.Object");
            if (class_of(control.get()) == clsid) return control;
        }
    }
    return nullptr;
}

// Embeds the control on a new sheet of its own and returns the control's object, which is not null
// because object_of throws when a value holds none. The order matters: updating is read, switched
// off and guarded before the workbook is changed, and the object is activated before its Object is
// read.
ComPtr<IDispatch> add_to_workbook(IDispatch* workbook, const Bstr& progid) {
    ComPtr<IDispatch> app =
        object_of(get(workbook, kApplication, "Workbook.Application"), IDispatch::iid, "Workbook.Application");
    Variant updating = get(app.get(), kScreenUpdating, "Application.ScreenUpdating");
    put(app.get(), kScreenUpdating, Variant(false), "Application.ScreenUpdating");
    // Made only after the write above has succeeded; if that one throws, the guard has nothing to
    // put back.
    ScreenUpdatingGuard guard(app, updating);

    ComPtr<IDispatch> sheets = object_of(get(workbook, kWorksheets, "Workbook.Worksheets"), IDispatch::iid,
                                         "Workbook.Worksheets");
    // The control goes on the sheet just added, wherever the host placed it among
    // the user's sheets.
    ComPtr<IDispatch> sheet = object_of(detail::invoke(sheets.get(), kAdd, DISPATCH_METHOD, missing(4), "Worksheets.Add"),
                                        IDispatch::iid, "Worksheets.Add");
    // Done while screen updating is still off, so the new sheet is not drawn before it is hidden.
    put(sheet.get(), kVisible, Variant(kSheetVeryHidden), "Worksheet.Visible");
    ComPtr<IDispatch> objects = object_of(get(sheet.get(), kOLEObjects, "Worksheet.OLEObjects"), IID_ExcelOLEObjects,
                                          "Worksheet.OLEObjects");
    // Only the first argument, the class to create, is given; the other ten are left to the host.
    std::vector<Variant> args = missing(11);
    args[0] = Variant(progid);
    ComPtr<IDispatch> ole_object = object_of(detail::invoke(objects.get(), kAdd, DISPATCH_METHOD, std::move(args),
                                                            "OLEObjects.Add"),
                                             IID_ExcelOLEObject, "OLEObjects.Add");
    // An OLE object that is not running has no Object, and object_of would then throw on the read
    // below, so the new object is activated first.
    detail::invoke(ole_object.get(), kOLEObjectActivate, DISPATCH_METHOD, {}, "OLEObject.Activate");
    ComPtr<IDispatch> control =
        object_of(get(ole_object.get(), kObject, "OLEObject.Object"), IDispatch::iid, "OLEObject.Object");
    // On success the value is put back here rather than in the destructor, which would swallow a
    // failure.
    guard.restore();
    return control;
}

// The counterpart of find_in_workbook for a document: one flat collection instead of sheets, with
// the first match or null as the result. Names are resolved on the object about to be called. Item
// belongs to the collection, so its identifier is looked up once before the loop, while Type and
// OLEFormat are looked up on the shape at hand.
ComPtr<IDispatch> find_in_document(IDispatch* document, const CLSID& clsid) {
    const DISPID shapes_id = detail::id_of(document, u"Shapes", "Document.Shapes");
    ComPtr<IDispatch> shapes = object_of(get(document, shapes_id, "Document.Shapes"), IID_WordShapes, "Document.Shapes");
    const std::int32_t count =
        int_of(get(shapes.get(), detail::id_of(shapes.get(), u"Count", "Shapes.Count"), "Shapes.Count"), "Shapes.Count");
    const DISPID item_id = detail::id_of(shapes.get(), u"Item", "Shapes.Item");
    for (std::int32_t i = 1; i <= count; ++i) {
        ComPtr<IDispatch> shape =
            object_of(get(shapes.get(), item_id, "Shapes.Item", {Variant(i)}), IID_WordShape, "Shapes.Item");
        const std::int32_t type =
            int_of(get(shape.get(), detail::id_of(shape.get(), u"Type", "Shape.Type"), "Shape.Type"), "Shape.Type");
        // Tested before OLEFormat is read: object_of throws when a value holds no object, so a
        // shape without an OLE format would otherwise end the whole search with an error.
        if (type != kShapeOLEControlObject) continue;
        ComPtr<IDispatch> format = object_of(
            get(shape.get(), detail::id_of(shape.get(), u"OLEFormat", "Shape.OLEFormat"), "Shape.OLEFormat"),
            IID_WordOLEFormat, "Shape.OLEFormat");
        Variant embedded =
            get(format.get(), detail::id_of(format.get(), u"Object", "OLEFormat.Object"), "OLEFormat.Object");
        IUnknown* raw = embedded.vt() == VT_DISPATCH ? embedded.as_dispatch() : embedded.as_unknown();
        // A control without an object is passed over, as in a workbook, rather than failing the
        // search.
        if (!raw) continue;
        ComPtr<IDispatch> control = query_dispatch(raw, IDispatch::iid, "OLEFormat.Object");
        if (class_of(control.get()) == clsid) return control;
    }
    return nullptr;
}

// Shorter than the workbook's version: the shape goes straight into the document, with no carrier
// sheet, no activation and no change to screen updating. A step that gives no object throws, so
// the result is not null.
ComPtr<IDispatch> add_to_document(IDispatch* document, const Bstr& progid) {
    const DISPID shapes_id = detail::id_of(document, u"Shapes", "Document.Shapes");
    ComPtr<IDispatch> shapes = object_of(get(document, shapes_id, "Document.Shapes"), IID_WordShapes, "Document.Shapes");
    // Only the class is given; position, size and anchor are left to the host.
    std::vector<Variant> args = missing(6);
    args[0] = Variant(progid);
    ComPtr<IDispatch> shape =
        object_of(detail::invoke(shapes.get(), detail::id_of(shapes.get(), u"AddOLEControl", "Shapes.AddOLEControl"),
                                 DISPATCH_METHOD, std::move(args), "Shapes.AddOLEControl"),
                  IID_WordShape, "Shapes.AddOLEControl");
    ComPtr<IDispatch> format = object_of(
        get(shape.get(), detail::id_of(shape.get(), u"OLEFormat", "Shape.OLEFormat"), "Shape.OLEFormat"),
        IID_WordOLEFormat, "Shape.OLEFormat");
    return object_of(get(format.get(), detail::id_of(format.get(), u"Object", "OLEFormat.Object"), "OLEFormat.Object"),
                     IDispatch::iid, "OLEFormat.Object");
}

using Finder = ComPtr<IDispatch> (*)(IDispatch*, const CLSID&);
using Adder = ComPtr<IDispatch> (*)(IDispatch*, const Bstr&);

// The shared path of both public calls; find and add_one carry the differences between the hosts.
// S_OK does not promise an object: when nothing matches and add is not kTrue, *obj stays null, so
// a caller has to test both. An object handed out carries a reference that the caller must
// release.
HRESULT find_or_add(IDispatch* host_object, const Guid& host_iid, std::string_view host_name, const Bstr& progid,
                    BOOL add, IDispatch** obj, Finder find, Adder add_one) noexcept {
    try {
        if (!obj) return E_POINTER;
        *obj = nullptr;
        if (!host_object) return fail(E_FAIL, "No " + std::string(host_name) + " given");
        CLSID clsid;
        // Resolved before the host is called, so an unregistered ProgID fails without touching the
        // workbook or document, and with the lookup's own code instead of E_FAIL.
        if (const HRESULT hr = clsid_from_progid(progid.view(), &clsid); failed(hr))
            return fail(hr, "No class is registered as \"" + progid.utf8() + "\"");
        ComPtr<IDispatch> host;
        // The inner handler keeps the host's description for the user; other exceptions, such as
        // running out of memory, pass on to the outer one.
        try {
            host = query_dispatch(host_object, host_iid, host_name);
            ComPtr<IDispatch> found = find(host.get(), clsid);
            // Because the search comes first, repeating a call with the same ProgID gives the
            // control already there instead of adding another.
            if (!found && add == kTrue) found = add_one(host.get(), progid);
            *obj = found.detach();
        } catch (const HostCallError& e) {
            return embedding_failure(e);
        }
        return S_OK;
    } catch (...) {
        // The code derived from the exception is dropped; the caller gets E_FAIL whatever was
        // thrown.
        hresult_from_current_exception(IVCUtilities::iid, kHostUtilSource);
        return E_FAIL;
    }
}

}  // namespace

// Controls are matched by class identifier and not by the text of progid, so two ProgIDs
// registered for one class find the same control.
HRESULT CVCUtilities::AddObjectToExcelWorkbook(IDispatch* wbookObj, const Bstr& progid, BOOL addCtl,
                                               IDispatch** obj) {
    return find_or_add(wbookObj, IID_ExcelWorkbook, "workbook", progid, addCtl, obj, find_in_workbook,
                       add_to_workbook);
}

HRESULT CVCUtilities::AddObjectToWordDocument(IDispatch* docObj, const Bstr& progid, BOOL addCtl, IDispatch** obj) {
    return find_or_add(docObj, IID_WordDocument, "document", progid, addCtl, obj, find_in_document, add_to_document);
}

}  // namespace zeta::hostutil

// The word-processor host: application, documents, their shapes (pictures and
// embedded controls), templates and the system object, saved as .docx packages.
#include "platform/office/document.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "platform/automation/class_factory.h"
#include "platform/office/model.h"

namespace zeta::office {

using namespace automation;

// Scripts drive the word-processor host through small view objects, while the facts live in shared
// state structs: the application state owns the document states, and each of those owns its shape
// states. A property that returns an object wraps the existing state in a new view, so two views
// of one document see the same shapes and flags. Add and Open list a document and make it active,
// saving turns its shapes into package content, and closing marks it closed. Views can outlive
// what they show, so members that need an open document call live() first. Documents point back to
// the application weakly, so neither keeps the other alive.
class CDocumentApplication;

namespace {

// Declared ahead because DocState keeps a weak pointer to it, while its full definition needs
// DocState.
struct DocAppState;

// One struct serves both kinds of shape, and `control` decides which fields count: pictures use
// data, format, positioned and written, controls use entry.
struct DocShapeState {
    bool control = false;
    // Generated names are unique in the document without regard to case. Names read from a package
    // are taken as they stand, and a lookup by name returns the first match.
    std::u16string name;
    // In points, as save_document passes them to the package's _pt fields.
    double left = 0, top = 0, width = 0, height = 0;
    // True when the caller gave Left or Top. It tells a picture placed at 0, 0 from one that was
    // given no place, which the zero defaults alone could not.
    bool positioned = false;
    // Image bytes of a picture added in this session. Open leaves them empty, because a picture
    // with `written` set is not handed to the package again.
    std::vector<std::uint8_t> data;
    package::PictureFormat format = package::PictureFormat::png;
    bool written = false;  ///< a picture the package has already
    // Null for a picture, and reset when the document closes, so a view must check it before use.
    std::shared_ptr<ControlEntry> entry;
};

// Everything known about one document. Views share it, so it can live on after the document has
// left the application's list.
struct DocState {
    // Weak, because the application state owns the documents; a strong pointer here would form a
    // cycle.
    std::weak_ptr<DocAppState> app;
    std::u16string name;
    // Empty until the document has a file. Save and a saving Close refuse to run while it is
    // empty.
    std::string path;
    // Null for a new document until its first save, which creates it. Open fills it at once.
    std::unique_ptr<package::DocumentPackage> package;
    std::vector<std::shared_ptr<DocShapeState>> shapes;
    // One counter for pictures and controls together: a picture followed by a control gives
    // "Picture 1" and "Control 2".
    int next_shape_id = 1;
    // Adding a picture or a control clears it and a successful save sets it. Callers may also set
    // it, and Close goes by its argument, not by this flag.
    bool saved = true;
    // Set once and not cleared again; live() tests it for views that are still held.
    bool closed = false;
};

// Shared by all views of a template, so a Saved value put through one view is seen through the
// next.
struct TemplateState {
    std::u16string name;
    std::u16string path;
    bool saved = true;
};

// The state behind the application object and its collections. They share ownership, so it may
// outlast the application object itself.
struct DocAppState {
    std::vector<std::shared_ptr<DocState>> documents;
    // Weak, so that being active does not keep a closed document alive.
    std::weak_ptr<DocState> active;
    std::shared_ptr<AddInsState> addins = std::make_shared<AddInsState>();
    std::shared_ptr<CommandBarsState> bars = std::make_shared<CommandBarsState>();
    std::vector<std::shared_ptr<TemplateState>> templates;
    std::int32_t cursor = wdCursorNormal;
    bool display_status_bar = true;
    std::u16string status_bar;
    bool visible = false;
    std::int32_t window_state = wdWindowStateNormal;
    // Counts up and is not reset, so closing "Document1" does not free that name for the next new
    // document.
    int next_document_number = 1;
    // Passed to the site of each control that add_control makes.
    WindowToken window = next_window_token();
    // Not owned: the application object owns this state, so a counted pointer back would keep both
    // alive. The destructor sets it to null, and doc_app_view checks for that.
    CDocumentApplication* self = nullptr;
};

// Guard for members that need an open document. It leaves by way of fail_deleted, so callers place
// it inside OFFICE_TRY and go on without a further check.
void live(const DocState& d) {
    if (d.closed) fail_deleted();
}

// Defined after CDocumentApplication, because converting `self` to its interface needs the
// complete class.
ComPtr<IDispatch> doc_app_view(DocAppState& app);
// Defined after CDocument; add_control needs it earlier to give a control its container.
ComPtr<IDocument> document_view(std::shared_ptr<DocState> d);

// The application can go before a document view does, so both the weak pointer and the closed flag
// are checked.
ComPtr<IDispatch> application_of(const DocState& d) {
    auto app = d.app.lock();
    if (!app || d.closed) fail_deleted();
    return doc_app_view(*app);
}

// The loaded templates: the normal template, then every installed template add-in.
void sync_templates(DocAppState& app) {
    // The new list is built beside the old one, so that entries which stay can be found and
    // reused.
    std::vector<std::shared_ptr<TemplateState>> next;
    // Matches on name and path together; an add-in of the same name at another path counts as a
    // different template.
    auto keep = [&](const std::u16string& name, const std::u16string& path) {
        for (const auto& t : app.templates) {
            // Reusing the state keeps its Saved flag, and views a caller already holds stay tied
            // to the listed template.
            if (t->name == name && t->path == path) return next.push_back(t);
        }
        auto t = std::make_shared<TemplateState>();
        t->name = name;
        t->path = path;
        next.push_back(t);
    };
    // Added first, so it is index 1. Its empty path makes FullName return the bare name.
    keep(u"Normal.dotm", u"");
    // With add-ins A (installed) and B (not installed), the list becomes Normal.dotm, A and the
    // count is 2.
    for (const auto& a : app.addins->addins) {
        if (a->installed) keep(a->name, a->path);
    }
    // A template that dropped out loses its place here, but a view still holding its state goes on
    // working.
    app.templates = std::move(next);
}

// A view of one template. Its members touch only the state it shares, so they need no check that
// the application still exists.
class CTemplate final : public Object<CTemplate, DispatchImpl<ITemplate>, ISupportErrorInfo> {
public:
    explicit CTemplate(std::shared_ptr<TemplateState> t) : t_(std::move(t)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override { return riid == ITemplate::iid ? S_OK : S_FALSE; }
    HRESULT get_Name(Bstr* out) override { return *out = Bstr(t_->name), S_OK; }
    HRESULT get_Path(Bstr* out) override { return *out = Bstr(t_->path), S_OK; }
    HRESULT get_FullName(Bstr* out) override {
        // Path "/addins" and name "letter.dotm" give "/addins/letter.dotm".
        return *out = Bstr(t_->path.empty() ? t_->name : t_->path + u"/" + t_->name), S_OK;
    }
    HRESULT get_Saved(VBool* out) override { return *out = vbool(t_->saved), S_OK; }
    HRESULT put_Saved(VBool v) override { return t_->saved = v != 0, S_OK; }

private:
    std::shared_ptr<TemplateState> t_;
};

// Reads the application's current template list on each call, so a held collection follows changes
// to the installed add-ins.
class CTemplates final : public Object<CTemplates, DispatchImpl<ITemplates>, ISupportErrorInfo> {
public:
    explicit CTemplates(std::shared_ptr<DocAppState> app) : app_(std::move(app)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override { return riid == ITemplates::iid ? S_OK : S_FALSE; }
    HRESULT get_Count(std::int32_t* out) override { return *out = static_cast<std::int32_t>(app_->templates.size()), S_OK; }
    // Text selects by name without regard to case, and anything else is converted to a number
    // counted from 1. A script may pass a variable by reference, so that is resolved before the
    // type is tested.
    HRESULT get_Item(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            const Variant d = index.is_byref() ? index.deref() : index;
            if (d.vt() == VT_BSTR) {
                for (const auto& t : app_->templates) {
                    if (equals_ignore_case(t->name, d.as_bstr().view())) return hand_out(make_object<CTemplate>(t), out);
                }
                fail(DISP_E_BADINDEX, "There is no template named " + d.as_bstr().utf8());
            }
            const std::int32_t n = to_int(d, "Index");
            if (n < 1 || static_cast<std::size_t>(n) > app_->templates.size())
                fail(DISP_E_BADINDEX, "There is no template " + std::to_string(n));
            return hand_out(make_object<CTemplate>(app_->templates[n - 1]), out);
        }
        OFFICE_CATCH(ITemplates)
    }
    // The items are gathered up front, so a template list that changes during a script's loop does
    // not disturb the enumeration.
    HRESULT get__NewEnum(IUnknown** out) override {
        OFFICE_TRY {
            std::vector<Variant> items;
            for (const auto& t : app_->templates) {
                auto v = make_object<CTemplate>(t);
                items.push_back(Variant::dispatch(v.get()));
            }
            return hand_out(make_enumerator(std::move(items)), out);
        }
        OFFICE_CATCH(ITemplates)
    }

private:
    // Shared ownership: a collection a caller keeps also keeps the application state alive.
    std::shared_ptr<DocAppState> app_;
};

// Holds the cursor value for scripts. The setter stores a number and does nothing further with it.
class CSystem final : public Object<CSystem, DispatchImpl<ISystem>, ISupportErrorInfo> {
public:
    explicit CSystem(std::shared_ptr<DocAppState> app) : app_(std::move(app)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override { return riid == ISystem::iid ? S_OK : S_FALSE; }
    HRESULT get_Cursor(std::int32_t* out) override { return *out = app_->cursor, S_OK; }
    // The four wdCursor values run from 0 to 3 without gaps, so testing the two ends is enough. A
    // refused value leaves the old cursor in place.
    HRESULT put_Cursor(std::int32_t v) override {
        OFFICE_TRY {
            if (v < wdCursorWait || v > wdCursorNorthwestArrow)
                fail(E_INVALIDARG, "Cursor must be 0 (wait), 1 (I-beam), 2 (normal) or 3 (arrow)");
            app_->cursor = v;
            return S_OK;
        }
        OFFICE_CATCH(ISystem)
    }

private:
    std::shared_ptr<DocAppState> app_;
};

// The way from a shape to its embedded control. It holds the document as well as the shape,
// because its getters must fail once the document is closed.
class COLEFormat final : public Object<COLEFormat, DispatchImpl<IOLEFormat>, ISupportErrorInfo> {
public:
    COLEFormat(std::shared_ptr<DocState> d, std::shared_ptr<DocShapeState> s) : d_(std::move(d)), s_(std::move(s)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override { return riid == IOLEFormat::iid ? S_OK : S_FALSE; }
    // The entry() call in the condition has already ruled out a closed document. A null object
    // therefore means that Open kept the control although it could not be created.
    HRESULT get_Object(IDispatch** out) override {
        OFFICE_TRY {
            if (!entry().object)
                fail(E_FAIL, "The control " + to_utf8(s_->entry->progid) + " could not be created again on this machine");
            return hand_out(entry().object.query<IDispatch>(), out);
        }
        OFFICE_CATCH(IOLEFormat)
    }
    // Works for a control that could not be created too, since the identifier is kept in the entry
    // and not asked of the object.
    HRESULT get_ProgID(Bstr* out) override {
        OFFICE_TRY { return *out = Bstr(entry().progid), S_OK; }
        OFFICE_CATCH(IOLEFormat)
    }
    HRESULT get_ClassType(Bstr* out) override { return get_ProgID(out); }

private:
    // The control, while its document is open (closing lets go of it).
    ControlEntry& entry() {
        live(*d_);
        // Closing resets the entry of each shape, and views made earlier still hold the shape.
        if (!s_->entry) fail_deleted();
        return *s_->entry;
    }
    std::shared_ptr<DocState> d_;
    std::shared_ptr<DocShapeState> s_;
};

// A view of one shape. Name, Type and size come from the shared shape state and stay readable
// after closing, while OLEFormat needs an open document.
class CDocumentShape final : public Object<CDocumentShape, DispatchImpl<IDocumentShape>, ISupportErrorInfo> {
public:
    CDocumentShape(std::shared_ptr<DocState> d, std::shared_ptr<DocShapeState> s) : d_(std::move(d)), s_(std::move(s)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == IDocumentShape::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Name(Bstr* out) override { return *out = Bstr(s_->name), S_OK; }
    HRESULT get_Type(std::int32_t* out) override { return *out = s_->control ? msoOLEControlObject : msoPicture, S_OK; }
    HRESULT get_OLEFormat(IDispatch** out) override {
        OFFICE_TRY {
            live(*d_);
            if (!s_->control) fail(E_FAIL, "This shape is a picture, not a control");
            return hand_out(make_object<COLEFormat>(d_, s_), out);
        }
        OFFICE_CATCH(IDocumentShape)
    }
    HRESULT get_Width(double* out) override { return *out = s_->width, S_OK; }
    HRESULT get_Height(double* out) override { return *out = s_->height, S_OK; }

private:
    std::shared_ptr<DocState> d_;
    std::shared_ptr<DocShapeState> s_;
};

// Draws numbers until one is free, comparing without regard to case. If an opened package already
// has "picture 1", the first try "Picture 1" is taken, "Picture 2" is returned and the counter
// stands at 3.
std::u16string next_shape_name(DocState& d, std::u16string_view stem) {
    for (;;) {
        std::u16string n = std::u16string(stem) + u" " + to_u16(std::to_string(d.next_shape_id++));
        bool taken = false;
        for (const auto& s : d.shapes) taken = taken || equals_ignore_case(s->name, n);
        if (!taken) return n;
    }
}

// Serves both AddOLEControl and Open. A failed creation is passed on to the caller when
// keep_when_not_created is false; when it is true, the shape stays without an object. The saved
// flag is left to the caller, so opening a document does not mark it changed.
std::shared_ptr<DocShapeState> add_control(const std::shared_ptr<DocState>& d, const std::u16string& progid,
                                           const std::u16string& name, const std::vector<std::uint8_t>* bag,
                                           bool keep_when_not_created) {
    auto s = std::make_shared<DocShapeState>();
    s->control = true;
    s->entry = std::make_shared<ControlEntry>();
    s->name = name.empty() ? next_shape_name(*d, u"Control") : name;
    s->entry->name = s->name;
    s->entry->progid = progid;
    // A starting size of 72 by 24 points, which is 1 inch by a third of an inch.
    s->width = 72;
    s->height = 24;
    SiteLinks links;
    // The callbacks below are stored in the site, which the entry and so the shape and the
    // document own. Strong pointers would close that circle and keep the document alive for good.
    std::weak_ptr<DocState> wd = d;
    std::weak_ptr<DocShapeState> ws = s;
    // Asked when needed, not stored: each call makes a new view, and after closing the control
    // gets null instead of a container.
    links.container = [wd]() -> ComPtr<IOleContainer> {
        auto doc = wd.lock();
        if (!doc || doc->closed) return nullptr;
        return document_view(doc).try_query<IOleContainer>();
    };
    // Gives the control the shape that stands for it in the document, on the same terms as the
    // container.
    links.extended_control = [wd, ws]() -> ComPtr<IDispatch> {
        auto doc = wd.lock();
        auto shape = ws.lock();
        if (!doc || !shape || doc->closed) return nullptr;
        return ComPtr<IDispatch>(make_object<CDocumentShape>(doc, shape).get());
    };
    if (auto app = d->app.lock()) links.window = app->window;
    // The site is in place before create_control receives the entry.
    s->entry->site = make_site(std::move(links));
    try {
        create_control(*s->entry, progid, bag);
    } catch (...) {
        if (!keep_when_not_created) throw;
        // A creation that failed partway may have left an object behind, so it is cleared. The bag
        // read from the package is kept in dormant_bag, so its contents are not lost with the
        // failure.
        s->entry->object = nullptr;
        if (bag) s->entry->dormant_bag = *bag;
    }
    // Reached only when creation succeeded or its failure was accepted, so a refused control is
    // not listed. The number drawn for its name is not given back.
    d->shapes.push_back(s);
    return s;
}

// The shapes of one document, in the order they were added or read from the package: pictures
// before controls after Open.
class CDocumentShapes final : public Object<CDocumentShapes, DispatchImpl<IDocumentShapes>, ISupportErrorInfo> {
public:
    explicit CDocumentShapes(std::shared_ptr<DocState> d) : d_(std::move(d)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == IDocumentShapes::iid ? S_OK : S_FALSE;
    }
    // close_document empties the list, so a collection held past closing reports 0.
    HRESULT get_Count(std::int32_t* out) override { return *out = static_cast<std::int32_t>(d_->shapes.size()), S_OK; }
    HRESULT get_Item(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            live(*d_);
            const Variant v = index.is_byref() ? index.deref() : index;
            if (v.vt() == VT_BSTR) {
                for (const auto& s : d_->shapes) {
                    if (equals_ignore_case(s->name, v.as_bstr().view()))
                        return hand_out(make_object<CDocumentShape>(d_, s), out);
                }
                fail(DISP_E_BADINDEX, "There is no shape named " + v.as_bstr().utf8());
            }
            const std::int32_t n = to_int(v, "Index");
            if (n < 1 || static_cast<std::size_t>(n) > d_->shapes.size())
                fail(DISP_E_BADINDEX, "There is no shape " + std::to_string(n));
            return hand_out(make_object<CDocumentShape>(d_, d_->shapes[n - 1]), out);
        }
        OFFICE_CATCH(IDocumentShapes)
    }
    // Takes a snapshot of the list as it is now; shapes added during a loop do not appear in it.
    HRESULT get__NewEnum(IUnknown** out) override {
        OFFICE_TRY {
            std::vector<Variant> items;
            for (const auto& s : d_->shapes) {
                auto v = make_object<CDocumentShape>(d_, s);
                items.push_back(Variant::dispatch(v.get()));
            }
            return hand_out(make_enumerator(std::move(items)), out);
        }
        OFFICE_CATCH(IDocumentShapes)
    }
    // Linking and leaving the picture out of the document are both refused, because the bytes are
    // always stored. The file is read before a shape is made, so an unreadable one changes
    // nothing. The package gets the picture at the next save.
    HRESULT AddPicture(const Bstr& file_name, Variant link_to_file, Variant save_with_document, Variant left,
                       Variant top, Variant width, Variant height, Variant, IDispatch** out) override {
        OFFICE_TRY {
            live(*d_);
            if (given(link_to_file) && to_boolean(link_to_file, "LinkToFile"))
                fail(E_INVALIDARG, "This host keeps pictures in the document only (LinkToFile False)");
            if (given(save_with_document) && !to_boolean(save_with_document, "SaveWithDocument"))
                fail(E_INVALIDARG, "A picture must be saved with the document (SaveWithDocument True)");
            auto [bytes, format] = read_picture_file(file_name.str());
            auto s = std::make_shared<DocShapeState>();
            s->name = next_shape_name(*d_, u"Picture");
            s->positioned = given(left) || given(top);
            if (given(left)) s->left = to_double(left, "Left");
            if (given(top)) s->top = to_double(top, "Top");
            if (given(width)) s->width = std::max(0.0, to_double(width, "Width"));
            if (given(height)) s->height = std::max(0.0, to_double(height, "Height"));
            if (s->width == 0 || s->height == 0) {
                // Each missing dimension is filled on its own, and zero or less counts as missing.
                // With Width 100 given and a natural size of 200 by 50, the picture becomes 100 by
                // 50.
                if (const auto natural = package::natural_picture_size(bytes, format)) {
                    if (s->width == 0) s->width = natural->width_pt;
                    if (s->height == 0) s->height = natural->height_pt;
                }
            }
            s->data = std::move(bytes);
            s->format = format;
            d_->shapes.push_back(s);
            d_->saved = false;
            return hand_out(make_object<CDocumentShape>(d_, s), out);
        }
        OFFICE_CATCH(IDocumentShapes)
    }
    // Only ClassType is used. The position and size arguments are accepted without effect, and the
    // control gets the size and name that add_control chooses.
    HRESULT AddOLEControl(Variant class_type, Variant, Variant, Variant, Variant, Variant, IDispatch** out) override {
        OFFICE_TRY {
            live(*d_);
            if (!given(class_type)) fail(E_INVALIDARG, "AddOLEControl needs the control's program identifier (ClassType)");
            auto s = add_control(d_, to_text(class_type, "ClassType"), {}, nullptr, false);
            d_->saved = false;
            return hand_out(make_object<CDocumentShape>(d_, s), out);
        }
        OFFICE_CATCH(IDocumentShapes)
    }

private:
    std::shared_ptr<DocState> d_;
};

// Turns a package error into an automation error: a bad picture or argument is the caller's
// (E_INVALIDARG), and anything else is a general failure.
[[noreturn]] void package_failure(const package::PackageStatus& st) {
    fail(st.error == package::PackageError::unsupported_picture || st.error == package::PackageError::invalid_argument
             ? E_INVALIDARG
             : E_FAIL,
         st.message());
}

// Brings the package up to date and writes it; an empty path means the file the package already
// has. Path, name and the saved flag change only after the write succeeds, so a failed save leaves
// the document marked as it was.
void save_document(DocState& d, const std::string& path) {
    package::PackageStatus st;
    if (!d.package) d.package = package::DocumentPackage::create();
    // Controls are gathered afresh on each save, because their property values may have changed
    // since the last one. Pictures, in contrast, are added once.
    std::vector<package::EmbeddedControl> controls;
    for (const auto& s : d.shapes) {
        if (!s->control) continue;
        package::EmbeddedControl ec;
        ec.progid = to_utf8(s->entry->progid);
        ec.name = to_utf8(s->name);
        ec.bag = save_control_bag(*s->entry);
        controls.push_back(std::move(ec));
    }
    for (const auto& s : d.shapes) {
        // A picture already in the package would appear twice if it were added again.
        if (s->control || s->written) continue;
        package::Picture p;
        p.name = to_utf8(s->name);
        p.data = s->data;
        p.format = s->format;
        p.positioned = s->positioned;
        p.left_pt = s->left;
        p.top_pt = s->top;
        p.width_pt = s->width;
        p.height_pt = s->height;
        if (!d.package->add_picture(p, st)) package_failure(st);
        // Set for each picture as it goes in, so a save that fails later can be repeated without
        // adding it again.
        s->written = true;
    }
    d.package->set_controls(std::move(controls));
    const bool ok = path.empty() ? d.package->save(st) : d.package->save_as(path, st);
    if (!ok) package_failure(st);
    // Taken from the package after the write, so that the document shows the path in actual use.
    d.path = d.package->path();
    // The path "/work/report.docx" gives the name "report.docx", which replaces a name such as
    // "Document1".
    d.name = to_u16(std::filesystem::path(d.path).filename().string());
    d.saved = true;
}

void close_document(DocAppState& app, std::shared_ptr<DocState> d) {  // by value: d may be an element of app.documents
    // Must be worked out before the active pointer is changed below.
    const bool was_active = app.active.lock() == d;
    std::erase(app.documents, d);
    d->closed = true;
    // Shape views may still hold these states, so clearing the list alone would not let go of the
    // controls.
    for (auto& s : d->shapes) s->entry.reset();
    d->shapes.clear();
    d->package.reset();
    if (was_active) {
        app.active.reset();
        // The last document in the list takes over, which is the one most recently added or
        // opened, not the one most recently active.
        if (!app.documents.empty()) app.active = app.documents.back();
    }
}

// A view of one document, which also acts as the container its controls see. Names, path and the
// saved flag can still be read after closing; members that work on the document fail then.
class CDocument final : public Object<CDocument, DispatchImpl<IDocument>, IOleContainer, ISupportErrorInfo> {
public:
    explicit CDocument(std::shared_ptr<DocState> d) : d_(std::move(d)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override { return riid == IDocument::iid ? S_OK : S_FALSE; }
    // Keeps no lock count; it merely reports whether the document is still open.
    HRESULT LockContainer(bool) override { return d_->closed ? E_FAIL : S_OK; }

    HRESULT get_Application(IDispatch** out) override {
        OFFICE_TRY { return hand_out(application_of(*d_), out); }
        OFFICE_CATCH(IDocument)
    }
    HRESULT get_Name(Bstr* out) override { return *out = Bstr(d_->name), S_OK; }
    HRESULT get_FullName(Bstr* out) override {
        // A document without a file has just its name, so FullName and Name are then the same.
        return *out = Bstr(d_->path.empty() ? d_->name : to_u16(d_->path)), S_OK;
    }
    HRESULT get_Path(Bstr* out) override {
        return *out = Bstr(d_->path.empty() ? u"" : to_u16(std::filesystem::path(d_->path).parent_path().string())), S_OK;
    }
    // Without an index the collection itself is returned, and with one its Item. Shapes(2) is
    // therefore Shapes.Item(2).
    HRESULT get_Shapes(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            live(*d_);
            auto all = make_object<CDocumentShapes>(d_);
            if (!given(index)) return hand_out(all, out);
            return all->get_Item(index, out);
        }
        OFFICE_CATCH(IDocument)
    }
    // Changes which document ActiveDocument returns. If the application state is gone it succeeds
    // without effect.
    HRESULT Activate() override {
        OFFICE_TRY {
            live(*d_);
            if (auto app = d_->app.lock()) app->active = d_;
            return S_OK;
        }
        OFFICE_CATCH(IDocument)
    }
    HRESULT Save() override {
        OFFICE_TRY {
            live(*d_);
            if (d_->path.empty()) fail(E_FAIL, "The document has no file yet: use SaveAs with a file name");
            save_document(*d_, {});
            return S_OK;
        }
        OFFICE_CATCH(IDocument)
    }
    // Made absolute first, so later saves do not depend on the current directory.
    HRESULT SaveAs(const Bstr& file_name) override {
        OFFICE_TRY {
            live(*d_);
            save_document(*d_, absolute_path(file_name.str()));
            return S_OK;
        }
        OFFICE_CATCH(IDocument)
    }
    // Only -1 saves; leaving the argument out, or giving another number, drops the changes without
    // asking. If saving fails, the error leaves before close_document, and the document stays
    // open.
    HRESULT Close(Variant save_changes) override {
        OFFICE_TRY {
            live(*d_);
            if (given(save_changes) && to_int(save_changes, "SaveChanges") == -1) {
                if (d_->path.empty()) fail(E_FAIL, "The document has no file yet: use SaveAs first");
                save_document(*d_, {});
            }
            if (auto app = d_->app.lock()) close_document(*app, d_);
            return S_OK;
        }
        OFFICE_CATCH(IDocument)
    }
    HRESULT get_Saved(VBool* out) override { return *out = vbool(d_->saved), S_OK; }
    HRESULT put_Saved(VBool v) override { return d_->saved = v != 0, S_OK; }

private:
    std::shared_ptr<DocState> d_;
};

ComPtr<IDocument> document_view(std::shared_ptr<DocState> d) { return make_object<CDocument>(std::move(d)); }

// The open documents in the order they were added. Views are made on demand, so asking twice for
// one document gives two objects over one state.
class CDocuments final : public Object<CDocuments, DispatchImpl<IDocuments>, ISupportErrorInfo> {
public:
    explicit CDocuments(std::shared_ptr<DocAppState> app) : app_(std::move(app)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override { return riid == IDocuments::iid ? S_OK : S_FALSE; }
    HRESULT get_Count(std::int32_t* out) override { return *out = static_cast<std::int32_t>(app_->documents.size()), S_OK; }
    // Names are compared without regard to case, and the first match wins. Numbers count from 1
    // and shift down when an earlier document closes.
    HRESULT get_Item(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            const Variant d = index.is_byref() ? index.deref() : index;
            if (d.vt() == VT_BSTR) {
                for (const auto& doc : app_->documents) {
                    if (equals_ignore_case(doc->name, d.as_bstr().view())) return hand_out(document_view(doc), out);
                }
                fail(DISP_E_BADINDEX, "There is no open document named " + d.as_bstr().utf8());
            }
            const std::int32_t n = to_int(d, "Index");
            if (n < 1 || static_cast<std::size_t>(n) > app_->documents.size())
                fail(DISP_E_BADINDEX, "There is no document " + std::to_string(n));
            return hand_out(document_view(app_->documents[n - 1]), out);
        }
        OFFICE_CATCH(IDocuments)
    }
    HRESULT get__NewEnum(IUnknown** out) override {
        OFFICE_TRY {
            std::vector<Variant> items;
            for (const auto& doc : app_->documents) {
                auto v = document_view(doc);
                items.push_back(Variant::dispatch(v.get()));
            }
            return hand_out(make_enumerator(std::move(items)), out);
        }
        OFFICE_CATCH(IDocuments)
    }
    HRESULT get_Application(IDispatch** out) override {
        OFFICE_TRY { return hand_out(doc_app_view(*app_), out); }
        OFFICE_CATCH(IDocuments)
    }
    // The first new document is "Document1", the next "Document2". It has neither a path nor a
    // package until SaveAs, and it becomes active at once.
    HRESULT Add(Variant template_, Variant, Variant, Variant, IDispatch** out) override {
        OFFICE_TRY {
            if (given(template_)) fail(E_INVALIDARG, "This host makes new documents without templates");
            auto d = std::make_shared<DocState>();
            d->app = app_;
            d->name = u"Document" + to_u16(std::to_string(app_->next_document_number++));
            app_->documents.push_back(d);
            app_->active = d;
            return hand_out(document_view(d), out);
        }
        OFFICE_CATCH(IDocuments)
    }
    // The document is listed and made active as the last step, so a failure before that leaves the
    // open documents as they were. A missing file counts as a bad argument, other package errors
    // as general failures.
    HRESULT Open(const Bstr& file_name, IDispatch** out) override {
        OFFICE_TRY {
            const std::string path = absolute_path(file_name.str());
            for (const auto& open : app_->documents) {
                // Two states for one path would each write their own version over the other's.
                if (open->path == path) fail(E_FAIL, "The document is open already: " + path);
            }
            package::PackageStatus st;
            auto pkg = package::DocumentPackage::open(path, st);
            if (!pkg) fail(st.error == package::PackageError::file_not_found ? E_INVALIDARG : E_FAIL, st.message());
            auto d = std::make_shared<DocState>();
            d->app = app_;
            d->path = pkg->path().empty() ? path : pkg->path();
            d->name = to_u16(std::filesystem::path(d->path).filename().string());
            for (const auto& info : pkg->pictures()) {
                // Only the description is read. The bytes stay in the package, and `written` keeps
                // a later save from adding the picture again.
                auto s = std::make_shared<DocShapeState>();
                s->name = info.name.empty() ? next_shape_name(*d, u"Picture") : to_u16(info.name);
                s->format = info.format;
                s->width = info.width_pt;
                s->height = info.height_pt;
                s->written = true;
                d->shapes.push_back(s);
            }
            for (const auto& ec : pkg->controls()) add_control(d, to_u16(ec.progid), to_u16(ec.name), &ec.bag, true);
            d->package = std::move(pkg);
            app_->documents.push_back(d);
            app_->active = d;
            return hand_out(document_view(d), out);
        }
        OFFICE_CATCH(IDocuments)
    }

private:
    std::shared_ptr<DocAppState> app_;
};

}  // namespace

// The object that scripts create. It owns the state and hands out views of it; the state is torn
// down here even when views keep it in memory.
class CDocumentApplication final
    : public Object<CDocumentApplication, DispatchImpl<IDocumentApplication>, ISupportErrorInfo> {
public:
    // The add-ins are loaded before the change callback is set, so loading them cannot trigger
    // storing them again. That is also why the templates are synchronised by hand at the end.
    CDocumentApplication() : state_(std::make_shared<DocAppState>()) {
        state_->self = this;
        state_->addins->word = true;
        // The callback is stored in the add-ins that this state owns, so capturing a strong
        // pointer would form a cycle.
        std::weak_ptr<DocAppState> weak = state_;
        load_add_ins(*state_->addins, "WordProcessor");
        state_->addins->changed = [weak] {
            if (auto app = weak.lock()) {
                // Stores the add-ins first, then rebuilds the templates from the same list.
                store_add_ins(*app->addins, "WordProcessor");
                sync_templates(*app);
            }
        };
        sync_templates(*state_);
    }
    // Views may keep the state alive beyond this point. Clearing `self` makes their Application
    // property fail, dropping the callback stops further storing, and marking the documents closed
    // makes their guarded members fail. Nothing is saved.
    ~CDocumentApplication() override {
        state_->self = nullptr;
        state_->addins->changed = nullptr;
        for (auto& d : state_->documents) {
            d->closed = true;
            for (auto& s : d->shapes) s->entry.reset();
        }
    }
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == IDocumentApplication::iid ? S_OK : S_FALSE;
    }

    HRESULT get_Application(IDispatch** out) override { return hand_out(ComPtr<IDocumentApplication>(this), out); }
    HRESULT get_Name(Bstr* out) override { return *out = Bstr(u"Zeta Word Processor"), S_OK; }
    // The weak pointer is empty when no document is open, and that is reported as an error, not as
    // a null object.
    HRESULT get_ActiveDocument(IDispatch** out) override {
        OFFICE_TRY {
            auto d = state_->active.lock();
            if (!d) fail(E_FAIL, "There is no open document");
            return hand_out(document_view(d), out);
        }
        OFFICE_CATCH(IDocumentApplication)
    }
    HRESULT get_Documents(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            auto all = make_object<CDocuments>(state_);
            if (!given(index)) return hand_out(all, out);
            return all->get_Item(index, out);
        }
        OFFICE_CATCH(IDocumentApplication)
    }
    // The collection shares the add-in state, so changes made through it reach the callback set in
    // the constructor.
    HRESULT get_AddIns(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            auto all = make_add_ins(state_->addins);
            if (!given(index)) return hand_out(all, out);
            return all->get_Item(index, out);
        }
        OFFICE_CATCH(IDocumentApplication)
    }
    HRESULT get_Templates(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            auto all = make_object<CTemplates>(state_);
            if (!given(index)) return hand_out(all, out);
            return all->get_Item(index, out);
        }
        OFFICE_CATCH(IDocumentApplication)
    }
    HRESULT get_CommandBars(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            auto all = make_command_bars(state_->bars);
            if (!given(index)) return hand_out(all, out);
            return all->get_Item(index, out);
        }
        OFFICE_CATCH(IDocumentApplication)
    }
    HRESULT get_System(IDispatch** out) override {
        OFFICE_TRY { return hand_out(make_object<CSystem>(state_), out); }
        OFFICE_CATCH(IDocumentApplication)
    }
    // The status bar, visibility and window state below are values kept for scripts to read back;
    // these setters do no more than store them.
    HRESULT get_DisplayStatusBar(VBool* out) override { return *out = vbool(state_->display_status_bar), S_OK; }
    HRESULT put_DisplayStatusBar(VBool v) override { return state_->display_status_bar = v != 0, S_OK; }
    HRESULT get_StatusBar(Bstr* out) override { return *out = Bstr(state_->status_bar), S_OK; }
    HRESULT put_StatusBar(const Bstr& v) override { return state_->status_bar = v.str(), S_OK; }
    HRESULT get_Visible(VBool* out) override { return *out = vbool(state_->visible), S_OK; }
    HRESULT put_Visible(VBool v) override { return state_->visible = v != 0, S_OK; }
    HRESULT get_WindowState(std::int32_t* out) override { return *out = state_->window_state, S_OK; }
    // The three wdWindowState values run from 0 to 2, so the two ends bound them. A refused value
    // leaves the old state.
    HRESULT put_WindowState(std::int32_t v) override {
        OFFICE_TRY {
            if (v < wdWindowStateNormal || v > wdWindowStateMinimize)
                fail(E_INVALIDARG, "WindowState must be 0 (normal), 1 (maximised) or 2 (minimised)");
            state_->window_state = v;
            return S_OK;
        }
        OFFICE_CATCH(IDocumentApplication)
    }
    // Closes from the back of the list without saving. Each close removes one entry, which ends
    // the loop. The application object stays usable, and new documents go on with the next number.
    HRESULT Quit() override {
        while (!state_->documents.empty()) close_document(*state_, state_->documents.back());
        return S_OK;
    }

private:
    std::shared_ptr<DocAppState> state_;
};

namespace {

// Going through IDocumentApplication gives one clear path to IDispatch in a class with several
// interfaces. The null check covers views that outlived the application.
ComPtr<IDispatch> doc_app_view(DocAppState& app) {
    if (!app.self) fail_deleted();
    return ComPtr<IDispatch>(static_cast<IDocumentApplication*>(app.self));
}

}  // namespace

HRESULT create_document_application(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<CDocumentApplication>(outer, riid, out);
}

}  // namespace zeta::office

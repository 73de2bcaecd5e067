/*
 * Saves automation objects to files and byte arrays and restores them, and walks from an embedded
 * control outwards to its document, workbook or frame window. The methods share no state: a call
 * checks its arguments, asks the object for the interface it needs, and reports a failure through
 * fail, which attaches a description to the code. The file methods use PropertyBagHack and the
 * object file layout, while the variant methods use IPersistStreamInit and a memory stream. On
 * both routes the data is a one-dimensional array of bytes, checked by byte_array. Exceptions are
 * turned into result codes before they reach the COM caller.
 */
#include "host_utilities/vc_utilities.h"

#include <cstring>
#include <limits>
#include <vector>

#include "host_utilities/object_file.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/automation/ole.h"
#include "platform/storage/user_file.h"

namespace zeta::hostutil {

using namespace automation;

namespace detail {

HRESULT fail(HRESULT hr, std::u16string_view description) noexcept {
    return report_error(hr, IVCUtilities::iid, kHostUtilSource, description);
}

// Converting the text allocates and can throw, which a noexcept function must not let out; the
// code is then returned without a description.
HRESULT fail(HRESULT hr, const std::string& description) noexcept {
    try {
        return fail(hr, utf8_to_utf16(description));
    } catch (...) {
        return hr;
    }
}

}  // namespace detail

using detail::fail;

namespace {

// Containers nested deeper than this are taken for a loop of containers.
constexpr int kMaxContainerDepth = 64;

std::string utf8(const Bstr& s) { return s.utf8(); }

// The bytes of a one-dimensional array of bytes (by reference too); null when data
// holds anything else.
const SafeArray* byte_array(const Variant& data, Variant* holder) {
    *holder = data.is_byref() ? data.deref() : data;
    // Signed bytes pass here as well. Callers that accept only VT_UI1, such as WriteObjectToFile,
    // test element_type themselves.
    if (holder->vt() != (VT_ARRAY | VT_UI1) && holder->vt() != (VT_ARRAY | VT_I1)) return nullptr;
    // The array belongs to holder, so the caller must keep its holder alive for as long as it uses
    // the result.
    const SafeArray* a = holder->as_array();
    if (!a || a->is_null() || a->dims() != 1) return nullptr;
    return a;
}

// Gives a view of the array's own memory, not a copy, so the array must outlive it. Signed bytes
// keep their bit pattern: -1 is seen as 0xFF.
std::span<const std::uint8_t> bytes_of(const SafeArray& a) {
    if (a.element_type() == VT_UI1) return a.data<std::uint8_t>();
    const auto s = a.data<std::int8_t>();
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

HRESULT read_result(storage::StorageError e) {
    using storage::StorageError;
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a new one. A value outside the list ends at E_FAIL below.
    switch (e) {
        case StorageError::none: return S_OK;
        case StorageError::not_found: return STG_E_FILENOTFOUND;
        case StorageError::access_denied: return STG_E_ACCESSDENIED;
        case StorageError::io_error: return STG_E_READFAULT;
        case StorageError::too_large: return STG_E_DOCFILETOOLARGE;
        case StorageError::not_compound_file: return STG_E_INVALIDHEADER;
        case StorageError::truncated:
        case StorageError::corrupt: return STG_E_DOCFILECORRUPT;
        // A compound file that lacks the stream gets the same code as a missing file; only the
        // description tells the two apart.
        case StorageError::no_such_stream: return STG_E_FILENOTFOUND;
        case StorageError::bad_name: return STG_E_INVALIDNAME;
    }
    return E_FAIL;
}

// To be called only after a failure: none has no case of its own and would come out as a write
// fault.
HRESULT write_result(storage::StorageError e) {
    using storage::StorageError;
    switch (e) {
        // Writing creates the file itself, so what was not found is a part of the path, hence a
        // different code than for reading.
        case StorageError::not_found: return STG_E_PATHNOTFOUND;
        case StorageError::access_denied: return STG_E_ACCESSDENIED;
        case StorageError::too_large: return STG_E_DOCFILETOOLARGE;
        default: return STG_E_WRITEFAULT;
    }
}

// The description a failed call left, or the code's message.
std::string pending_description(HRESULT hr) {
    // Taking the error information also removes it from the thread, and the caller's fail then
    // sets the longer sentence. The methods clear it before they ask an object to save or load, so
    // that an older description is not mistaken for the reason of this failure.
    const ErrorFields f = read_error_fields(take_error_info().get());
    const std::string d = f.description.utf8();
    return d.empty() ? hresult_message(hr) : d;
}

}  // namespace

std::u16string file_suffix(std::u16string_view name) {
    if (name.size() >= 2 && name[1] == u':') name.remove_prefix(2);
    const std::size_t sep = name.find_last_of(u"\\/");
    const std::size_t from = sep == std::u16string_view::npos ? 0 : sep + 1;
    const std::size_t dot = name.find_last_of(u'.');
    // The last dot counts only in the last path component: "C:\a.b\c" loses its drive, the dot at
    // 2 lies before the name at 5, and the result is empty. "x.tar.gz" gives ".gz", and ".profile"
    // gives the whole name.
    if (dot == std::u16string_view::npos || dot < from) return {};
    return std::u16string(name.substr(dot));
}

// Writes the bytes as they are, without the compound file and byte count of WriteObjectToFile, and
// takes signed as well as unsigned bytes. A storage failure is answered with E_FAIL and the
// storage detail, not with a mapped STG_E code.
HRESULT CVCUtilities::WriteVariantToTempFile(const Variant& data, const Bstr& fileName) {
    ZETA_AUTOMATION_TRY {
        Variant holder;
        const SafeArray* a = byte_array(data, &holder);
        if (!a) return fail(E_INVALIDARG, u"WriteVariantToTempFile: the data is not a one-dimensional array of bytes");
        if (fileName.empty()) return fail(E_INVALIDARG, u"WriteVariantToTempFile: no file name given");
        // A temporary file need not survive a power failure; it must only be whole.
        const storage::StorageResult r =
            storage::replace_file(utf8(fileName), bytes_of(*a), storage::ReplaceOptions{.durable = false});
        if (!r.ok()) return fail(E_FAIL, r.detail);
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(IVCUtilities::iid, kHostUtilSource)
}

// The object first writes its properties into a variant, and the file is touched only once that
// has proved to be an array of unsigned bytes, so an object that fails leaves an existing file as
// it was. A missing PropertyBagHack or a failing object passes its own code on, and a storage
// failure goes through write_result.
HRESULT CVCUtilities::WriteObjectToFile(IDispatch* obj, const Bstr& fileName) {
    ZETA_AUTOMATION_TRY {
        if (!obj) return fail(E_INVALIDARG, u"WriteObjectToFile: no object given");
        if (fileName.empty()) return fail(E_INVALIDARG, u"WriteObjectToFile: no file name given");
        ComPtr<PropertyBagHack> hack;
        if (const HRESULT hr = obj->QueryInterface(PropertyBagHack::iid, hack.put_void()); failed(hr))
            return fail(hr, u"WriteObjectToFile: the object does not offer PropertyBagHack");
        Variant bag;
        clear_error_info();
        if (const HRESULT hr = hack->WritePropertiesToVariant(&bag); failed(hr))
            return fail(hr, "WriteObjectToFile: the object cannot write its properties: " + pending_description(hr));
        Variant holder;
        const SafeArray* a = byte_array(bag, &holder);
        if (!a || a->element_type() != VT_UI1)
            return fail(E_FAIL, u"WriteObjectToFile: the object's properties are not an array of bytes");
        const storage::StorageResult r = write_object_file(utf8(fileName), bytes_of(*a));
        if (!r.ok()) return fail(write_result(r.error), r.detail);
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(IVCUtilities::iid, kHostUtilSource)
}

// The object is created before the file is read, so the class's code runs even if the file turns
// out to be missing. *obj is null from the start and is set only after the properties were read;
// on an earlier return the ComPtr releases the new object, so a partly filled one is not handed
// out. An unknown or uncreatable class gives E_INVALIDARG, and a refusal by the object to read the
// properties gives E_FAIL.
HRESULT CVCUtilities::ReadObjectFromFile(const Bstr& progid, const Bstr& fileName, IDispatch** obj) {
    ZETA_AUTOMATION_TRY {
        if (!obj) return E_POINTER;
        *obj = nullptr;
        CLSID clsid;
        if (failed(clsid_from_progid(progid.view(), &clsid)))
            return fail(E_INVALIDARG, "ReadObjectFromFile: no class is registered as \"" + utf8(progid) + "\"");
        ComPtr<IDispatch> object;
        if (const HRESULT hr = co_create_instance(clsid, nullptr, IDispatch::iid, object.put_void()); failed(hr))
            return fail(E_INVALIDARG, "ReadObjectFromFile: cannot create \"" + utf8(progid) +
                                          "\": " + pending_description(hr));

        const ObjectFileData file = read_object_file(utf8(fileName));
        if (!file.ok()) {
            // A compound file that opened but whose stream is refused is the count's fault.
            const HRESULT hr = file.storage_error == storage::StorageError::none ? E_FAIL : read_result(file.storage_error);
            // A missing file ends here with STG_E_FILENOTFOUND, while a stream of only 3 bytes,
            // too short for its count, ends here with E_FAIL.
            return fail(hr, file.error);
        }

        ComPtr<PropertyBagHack> hack;
        if (const HRESULT hr = object->QueryInterface(PropertyBagHack::iid, hack.put_void()); failed(hr))
            return fail(hr, "ReadObjectFromFile: \"" + utf8(progid) + "\" does not offer PropertyBagHack");
        SafeArray bytes = SafeArray::from<std::uint8_t>(VT_UI1, file.payload, 1);
        clear_error_info();
        if (const HRESULT hr = hack->ReadPropertiesFromVariant(Variant(std::move(bytes))); failed(hr))
            return fail(E_FAIL, "ReadObjectFromFile: the object cannot read the properties in \"" + utf8(fileName) +
                                    "\": " + pending_description(hr));
        *obj = object.detach();
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(IVCUtilities::iid, kHostUtilSource)
}

HRESULT CVCUtilities::FileSuffix(const Bstr& fileName, Bstr* suffix) {
    ZETA_AUTOMATION_TRY {
        if (!suffix) return E_POINTER;
        *suffix = Bstr(file_suffix(fileName.view()));
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(IVCUtilities::iid, kHostUtilSource)
}

// The interface identifier decides where the walk stops; the word only completes the error
// message.
HRESULT CVCUtilities::GetContainingExcelWorkbook(IDispatch* ctl, IDispatch** wbook) {
    return detail::find_containing(ctl, IID_ExcelWorkbook, u"workbook", wbook);
}

HRESULT CVCUtilities::GetContainingWordDocument(IDispatch* ctl, IDispatch** doc) {
    return detail::find_containing(ctl, IID_WordDocument, u"document", doc);
}

// Save is told not to clear the object's dirty flag: this is a copy on the side, and the host must
// still see that the object has unsaved changes. *objData is written only after the whole stream
// was read back, so it keeps its old value on failure.
HRESULT CVCUtilities::PersistObjectToVariant(IDispatch* obj, Variant* objData) {
    ZETA_AUTOMATION_TRY {
        if (!objData) return fail(E_INVALIDARG, u"PersistObjectToVariant: no place for the data");
        if (!obj) return fail(E_FAIL, u"PersistObjectToVariant: no object given");
        ComPtr<IPersistStreamInit> persist;
        if (failed(obj->QueryInterface(IPersistStreamInit::iid, persist.put_void())))
            return fail(E_FAIL, u"PersistObjectToVariant: the object does not offer IPersistStreamInit");
        ComPtr<IStream> stream = make_memory_stream();
        clear_error_info();
        if (const HRESULT hr = persist->Save(stream.get(), false); failed(hr))
            return fail(E_FAIL, "PersistObjectToVariant: the object cannot save itself: " + pending_description(hr));
        const std::vector<std::uint8_t> bytes = read_whole_stream(stream.get());
        *objData = Variant(SafeArray::from<std::uint8_t>(VT_UI1, bytes, 1));
        return S_OK;
    }
    catch (...) {
        // Whatever was thrown, the caller gets E_FAIL; the code derived from the exception is not
        // passed on.
        hresult_from_current_exception(IVCUtilities::iid, kHostUtilSource);
        return E_FAIL;
    }
}

// Takes the kind of array that PersistObjectToVariant makes and refuses signed bytes. The data is
// checked before the object, so bad data gives E_INVALIDARG even when obj is null too.
HRESULT CVCUtilities::PersistObjectFromVariant(IDispatch* obj, const Variant& data) {
    ZETA_AUTOMATION_TRY {
        Variant holder;
        const SafeArray* a = byte_array(data, &holder);
        if (!a || a->element_type() != VT_UI1)
            return fail(E_INVALIDARG, u"PersistObjectFromVariant: the data is not an array of bytes");
        if (!obj) return fail(E_FAIL, u"PersistObjectFromVariant: no object given");
        ComPtr<IStream> stream = make_memory_stream(bytes_of(*a));
        ComPtr<IPersistStreamInit> persist;
        if (failed(obj->QueryInterface(IPersistStreamInit::iid, persist.put_void())))
            return fail(E_FAIL, u"PersistObjectFromVariant: the object does not offer IPersistStreamInit");
        clear_error_info();
        // A load that fails leaves the object half-loaded; the caller must know.
        if (const HRESULT hr = persist->Load(stream.get()); failed(hr))
            return fail(E_FAIL, "PersistObjectFromVariant: the object cannot load the data: " + pending_description(hr));
        return S_OK;
    }
    catch (...) {
        hresult_from_current_exception(IVCUtilities::iid, kHostUtilSource);
        return E_FAIL;
    }
}

// Follows the chain from the object to its client site, from there to the in-place site, and on to
// the frame and its window; a break at one link gives E_FAIL with a description naming it. The
// control site is requested only as a test and is not used afterwards. *hWnd is written only on
// success, so the caller must check the result before using it.
HRESULT CVCUtilities::GetAppFrameWindow(IDispatch* obj, std::int32_t* hWnd) {
    ZETA_AUTOMATION_TRY {
        if (!hWnd) return E_POINTER;
        if (!obj) return fail(E_FAIL, u"GetAppFrameWindow: no object given");
        ComPtr<IOleObject> ole;
        if (failed(obj->QueryInterface(IOleObject::iid, ole.put_void())))
            return fail(E_FAIL, u"GetAppFrameWindow: the object is not an embedded object (no IOleObject)");
        ComPtr<IOleClientSite> site;
        if (failed(ole->GetClientSite(site.put())) || !site)
            return fail(E_FAIL, u"GetAppFrameWindow: the object has no client site");
        ComPtr<IOleControlSite> control_site;
        if (failed(site->QueryInterface(IOleControlSite::iid, control_site.put_void())))
            return fail(E_FAIL, u"GetAppFrameWindow: the object's site is not a control site");
        ComPtr<IOleInPlaceSite> in_place;
        if (failed(site->QueryInterface(IOleInPlaceSite::iid, in_place.put_void())))
            return fail(E_FAIL, u"GetAppFrameWindow: the object's site is not an in-place site");
        ComPtr<IOleInPlaceFrame> frame;
        if (failed(in_place->GetWindowContext(frame.put())) || !frame)
            return fail(E_FAIL, u"GetAppFrameWindow: the site names no frame window");
        WindowToken token = 0;
        if (failed(frame->GetWindow(&token)))
            return fail(E_FAIL, u"GetAppFrameWindow: the frame has no window");
        *hWnd = static_cast<std::int32_t>(token);
        return S_OK;
    }
    catch (...) {
        hresult_from_current_exception(IVCUtilities::iid, kHostUtilSource);
        return E_FAIL;
    }
}

namespace detail {

HRESULT find_containing(IDispatch* ctl, const Guid& wanted, std::u16string_view what, IDispatch** out) noexcept {
    try {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Built inside the try block because it allocates and the function is noexcept.
        const std::u16string none = u"The control is not contained in a " + std::u16string(what);
        if (!ctl) return fail(E_FAIL, u"No control given");
        ComPtr<IOleObject> current;
        if (failed(ctl->QueryInterface(IOleObject::iid, current.put_void())))
            return fail(E_FAIL, u"The control is not an embedded object (no IOleObject)");
        for (int depth = 0; depth < kMaxContainerDepth; ++depth) {
            ComPtr<IOleClientSite> site;
            if (failed(current->GetClientSite(site.put()))) return fail(E_FAIL, none);
            ComPtr<IOleContainer> container;
            if (site && (failed(site->GetContainer(container.put())))) container.reset();
            if (container) {
                void* found = nullptr;
                // found is a raw pointer on purpose of ownership: the reference QueryInterface
                // added passes to the caller with *out and is not released here.
                if (succeeded(container->QueryInterface(wanted, &found)) && found) {
                    // The office hosts' workbook and document interfaces are dual.
                    *out = static_cast<IDispatch*>(static_cast<IUnknown*>(found));
                    return S_OK;
                }
                ComPtr<IOleObject> embedded;
                if (succeeded(container->QueryInterface(IOleObject::iid, embedded.put_void())) && embedded) {
                    // current now holds its own reference, which keeps the container alive when
                    // site and container go out of scope at the end of the round.
                    current = embedded;
                    continue;
                }
            }
            // A control outside any OLE container names its stand-in itself.
            ComPtr<IDebugContainer> debug;
            // Also reached when there is a container that neither answers the wanted interface nor
            // is embedded itself.
            if (failed(current->QueryInterface(IDebugContainer::iid, debug.put_void())) || !debug)
                return fail(E_FAIL, none);
            ComPtr<IDispatch> stand_in;
            if (failed(debug->get_DbgContainer(stand_in.put())) || !stand_in) return fail(E_FAIL, none);
            ComPtr<IOleObject> next;
            if (failed(stand_in->QueryInterface(IOleObject::iid, next.put_void())) || !next) return fail(E_FAIL, none);
            current = next;
        }
        // Reached after 64 rounds without an answer. Without the limit, two containers that hold
        // each other would keep the loop running forever.
        return fail(E_FAIL, none + u" (its containers hold each other)");
    } catch (...) {
        hresult_from_current_exception(IVCUtilities::iid, kHostUtilSource);
        return E_FAIL;
    }
}

}  // namespace detail

// The creator that the class table names; outer is the aggregating object, or null when the class
// is created on its own.
HRESULT create_vc_utilities(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance<CVCUtilities>(outer, riid, out);
}

}  // namespace zeta::hostutil

// What the host utility tests share: the utility object made through its program
// identifier, a state item of a test class (PropertyBagHack, stream persistence),
// and the embedding pieces of a test host: a control, its site, a container that
// answers a workbook or document interface or is itself embedded, and a frame
// window. The office hosts' own tests (office_hosts_test.cpp) use the real hosts.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host_utilities/interfaces.h"
#include "host_utilities/registration.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/automation/ole.h"
#include "platform/automation/property_bag.h"
#include "platform/host_ifc/host_ifc.h"

namespace zeta::hostutil_test {

using namespace automation;
using hostifc::PropertyBagHack;
using hostutil::IDebugContainer;
using hostutil::IVCUtilities;

inline std::string description() { return read_error_fields(take_error_info().get()).description.utf8(); }

inline constexpr CLSID kStateItemClsid = Guid::literal("{6B0A3D52-91C4-4E0B-9A6E-3D2B8C7E1F40}");
inline constexpr char kStateItemProgId[] = "ZetaTest.StateItem";

/// A saved item: its properties in a property bag, persisted whole through
/// PropertyBagHack and through IPersistStreamInit. Fails to read bytes that are no
/// property bag (with the bag's error information).
class StateItem final : public Object<StateItem, DispatchImpl<PropertyBagHack>, IPersistStreamInit> {
public:
    StateItem() : bag_(make_object<PropertyBag>()) {}

    ComPtr<PropertyBag>& bag() { return bag_; }

    HRESULT WritePropertiesToVariant(Variant* result) override {
        *result = bag_->contents_variant();
        return S_OK;
    }
    HRESULT ReadPropertiesFromVariant(const Variant& data) override { return bag_->set_contents(data); }

    HRESULT GetClassID(CLSID* out) override {
        *out = kStateItemClsid;
        return S_OK;
    }
    HRESULT IsDirty() override { return S_FALSE; }
    HRESULT Load(IStream* stream) override {
        try {
            return bag_->set_contents(std::span<const std::uint8_t>(read_whole_stream(stream)));
        } catch (...) {
            return E_FAIL;
        }
    }
    HRESULT Save(IStream* stream, bool) override {
        const auto bytes = bag_->contents();
        return stream->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), nullptr);
    }
    HRESULT GetSizeMax(std::uint64_t* size) override {
        *size = bag_->contents().size();
        return S_OK;
    }
    HRESULT InitNew() override {
        bag_->clear();
        return S_OK;
    }

private:
    ComPtr<PropertyBag> bag_;
};

inline constexpr ClassEntry kStateItemEntry{kStateItemClsid, create_instance<StateItem>, "ZetaTest.StateItem.1",
                                            kStateItemProgId, "Test State Item", ThreadingModel::Apartment};

/// The utility object and the test class, registered as local classes for a test.
class HostUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(classes_.result(), S_OK);
        ASSERT_EQ(items_.result(), S_OK);
        HRESULT hr = S_OK;
        util_ = create<IVCUtilities>("hostutil.VCUtilities", &hr);
        ASSERT_TRUE(util_) << hresult_hex(hr);
        clear_error_info();
    }
    void TearDown() override { clear_error_info(); }

    static ComPtr<StateItem> make_item(std::u16string_view name, std::initializer_list<std::uint8_t> data) {
        auto item = make_object<StateItem>();
        item->bag()->write(u"Name", Variant(name));
        item->bag()->write(u"Description", Variant(u"line 1\r\nline 2"));
        item->bag()->write(u"Data", Variant(SafeArray::from<std::uint8_t>(
                                        VT_UI1, std::span<const std::uint8_t>(data.begin(), data.size()), 1)));
        item->bag()->write(u"Model", Variant(u"K2601B"));
        item->bag()->write(u"Version", Variant(u"A.01.02"));
        return item;
    }
    static IDispatch* disp(StateItem* item) { return static_cast<PropertyBagHack*>(item); }

    hostutil::LocalHostUtilClasses classes_;
    LocalClassRegistration items_{kStateItemEntry};
    ComPtr<IVCUtilities> util_;
};

// ---- embedding pieces of a test host ----

/// The workbook and document interfaces as a test host answers them.
struct ITestWorkbook : IDispatch {
    ZETA_INTERFACE("{000208DA-0000-0000-C000-000000000046}", IDispatch);

protected:
    ~ITestWorkbook() = default;
};
struct ITestDocument : IDispatch {
    ZETA_INTERFACE("{0002096B-0000-0000-C000-000000000046}", IDispatch);

protected:
    ~ITestDocument() = default;
};

/// A dispatch object without members.
template <class Derived, class... More>
class PlainDispatch : public Object<Derived, More...> {
public:
    HRESULT GetTypeInfoCount(std::uint32_t* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const Guid&, const char16_t* const*, std::uint32_t, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID, const Guid&, LCID, std::uint16_t, DispParams*, Variant*, ExcepInfo*,
                   std::uint32_t*) override {
        return DISP_E_MEMBERNOTFOUND;
    }
};

class Frame final : public Object<Frame, IOleInPlaceFrame> {
public:
    explicit Frame(WindowToken token) : token_(token) {}
    HRESULT GetWindow(WindowToken* out) override {
        *out = token_;
        return S_OK;
    }

private:
    WindowToken token_;
};

/// A container that answers a workbook or document interface (Face), as an office
/// host's container does.
template <class Face>
class FaceContainer final : public PlainDispatch<FaceContainer<Face>, Face, IOleContainer> {
public:
    HRESULT LockContainer(bool) override { return S_OK; }
};
using WorkbookContainer = FaceContainer<ITestWorkbook>;
using DocumentContainer = FaceContainer<ITestDocument>;

/// The site a container gives an embedded object; with a frame it is also a
/// control site and an in-place site.
class Site final : public Object<Site, IOleClientSite, IOleControlSite, IOleInPlaceSite> {
public:
    Site(ComPtr<IOleContainer> container, ComPtr<IOleInPlaceFrame> frame, bool control_site = true)
        : container_(std::move(container)), frame_(std::move(frame)), control_site_(control_site) {}
    HRESULT GetContainer(IOleContainer** out) override {
        *out = nullptr;
        if (!container_) return E_NOINTERFACE;
        return container_.copy_to(out);
    }
    HRESULT SaveObject() override { return S_OK; }
    HRESULT GetExtendedControl(IDispatch** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetWindow(WindowToken* out) override { return frame_ ? frame_->GetWindow(out) : E_FAIL; }
    HRESULT GetWindowContext(IOleInPlaceFrame** frame) override {
        *frame = nullptr;
        if (!frame_) return E_FAIL;
        return frame_.copy_to(frame);
    }
    HRESULT QueryInterfaceExtra(const Guid&, void**) { return E_NOINTERFACE; }
    HRESULT InnerQueryInterface(const Guid& riid, void** out) {
        if ((riid == IOleControlSite::iid && !control_site_) || (riid == IOleInPlaceSite::iid && !frame_)) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        return Object::InnerQueryInterface(riid, out);
    }
    HRESULT QueryInterface(const Guid& riid, void** out) override { return InnerQueryInterface(riid, out); }

private:
    ComPtr<IOleContainer> container_;
    ComPtr<IOleInPlaceFrame> frame_;
    bool control_site_;
};

/// An embedded object with a site: a control (also a dispatch object with a class,
/// optionally naming a stand-in container through IDebugContainer), or a form that
/// holds controls and is itself a container.
class Embedded final : public PlainDispatch<Embedded, IOleObject, IDebugContainer, IPersist, IOleContainer> {
public:
    explicit Embedded(bool debug_container = false) : debug_(debug_container) {}
    HRESULT SetClientSite(IOleClientSite* site) override {
        site_ = site;
        return S_OK;
    }
    HRESULT GetClientSite(IOleClientSite** out) override { return site_.copy_to(out); }
    HRESULT Close(std::uint32_t) override {
        site_.reset();
        return S_OK;
    }
    HRESULT GetClassID(CLSID* out) override {
        *out = kStateItemClsid;
        return S_OK;
    }
    HRESULT LockContainer(bool) override { return S_OK; }
    HRESULT get_DbgContainer(IDispatch** out) override { return stand_in_.copy_to(out); }
    HRESULT put_DbgContainer(IDispatch* v) override {
        stand_in_ = v;
        return S_OK;
    }
    HRESULT InnerQueryInterface(const Guid& riid, void** out) {
        if (riid == IDebugContainer::iid && !debug_) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        return Object::InnerQueryInterface(riid, out);
    }
    HRESULT QueryInterface(const Guid& riid, void** out) override { return InnerQueryInterface(riid, out); }
    IDispatch* dispatch() { return static_cast<IDebugContainer*>(this); }

private:
    bool debug_;
    ComPtr<IOleClientSite> site_;
    ComPtr<IDispatch> stand_in_;
};

/// An embedded object placed in container through a new site.
inline ComPtr<Embedded> embed_in(IOleContainer* container, bool debug = false, ComPtr<IOleInPlaceFrame> frame = {}) {
    auto e = make_object<Embedded>(debug);
    e->SetClientSite(make_object<Site>(ComPtr<IOleContainer>(container), std::move(frame)).get());
    return e;
}

}  // namespace zeta::hostutil_test

// The test control: dual ITestControl, persisted through IPersistPropertyBag, embedded
// through IOleObject. Its ContainerName walks site -> container -> workbook or document
// interface -> Name, the way a control finds its file.
#include "tests/office/control_module/test_control.h"

#include "platform/automation/class_factory.h"
#include "platform/automation/error_info.h"
#include "platform/automation/ole.h"
#include "platform/automation/property_bag.h"

namespace zeta::office::testing {

using namespace automation;

// Provides a small scriptable control: the dispatch table ties numbers and names to accessors, the
// class holds a text, a number and its client site, and the class entry at the end makes it
// creatable. A new control takes its values from InitNew, a saved one from Load, which reads the
// two entries that Save writes. The container's name is not stored but looked up through the site
// on each call.
const InterfaceTable<ITestControl>& dispatch_table(dispatch_tag<ITestControl>) {
    // Built on the first call and kept for the life of the module, so the returned reference stays
    // valid. HasSite spells out VT_BOOL because its int16_t could equally mean a short integer.
    static const InterfaceTable<ITestControl> table =
        describe_interface<ITestControl>(u"ITestControl", u"Test control")
            .propget(1, u"Text", &ITestControl::get_Text)
            .propput(1, u"Text", &ITestControl::put_Text)
            .propget(2, u"Number", &ITestControl::get_Number)
            .propput(2, u"Number", &ITestControl::put_Number)
            .propget(3, u"ContainerName", &ITestControl::get_ContainerName)
            .propget(4, u"HasSite", &ITestControl::get_HasSite, {}, {out_retval(u"RHS", VT_BOOL)});
    return table;
}

namespace {

constexpr Guid kWorkbookIid = Guid::literal("{000208DA-0000-0000-C000-000000000046}");
constexpr Guid kDocumentIid = Guid::literal("{0002096B-0000-0000-C000-000000000046}");

class CTestControl final
    : public Object<CTestControl, DispatchImpl<ITestControl>, IPersistPropertyBag, IOleObject> {
public:
    HRESULT get_Text(Bstr* out) override { return *out = text_, S_OK; }
    HRESULT put_Text(const Bstr& v) override { return text_ = v, S_OK; }
    HRESULT get_Number(std::int32_t* out) override { return *out = number_, S_OK; }
    HRESULT put_Number(std::int32_t v) override { return number_ = v, S_OK; }
    // A missing site, a failing GetContainer and a container with neither interface all give an
    // empty string with S_OK, so the result code does not tell them apart.
    HRESULT get_ContainerName(Bstr* out) override {
        *out = Bstr(u"");
        if (!site_) return S_OK;
        ComPtr<IOleContainer> c;
        if (failed(site_->GetContainer(c.put()))) return S_OK;
        // The first interface the container answers decides. If reading Name from it fails, the
        // string stays empty and the other interface is not tried.
        for (const Guid& iid : {kWorkbookIid, kDocumentIid}) {
            ComPtr<IDispatch> d;
            if (succeeded(c->QueryInterface(iid, d.put_void())) && d) {
                Variant name;
                if (succeeded(dispatch_call(d.get(), u"Name", DISPATCH_PROPERTYGET, {}, &name)))
                    *out = name.as_bstr();
                return S_OK;
            }
        }
        return S_OK;
    }
    HRESULT get_HasSite(std::int16_t* out) override { return *out = site_ ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }

    HRESULT GetClassID(CLSID* out) override { return *out = CLSID_TestControl, S_OK; }
    HRESULT InitNew() override {
        text_ = Bstr(u"new");
        number_ = 0;
        return S_OK;
    }
    // An entry the bag lacks leaves its member as it was; on an object that never ran InitNew that
    // is an empty text and 0.
    HRESULT Load(IPropertyBag* bag, IErrorLog*) override {
        Variant text;
        if (succeeded(bag->Read(u"Text", &text, nullptr))) text_ = text.as_bstr();
        // By the IPropertyBag convention, the type passed in asks for the value as that type.
        Variant number = Variant::i4(0);
        if (succeeded(bag->Read(u"Number", &number, nullptr))) number_ = number.as_i4();
        return S_OK;
    }
    // Both flags are ignored: the two values are written each time, and the first failing write
    // ends the save with its error.
    HRESULT Save(IPropertyBag* bag, bool, bool) override {
        HRESULT hr = bag->Write(u"Text", Variant(text_));
        if (succeeded(hr)) hr = bag->Write(u"Number", Variant::i4(number_));
        return hr;
    }

    // A null site detaches the control; from then on HasSite is false and ContainerName empty.
    HRESULT SetClientSite(IOleClientSite* site) override { return site_ = site, S_OK; }
    HRESULT GetClientSite(IOleClientSite** out) override { return site_.copy_to(out); }
    HRESULT Close(std::uint32_t) override { return S_OK; }

private:
    Bstr text_{u""};
    std::int32_t number_ = 0;
    ComPtr<IOleClientSite> site_;
};

constexpr ClassEntry kClasses[] = {
    {CLSID_TestControl, create_instance_no_aggregation<CTestControl>, "ZetaOfficeTest.Control.1",
     "ZetaOfficeTest.Control", "Office Test Control", ThreadingModel::Apartment, GUID_NULL},
};

}  // namespace
}  // namespace zeta::office::testing

ZETA_MODULE(zeta::office::testing::kClasses, nullptr);

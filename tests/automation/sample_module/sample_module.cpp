// The sample module: two classes over ISample, registered and created like any
// server module of the product.
#include <atomic>
#include <mutex>

#include "platform/automation/class_factory.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "tests/automation/sample_module/sample.h"

namespace zeta::sample {
namespace {

using namespace automation;

// Implements a named counter that refuses to go negative, once with plain fields and once with the
// fields behind a mutex. Callers see the same ISample methods either way, and dispatch_table
// describes those methods for calls by name or dispatch identifier. A refused count leaves through
// negative_count, so the failure code comes with error information. kClasses ties each
// implementation to its identifiers and threading model, and ZETA_MODULE receives that array
// together with the library entry.
constexpr std::u16string_view kSource = u"Zeta.Sample";

HRESULT negative_count() {
    return report_error(E_INVALIDARG, ISample::iid, kSource, u"Count must not be negative");
}

class CSample : public Object<CSample, DispatchImpl<ISample>, ISupportErrorInfo> {
public:
    // S_FALSE is itself a success code, so a caller must compare the answer with S_OK instead of
    // testing for failure.
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return interface_in(riid, {ISample::iid}) ? S_OK : S_FALSE;
    }
    HRESULT get_Count(std::int32_t* out) override {
        if (!out) return E_POINTER;
        *out = count_;
        return S_OK;
    }
    HRESULT put_Count(std::int32_t value) override {
        if (value < 0) return negative_count();
        count_ = value;
        return S_OK;
    }
    HRESULT get_Name(Bstr* out) override {
        if (!out) return E_POINTER;
        *out = name_;
        return S_OK;
    }
    HRESULT put_Name(const Bstr& value) override {
        name_ = value;
        return S_OK;
    }
    HRESULT Increment(std::int32_t by, std::int32_t* result) override {
        // The sum is tested before count_ changes: with a count of 5 and by = -6 it is -1, so the
        // call fails and the count stays 5.
        if (count_ + static_cast<std::int64_t>(by) < 0) return negative_count();
        count_ += by;
        // A null result is accepted; the addition has already taken effect by then.
        if (result) *result = count_;
        return S_OK;
    }

private:
    std::int32_t count_ = 0;
    Bstr name_;
};

// The same behaviour behind a mutex, for callers on several threads.
class CSharedSample : public Object<CSharedSample, DispatchImpl<ISample>, ISupportErrorInfo> {
public:
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return interface_in(riid, {ISample::iid}) ? S_OK : S_FALSE;
    }
    HRESULT get_Count(std::int32_t* out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        *out = count_;
        return S_OK;
    }
    HRESULT put_Count(std::int32_t value) override {
        // This check reads nothing but the argument, so it can run before the lock is taken.
        if (value < 0) return negative_count();
        std::lock_guard lock(mutex_);
        count_ = value;
        return S_OK;
    }
    HRESULT get_Name(Bstr* out) override {
        if (!out) return E_POINTER;
        // The copy is made under the lock because put_Name on another thread could otherwise
        // replace the string halfway through it.
        std::lock_guard lock(mutex_);
        *out = name_;
        return S_OK;
    }
    HRESULT put_Name(const Bstr& value) override {
        std::lock_guard lock(mutex_);
        name_ = value;
        return S_OK;
    }
    HRESULT Increment(std::int32_t by, std::int32_t* result) override {
        // One lock spans the test, the addition and the copy to result. If it were released after
        // the test, two threads adding -1 to a count of 1 could both pass and leave -1.
        std::lock_guard lock(mutex_);
        if (count_ + static_cast<std::int64_t>(by) < 0) return negative_count();
        count_ += by;
        if (result) *result = count_;
        return S_OK;
    }

private:
    std::mutex mutex_;
    std::int32_t count_ = 0;
    Bstr name_;
};

// The creation function and the threading model must suit the class: CSharedSample has the mutex
// that Both calls for, while CSample has no lock and relies on its apartment.
constexpr ClassEntry kClasses[] = {
    {CLSID_Sample, create_instance<CSample>, kSampleProgId, kSampleVersionIndependentProgId, "Zeta Sample Class",
     ThreadingModel::Apartment, LIBID_SampleLib},
    {CLSID_SharedSample, create_instance_no_aggregation<CSharedSample>, kSharedSampleProgId,
     kSharedSampleVersionIndependentProgId, "Zeta Shared Sample Class", ThreadingModel::Both, LIBID_SampleLib},
};

constexpr TypeLibEntry kTypeLib{LIBID_SampleLib, 1, 0, "Zeta Sample Library"};

}  // namespace

const InterfaceTable<ISample>& dispatch_table(dispatch_tag<ISample>) {
    // Built on the first call and kept, so the returned reference stays valid between calls. A
    // getter and a setter share an identifier to form one property.
    static const InterfaceTable<ISample> table =
        describe_interface<ISample>(u"ISample", u"A counter with a name")
            .propget(1, u"Count", &ISample::get_Count, u"The counter")
            .propput(1, u"Count", &ISample::put_Count, u"The counter; never negative")
            .propget(2, u"Name", &ISample::get_Name, u"A name for the counter")
            .propput(2, u"Name", &ISample::put_Name, u"A name for the counter")
            .method(3, u"Increment", &ISample::Increment, u"Adds By to the counter and returns the new count",
                    {in(u"By"), out_retval(u"Count")});
    return table;
}

}  // namespace zeta::sample

ZETA_MODULE(zeta::sample::kClasses, &zeta::sample::kTypeLib);

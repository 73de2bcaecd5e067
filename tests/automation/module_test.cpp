// Modules end to end: the sample module registers itself into a scratch registry,
// is created by class identifier and by both program identifiers, aggregated, kept
// loaded while it has objects or locks, unloaded, and unregistered again; and the
// error codes of every step that can fail.
#include "platform/automation/module.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "platform/registry/registry.h"
#include "tests/automation/sample_module/sample.h"

using namespace zeta::automation;
using zeta::registry::Hive;
using zeta::registry::Registry;
using zeta::sample::CLSID_Sample;
using zeta::sample::CLSID_SharedSample;
using zeta::sample::ISample;
using zeta::sample::LIBID_SampleLib;

namespace {

namespace fs = std::filesystem;

// The sample module neither registers nor serves this class, so tests can attach their own
// registry entries or a local class to it.
constexpr Guid kUnknownClass = Guid::literal("{DA07E96B-9361-49D1-84E5-4C0E67269635}");

std::string sample_clsid() { return CLSID_Sample.to_string(); }
std::string shared_clsid() { return CLSID_SharedSample.to_string(); }

// Gives empty text when no error information is pending, so it can be streamed into an assertion
// message without a check.
std::string error_description() {
    ComPtr<IErrorInfo> info = take_error_info();
    return info ? read_error_fields(info.get()).description.utf8() : std::string();
}

// The sample module opened by the test itself, as a registration tool opens it.
class ModuleHandle {
public:
    // RTLD_NOW resolves undefined functions while opening, so an unresolved one fails here and not
    // in a later call. RTLD_LOCAL keeps the module's symbols out of the lookup for libraries
    // loaded afterwards. A failed open leaves a null handle, which ok() reports.
    explicit ModuleHandle(const char* path = ZETA_SAMPLE_MODULE) : h_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~ModuleHandle() { close(); }
    // Two copies would each close the same handle, taking away a loader reference that belongs to
    // someone else.
    ModuleHandle(const ModuleHandle&) = delete;
    ModuleHandle& operator=(const ModuleHandle&) = delete;

    bool ok() const { return h_ != nullptr; }
    // The entry point must be exported under exactly this name and take no arguments, since the
    // cast cannot check it. Call this only after ok(): glibc defines RTLD_DEFAULT as null, so a
    // null handle would search the whole process instead of the module.
    HRESULT call(const char* entry) const {
        auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h_, entry));
        return fn ? fn() : E_NOTIMPL;
    }
    // Clearing the handle turns a second close, such as the one in the destructor, into a no-op.
    void close() {
        if (h_) dlclose(h_);
        h_ = nullptr;
    }

private:
    void* h_;
};

// Every test gets a registry database of its own in a private directory.
class ModuleTest : public ::testing::Test {
protected:
    // The variable has to be set before open_default, so that the fixture and the module under
    // test reach the same private database. mkdtemp replaces the X characters in place, which is
    // why the template is a writable array. Error information left by an earlier test is dropped
    // last.
    void SetUp() override {
        char tmpl[] = "/tmp/zeta-module-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("ZETA_REGISTRY", (dir_ / "registry.db").c_str(), 1);
        reg_ = Registry::open_default();
        ASSERT_NE(reg_, nullptr);
        clear_error_info();
    }
    // Loaded modules belong to the process, not to the fixture, and later tests compare
    // loaded_module_count with exact numbers, so unused ones are released first. The registry is
    // closed before its directory is deleted. The error_code overload keeps a failed removal from
    // throwing out of the cleanup.
    void TearDown() override {
        free_unused_modules();
        reg_.reset();
        unsetenv("ZETA_REGISTRY");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A failed ASSERT returns from this helper and not from the test that called it, which then
    // carries on. The module is closed again on return, as the registration lives on in the
    // database.
    void register_sample() {
        ModuleHandle m;
        ASSERT_TRUE(m.ok()) << dlerror();
        ASSERT_EQ(m.call("DllRegisterServer"), S_OK) << error_description();
    }

    // The marker keeps a value that cannot be read apart from one that is present but empty. An
    // empty name addresses the default value of the key.
    std::string value(const std::string& path, std::string_view name = "") {
        std::string v;
        if (reg_->get_string(Hive::ClassesRoot, path, name, &v) != zeta::registry::Error::Ok) return "<absent>";
        return v;
    }

    fs::path dir_;
    std::unique_ptr<Registry> reg_;
};

TEST_F(ModuleTest, RegistrationWritesTheKeysOfBothClassesAndTheTypeLibrary) {
    register_sample();
    // Registration stores the resolved path, so links or relative parts in the build's path must
    // be resolved before comparing.
    const std::string path = fs::canonical(ZETA_SAMPLE_MODULE).string();
    const std::string lib = LIBID_SampleLib.to_string();
    const std::string s = "CLSID\\" + sample_clsid(), t = "CLSID\\" + shared_clsid();
    struct Case {
        std::string key, name, expected;
    } cases[] = {
        {"Zeta.Sample.1", "", "Zeta Sample Class"},
        {"Zeta.Sample.1\\CLSID", "", sample_clsid()},
        {"Zeta.Sample", "", "Zeta Sample Class"},
        {"Zeta.Sample\\CLSID", "", sample_clsid()},
        {"Zeta.Sample\\CurVer", "", "Zeta.Sample.1"},
        {s, "", "Zeta Sample Class"},
        {s + "\\ProgID", "", "Zeta.Sample.1"},
        {s + "\\VersionIndependentProgID", "", "Zeta.Sample"},
        {s + "\\InprocServer32", "", path},
        {s + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {s + "\\TypeLib", "", lib},
        {"Zeta.SharedSample\\CurVer", "", "Zeta.SharedSample.1"},
        {t + "\\InprocServer32", "ThreadingModel", "Both"},
        {t + "\\ProgID", "", "Zeta.SharedSample.1"},
        {"TypeLib\\" + lib + "\\1.0", "", "Zeta Sample Library"},
        {"TypeLib\\" + lib + "\\1.0\\0\\linux", "", path},
    };
    for (const Case& c : cases) EXPECT_EQ(value(c.key, c.name), c.expected) << c.key << " " << c.name;
    // Programmable is checked for presence alone, because the key itself carries the meaning.
    EXPECT_TRUE(reg_->key_exists(Hive::ClassesRoot, s + "\\Programmable"));
    EXPECT_TRUE(reg_->key_exists(Hive::ClassesRoot, t + "\\Programmable"));
}

TEST_F(ModuleTest, RegistrationRewritesTheClassKeyWhole) {
    // The planted subkey shows that registration deletes the class key before writing it.
    // Overwriting values one by one would correct the server path but leave "Stale" behind.
    ASSERT_EQ(reg_->set_string(Hive::ClassesRoot, "CLSID\\" + sample_clsid() + "\\Stale", "", "old"),
              zeta::registry::Error::Ok);
    ASSERT_EQ(reg_->set_string(Hive::ClassesRoot, "CLSID\\" + sample_clsid() + "\\InprocServer32", "", "/old.so"),
              zeta::registry::Error::Ok);
    register_sample();
    EXPECT_FALSE(reg_->key_exists(Hive::ClassesRoot, "CLSID\\" + sample_clsid() + "\\Stale"));
    EXPECT_EQ(value("CLSID\\" + sample_clsid() + "\\InprocServer32"), fs::canonical(ZETA_SAMPLE_MODULE).string());
}

TEST_F(ModuleTest, RegistrationIntoAnUnusableRegistryFails) {
    // Directories cannot be created under /proc, not even by root, so the database cannot be
    // opened or created at this path.
    setenv("ZETA_REGISTRY", "/proc/zeta-no-such-dir/registry.db", 1);
    ModuleHandle m;
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(failed(m.call("DllRegisterServer")));
    EXPECT_NE(error_description(), "");
}

TEST_F(ModuleTest, CreatesByClassIdentifierAndBothProgramIdentifiers) {
    register_sample();
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    const std::string lower = [] {
        std::string t = sample_clsid();
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    }();
    // Program identifiers are found without regard to case, and the text of a class identifier is
    // accepted in place of one, in either case.
    for (std::string name : {std::string("Zeta.Sample.1"), std::string("Zeta.Sample"), std::string("zeta.sample"),
                             sample_clsid(), lower}) {
        SCOPED_TRACE(name);
        CLSID clsid;
        ASSERT_EQ(clsid_from_progid(name, &clsid), S_OK);
        EXPECT_EQ(clsid, CLSID_Sample);
        HRESULT hr = E_FAIL;
        ComPtr<ISample> s = create<ISample>(name, &hr);
        ASSERT_EQ(hr, S_OK) << error_description();
        ASSERT_TRUE(s);
        std::int32_t n = -1;
        // Starting from a count of 0, adding 5 gives 5. An object kept from the previous round
        // would answer 10.
        EXPECT_EQ(s->Increment(5, &n), S_OK);
        EXPECT_EQ(n, 5);  // a fresh object each time
    }
    ComPtr<ISample> shared = create<ISample>(CLSID_SharedSample);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->put_Name(Bstr(u"bench")), S_OK);
    Bstr name;
    EXPECT_EQ(shared->get_Name(&name), S_OK);
    EXPECT_EQ(name, u"bench");
    EXPECT_EQ(shared->put_Count(-1), E_INVALIDARG);
    EXPECT_EQ(error_description(), "Count must not be negative");

    EXPECT_EQ(loaded_module_count(), 1u);  // loaded once for every creation

    std::string progid;
    EXPECT_EQ(progid_from_clsid(CLSID_SharedSample, &progid), S_OK);
    EXPECT_EQ(progid, "Zeta.SharedSample.1");
    // Starts as a value neither class uses, so each comparison proves that the call wrote its
    // result.
    ThreadingModel model = ThreadingModel::Single;
    EXPECT_EQ(threading_model_of(CLSID_Sample, &model), S_OK);
    EXPECT_EQ(model, ThreadingModel::Apartment);
    EXPECT_EQ(threading_model_of(CLSID_SharedSample, &model), S_OK);
    EXPECT_EQ(model, ThreadingModel::Both);
    std::string server;
    EXPECT_EQ(inproc_server_of(CLSID_Sample, &server), S_OK);
    EXPECT_EQ(server, fs::canonical(ZETA_SAMPLE_MODULE).string());
}

TEST_F(ModuleTest, VersionIndependentProgramIdentifierFollowsCurVer) {
    register_sample();
    // A newer version registered under another class identifier becomes current.
    ASSERT_EQ(reg_->set_string(Hive::ClassesRoot, "Zeta.Sample.2\\CLSID", "", shared_clsid()),
              zeta::registry::Error::Ok);
    // Zeta.Sample now leads through CurVer to Zeta.Sample.2 and on to the shared class, although
    // its own CLSID key still names the sample class. The versioned name does not follow CurVer.
    ASSERT_EQ(reg_->set_string(Hive::ClassesRoot, "Zeta.Sample\\CurVer", "", "Zeta.Sample.2"),
              zeta::registry::Error::Ok);
    CLSID clsid;
    ASSERT_EQ(clsid_from_progid("Zeta.Sample", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_SharedSample);
    ASSERT_EQ(clsid_from_progid("Zeta.Sample.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_Sample);

    // A CurVer naming nothing registered, or the key itself, falls back to its own CLSID.
    for (const char* current : {"Zeta.Sample.9", "Zeta.Sample", "bad\\name"}) {
        // A CurVer that names its own key must not send the lookup round in circles, and one with
        // a backslash is not a single key name. In each case the CLSID beneath Zeta.Sample
        // decides.
        ASSERT_EQ(reg_->set_string(Hive::ClassesRoot, "Zeta.Sample\\CurVer", "", current), zeta::registry::Error::Ok);
        ASSERT_EQ(clsid_from_progid("Zeta.Sample", &clsid), S_OK) << current;
        EXPECT_EQ(clsid, CLSID_Sample) << current;
    }
    // Only CurVer, no CLSID of its own.
    ASSERT_EQ(reg_->set_string(Hive::ClassesRoot, "Zeta.Other\\CurVer", "", "Zeta.Sample.1"),
              zeta::registry::Error::Ok);
    ASSERT_EQ(clsid_from_progid("Zeta.Other", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_Sample);
}

TEST_F(ModuleTest, ProgramIdentifierErrors) {
    register_sample();
    ASSERT_EQ(reg_->set_string(Hive::ClassesRoot, "Zeta.Broken\\CLSID", "", "not a guid"),
              zeta::registry::Error::Ok);
    // "Zeta.Sample\CLSID" is a real key after registration, yet it is refused because a backslash
    // cannot be part of a program identifier. The others are empty, unregistered, start with a
    // digit, contain a space, are malformed class identifiers, or lead to a CLSID value that does
    // not parse.
    for (const char* text : {"", "Zeta.Nothing", "Zeta.Sample\\CLSID", "CLSID\\{B1EDB6B0-CAB6-4BA0-8F42-A2FDEDE57D1B}",
                             "1Zeta.Sample", "Zeta Sample", "{not-a-guid}", "{B1EDB6B0-CAB6-4BA0-8F42-A2FDEDE57D1B",
                             "Zeta.Broken"}) {
        // Begins as a valid identifier to show that a failed lookup resets it to null.
        CLSID clsid = CLSID_Sample;
        EXPECT_EQ(clsid_from_progid(text, &clsid), CO_E_CLASSSTRING) << text;
        EXPECT_TRUE(clsid.is_null()) << text;
        HRESULT hr = S_OK;
        EXPECT_FALSE(create<ISample>(text, &hr));
        EXPECT_EQ(hr, CO_E_CLASSSTRING) << text;
    }
    EXPECT_EQ(clsid_from_progid(std::u16string_view(u"Zeta.Sample"), nullptr), E_POINTER);
    CLSID clsid;
    EXPECT_EQ(clsid_from_progid(std::u16string_view(u"Zeta.SharedSample"), &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_SharedSample);
}

TEST_F(ModuleTest, CreationErrors) {
    register_sample();
    const std::string fake = "CLSID\\" + kUnknownClass.to_string() + "\\InprocServer32";
    // The assertion inside returns from the lambda alone, so a failed write does not end the test.
    auto point_at = [&](const std::string& module) {
        ASSERT_EQ(reg_->set_string(Hive::ClassesRoot, fake, "", module), zeta::registry::Error::Ok);
    };
    // A non-null marker that is never dereferenced; the failing call has to replace it with null.
    void* out = reinterpret_cast<void*>(1);

    EXPECT_EQ(co_create_instance(kUnknownClass, nullptr, IUnknown::iid, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(error_description().find(kUnknownClass.to_string()), std::string::npos);
    std::string progid;
    EXPECT_EQ(progid_from_clsid(kUnknownClass, &progid), REGDB_E_CLASSNOTREG);
    ThreadingModel model;
    EXPECT_EQ(threading_model_of(kUnknownClass, &model), REGDB_E_CLASSNOTREG);

    // From here each step gets one stage further with the same class: the file is missing, then it
    // loads without the entry point, then the entry point does not know the class. Each stage has
    // its own error code.
    const std::string missing = (dir_ / "no-such-module.so").string();
    point_at(missing);
    EXPECT_EQ(co_create_instance(kUnknownClass, nullptr, IUnknown::iid, &out), CO_E_DLLNOTFOUND);
    const std::string why = error_description();
    EXPECT_NE(why.find(missing), std::string::npos) << why;
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;  // the loader's own text

    point_at(ZETA_EMPTY_MODULE);
    EXPECT_EQ(co_create_instance(kUnknownClass, nullptr, IUnknown::iid, &out), CO_E_ERRORINDLL);
    EXPECT_NE(error_description().find("DllGetClassObject"), std::string::npos);

    point_at(ZETA_SAMPLE_MODULE);
    EXPECT_EQ(co_create_instance(kUnknownClass, nullptr, IUnknown::iid, &out), CLASS_E_CLASSNOTAVAILABLE);

    // An empty server path counts as not registered and is not handed to the loader.
    point_at("");
    EXPECT_EQ(co_create_instance(kUnknownClass, nullptr, IUnknown::iid, &out), REGDB_E_CLASSNOTREG);

    // The class exists and can be created, but the object does not support the requested
    // interface, so the caller gets an error and a null pointer.
    EXPECT_EQ(co_create_instance(CLSID_Sample, nullptr, IClassFactory::iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(co_create_instance(CLSID_Sample, nullptr, ISample::iid, nullptr), E_POINTER);

    // Unknown text in ThreadingModel is reported as a registry read error, whereas a missing value
    // means Single.
    ASSERT_EQ(reg_->set_string(Hive::ClassesRoot, "CLSID\\" + sample_clsid() + "\\InprocServer32", "ThreadingModel",
                               "Sometimes"),
              zeta::registry::Error::Ok);
    EXPECT_EQ(threading_model_of(CLSID_Sample, &model), REGDB_E_READREGDB);
    ASSERT_EQ(reg_->delete_value(Hive::ClassesRoot, "CLSID\\" + sample_clsid() + "\\InprocServer32", "ThreadingModel"),
              zeta::registry::Error::Ok);
    EXPECT_EQ(threading_model_of(CLSID_Sample, &model), S_OK);
    EXPECT_EQ(model, ThreadingModel::Single);
}

TEST_F(ModuleTest, CallsByNameAcrossTheModuleBoundary) {
    register_sample();
    ComPtr<IDispatch> disp = create<IDispatch>("Zeta.Sample");
    ASSERT_TRUE(disp);
    Variant result;
    ASSERT_EQ(dispatch_call(disp.get(), u"Increment", DISPATCH_METHOD, {Variant(std::int32_t{5})}, &result), S_OK);
    EXPECT_EQ(result, Variant(std::int32_t{5}));

    // The module's error information reaches this executable: as exception
    // information, or left pending for a caller that passes none.
    ExcepInfo excep;
    // With an ExcepInfo supplied, the call returns DISP_E_EXCEPTION and the method's own code
    // moves to scode. Without one, as further down, the caller gets E_INVALIDARG directly and the
    // description stays pending.
    EXPECT_EQ(dispatch_call(disp.get(), u"Count", DISPATCH_PROPERTYPUT, {Variant(std::int32_t{-1})}, nullptr, &excep),
              DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, E_INVALIDARG);
    EXPECT_EQ(excep.bstrSource, u"Zeta.Sample");
    EXPECT_EQ(excep.bstrDescription, u"Count must not be negative");
    EXPECT_EQ(dispatch_call(disp.get(), u"Count", DISPATCH_PROPERTYPUT, {Variant(std::int32_t{-1})}), E_INVALIDARG);
    EXPECT_EQ(error_description(), "Count must not be negative");
    ComPtr<ISupportErrorInfo> support = disp.try_query<ISupportErrorInfo>();
    ASSERT_TRUE(support);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(ISample::iid), S_OK);
}

// An object of this executable that aggregates the module's Sample class: ISample is
// answered by the inner object on the outer's behalf.
struct IHolder : IUnknown {
    ZETA_INTERFACE("{0F8D8E20-5B0C-4C8E-9D1E-3A7C00000001}", IUnknown);
    virtual int held() = 0;

protected:
    // Protected and not virtual, so nobody can delete through an IHolder pointer; the object ends
    // through Release.
    ~IHolder() = default;
};

// Lets a test see exactly when the outer object is destroyed.
int g_holders_alive = 0;

// Acts as the outer object of an aggregate. FinalConstruct creates the inner sample with this
// object as its controlling unknown, and QueryInterfaceExtra hands out the inner ISample, so
// clients see one object with both interfaces.
class Holder : public Object<Holder, IHolder> {
public:
    Holder() { ++g_holders_alive; }
    ~Holder() override { --g_holders_alive; }
    // IUnknown is the one interface that may be requested together with an outer unknown. A
    // failure here, for example when the sample is not registered, is returned and should make the
    // creation of the holder fail.
    HRESULT FinalConstruct() {
        return co_create_instance(CLSID_Sample, controlling_unknown(), IUnknown::iid, inner_.put_void());
    }
    // Asks the inner object's own unknown, which really searches the inner interfaces. The ISample
    // it returns counts its references on this holder. The null test covers a query that arrives
    // before FinalConstruct has filled inner_.
    HRESULT QueryInterfaceExtra(const Guid& riid, void** out) {
        if (riid == ISample::iid && inner_) return inner_->QueryInterface(riid, out);
        return E_NOINTERFACE;
    }
    int held() override { return 7; }

private:
    // A delegating pointer kept here would hold a reference on the holder itself, and the count
    // could then never reach zero.
    ComPtr<IUnknown> inner_;  // the inner object's non-delegating unknown
};

// The null outer means the holder is not aggregated itself. On failure the result is null, so
// callers test it before use.
ComPtr<IHolder> make_holder() {
    ComPtr<IHolder> h;
    EXPECT_EQ(create_instance<Holder>(nullptr, IHolder::iid, h.put_void()), S_OK) << error_description();
    return h;
}

TEST_F(ModuleTest, AggregationThroughTheClassFactory) {
    register_sample();
    ComPtr<IHolder> holder = make_holder();
    ASSERT_TRUE(holder);
    ComPtr<ISample> sample = holder.try_query<ISample>();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->put_Count(3), S_OK);

    // Identity: every interface, inner ones included, answers the outer's IUnknown.
    EXPECT_TRUE(same_object(sample.get(), holder.get()));
    ComPtr<IHolder> back = sample.try_query<IHolder>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back.get(), holder.get());

    // The inner object's reference counting goes to the outer object.
    auto* outer = static_cast<Holder*>(holder.get());
    // The count is compared with its earlier value because several pointers already hold
    // references to the holder at this point.
    const std::uint32_t before = outer->ref_count();
    sample->AddRef();
    EXPECT_EQ(outer->ref_count(), before + 1);
    sample->Release();
    EXPECT_EQ(outer->ref_count(), before);

    // Releasing the outer object last destroys both; the module has nothing left.
    holder.reset();
    back.reset();
    // The inner interface in sample is the last reference left, and it alone keeps the outer
    // object alive.
    EXPECT_EQ(g_holders_alive, 1);
    sample.reset();
    EXPECT_EQ(g_holders_alive, 0);
    // The result is the number of modules released. It is 1 because the inner object went away
    // together with the holder.
    EXPECT_EQ(free_unused_modules(), 1u);
}

TEST_F(ModuleTest, AggregationRules) {
    register_sample();
    ComPtr<IHolder> holder = make_holder();
    void* out = reinterpret_cast<void*>(1);
    // An outer unknown may only ask for IUnknown.
    EXPECT_EQ(co_create_instance(CLSID_Sample, holder.get(), ISample::iid, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(co_get_class_object(CLSID_Sample, IClassFactory::iid, factory.put_void()), S_OK);
    // The factory enforces the rule itself, so going around co_create_instance does not avoid it.
    EXPECT_EQ(factory->CreateInstance(holder.get(), ISample::iid, &out), CLASS_E_NOAGGREGATION);
    // SharedSample cannot be aggregated at all.
    EXPECT_EQ(co_create_instance(CLSID_SharedSample, holder.get(), IUnknown::iid, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ModuleTest, UnloadsOnlyWithoutObjectsAndLocks) {
    register_sample();
    // This handle is an additional loader reference to the same module, so DllCanUnloadNow can
    // still be asked after the library has released its own.
    ModuleHandle m;
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.call("DllCanUnloadNow"), S_OK);

    ComPtr<ISample> s = create<ISample>(CLSID_Sample);
    ASSERT_TRUE(s);
    EXPECT_EQ(m.call("DllCanUnloadNow"), S_FALSE);
    EXPECT_EQ(free_unused_modules(), 0u);
    EXPECT_EQ(loaded_module_count(), 1u);
    s.reset();
    EXPECT_EQ(m.call("DllCanUnloadNow"), S_OK);

    // A held factory and a server lock each keep the module.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(co_get_class_object(CLSID_Sample, IClassFactory::iid, factory.put_void()), S_OK);
    EXPECT_EQ(m.call("DllCanUnloadNow"), S_FALSE);
    // The lock outlives the factory that set it, so the module stays busy after the factory is
    // released.
    EXPECT_EQ(factory->LockServer(true), S_OK);
    factory.reset();
    EXPECT_EQ(m.call("DllCanUnloadNow"), S_FALSE);
    EXPECT_EQ(free_unused_modules(), 0u);
    // Locks are counted for the module and not for one factory object, so a newly obtained factory
    // can undo the earlier lock.
    ASSERT_EQ(co_get_class_object(CLSID_Sample, IClassFactory::iid, factory.put_void()), S_OK);
    EXPECT_EQ(factory->LockServer(false), S_OK);
    factory.reset();
    EXPECT_EQ(m.call("DllCanUnloadNow"), S_OK);

    EXPECT_EQ(free_unused_modules(), 1u);
    EXPECT_EQ(loaded_module_count(), 0u);
    // (The C library may keep the mapping itself: a module that defines a unique
    // symbol, as libstdc++'s make_shared makes one, is never unmapped.)

    // Created again after unloading: loaded afresh.
    s = create<ISample>("Zeta.Sample");
    ASSERT_TRUE(s);
    EXPECT_EQ(loaded_module_count(), 1u);
}

// Runs four threads that create 400 objects in total while a fifth keeps unloading the module.
// Creation has to hold the module from finding it until the new object counts as a user, or it
// could be unloaded in between.
TEST_F(ModuleTest, CreationRacesWithUnloading) {
    register_sample();
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread unloader([&] {
        while (!stop) free_unused_modules();
    });
    std::vector<std::thread> creators;
    for (int t = 0; t < 4; ++t) {
        creators.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                HRESULT hr = S_OK;
                ComPtr<ISample> s = create<ISample>(i % 2 ? "Zeta.Sample" : "Zeta.SharedSample", &hr);
                std::int32_t n = 0;
                // A fresh object answers 1. A null pointer, a failed call or another number each
                // count as a failure; gtest assertions are left to the main thread.
                if (!s || failed(s->Increment(1, &n)) || n != 1) ++failures;
            }
        });
    }
    // The creators are joined first, so that unloading goes on for as long as anything is being
    // created.
    for (auto& c : creators) c.join();
    stop = true;
    unloader.join();
    EXPECT_EQ(failures, 0);
    // The last object may have been released after the unloader's final pass, so one more sweep is
    // needed before the count can be 0.
    free_unused_modules();
    EXPECT_EQ(loaded_module_count(), 0u);
}

TEST_F(ModuleTest, UnregistrationRemovesEveryKey) {
    register_sample();
    // Another server owns Zeta.SharedSample by now; its key must survive.
    ASSERT_EQ(reg_->set_string(Hive::ClassesRoot, "Zeta.SharedSample\\CLSID", "", kUnknownClass.to_string()),
              zeta::registry::Error::Ok);
    ModuleHandle m;
    ASSERT_EQ(m.call("DllUnregisterServer"), S_OK) << error_description();
    // Zeta.SharedSample is left out on purpose: its CLSID now names another class, and
    // unregistration removes a program identifier only while it still leads to the module's own
    // class.
    for (const std::string& key : {std::string("Zeta.Sample.1"), std::string("Zeta.Sample"),
                                   std::string("Zeta.SharedSample.1"), "CLSID\\" + sample_clsid(),
                                   "CLSID\\" + shared_clsid(), "TypeLib\\" + LIBID_SampleLib.to_string()}) {
        EXPECT_FALSE(reg_->key_exists(Hive::ClassesRoot, key)) << key;
    }
    EXPECT_EQ(value("Zeta.SharedSample\\CLSID"), kUnknownClass.to_string());
    EXPECT_EQ(m.call("DllUnregisterServer"), S_OK);  // nothing left to remove is fine

    HRESULT hr = S_OK;
    EXPECT_FALSE(create<ISample>(CLSID_Sample, &hr));
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
}

// A class served by the executable itself, found before the registry.
class LocalSample : public Object<LocalSample, ISample> {
public:
    // Gives no type information, and the other IDispatch methods are refused, so this class can be
    // used only through direct calls.
    HRESULT GetTypeInfoCount(std::uint32_t* count) override { return *count = 0, S_OK; }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const Guid&, const char16_t* const*, std::uint32_t, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT Invoke(DISPID, const Guid&, LCID, std::uint16_t, DispParams*, Variant*, ExcepInfo*,
                   std::uint32_t*) override {
        return E_NOTIMPL;
    }
    // The getters return fixed answers, 42 here and "local" for the name, which tell this class
    // apart from the module's.
    HRESULT get_Count(std::int32_t* out) override { return *out = 42, S_OK; }
    HRESULT put_Count(std::int32_t) override { return E_NOTIMPL; }
    HRESULT get_Name(Bstr* out) override { return *out = Bstr(u"local"), S_OK; }
    HRESULT put_Name(const Bstr&) override { return E_NOTIMPL; }
    HRESULT Increment(std::int32_t, std::int32_t*) override { return E_NOTIMPL; }
};

TEST_F(ModuleTest, LocalClassTable) {
    const ClassEntry entry{kUnknownClass, create_instance<LocalSample>, "Zeta.Local.1", "Zeta.Local", "Local",
                           ThreadingModel::Free};
    {
        // The constructor registers the class and the end of the block revokes it. This is why
        // revoking it again below finds nothing and returns S_FALSE.
        LocalClassRegistration local(entry);
        ASSERT_EQ(local.result(), S_OK);
        EXPECT_EQ(register_local_class(entry), E_INVALIDARG);  // already there

        ComPtr<ISample> s = create<ISample>("Zeta.Local");
        ASSERT_TRUE(s);
        std::int32_t n = 0;
        EXPECT_EQ(s->get_Count(&n), S_OK);
        EXPECT_EQ(n, 42);
        std::string progid;
        EXPECT_EQ(progid_from_clsid(kUnknownClass, &progid), S_OK);
        EXPECT_EQ(progid, "Zeta.Local.1");
        ThreadingModel model;
        EXPECT_EQ(threading_model_of(kUnknownClass, &model), S_OK);
        EXPECT_EQ(model, ThreadingModel::Free);
        EXPECT_EQ(loaded_module_count(), 0u);  // no module, no registry entry needed
    }
    EXPECT_EQ(revoke_local_class(kUnknownClass), S_FALSE);
    HRESULT hr = S_OK;
    // The program identifier came from the local table alone, so once the entry is gone the name
    // itself is unknown, and the error is CO_E_CLASSSTRING.
    EXPECT_FALSE(create<ISample>("Zeta.Local", &hr));
    EXPECT_EQ(hr, CO_E_CLASSSTRING);

    // The local table takes precedence over a registered module.
    register_sample();
    // The entry has no program identifiers of its own. "Zeta.Sample.1" is resolved to a class
    // identifier through the registry, and the local table then supplies the class for it.
    const ClassEntry shadow{CLSID_Sample, create_instance<LocalSample>, "", "", "Shadow"};
    LocalClassRegistration local(shadow);
    ComPtr<ISample> s = create<ISample>("Zeta.Sample.1");
    ASSERT_TRUE(s);
    Bstr name;
    EXPECT_EQ(s->get_Name(&name), S_OK);
    EXPECT_EQ(name, u"local");

    // A backslash would split the name into two registry keys, so the entry is refused although
    // its class identifier is free.
    const ClassEntry bad{kUnknownClass, create_instance<LocalSample>, "Bad\\Name", "", ""};
    EXPECT_EQ(register_local_class(bad), E_INVALIDARG);
}

}  // namespace

// Dispatch through member tables: name lookup, argument order and conversion,
// optional and by-reference arguments, property put and putref, the error codes of
// Invoke, exception information from thread error information, inherited members,
// the client-side call by name, and the checks a declaration gets when it is built.
#include "platform/automation/dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/automation/error_info.h"
#include "platform/automation/object.h"

using namespace zeta::automation;

namespace {

// ---- a small instrument ----

struct IInfo : IDispatch {
    // Ties the interface to its identifier and its base. Tests use the identifier as
    // IInstrument::iid or IBad::iid style constants, so it must stay unique among these
    // interfaces.
    ZETA_INTERFACE("{7A0C59D2-3F7E-4B8A-9C11-2B7E00000001}", IDispatch);
    virtual HRESULT get_Manufacturer(Bstr* value) = 0;

protected:
    // Protected and not virtual, so code holding an interface pointer cannot delete the object
    // through it. Lifetime goes by reference counting instead.
    ~IInfo() = default;
};

// The signatures cover the parameter shapes that the member table has to map: plain values, text,
// VARIANTs, outputs through pointers, parameters that are read and written, and interface pointers
// with and without a specific type.
struct IInstrument : IInfo {
    ZETA_INTERFACE("{7A0C59D2-3F7E-4B8A-9C11-2B7E00000002}", IInfo);
    virtual HRESULT get_Timeout(std::int32_t* value) = 0;
    virtual HRESULT put_Timeout(std::int32_t value) = 0;
    // VARIANT_BOOL is a 16-bit integer in C++, so the signature alone does not say that a boolean
    // is meant. The table entry adds VT_BOOL for that reason, and VT_DATE for the DATE of
    // get_LastCalibration, which is a double.
    virtual HRESULT get_RangeChecking(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_RangeChecking(VARIANT_BOOL value) = 0;
    virtual HRESULT get_Model(Bstr* value) = 0;
    virtual HRESULT VerifyDevice(const Bstr& model, const Bstr& version, VARIANT_BOOL* verify) = 0;
    virtual HRESULT Measure(const Variant& options, double* value) = 0;
    virtual HRESULT QueryError(std::int32_t* number, Bstr* description) = 0;
    virtual HRESULT Subtract(std::int32_t a, std::int32_t b, std::int32_t* difference) = 0;
    virtual HRESULT Repeat(const Bstr& text, std::int32_t count, Bstr* result) = 0;
    // A Variant pointer may be an output or a value that is also read. The table settles it by
    // declaring both parameters as in_out.
    virtual HRESULT Swap(Variant* a, Variant* b) = 0;
    virtual HRESULT ReportError(const Bstr& message, std::int32_t code) = 0;
    virtual HRESULT Throw() = 0;
    virtual HRESULT get_IO(IUnknown** io) = 0;
    // IO has both a put and a putref, while Owner below has only a put. The pair of properties
    // lets a test see how an assignment picks its accessor and what happens when the preferred one
    // is absent.
    virtual HRESULT put_IO(IUnknown* io) = 0;
    virtual HRESULT putref_IO(IUnknown* io) = 0;
    virtual HRESULT put_Owner(IDispatch* owner) = 0;
    virtual HRESULT IsSame(IInstrument* other, VARIANT_BOOL* same) = 0;
    virtual HRESULT get_Item(std::int32_t index, Variant* value) = 0;
    virtual HRESULT put_Item(std::int32_t index, const Variant& value) = 0;
    virtual HRESULT get_LastCalibration(DATE* when) = 0;

protected:
    ~IInstrument() = default;
};

struct IUnrelated : IUnknown {
    // The only interface of Plain, so an object exists that cannot supply IInstrument when an
    // argument conversion asks for it.
    ZETA_INTERFACE("{7A0C59D2-3F7E-4B8A-9C11-2B7E00000003}", IUnknown);

protected:
    ~IUnrelated() = default;
};

// One identifier stands for a complete property, and the flags of the call pick the get, put or
// putref accessor. Members with different names need different identifiers, the inherited
// Manufacturer included, or the table does not build.
constexpr DISPID kManufacturer = 1;
constexpr DISPID kTimeout = 0x1C3;
constexpr DISPID kRangeChecking = 0x1C6;
constexpr DISPID kModel = 0x6B;
constexpr DISPID kVerifyDevice = 0x1C4;
constexpr DISPID kMeasure = 0x10;
constexpr DISPID kQueryError = 0x72;
constexpr DISPID kSubtract = 0x11;
constexpr DISPID kRepeat = 0x12;
constexpr DISPID kSwap = 0x13;
constexpr DISPID kReportError = 3;
constexpr DISPID kThrow = 0x14;
constexpr DISPID kIO = 0x6E;
constexpr DISPID kOwner = 0x15;
constexpr DISPID kIsSame = 0x16;
constexpr DISPID kLastCalibration = 0x17;

// The tag parameter selects the overload for an interface by its type. The table is a local
// static, built on the first call and kept until the program ends, so the returned reference and
// pointers into the table stay valid.
const InterfaceTable<IInfo>& dispatch_table(dispatch_tag<IInfo>) {
    static const InterfaceTable<IInfo> table = describe_interface<IInfo>(u"IInfo", u"Component information")
        .propget(kManufacturer, u"Manufacturer", &IInfo::get_Manufacturer, u"Maker of the component");
    return table;
}

const InterfaceTable<IInstrument>& dispatch_table(dispatch_tag<IInstrument>) {
    // The base table is fetched through its function, so it is built before this one whatever the
    // order of first use. help_context and hidden apply to the member declared just before them,
    // here ReportError and Throw, so moving a line moves its modifier too. The order of the
    // entries also fixes the member indexes that the table tests use, such as 17 for IsSame.
    static const InterfaceTable<IInstrument> table =
        describe_interface<IInstrument>(u"IInstrument", u"A small instrument")
            .inherits(dispatch_table(dispatch_tag<IInfo>{}))
            .propget(kTimeout, u"Timeout", &IInstrument::get_Timeout, u"Gets/sets the I/O timeout in milliseconds.")
            .propput(kTimeout, u"Timeout", &IInstrument::put_Timeout, u"Gets/sets the I/O timeout in milliseconds.")
            .propget(kRangeChecking, u"RangeChecking", &IInstrument::get_RangeChecking, u"Enables range checking",
                     {out_retval(u"Value", VT_BOOL)})
            .propput(kRangeChecking, u"RangeChecking", &IInstrument::put_RangeChecking, u"Enables range checking",
                     {in(u"Value", VT_BOOL)})
            .propget(kModel, u"Model", &IInstrument::get_Model, u"Model of the connected instrument")
            .method(kVerifyDevice, u"VerifyDevice", &IInstrument::VerifyDevice,
                    u"Verifies that the instrument is compatible",
                    {opt(u"Model", u""), opt(u"Version", u"any"), out_retval(u"Verify", VT_BOOL)})
            .method(kMeasure, u"Measure", &IInstrument::Measure, u"Measures once", {opt(u"Options"), out_retval(u"Value")})
            .method(kQueryError, u"QueryError", &IInstrument::QueryError, u"Most recent instrument error",
                    {out(u"ErrorNumber"), out(u"ErrorDescription")})
            .method(kSubtract, u"Subtract", &IInstrument::Subtract, u"A - B",
                    {in(u"A"), in(u"B"), out_retval(u"Difference")})
            .method(kRepeat, u"Repeat", &IInstrument::Repeat, u"Text repeated", {in(u"Text"), opt(u"Count", 2), out_retval(u"Result")})
            .method(kSwap, u"Swap", &IInstrument::Swap, u"Exchanges two values", {in_out(u"A"), in_out(u"B")})
            .method(kReportError, u"ReportError", &IInstrument::ReportError, u"Fails with a message",
                    {in(u"ErrorMessage"), in(u"ErrorCode")})
            .help_context(10)
            .method(kThrow, u"Throw", &IInstrument::Throw)
            .hidden()
            .propget(kIO, u"IO", &IInstrument::get_IO, u"The I/O object")
            .propput(kIO, u"IO", &IInstrument::put_IO, u"The I/O object")
            .propputref(kIO, u"IO", &IInstrument::putref_IO, u"The I/O object")
            .propput(kOwner, u"Owner", &IInstrument::put_Owner)
            .method(kIsSame, u"IsSame", &IInstrument::IsSame, u"",
                    {in(u"Other").type(u"IInstrument"), out_retval(u"Same", VT_BOOL)})
            .propget(DISPID_VALUE, u"Item", &IInstrument::get_Item, u"", {in(u"Index"), out_retval(u"Value")})
            .propput(DISPID_VALUE, u"Item", &IInstrument::put_Item, u"", {in(u"Index"), in(u"Value")})
            .propget(kLastCalibration, u"LastCalibration", &IInstrument::get_LastCalibration, u"",
                     {out_retval(u"When", VT_DATE)});
    return table;
}

class CInstrument : public Object<CInstrument, DispatchImpl<IInstrument>> {
public:
    HRESULT get_Manufacturer(Bstr* value) override {
        *value = u"Norvale";
        return S_OK;
    }
    HRESULT get_Timeout(std::int32_t* value) override {
        *value = timeout;
        return S_OK;
    }
    HRESULT put_Timeout(std::int32_t value) override {
        timeout = value;
        return S_OK;
    }
    HRESULT get_RangeChecking(VARIANT_BOOL* value) override {
        *value = range_checking;
        return S_OK;
    }
    HRESULT put_RangeChecking(VARIANT_BOOL value) override {
        range_checking = value;
        return S_OK;
    }
    HRESULT get_Model(Bstr* value) override {
        *value = u"ZA-2600";
        return S_OK;
    }
    HRESULT VerifyDevice(const Bstr& model, const Bstr& version, VARIANT_BOOL* verify) override {
        // Both texts are kept before the verdict is formed, so a test can tell a default filled in
        // for an argument that was left out from a text that was passed.
        seen_model = model;
        seen_version = version;
        *verify = model.empty() || model == u"ZA-2600" ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT Measure(const Variant& options, double* value) override {
        // Copies the VARIANT as it came, so the marker for a missing argument and the original
        // type both remain visible to the test.
        seen_options = options;
        *value = -42.5;
        return S_OK;
    }
    // The number comes from a field, so a test can raise it to 100000 and make it too large for a
    // caller's 16-bit variable.
    HRESULT QueryError(std::int32_t* number, Bstr* description) override {
        *number = error_number;
        *description = u"Data out of range";
        return S_OK;
    }
    HRESULT Subtract(std::int32_t a, std::int32_t b, std::int32_t* difference) override {
        *difference = a - b;
        return S_OK;
    }
    HRESULT Repeat(const Bstr& text, std::int32_t count, Bstr* result) override {
        std::u16string s;
        // A count of zero or less gives empty text. "ab" with 3 gives "ababab".
        for (std::int32_t i = 0; i < count; ++i) s += text.view();
        *result = s;
        return S_OK;
    }
    HRESULT Swap(Variant* a, Variant* b) override {
        // Exchanges type and value together, so a number can come back where text was passed.
        std::swap(*a, *b);
        return S_OK;
    }
    // The message chooses between two kinds of failure. With empty text the bare code is returned
    // and no error information is set. With other text the details are stored for the thread
    // before the code is returned, and Invoke can turn them into exception information.
    HRESULT ReportError(const Bstr& message, std::int32_t code) override {
        if (message.empty()) return code;
        return report_error(code, IInstrument::iid, u"Test.Instrument", message.view(), u"instrument.hlp", 42);
    }
    // Leaves the member by a C++ exception, which must not pass through Invoke to the caller.
    HRESULT Throw() override { throw std::runtime_error("the analyzer went away"); }
    HRESULT get_IO(IUnknown** io_out) override { return io.copy_to(io_out); }
    HRESULT put_IO(IUnknown* value) override {
        io = value;
        // The put and putref accessors store the object in the same way, so this text is the only
        // trace of which of them ran.
        io_set_by = "put";
        return S_OK;
    }
    HRESULT putref_IO(IUnknown* value) override {
        io = value;
        io_set_by = "putref";
        return S_OK;
    }
    HRESULT put_Owner(IDispatch* value) override {
        owner = value;
        return S_OK;
    }
    HRESULT IsSame(IInstrument* other, VARIANT_BOOL* same) override {
        *same = other == static_cast<IInstrument*>(this) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_Item(std::int32_t index, Variant* value) override {
        // The range check precedes the cast, since a negative index would turn into a huge
        // unsigned one. Indexes 0 to 2 are valid, and on failure the output keeps its value.
        if (index < 0 || index >= 3) return DISP_E_BADINDEX;
        *value = items[static_cast<std::size_t>(index)];
        return S_OK;
    }
    HRESULT put_Item(std::int32_t index, const Variant& value) override {
        if (index < 0 || index >= 3) return DISP_E_BADINDEX;
        items[static_cast<std::size_t>(index)] = value;
        return S_OK;
    }
    HRESULT get_LastCalibration(DATE* when) override {
        *when = 36880.5;
        return S_OK;
    }

    std::int32_t timeout = 5000;
    VARIANT_BOOL range_checking = VARIANT_TRUE;
    std::int32_t error_number = -222;
    // Last texts received by VerifyDevice, after conversion and defaults.
    Bstr seen_model, seen_version;
    Variant seen_options;
    // A counted reference, so the assigned object lives as long as the property holds it.
    // Assigning null releases it.
    ComPtr<IUnknown> io;
    ComPtr<IDispatch> owner;
    std::string io_set_by;
    // All three start out empty, and put_Item fills them one by one.
    Variant items[3];
};

class Plain : public Object<Plain, IUnrelated> {};

// Arguments in member order, laid out in rgvarg as a client does: named ones first,
// then the positional ones from last to first.
class Args {
public:
    // Named values go in first, with their identifiers in the same order, so that ids_[i] belongs
    // to argv_[i]. Positional values follow from last to first. A positional 10 with the value 4
    // named 1 becomes the array 4, 10 with the single identifier 1.
    Args(std::initializer_list<Variant> positional = {}, std::vector<std::pair<DISPID, Variant>> named = {}) {
        for (auto& [id, v] : named) {
            argv_.push_back(v);
            ids_.push_back(id);
        }
        for (auto it = std::rbegin(positional); it != std::rend(positional); ++it) argv_.push_back(*it);
    }
    // Builds the block anew on each call because it points into the two vectors. Pointers stored
    // at construction could refer to another object after a copy. The first count covers all
    // arguments, named ones included, and the second only the named. The result is valid while
    // this object lives and stays unchanged.
    DispParams* get() {
        dp_ = {argv_.data(), ids_.data(), static_cast<std::uint32_t>(argv_.size()),
               static_cast<std::uint32_t>(ids_.size())};
        return &dp_;
    }

private:
    std::vector<Variant> argv_;
    std::vector<DISPID> ids_;
    DispParams dp_;
};

class DispatchTest : public ::testing::Test {
protected:
    // Error information belongs to the thread and outlives a test, so it is cleared before each
    // one. obj and disp then refer to the same object: calls go through disp, and their effects
    // are read through obj.
    void SetUp() override {
        clear_error_info();
        obj = make_object<CInstrument>();
        disp = obj.query<IDispatch>();
    }
    // Clears again at the end, so that a failure provoked here is not found by a later test
    // outside the fixture.
    void TearDown() override { clear_error_info(); }

    // Takes the arguments by value, which keeps the storage behind args.get() alive until Invoke
    // returns. With excep left null, a failing member's own code comes back instead of
    // DISP_E_EXCEPTION.
    HRESULT call(DISPID id, std::uint16_t flags, Args args, Variant* result = nullptr, ExcepInfo* excep = nullptr,
                 std::uint32_t* arg_err = nullptr) {
        return disp->Invoke(id, GUID_NULL, LOCALE_USER_DEFAULT, flags, args.get(), result, excep, arg_err);
    }
    HRESULT put(DISPID id, Variant value, std::uint16_t flags = DISPATCH_PROPERTYPUT) {
        // Passes the value in the way automation clients do, as an argument named
        // DISPID_PROPERTYPUT. The flags can be changed to request putref with the same layout.
        return call(id, flags, Args({}, {{DISPID_PROPERTYPUT, std::move(value)}}));
    }

    ComPtr<CInstrument> obj;
    ComPtr<IDispatch> disp;
};

// ---- names ----

TEST_F(DispatchTest, NamesAreFoundWithoutRegardToCase) {
    // The name is declared as "Timeout", so three of the four spellings differ from it in case
    // alone.
    for (const char16_t* name : {u"Timeout", u"timeout", u"TIMEOUT", u"tImEoUt"}) {
        DISPID id = 0;
        EXPECT_EQ(dispatch_id_of(disp.get(), name, &id), S_OK);
        EXPECT_EQ(id, kTimeout);
    }
    DISPID id = 0;
    EXPECT_EQ(dispatch_id_of(disp.get(), u"manufacturer", &id), S_OK) << "inherited members are found";
    EXPECT_EQ(id, kManufacturer);
}

TEST_F(DispatchTest, LaterNamesAreParameterPositions) {
    // The first name is the member, and the rest are its parameters. Their identifiers are
    // zero-based positions in the declaration, not in this list, so VERSION gives 1 and model
    // gives 0 although they are listed the other way round.
    const char16_t* names[] = {u"verifydevice", u"VERSION", u"model"};
    DISPID ids[3] = {};
    ASSERT_EQ(disp->GetIDsOfNames(GUID_NULL, names, 3, LOCALE_USER_DEFAULT, ids), S_OK);
    EXPECT_EQ(ids[0], kVerifyDevice);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 0);

    // The put accessor declares the value of an indexed property.
    const char16_t* item[] = {u"Item", u"Value", u"Index"};
    // The get accessor knows Value only as its return value, which callers cannot name. Finding
    // position 1 therefore requires a search through the put accessor as well.
    ASSERT_EQ(disp->GetIDsOfNames(GUID_NULL, item, 3, LOCALE_USER_DEFAULT, ids), S_OK);
    EXPECT_EQ(ids[0], DISPID_VALUE);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 0);
}

TEST_F(DispatchTest, UnknownNamesGiveUnknownIdsForEachOne) {
    // Seven is neither a result expected here nor DISPID_UNKNOWN, so an entry that was not written
    // would show.
    DISPID ids[3] = {7, 7, 7};
    const char16_t* unknown_member[] = {u"Frequency", u"Model", u"Version"};
    // Without the member there is nothing to search for parameter names, so the later entries
    // become unknown too, although Model and Version occur elsewhere in the table.
    EXPECT_EQ(disp->GetIDsOfNames(GUID_NULL, unknown_member, 3, LOCALE_USER_DEFAULT, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);
    EXPECT_EQ(ids[2], DISPID_UNKNOWN);

    const char16_t* unknown_param[] = {u"VerifyDevice", u"Serial", u"Model"};
    // With a known member the search goes on past an unknown parameter: the entries around it are
    // filled in, and the call still reports the failure.
    EXPECT_EQ(disp->GetIDsOfNames(GUID_NULL, unknown_param, 3, LOCALE_USER_DEFAULT, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], kVerifyDevice);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);
    EXPECT_EQ(ids[2], 0);

    const char16_t* retval_name[] = {u"VerifyDevice", u"Verify"};
    EXPECT_EQ(disp->GetIDsOfNames(GUID_NULL, retval_name, 2, LOCALE_USER_DEFAULT, ids), DISP_E_UNKNOWNNAME)
        << "a retval is no argument a caller can name";

    const char16_t* one[] = {u"Model"};
    // The interface argument must be GUID_NULL. Even the identifier of the object's own interface
    // is refused.
    EXPECT_EQ(disp->GetIDsOfNames(IInstrument::iid, one, 1, LOCALE_USER_DEFAULT, ids), DISP_E_UNKNOWNINTERFACE);
    EXPECT_EQ(disp->GetIDsOfNames(GUID_NULL, nullptr, 1, LOCALE_USER_DEFAULT, ids), E_POINTER);
}

// ---- properties ----

TEST_F(DispatchTest, PropertyGetAndPutShareTheDispatchIdentifier) {
    Variant r;
    ASSERT_EQ(call(kTimeout, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    // 5000 is the value a new CInstrument starts with.
    EXPECT_EQ(r, Variant::i4(5000));

    ASSERT_EQ(put(kTimeout, Variant::i4(2500)), S_OK);
    EXPECT_EQ(obj->timeout, 2500);

    // Scripting clients ask for a property with both flags.
    ASSERT_EQ(call(kTimeout, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r, Variant::i4(2500));

    // A put without the named value: the last positional argument is the value.
    ASSERT_EQ(call(kTimeout, DISPATCH_PROPERTYPUT, {Variant::i4(100)}), S_OK);
    EXPECT_EQ(obj->timeout, 100);
}

TEST_F(DispatchTest, BooleanAndDateOverridesShapeTheValues) {
    Variant r;
    // The getter delivers a 16-bit integer. The VT_BOOL given in the table makes it a boolean in
    // the result, and VT_DATE does the same for the double of LastCalibration.
    ASSERT_EQ(call(kRangeChecking, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r, Variant::boolean(true));
    ASSERT_EQ(put(kRangeChecking, Variant::boolean(false)), S_OK);
    EXPECT_EQ(obj->range_checking, VARIANT_FALSE);

    ASSERT_EQ(call(kLastCalibration, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r, Variant::date(36880.5));
}

TEST_F(DispatchTest, IndexedPropertyTakesIndexAndNamedValue) {
    // In the finished array the named value comes first and the index second. The index goes to
    // position 0 of the member, and the value goes to its last parameter.
    ASSERT_EQ(call(DISPID_VALUE, DISPATCH_PROPERTYPUT, Args({Variant::i4(1)}, {{DISPID_PROPERTYPUT, Variant(u"x")}})),
              S_OK);
    EXPECT_EQ(obj->items[1], Variant(u"x"));
    Variant r;
    ASSERT_EQ(call(DISPID_VALUE, DISPATCH_PROPERTYGET, {Variant::i4(1)}, &r), S_OK);
    EXPECT_EQ(r, Variant(u"x"));
    // Index 7 passes the conversion and is refused inside get_Item, so this is the member's code
    // and not one made by Invoke.
    EXPECT_EQ(call(DISPID_VALUE, DISPATCH_PROPERTYGET, {Variant::i4(7)}, &r), DISP_E_BADINDEX)
        << "a member's own failure without error information comes back unchanged";
}

TEST_F(DispatchTest, ObjectsGoToPutRefAndPutRefFallsBackToPut) {
    auto other = make_object<CInstrument>();
    Variant object = Variant::dispatch(other.query<IDispatch>().get());

    // The kind of value decides here and not only the flag: an object sent with the put flag
    // reaches putref when the property has one, while the empty value below goes to put.
    ASSERT_EQ(put(kIO, object), S_OK);
    EXPECT_EQ(obj->io_set_by, "putref") << "an object assigned with put goes to the putref accessor";
    ASSERT_EQ(put(kIO, Variant()), S_OK);
    EXPECT_EQ(obj->io_set_by, "put");
    // An empty VARIANT arrives at an interface parameter as a null pointer, so this assignment
    // clears the property.
    EXPECT_FALSE(obj->io);
    ASSERT_EQ(put(kIO, object, DISPATCH_PROPERTYPUTREF), S_OK);
    EXPECT_EQ(obj->io_set_by, "putref");
    EXPECT_TRUE(same_object(obj->io.get(), other.get()));

    Variant r;
    ASSERT_EQ(call(kIO, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    // The type follows the declared IUnknown, although the object was passed in as an IDispatch.
    EXPECT_EQ(r.vt(), VT_UNKNOWN);
    // Compares object identity. The pointers of two interfaces on one object may have different
    // addresses, so comparing them directly would prove nothing.
    EXPECT_TRUE(same_object(r.as_unknown(), other.get()));

    // Owner has only a put: putref uses it.
    ASSERT_EQ(put(kOwner, object, DISPATCH_PROPERTYPUTREF), S_OK);
    EXPECT_TRUE(same_object(obj->owner.get(), other.get()));
}

TEST_F(DispatchTest, InterfaceArgumentsAreAskedForTheirInterface) {
    Variant r;
    // The argument is only an IUnknown. It is asked for IInstrument before the call, which gives
    // the member the same pointer as its own and makes the answer true.
    ASSERT_EQ(call(kIsSame, DISPATCH_METHOD, {Variant::unknown(obj.get())}, &r), S_OK);
    EXPECT_EQ(r, Variant::boolean(true));
    // A null object is a valid argument and reaches the member as null, with no type mismatch.
    ASSERT_EQ(call(kIsSame, DISPATCH_METHOD, {Variant::dispatch(nullptr)}, &r), S_OK);
    EXPECT_EQ(r, Variant::boolean(false));

    auto plain = make_object<Plain>();
    std::uint32_t err = 99;
    // Plain does not implement IInstrument, so the conversion fails before the member runs. err
    // changes from 99 to 0, the index of the single argument.
    EXPECT_EQ(call(kIsSame, DISPATCH_METHOD, {Variant::unknown(plain.get())}, &r, nullptr, &err), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(call(kIsSame, DISPATCH_METHOD, {Variant::i4(3)}, &r, nullptr, &err), DISP_E_TYPEMISMATCH);
}

// ---- arguments ----

TEST_F(DispatchTest, PositionalArgumentsStandInReverseOrder) {
    Variant r;
    // Subtraction shows a mistaken order at once: 10 - 3 is 7, and swapped arguments would give
    // -7.
    ASSERT_EQ(call(kSubtract, DISPATCH_METHOD, {Variant::i4(10), Variant::i4(3)}, &r), S_OK);
    EXPECT_EQ(r, Variant::i4(7));

    // The same call laid out by hand: rgvarg[0] is the last argument.
    Variant argv[] = {Variant::i4(3), Variant::i4(10)};
    DispParams dp{argv, nullptr, 2, 0};
    ASSERT_EQ(disp->Invoke(kSubtract, GUID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), S_OK);
    EXPECT_EQ(r, Variant::i4(7));
}

TEST_F(DispatchTest, NamedArgumentsGoByPosition) {
    Variant r;
    // The identifiers are parameter positions, so 3 goes to B and 10 to A whatever order they are
    // listed in.
    ASSERT_EQ(call(kSubtract, DISPATCH_METHOD, Args({}, {{1, Variant::i4(3)}, {0, Variant::i4(10)}}), &r), S_OK);
    EXPECT_EQ(r, Variant::i4(7));
    // The positional 10 takes position 0 and the named 4 takes position 1, which gives 6.
    ASSERT_EQ(call(kSubtract, DISPATCH_METHOD, Args({Variant::i4(10)}, {{1, Variant::i4(4)}}), &r), S_OK);
    EXPECT_EQ(r, Variant::i4(6));
    ASSERT_EQ(call(kVerifyDevice, DISPATCH_METHOD, Args({}, {{1, Variant(u"2.0")}}), &r), S_OK);
    // Model was left out while Version was named, so Model receives its declared default, the
    // empty text.
    EXPECT_EQ(obj->seen_model, u"");
    EXPECT_EQ(obj->seen_version, u"2.0");
}

TEST_F(DispatchTest, ArgumentsAreConverted) {
    Variant r;
    // The text becomes 10 and 2.5 becomes 2, so the result is 8. Rounding half up would give 3 and
    // a result of 7.
    ASSERT_EQ(call(kSubtract, DISPATCH_METHOD, {Variant(u"10"), Variant::r8(2.5)}, &r), S_OK)
        << "text and reals convert to long, 2.5 rounding half to even";
    EXPECT_EQ(r, Variant::i4(8));

    // A by-reference argument is read through.
    std::int32_t ten = 10;
    // The VARIANT holds the address of ten, so the variable must exist until the call returns. The
    // 16-bit 1 is widened to the parameter's type.
    ASSERT_EQ(call(kSubtract, DISPATCH_METHOD, {Variant::byref(VT_I4, &ten), Variant::i2(1)}, &r), S_OK);
    EXPECT_EQ(r, Variant::i4(9));
}

TEST_F(DispatchTest, MissingOptionalArgumentsGetMissingOrTheirDefault) {
    Variant r;
    ASSERT_EQ(call(kMeasure, DISPATCH_METHOD, {}, &r), S_OK);
    // Options is optional without a default. The member therefore receives the marker for a
    // missing argument, which it can tell from an empty value.
    EXPECT_TRUE(obj->seen_options.is_missing()) << debug_string(obj->seen_options);
    EXPECT_EQ(r, Variant::r8(-42.5));

    ASSERT_EQ(call(kMeasure, DISPATCH_METHOD, {Variant::i2(5)}, &r), S_OK);
    EXPECT_EQ(obj->seen_options, Variant::i2(5)) << "a VARIANT parameter takes the value as it is";

    ASSERT_EQ(call(kVerifyDevice, DISPATCH_METHOD, {Variant(u"ZA-2600")}, &r), S_OK);
    EXPECT_EQ(obj->seen_model, u"ZA-2600");
    // Arguments missing at the end are filled from the declaration, so Version becomes "any".
    EXPECT_EQ(obj->seen_version, u"any");
    EXPECT_EQ(r, Variant::boolean(true));

    // A client skipping an argument in the middle passes the missing value.
    ASSERT_EQ(call(kVerifyDevice, DISPATCH_METHOD, {Variant::missing(), Variant(u"1.1")}, &r), S_OK);
    // The missing marker in first place has the same effect as leaving an argument out at the end:
    // the default is used, and the marker does not reach the member.
    EXPECT_EQ(obj->seen_model, u"");
    EXPECT_EQ(obj->seen_version, u"1.1");

    ASSERT_EQ(call(kRepeat, DISPATCH_METHOD, {Variant(u"ab")}, &r), S_OK);
    // Count defaults to 2, so "ab" is repeated once more.
    EXPECT_EQ(r, Variant(u"abab"));
    ASSERT_EQ(call(kRepeat, DISPATCH_METHOD, {Variant(u"ab"), Variant::i4(3)}, &r), S_OK);
    EXPECT_EQ(r, Variant(u"ababab"));
}

TEST_F(DispatchTest, OutArgumentsAreWrittenThroughTheirReferences) {
    // Typed references are converted to the caller's type, VARIANT references take the value.
    std::int32_t number = 0;
    Bstr text;
    // Invoke runs the member on storage of the declared types and then writes through the
    // references, so the test variables change even though the VARIANTs holding their addresses
    // are temporary.
    ASSERT_EQ(call(kQueryError, DISPATCH_METHOD, {Variant::byref(VT_I4, &number), Variant::byref(VT_BSTR, &text)}), S_OK);
    EXPECT_EQ(number, -222);
    EXPECT_EQ(text, u"Data out of range");

    Variant vn, vt;
    ASSERT_EQ(call(kQueryError, DISPATCH_METHOD, {Variant::byref(VT_VARIANT, &vn), Variant::byref(VT_VARIANT, &vt)}),
              S_OK);
    // A reference to a VARIANT takes the type along with the value, so vn becomes a long without
    // any conversion.
    EXPECT_EQ(vn, Variant::i4(-222));
    EXPECT_EQ(vt, Variant(u"Data out of range"));

    double real = 0;
    ASSERT_EQ(call(kQueryError, DISPATCH_METHOD, {Variant::byref(VT_R8, &real), Variant::i4(0)}), S_OK)
        << "an out argument passed by value is accepted and its result dropped";
    // The member produced a long, and the caller's double receives it converted.
    EXPECT_EQ(real, -222.0);

    // The caller's storage cannot hold the result.
    obj->error_number = 100000;
    std::int16_t small = 0;
    std::uint32_t err = 99;
    EXPECT_EQ(call(kQueryError, DISPATCH_METHOD, {Variant::byref(VT_I2, &small), Variant::byref(VT_BSTR, &text)},
                   nullptr, nullptr, &err),
              DISP_E_OVERFLOW);
    EXPECT_EQ(err, 1u) << "the first argument stands at index 1 of two";
}

TEST_F(DispatchTest, InOutArgumentsAreReadAndWritten) {
    Variant a = Variant::i4(1), b = Variant(u"two");
    // Each VARIANT is read before the call and written after it. The number and the text change
    // places, which also shows that a type can change on the way back.
    ASSERT_EQ(call(kSwap, DISPATCH_METHOD, {Variant::byref(VT_VARIANT, &a), Variant::byref(VT_VARIANT, &b)}), S_OK);
    EXPECT_EQ(a, Variant(u"two"));
    EXPECT_EQ(b, Variant::i4(1));
}

TEST_F(DispatchTest, RetvalGoesToResultAndOtherMembersClearIt) {
    Variant r = Variant::i4(9);
    ASSERT_EQ(call(kModel, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r, Variant(u"ZA-2600"));
    ASSERT_EQ(call(kModel, DISPATCH_PROPERTYGET, {}, nullptr), S_OK) << "the result may be dropped";
    ASSERT_EQ(put(kTimeout, Variant::i4(1)), S_OK);
    // r still holds the model text from above. Swap has no return value, so Invoke must empty the
    // result, or the caller would take the old text for a new one. The plain values are accepted
    // for the in_out parameters, and what Swap writes to them is lost.
    ASSERT_EQ(call(kSwap, DISPATCH_METHOD, {Variant::i4(1), Variant::i4(2)}, &r), S_OK);
    EXPECT_TRUE(r.is_empty());
}

TEST_F(DispatchTest, InheritedMembersAreCalledThroughTheDerivedInterface) {
    Variant r;
    // Manufacturer is declared in the table of IInfo, and the call reaches it through the table of
    // IInstrument that took it over.
    ASSERT_EQ(call(kManufacturer, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r, Variant(u"Norvale"));
}

// ---- errors ----

struct ErrorCase {
    // Names the row in the failure message.
    const char* what;
    DISPID id;
    std::uint16_t flags;
    // Builds the arguments when the row is run, so every row gets its own block.
    std::function<Args()> args;
    HRESULT expected;
    std::uint32_t arg_err;  // kNoArgErr when Invoke must leave it alone
};
// Lies far beyond the argument indexes used here. It serves as the preset and as the expected
// value, so an error index written without cause is noticed.
constexpr std::uint32_t kNoArgErr = 12345;

TEST_F(DispatchTest, InvokeErrors) {
    // arg_err is an index into the reversed array: with two positional arguments the first stands
    // at 1 and the second at 0, so "ten" reports 1 and "two" reports 0. Named arguments come first
    // and so report 0. Too few positional arguments are a wrong count, but a gap among named ones
    // is DISP_E_PARAMNOTOPTIONAL. That gap has no index to report, while a missing marker that was
    // passed does.
    const ErrorCase cases[] = {
        {"unknown dispatch identifier", 0x999, DISPATCH_METHOD, [] { return Args(); }, DISP_E_MEMBERNOTFOUND, kNoArgErr},
        {"method flag on a get-only property", kModel, DISPATCH_METHOD, [] { return Args(); }, DISP_E_MEMBERNOTFOUND,
         kNoArgErr},
        {"put on a get-only property", kModel, DISPATCH_PROPERTYPUT,
         [] { return Args({}, {{DISPID_PROPERTYPUT, Variant(u"x")}}); }, DISP_E_MEMBERNOTFOUND, kNoArgErr},
        {"get on a method", kSubtract, DISPATCH_PROPERTYGET, [] { return Args({Variant::i4(1), Variant::i4(2)}); },
         DISP_E_MEMBERNOTFOUND, kNoArgErr},
        {"get on a put-only property", kOwner, DISPATCH_PROPERTYGET, [] { return Args(); }, DISP_E_MEMBERNOTFOUND,
         kNoArgErr},
        {"too many arguments", kSubtract, DISPATCH_METHOD,
         [] { return Args({Variant::i4(1), Variant::i4(2), Variant::i4(3)}); }, DISP_E_BADPARAMCOUNT, kNoArgErr},
        {"too few arguments", kSubtract, DISPATCH_METHOD, [] { return Args({Variant::i4(1)}); }, DISP_E_BADPARAMCOUNT,
         kNoArgErr},
        {"put without its value", kTimeout, DISPATCH_PROPERTYPUT, [] { return Args(); }, DISP_E_BADPARAMCOUNT,
         kNoArgErr},
        {"value on a get", kTimeout, DISPATCH_PROPERTYGET, [] { return Args({Variant::i4(1)}); }, DISP_E_BADPARAMCOUNT,
         kNoArgErr},
        {"text that is no number", kSubtract, DISPATCH_METHOD, [] { return Args({Variant(u"ten"), Variant::i4(2)}); },
         DISP_E_TYPEMISMATCH, 1},
        {"second argument mismatched", kSubtract, DISPATCH_METHOD,
         [] { return Args({Variant::i4(1), Variant(u"two")}); }, DISP_E_TYPEMISMATCH, 0},
        {"number too large for long", kSubtract, DISPATCH_METHOD,
         [] { return Args({Variant::r8(1e12), Variant::i4(2)}); }, DISP_E_OVERFLOW, 1},
        {"array for a long", kSubtract, DISPATCH_METHOD,
         [] { return Args({Variant::i4(1), Variant(SafeArray::vector(VT_I4, 2))}); }, DISP_E_TYPEMISMATCH, 0},
        {"named position past the end", kSubtract, DISPATCH_METHOD,
         [] { return Args({Variant::i4(1)}, {{5, Variant::i4(2)}}); }, DISP_E_PARAMNOTFOUND, 0},
        {"named put value on a method", kSubtract, DISPATCH_METHOD,
         [] { return Args({Variant::i4(1)}, {{DISPID_PROPERTYPUT, Variant::i4(2)}}); }, DISP_E_PARAMNOTFOUND, 0},
        {"named and positional for one parameter", kSubtract, DISPATCH_METHOD,
         [] { return Args({Variant::i4(1)}, {{0, Variant::i4(2)}}); }, DISP_E_PARAMNOTFOUND, 0},
        {"required argument left out among named ones", kSubtract, DISPATCH_METHOD,
         [] { return Args({}, {{1, Variant::i4(2)}}); }, DISP_E_PARAMNOTOPTIONAL, kNoArgErr},
        {"missing value for a required argument", kSubtract, DISPATCH_METHOD,
         [] { return Args({Variant::missing(), Variant::i4(2)}); }, DISP_E_PARAMNOTOPTIONAL, 1},
        {"no kind flag", kTimeout, 0, [] { return Args(); }, E_INVALIDARG, kNoArgErr},
    };
    for (const ErrorCase& c : cases) {
        Variant r;
        std::uint32_t err = kNoArgErr;
        // No ExcepInfo is passed, so the code comes back directly and can be compared with the
        // row.
        const HRESULT hr = call(c.id, c.flags, c.args(), &r, nullptr, &err);
        EXPECT_EQ(hr, c.expected) << c.what << ": got " << hresult_hex(hr);
        EXPECT_EQ(err, c.arg_err) << c.what;
    }
}

TEST_F(DispatchTest, MalformedCallBlocksAreRejected) {
    Variant r;
    EXPECT_EQ(disp->Invoke(kTimeout, IInstrument::iid, 0, DISPATCH_PROPERTYGET, nullptr, &r, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    // Claims one argument but gives no array to read it from.
    DispParams no_array{nullptr, nullptr, 1, 0};
    EXPECT_EQ(disp->Invoke(kTimeout, GUID_NULL, 0, DISPATCH_PROPERTYGET, &no_array, &r, nullptr, nullptr), E_INVALIDARG);
    Variant one = Variant::i4(1);
    DISPID id = 0;
    // The count of named arguments is part of the total, so two named out of one cannot be right.
    // The block is refused before the identifiers are read, since id is a single value and not an
    // array of two.
    DispParams too_many_named{&one, &id, 1, 2};
    EXPECT_EQ(disp->Invoke(kSubtract, GUID_NULL, 0, DISPATCH_METHOD, &too_many_named, &r, nullptr, nullptr),
              E_INVALIDARG);
    // No argument block at all is a call without arguments.
    EXPECT_EQ(disp->Invoke(kTimeout, GUID_NULL, 0, DISPATCH_PROPERTYGET, nullptr, &r, nullptr, nullptr), S_OK);
    EXPECT_EQ(r, Variant::i4(5000));
}

// ---- exception information ----

TEST_F(DispatchTest, ErrorInformationBecomesExceptionInformation) {
    ExcepInfo e;
    // A failure code of the component's own, so it can be told from the codes that Invoke produces
    // itself.
    const HRESULT code = hresult(0x80040501);
    // With an ExcepInfo supplied, the return value says only that the member failed with details.
    // The member's own code moves to scode.
    ASSERT_EQ(call(kReportError, DISPATCH_METHOD, {Variant(u"Timeout expired"), Variant::i4(code)}, nullptr, &e),
              DISP_E_EXCEPTION);
    EXPECT_EQ(e.scode, code);
    EXPECT_EQ(e.bstrSource, u"Test.Instrument");
    EXPECT_EQ(e.bstrDescription, u"Timeout expired");
    EXPECT_EQ(e.bstrHelpFile, u"instrument.hlp");
    EXPECT_EQ(e.dwHelpContext, 42u);
    // The details have one owner. Left on the thread, they could later be taken for the
    // description of another failure.
    EXPECT_FALSE(take_error_info()) << "the information was taken into ExcepInfo";
}

TEST_F(DispatchTest, WithoutExcepInfoTheCodeReturnsAndTheInformationStays) {
    const HRESULT code = hresult(0x80040501);
    // Without an ExcepInfo there is nowhere to put the details, so the caller gets the original
    // code and may fetch the information from the thread.
    ASSERT_EQ(call(kReportError, DISPATCH_METHOD, {Variant(u"Timeout expired"), Variant::i4(code)}), code);
    auto info = take_error_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(read_error_fields(info.get()).description, u"Timeout expired");
}

TEST_F(DispatchTest, FailureWithoutErrorInformationKeepsItsCode) {
    // Information left over from an earlier call does not belong to this failure.
    report_error(E_FAIL, GUID_NULL, u"Earlier", u"stale");
    ExcepInfo e;
    e.bstrDescription = u"untouched";
    // The empty message makes ReportError fail without setting information. The stale entry must
    // be ignored, and so the plain E_ABORT returns and the ExcepInfo keeps what it held.
    EXPECT_EQ(call(kReportError, DISPATCH_METHOD, {Variant(u""), Variant::i4(E_ABORT)}, nullptr, &e), E_ABORT);
    EXPECT_EQ(e.bstrDescription, u"untouched");
    EXPECT_EQ(e.scode, S_OK);
}

TEST_F(DispatchTest, ExceptionFromAMemberIsCaughtAtTheBoundary) {
    ExcepInfo e;
    ASSERT_EQ(call(kThrow, DISPATCH_METHOD, {}, nullptr, &e), DISP_E_EXCEPTION);
    // A C++ exception carries no HRESULT, so E_FAIL stands in for it and the exception's text
    // becomes the description.
    EXPECT_EQ(e.scode, E_FAIL);
    EXPECT_EQ(e.bstrDescription, u"the analyzer went away");
}

// ---- type information through IDispatch ----

TEST_F(DispatchTest, TypeInfoDescribesTheInterface) {
    std::uint32_t count = 0;
    ASSERT_EQ(disp->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<ITypeInfo> ti;
    // There is one description, at index 0, so index 1 is already out of range.
    EXPECT_EQ(disp->GetTypeInfo(1, 0, ti.put()), DISP_E_BADINDEX);
    ASSERT_EQ(disp->GetTypeInfo(0, 0, ti.put()), S_OK);
    Bstr name;
    // MEMBERID_NIL asks about the interface itself and not a member. The null pointers mark
    // details that the caller does not want.
    ASSERT_EQ(ti->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(name, u"IInstrument");
    MemberDesc m;
    // Timeout names two members, and the put flag selects the second. The lookup ignores case, as
    // GetIDsOfNames does.
    ASSERT_EQ(ti->FindMemberByName(u"timeout", DISPATCH_PROPERTYPUT, &m), S_OK);
    EXPECT_EQ(m.kind, MemberKind::PropPut);
    EXPECT_EQ(m.dispid, kTimeout);
}

// ---- the member table ----

TEST(DispatchTable, MembersOfARealisticInterface) {
    const auto& table = dispatch_table(dispatch_tag<IInstrument>{});
    EXPECT_EQ(table.iid(), IInstrument::iid);
    EXPECT_EQ(table.desc()->kind, InterfaceKind::Dual);
    EXPECT_EQ(table.desc()->base_name, u"IInfo");
    // The 21 members declared by IInstrument and the one taken over from IInfo. The description
    // checked below lists only its own 21.
    ASSERT_EQ(table.members().size(), 22u);
    EXPECT_EQ(table.members()[0]->name, u"Manufacturer") << "base members come first in slot order";
    EXPECT_EQ(table.desc()->members.size(), 21u);

    // The indexes below follow the order of declaration, so an entry inserted into the table
    // shifts the later ones.
    const auto& own = table.desc()->members;
    // Property pair sharing a dispatch identifier.
    EXPECT_EQ(own[0].kind, MemberKind::PropGet);
    EXPECT_EQ(own[1].kind, MemberKind::PropPut);
    EXPECT_EQ(own[0].dispid, own[1].dispid);
    EXPECT_EQ(own[0].help_string, u"Gets/sets the I/O timeout in milliseconds.");
    // Timeout was declared without a parameter list. For a simple property the table supplies one
    // parameter called Value, with the flags that suit a get or a put.
    ASSERT_EQ(own[0].params.size(), 1u);
    EXPECT_EQ(own[0].params[0].name, u"Value");
    // The parameter keeps its pointer form, so its type carries VT_BYREF. result_vt is the type
    // behind the pointer, which is what the caller finds in the result.
    EXPECT_EQ(own[0].params[0].vt, VT_BYREF | VT_I4);
    EXPECT_EQ(own[0].params[0].flags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
    EXPECT_EQ(own[0].result_vt, VT_I4);
    EXPECT_EQ(own[1].params[0].vt, VT_I4);
    EXPECT_EQ(own[1].result_vt, VT_VOID);

    // VARIANT_BOOL by override, BSTR retval, optional VARIANT, typed object.
    EXPECT_EQ(own[2].params[0].vt, VT_BYREF | VT_BOOL);
    EXPECT_EQ(own[4].name, u"Model");
    EXPECT_EQ(own[4].params[0].vt, VT_BYREF | VT_BSTR);
    EXPECT_EQ(own[4].result_vt, VT_BSTR);
    const MemberDesc& measure = own[6];
    EXPECT_EQ(measure.name, u"Measure");
    EXPECT_EQ(measure.params[0].vt, VT_VARIANT);
    EXPECT_EQ(measure.params[0].flags, PARAMFLAG_FIN | PARAMFLAG_FOPT);
    EXPECT_TRUE(measure.params[0].default_value.is_missing());
    // The return value is not an argument, so Measure takes one argument, and since that one is
    // optional it requires none.
    EXPECT_EQ(measure.arg_count(), 1u);
    EXPECT_EQ(measure.required_count(), 0u);
    const MemberDesc& is_same = own[17];
    // IInstrument derives from IDispatch, so the argument travels as VT_DISPATCH. The identifier
    // kept beside it tells the conversion which interface to ask for.
    EXPECT_EQ(is_same.params[0].vt, VT_DISPATCH);
    EXPECT_EQ(is_same.params[0].interface_iid, IInstrument::iid);
    const MemberDesc& report = own[11];
    EXPECT_EQ(report.help_context, 10u);
    EXPECT_TRUE(own[12].hidden);
    EXPECT_EQ(own[14].params[0].vt, VT_UNKNOWN);
    EXPECT_EQ(own[14].params[0].interface_iid, Guid{}) << "plain IUnknown names no interface";
}

TEST(DispatchTable, MembersFormatAsDeclarations) {
    const auto& own = dispatch_table(dispatch_tag<IInstrument>{}).desc()->members;
    // The identifier is padded to eight hexadecimal digits, and the return value appears as the
    // last parameter with a pointer type.
    EXPECT_EQ(format_member(own[0]),
              "[id(0x000001c3), propget, helpstring(\"Gets/sets the I/O timeout in milliseconds.\")] "
              "HRESULT Timeout([out, retval] long* Value)");
    // Parameters with a default print that default, and Version's text "any" appears in quotes.
    // Options in the next declaration has none and prints as optional instead.
    EXPECT_EQ(format_member(own[5]),
              "[id(0x000001c4), helpstring(\"Verifies that the instrument is compatible\")] HRESULT VerifyDevice("
              "[in, defaultvalue(\"\")] BSTR Model, [in, defaultvalue(\"any\")] BSTR Version, "
              "[out, retval] VARIANT_BOOL* Verify)");
    EXPECT_EQ(format_member(own[6]),
              "[id(0x00000010), helpstring(\"Measures once\")] HRESULT Measure([in, optional] VARIANT Options, "
              "[out, retval] double* Value)");
    // The type name comes from type(u"IInstrument") in the table, since VT_DISPATCH alone would
    // not tell it. An empty help string leaves out the helpstring attribute.
    EXPECT_EQ(format_member(own[17]),
              "[id(0x00000016)] HRESULT IsSame([in] IInstrument* Other, [out, retval] VARIANT_BOOL* Same)");
}

TEST(DispatchTable, InvokeMemberCallsThroughATableDirectly) {
    auto obj = make_object<CInstrument>();
    Variant argv[] = {Variant::i4(3), Variant::i4(10)};
    DispParams dp{argv, nullptr, 2, 0};
    Variant r;
    // Goes from the table straight to the member without the object's IDispatch. The argument
    // rules stay the same: the array 3, 10 means A = 10 and B = 3.
    ASSERT_EQ(invoke_member<IInstrument>(obj.get(), dispatch_table(dispatch_tag<IInstrument>{}), kSubtract,
                                         DISPATCH_METHOD, &dp, &r),
              S_OK);
    EXPECT_EQ(r, Variant::i4(7));
}

// ---- dispatch-only interfaces ----

TEST(DispatchTable, DeclaredMembersDescribeButDoNotRun) {
    // No C++ member stands behind a declared entry, so there is no signature to derive types from
    // and each parameter states its own.
    static const InterfaceTable<IDispatch> events =
        describe_dispinterface(u"ILogEvents", Guid::literal("{7A0C59D2-3F7E-4B8A-9C11-2B7E000000E1}"), u"Log events")
            .declare(1, u"WriteLog", MemberKind::Method, u"A log message",
                     {in(u"Source", VT_BSTR), in(u"Logging", VT_I4), in(u"LogMessage", VT_BSTR)});
    EXPECT_EQ(events.desc()->kind, InterfaceKind::Dispatch);
    ASSERT_EQ(events.members().size(), 1u);
    EXPECT_EQ(events.members()[0]->params[2].vt, VT_BSTR);
    auto obj = make_object<CInstrument>();
    // Last argument first: the message, then the number, then the source.
    Variant argv[] = {Variant(u"m"), Variant::i4(1), Variant(u"s")};
    DispParams dp{argv, nullptr, 3, 0};
    // Count and types match the declaration, so the failure comes from the entry having nothing to
    // call.
    EXPECT_EQ(events.invoke(obj.query<IDispatch>().get(), 1, DISPATCH_METHOD, &dp, nullptr), DISP_E_MEMBERNOTFOUND);
}

// ---- client side ----

TEST_F(DispatchTest, CallByName) {
    Variant r;
    // Arguments are written here in the member's order, and dispatch_call reverses them for
    // Invoke. 10 - 3 gives 7.
    ASSERT_EQ(dispatch_call(disp.get(), u"subtract", DISPATCH_METHOD, {Variant::i4(10), Variant::i4(3)}, &r), S_OK);
    EXPECT_EQ(r, Variant::i4(7));

    // For a put the last argument is the value. Timeout has no index, so 1234 is both first and
    // last, while Item below takes the index 2 and then the value.
    ASSERT_EQ(dispatch_call(disp.get(), u"Timeout", DISPATCH_PROPERTYPUT, {Variant::i4(1234)}), S_OK);
    EXPECT_EQ(obj->timeout, 1234);
    ASSERT_EQ(dispatch_call(disp.get(), u"Timeout", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r, Variant::i4(1234));
    ASSERT_EQ(dispatch_call(disp.get(), u"Item", DISPATCH_PROPERTYPUT, {Variant::i4(2), Variant::r8(0.5)}), S_OK);
    EXPECT_EQ(obj->items[2], Variant::r8(0.5));

    const NamedArg named[] = {{u"version", Variant(u"3.0")}};
    // The name is turned into a parameter position before the call. Model is neither passed nor
    // named and takes its default.
    ASSERT_EQ(dispatch_call(disp.get(), u"VerifyDevice", DISPATCH_METHOD, std::span<const Variant>(), named, &r), S_OK);
    EXPECT_EQ(obj->seen_version, u"3.0");

    Variant number, text;
    ASSERT_EQ(dispatch_call(disp.get(), u"QueryError", DISPATCH_METHOD,
                            {Variant::byref(VT_VARIANT, &number), Variant::byref(VT_VARIANT, &text)}),
              S_OK);
    EXPECT_EQ(number, Variant::i4(-222));

    ExcepInfo e;
    EXPECT_EQ(dispatch_call(disp.get(), u"ReportError", DISPATCH_METHOD, {Variant(u"bad"), Variant::i4(E_FAIL)}, nullptr,
                            &e),
              DISP_E_EXCEPTION);
    EXPECT_EQ(e.bstrDescription, u"bad");

    std::uint32_t err = 99;
    // Invoke counts from the end, where "x" would stand at index 1. dispatch_call turns that back
    // into 0, the place where the caller wrote it.
    EXPECT_EQ(dispatch_call(disp.get(), u"Subtract", DISPATCH_METHOD, {Variant(u"x"), Variant::i4(3)}, &r, nullptr, &err),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(err, 0u) << "arg_err counts in the caller's order";
    EXPECT_EQ(dispatch_call(disp.get(), u"NoSuchMember", DISPATCH_METHOD, {}), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(dispatch_call(nullptr, u"Timeout", DISPATCH_PROPERTYGET, {}), E_POINTER);
    // Longer names and more arguments than a call keeps on the stack.
    EXPECT_EQ(dispatch_call(disp.get(), std::u16string(100, u'x'), DISPATCH_METHOD, {}), DISP_E_UNKNOWNNAME);
    // Nine arguments for a member that takes two, so the expected result is a wrong count,
    // reported by the member table after the long list has been passed on.
    const std::vector<Variant> many(9, Variant::i4(1));
    EXPECT_EQ(dispatch_call(disp.get(), u"Subtract", DISPATCH_METHOD, std::span<const Variant>(many), &r),
              DISP_E_BADPARAMCOUNT);
}

// ---- declarations that cannot be right ----

struct IBad : IDispatch {
    ZETA_INTERFACE("{7A0C59D2-3F7E-4B8A-9C11-2B7E000000B1}", IDispatch);
    // These members exist to give the faulty declarations below a signature to disagree with.
    // Their names describe the shape of the parameters.
    virtual HRESULT Two(std::int32_t a, std::int32_t b) = 0;
    virtual HRESULT Out(std::int32_t* a) = 0;
    virtual HRESULT InOut(std::int32_t a, Bstr* b) = 0;
    // A 64-bit integer has no type chosen for it by default, so a declaration must state one, such
    // as VT_I8.
    virtual HRESULT Wide(std::int64_t a) = 0;
    virtual HRESULT Put(std::int32_t a) = 0;
    virtual HRESULT TwoOut(std::int32_t* a, Bstr* b) = 0;

protected:
    ~IBad() = default;
};

// Declared twice with one dispatch identifier: building it fails.
const InterfaceTable<IBad>& dispatch_table(dispatch_tag<IBad>) {
    // The static is not initialised when building it throws, so the exception leaves this function
    // and a later call tries again with the same outcome.
    static const InterfaceTable<IBad> table = describe_interface<IBad>(u"IBad")
        .method(1, u"Two", &IBad::Two, u"", {in(u"A"), in(u"B")})
        .method(1, u"Two", &IBad::Two, u"", {in(u"A"), in(u"B")});
    return table;
}

TEST(DispatchTable, BadDeclarationsThrowWhenBuilt) {
    using B = InterfaceBuilder<IBad>;
    // Gives each case a fresh builder, so an entry from one case cannot affect the next.
    auto start = [] { return describe_interface<IBad>(u"IBad"); };
    // Each function declares and builds within itself, so it does not matter whether a declaration
    // is refused when it is added or when the table is made. The names "A" and "a" collide because
    // lookup ignores case, as do "Put" and "put" on two identifiers. The last case builds no
    // table: the modifier itself must throw when there is no member before it.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"list shorter than the signature", [&] { InterfaceTable<IBad> t = start().method(1, u"Two", &IBad::Two, u"", {in(u"A")}); }},
        {"method with parameters and no list", [&] { InterfaceTable<IBad> t = start().method(1, u"Two", &IBad::Two); }},
        {"pointer declared [in]", [&] { InterfaceTable<IBad> t = start().method(1, u"Out", &IBad::Out, u"", {in(u"A")}); }},
        {"value declared [out]", [&] { InterfaceTable<IBad> t = start().method(1, u"Two", &IBad::Two, u"", {out(u"A"), in(u"B")}); }},
        {"retval not last",
         [&] { InterfaceTable<IBad> t = start().method(1, u"TwoOut", &IBad::TwoOut, u"", {out_retval(u"A"), out(u"B")}); }},
        {"propget without retval", [&] { InterfaceTable<IBad> t = start().propget(1, u"P", &IBad::Put, u"", {in(u"A")}); }},
        {"type that does not fit", [&] { InterfaceTable<IBad> t = start().method(1, u"Put", &IBad::Put, u"", {in(u"A", VT_BSTR)}); }},
        {"64-bit integer without type", [&] { InterfaceTable<IBad> t = start().method(1, u"Wide", &IBad::Wide, u"", {in(u"A")}); }},
        {"required after optional", [&] { InterfaceTable<IBad> t = start().method(1, u"Two", &IBad::Two, u"", {opt(u"A", 1), in(u"B")}); }},
        {"default that does not convert", [&] { InterfaceTable<IBad> t = start().method(1, u"Put", &IBad::Put, u"", {opt(u"A", u"many")}); }},
        {"duplicate parameter names", [&] { InterfaceTable<IBad> t = start().method(1, u"Two", &IBad::Two, u"", {in(u"A"), in(u"a")}); }},
        {"dispatch identifier and kind twice",
         [&] { InterfaceTable<IBad> t = start().method(1, u"Put", &IBad::Put, u"", {in(u"A")}).method(1, u"Put", &IBad::Put, u"", {in(u"A")}); }},
        {"one dispatch identifier, two names",
         [&] { InterfaceTable<IBad> t = start().propput(1, u"Put", &IBad::Put).propget(1, u"Other", &IBad::Out); }},
        {"one name, two dispatch identifiers",
         [&] { InterfaceTable<IBad> t = start().propput(1, u"Put", &IBad::Put).propget(2, u"put", &IBad::Out); }},
        {"method and property on one identifier",
         [&] { InterfaceTable<IBad> t = start().propput(1, u"Put", &IBad::Put).method(1, u"Put", &IBad::Out, u"", {out_retval(u"A")}); }},
        {"modifier before any member", [&] { B b = start(); b.hidden(); }},
    };
    for (const auto& [what, build] : cases) EXPECT_THROW(build(), std::logic_error) << what;

    // The message names the interface and member.
    try {
        InterfaceTable<IBad> t = start().method(7, u"Wide", &IBad::Wide, u"", {in(u"A")});
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        // Interface and member are joined by "::", which leads a maintainer from the message to
        // the entry in the table.
        EXPECT_NE(std::string(e.what()).find("IBad::Wide"), std::string::npos) << e.what();
    }
    // A table that cannot be built fails the IDispatch calls, it does not throw through them.
    class CBad : public Object<CBad, DispatchImpl<IBad>> {
    public:
        // These bodies only make the class complete enough to create. The calls below fail at the
        // table and do not reach them.
        HRESULT Two(std::int32_t, std::int32_t) override { return S_OK; }
        HRESULT Out(std::int32_t*) override { return S_OK; }
        HRESULT InOut(std::int32_t, Bstr*) override { return S_OK; }
        HRESULT Wide(std::int64_t) override { return S_OK; }
        HRESULT Put(std::int32_t) override { return S_OK; }
        HRESULT TwoOut(std::int32_t*, Bstr*) override { return S_OK; }
    };
    auto bad = make_object<CBad>();
    clear_error_info();
    DISPID id;
    // The exception thrown while building becomes E_UNEXPECTED at this boundary, and its text is
    // kept as the thread's error information.
    EXPECT_EQ(dispatch_id_of(bad.get(), u"Two", &id), E_UNEXPECTED);
    auto info = take_error_info();
    ASSERT_TRUE(info);
    // Two is the member declared twice in the table of IBad.
    EXPECT_NE(read_error_fields(info.get()).description.utf8().find("IBad::Two"), std::string::npos);
    // A second request meets the same table and fails in the same way, this time through Invoke.
    EXPECT_EQ(bad->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), E_UNEXPECTED);
    // This test has no fixture to tidy up after it, so it removes the error information itself.
    clear_error_info();

    // The same member declared right builds.
    InterfaceTable<IBad> ok = start().method(7, u"Wide", &IBad::Wide, u"", {in(u"A", VT_I8)});
    // The stated type is taken over as it is, so the same signature that was refused without one
    // is now accepted.
    EXPECT_EQ(ok.members()[0]->params[0].vt, VT_I8);
}

}  // namespace

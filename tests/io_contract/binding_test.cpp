// Every bound member of every table reaches the C++ method of its own name when it
// is invoked by its dispatch identifier with arguments of its declared types: a
// table that binds a member to a neighbour's method, or declares a parameter the
// method cannot take, fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "io_contract/interfaces.h"
#include "platform/automation/object.h"
#include "tests/support/dispatch_checks.h"

using namespace zeta::automation;
using namespace zeta::io;

namespace {

// Checks that invoking a member through an interface's table runs the method of the same name. The
// stub classes implement the interfaces with methods that append their own name to the inherited
// call list and return S_OK, leaving the arguments alone. expect_bindings hands the table, the
// object and a small reader of that list to a shared helper, and the reader tells which method ran
// since it was last asked. The last test takes the other way in, by member name through IDispatch.
struct Calls {
    std::vector<std::string> calls;
};

// A stub method: records its own name and succeeds.
#define REC(name, ...)                    \
    HRESULT name(__VA_ARGS__) override {  \
        calls.push_back(#name);           \
        return S_OK;                      \
    }

// REC is expanded where this macro is used, not here, so it must stay defined until the last stub
// class. The override in it turns a signature that differs from the interface into a compile
// error. These eight methods are the first term of the count in the GPIB test.
#define COMPONENT_INFO_STUBS                 \
    REC(get_ComponentManufacturer, Bstr*)    \
    REC(get_ComponentDescription, Bstr*)     \
    REC(get_ComponentVersion, Bstr*)         \
    REC(get_ComponentProgID, Bstr*)          \
    REC(put_LogInterface, VARIANT_BOOL)      \
    REC(get_LogInterface, VARIANT_BOOL*)     \
    REC(get_InstanceName, Bstr*)             \
    REC(put_InstanceName, const Bstr&)

// Takes in the component stubs, so a class for an interface derived from IIO needs this one line
// for both bases. It adds 24 methods of its own, the second term of the count in the GPIB test.
#define IIO_STUBS                                        \
    COMPONENT_INFO_STUBS                                 \
    REC(CheckAddress, const Bstr&, VARIANT_BOOL*)        \
    REC(Clear)                                           \
    REC(Connect, const Variant&)                         \
    REC(get_Address, Bstr*)                              \
    REC(Unused105)                                       \
    REC(Unused106)                                       \
    REC(Enter, Variant*, const Bstr&)                    \
    REC(Find, const Bstr&, std::int32_t*, SafeArray*)    \
    REC(get_Initializer, IInitialize**)                  \
    REC(get_InterfaceType, Bstr*)                        \
    REC(Output, const Variant&)                          \
    REC(Read, IResponse**)                               \
    REC(get_BufferSize, std::int32_t*)                   \
    REC(put_BufferSize, std::int32_t)                    \
    REC(ReadBytes, std::int32_t*, SafeArray*)            \
    REC(get_ReadTerminator, std::int16_t*)               \
    REC(put_ReadTerminator, std::int16_t)                \
    REC(Query, const Variant&, Variant*)                 \
    REC(get_Timeout, std::int32_t*)                      \
    REC(put_Timeout, std::int32_t)                       \
    REC(get_Writer, IWrite**)                            \
    REC(WriteBytes, std::int32_t, SafeArray*)            \
    REC(get_WriteTerminator, std::int16_t*)              \
    REC(put_WriteTerminator, std::int16_t)

using V = const Variant&;

// Adds 34 methods to the 32 from the shared stubs, all recording into one list, so inherited
// members are checked in the same walk as its own.
class GpibStub : public Object<GpibStub, DispatchImpl<IIOGpib>>, public Calls {
public:
    IIO_STUBS
    REC(get_ATN, VARIANT_BOOL*)
    REC(put_ATN, VARIANT_BOOL)
    REC(get_AutoCheckErrors, VARIANT_BOOL*)
    REC(put_AutoCheckErrors, VARIANT_BOOL)
    REC(get_BoardNumber, std::int16_t*)
    REC(put_BoardNumber, std::int16_t)
    REC(TriggerAddresses, V)
    REC(Unused205, V, V, V, V, V, V)
    REC(DisableSRQEvent, std::int32_t)
    REC(Unused207)
    REC(DrainServiceRequests)
    REC(Unused209, V, V, V, V, V, V)
    REC(EnableSRQEvent, std::int32_t)
    REC(Unused211)
    REC(ControlRequest, std::int32_t, std::int32_t)
    REC(StatusRequest, std::int32_t, std::int32_t*)
    REC(Unused214)
    REC(GoToLocal)
    REC(LocalLockout)
    REC(PassControl, std::int32_t)
    REC(get_PrimaryAddress, std::int16_t*)
    REC(put_PrimaryAddress, std::int16_t)
    REC(RemoteEnable)
    REC(get_RemoteState, VARIANT_BOOL*)
    REC(put_RemoteState, VARIANT_BOOL)
    REC(get_SecondaryAddress, std::int16_t*)
    REC(put_SecondaryAddress, std::int16_t)
    REC(SendCommand, V, std::int32_t)
    REC(SerialPoll, std::uint8_t*)
    REC(get_T1Delay, std::int32_t*)
    REC(put_T1Delay, std::int32_t)
    REC(Trigger)
    REC(Unused226, V, V, V)
    REC(WaitForSRQ, std::int32_t, std::uint8_t*)
};

// Adds 16 methods to the shared ones. CTSState and DSRState have getters alone, while the other
// properties added here come in get and put pairs.
class SerialStub : public Object<SerialStub, DispatchImpl<IIOSerial>>, public Calls {
public:
    IIO_STUBS
    REC(get_BaudRate, std::int32_t*)
    REC(put_BaudRate, std::int32_t)
    REC(get_Parity, std::int32_t*)
    REC(put_Parity, std::int32_t)
    REC(get_DataBits, std::int32_t*)
    REC(put_DataBits, std::int32_t)
    REC(get_StopBits, std::int32_t*)
    REC(put_StopBits, std::int32_t)
    REC(get_Handshake, std::int32_t*)
    REC(put_Handshake, std::int32_t)
    REC(get_DTRState, std::int32_t*)
    REC(put_DTRState, std::int32_t)
    REC(get_RTSState, std::int32_t*)
    REC(put_RTSState, std::int32_t)
    REC(get_CTSState, std::int32_t*)
    REC(get_DSRState, std::int32_t*)
};

// Load and Save take an object pointer. The stub does not touch it, so a call without an object
// behind it can still be recorded.
class InitStub : public Object<InitStub, DispatchImpl<IInitialize>>, public Calls {
public:
    REC(Close)
    REC(Properties, Variant*)
    REC(Initialize)
    REC(Load, IPropertyBag*)
    REC(Save, IPropertyBag*)
};

class ManagerStub : public Object<ManagerStub, DispatchImpl<IIOManager>>, public Calls {
public:
    REC(CreateIO, const Bstr&, IIO**)
    REC(FindInstruments, const Bstr&, IIOCollection**)
};

// The double underscore in get__NewEnum is the get_ prefix followed by the member name _NewEnum.
// Both must stay, since the recorded text is compared with the method's name.
class CollectionStub : public Object<CollectionStub, DispatchImpl<IIOCollection>>, public Calls {
public:
    REC(get_Count, std::int32_t*)
    REC(get_Item, V, IIO**)
    REC(get__NewEnum, IUnknown**)
};

// SetData takes a raw byte pointer and is listed as unbound in the test, so its stub should not
// run: a dispatch call to it must answer DISP_E_MEMBERNOTFOUND.
class ResponseStub : public Object<ResponseStub, DispatchImpl<IResponse>>, public Calls {
public:
    REC(get_Value, Variant*)
    REC(get_Fields, IResponseFields**)
    REC(SetData, const std::uint8_t*, std::int32_t)
};

class FieldsStub : public Object<FieldsStub, DispatchImpl<IResponseFields>>, public Calls {
public:
    REC(Next, Variant*)
    REC(get_Item, std::int32_t, Variant*)
    REC(put_Separator, const Bstr&)
    REC(get_Separator, Bstr*)
    REC(get_Count, std::int32_t*)
    REC(put_ItemKind, std::int32_t)
    REC(get_ItemKind, std::int32_t*)
    REC(put_Option, VARIANT_BOOL)
    REC(get_Option, VARIANT_BOOL*)
    REC(Skip)
};

// Clear is also a method of IIO. The list holds bare names, so it is the separate stub object that
// tells the two apart.
class WriteStub : public Object<WriteStub, DispatchImpl<IWrite>>, public Calls {
public:
    REC(WriteString, const Bstr&, VARIANT_BOOL)
    REC(WriteValue, std::int32_t, V)
    REC(WriteLast, V)
    REC(Clear)
    REC(get_Message, Bstr*)
    REC(get_Length, std::int32_t*)
    REC(get_IO, IIO**)
    REC(Attach, IIO*)
};

class UtilityStub : public Object<UtilityStub, DispatchImpl<IIOUtility>>, public Calls {
public:
    REC(OutputData, IIO*, V)
    REC(EnterData, IIO*, Variant*, const Bstr&)
    REC(RegisterLog, IIO*, const Bstr&, std::int32_t*)
    REC(UnregisterLog, std::int32_t)
};

// Unlike the other stubs, this one implements its interface without DispatchImpl, so its member is
// invoked through the table on the interface pointer.
class SourceStub : public Object<SourceStub, IResponseSource>, public Calls {
public:
    REC(Read, IResponse**)
};

#undef REC

// A value of the declared type (objects: none).
// Invokes every member of the table on self and checks which method ran. Members in
// `unbound` are described only and must answer DISP_E_MEMBERNOTFOUND.
template <class I>
void expect_bindings(I* self, Calls& stub, const std::vector<std::string>& unbound = {}) {
    // Counting starts from the present length, so calls recorded before this walk are not taken
    // for the first member's.
    std::size_t seen = stub.calls.size();
    zeta::testing::expect_every_member_reaches_its_method(
        zeta::testing::table_of<I>(), self,
        [&] {
            // An empty string means that nothing ran, which matches no method name.
            std::string ran = stub.calls.size() > seen ? stub.calls.back() : std::string();
            // If a member runs two methods, the suffix keeps the text from matching: Clear would
            // come out as "Clear (and others)".
            if (stub.calls.size() > seen + 1) ran += " (and others)";
            seen = stub.calls.size();
            return ran;
        },
        unbound);
}

TEST(Bindings, IIOGpibAndItsBases) {
    auto obj = make_object<GpibStub>();
    expect_bindings<IIOGpib>(obj.get(), *obj);
    // 8 component, 24 IIO and 34 GPIB methods give 66. The walk shows that the listed members are
    // bound correctly; this total shows that none is left out, since one entry too few would give
    // 65.
    EXPECT_EQ(obj->calls.size(), 8u + 24u + 34u);
}

TEST(Bindings, IIOSerial) {
    auto obj = make_object<SerialStub>();
    expect_bindings<IIOSerial>(obj.get(), *obj);
}

TEST(Bindings, AuxiliaryInterfaces) {
    auto init = make_object<InitStub>();
    expect_bindings<IInitialize>(init.get(), *init);
    auto manager = make_object<ManagerStub>();
    expect_bindings<IIOManager>(manager.get(), *manager);
    auto collection = make_object<CollectionStub>();
    expect_bindings<IIOCollection>(collection.get(), *collection);
    auto response = make_object<ResponseStub>();
    expect_bindings<IResponse>(response.get(), *response, {"SetData"});
    auto fields = make_object<FieldsStub>();
    expect_bindings<IResponseFields>(fields.get(), *fields);
    auto writer = make_object<WriteStub>();
    expect_bindings<IWrite>(writer.get(), *writer);
    auto utility = make_object<UtilityStub>();
    expect_bindings<IIOUtility>(utility.get(), *utility);
    auto source = make_object<SourceStub>();
    expect_bindings<IResponseSource>(source.get(), *source);
}

TEST(Bindings, ThroughIDispatchByName) {
    // The object's own IDispatch finds base members by name and routes put and get.
    auto obj = make_object<GpibStub>();
    ComPtr<IDispatch> disp = obj.query<IDispatch>();
    // The lower-case name must still find Timeout, and the property-put flag must choose
    // put_Timeout over get_Timeout.
    ASSERT_EQ(dispatch_call(disp.get(), u"timeout", DISPATCH_PROPERTYPUT, {Variant::i4(2500)}), S_OK);
    ASSERT_EQ(dispatch_call(disp.get(), u"InstanceName", DISPATCH_PROPERTYGET, {}), S_OK);
    ASSERT_EQ(dispatch_call(disp.get(), u"GoToLocal", DISPATCH_METHOD, {}), S_OK);
    // Unused205 declares six parameters and gets one, and the call must still succeed and reach
    // the method.
    ASSERT_EQ(dispatch_call(disp.get(), u"Unused205", DISPATCH_METHOD, {Variant(u"anything")}), S_OK);
    // Comparing the whole list checks the order too, and that no call ran a second method.
    EXPECT_EQ(obj->calls, (std::vector<std::string>{"put_Timeout", "get_InstanceName", "GoToLocal", "Unused205"}));
    // IIOGpib answers for its bases.
    EXPECT_TRUE(obj.try_query<IIO>());
    EXPECT_TRUE(obj.try_query<IComponentInfo>());
}

}  // namespace

// Member tables of the I/O library's own objects: the manager and its collection,
// the response and its fields parser, the message builder and the utility object.
// Dispatch identifiers count from 1 in slot order, a property with get and put
// taking one number; the collection uses the standard identifiers for Item and
// _NewEnum.
#include "io_contract/interfaces.h"

namespace zeta::io {

using namespace automation;

// The tag argument carries no data; its type alone picks the overload, which is how desc_of in
// type_library.cpp reaches each table. The names given to type(), here "IIO" and "IIOCollection",
// are plain text that the compiler does not compare with the interfaces, so renaming an interface
// means changing these strings as well as its own entry.
const InterfaceTable<IIOManager>& dispatch_table(dispatch_tag<IIOManager>) {
    // Being a function-local static, the table is built on the first call, once even when several
    // threads arrive together. If building it throws, nothing is kept and the next call tries
    // again.
    static const InterfaceTable<IIOManager> table =
        describe_interface<IIOManager>(u"IIOManager", u"IIOManager Interface")
            .method(1, u"CreateIO", &IIOManager::CreateIO, u"Returns an I/O object connected to the address.",
                    {in(u"Address"), out_retval(u"IO").type(u"IIO")})
            .method(2, u"FindInstruments", &IIOManager::FindInstruments,
                    u"Returns the I/O objects found for the pattern.",
                    {in(u"Pattern"), out_retval(u"List").type(u"IIOCollection")});
    // The reference points at the static table, so callers may hold on to it without copying.
    return table;
}

// Only Count takes a number from the running sequence. DISPID_VALUE is 0 and makes Item the
// default member, so a script can write list(1) for list.Item(1). DISPID_NEWENUM is -4, the number
// a For Each loop asks for to obtain the enumerator. Giving either member an ordinary number would
// leave it callable by name but break these two forms.
const InterfaceTable<IIOCollection>& dispatch_table(dispatch_tag<IIOCollection>) {
    static const InterfaceTable<IIOCollection> table =
        describe_interface<IIOCollection>(u"IIOCollection", u"IIOCollection Interface")
            .propget(1, u"Count", &IIOCollection::get_Count, u"Returns the number of I/O objects.")
            .propget(DISPID_VALUE, u"Item", &IIOCollection::get_Item,
                     u"Returns the I/O object at a position (from 1) or with an address.",
                     {in(u"Index"), out_retval(u"Item").type(u"IIO")})
            .propget(DISPID_NEWENUM, u"_NewEnum", &IIOCollection::get__NewEnum, u"Enumerates the I/O objects.",
                     {out_retval(u"Enum")})
            .hidden()
            .restricted();
    return table;
}

// SetData keeps number 3 and its place after Fields although no member pointer is bound to it.
// Dropping the entry would take the method out of the description and leave number 3 free for a
// later member to take by mistake.
const InterfaceTable<IResponse>& dispatch_table(dispatch_tag<IResponse>) {
    static const InterfaceTable<IResponse> table =
        describe_interface<IResponse>(u"IResponse", u"IResponse Interface")
            .propget(1, u"Value", &IResponse::get_Value, u"Returns the whole response as text.")
            .propget(2, u"Fields", &IResponse::get_Fields, u"Returns a parser over the response.",
                     {out_retval(u"Value").type(u"IResponseFields")})
            // A raw buffer cannot travel through IDispatch: described for the slot,
            // not bound, so Invoke answers DISP_E_MEMBERNOTFOUND.
            .declare(3, u"SetData", MemberKind::Method, u"Fills the response with raw bytes.",
                     {in_out(u"Data", VT_UI1), in(u"Length", VT_I4)})
            .hidden()
            .restricted();
    return table;
}

// Ten entries share seven numbers: the put and get of Separator both use 3, those of ItemKind 5
// and those of Option 6, so Skip, the tenth entry, is number 7. Invoke tells the two halves of a
// pair apart by its property-get and property-put flags, which is why the repeated number is no
// clash. A new member belongs at the end with 8, since scripts bound early keep the old numbers.
const InterfaceTable<IResponseFields>& dispatch_table(dispatch_tag<IResponseFields>) {
    // Option states VT_BOOL on both halves because Automation stores a truth value in 16 bits, the
    // same width as VT_I2, and a client needs the type to show True and False rather than numbers.
    static const InterfaceTable<IResponseFields> table =
        describe_interface<IResponseFields>(u"IResponseFields", u"IResponseFields Interface")
            .method(1, u"Next", &IResponseFields::Next, u"Returns the next item.", {out_retval(u"Value")})
            .propget(2, u"Item", &IResponseFields::get_Item, u"Returns a field by its zero-based index.",
                     {in(u"Index"), out_retval(u"Value")})
            .propput(3, u"Separator", &IResponseFields::put_Separator, u"Gets/sets the field separator.")
            .propget(3, u"Separator", &IResponseFields::get_Separator, u"Gets/sets the field separator.")
            .propget(4, u"Count", &IResponseFields::get_Count, u"Returns the number of fields.")
            .propput(5, u"ItemKind", &IResponseFields::put_ItemKind, u"Gets/sets how items are decoded.",
                     {in(u"Value").type(u"NvlIO_ItemKind")})
            .propget(5, u"ItemKind", &IResponseFields::get_ItemKind, u"Gets/sets how items are decoded.",
                     {out_retval(u"Value").type(u"NvlIO_ItemKind")})
            .propput(6, u"Option", &IResponseFields::put_Option, u"Gets/sets the option of the item kind.",
                     {in(u"Value", VT_BOOL)})
            .propget(6, u"Option", &IResponseFields::get_Option, u"Gets/sets the option of the item kind.",
                     {out_retval(u"Value", VT_BOOL)})
            .method(7, u"Skip", &IResponseFields::Skip, u"Steps over one separator.");
    return table;
}

// Message, Length and IO are described with a get alone. Through this table a client therefore
// changes the text only by the writing methods and Clear, and the I/O object only by Attach.
const InterfaceTable<IWrite>& dispatch_table(dispatch_tag<IWrite>) {
    static const InterfaceTable<IWrite> table =
        describe_interface<IWrite>(u"IWrite", u"IWrite Interface")
            .method(1, u"WriteString", &IWrite::WriteString, u"Appends text; End completes and sends the message.",
                    {in(u"Text"), in(u"End", VT_BOOL)})
            .method(2, u"WriteValue", &IWrite::WriteValue, u"Appends a blank and the text form of a value.",
                    {in(u"Flag"), in(u"Value")})
            .method(3, u"WriteLast", &IWrite::WriteLast, u"Appends a value, then completes and sends the message.",
                    {in(u"Value")})
            .method(4, u"Clear", &IWrite::Clear, u"Drops the text collected so far.")
            .propget(5, u"Message", &IWrite::get_Message, u"Returns the text collected so far.")
            .propget(6, u"Length", &IWrite::get_Length, u"Returns the length of the text collected so far.")
            .propget(7, u"IO", &IWrite::get_IO, u"Returns the I/O object the builder is bound to.",
                     {out_retval(u"Value").type(u"IIO")})
            .method(8, u"Attach", &IWrite::Attach, u"Binds the builder to an I/O object.", {in(u"IO").type(u"IIO")});
    return table;
}

// EnterData marks Result as out, not as out_retval, so a script has to pass a variable to receive
// the converted data. RegisterLog does return its Cookie as the value of the call, and that cookie
// is what UnregisterLog takes to end the registration.
const InterfaceTable<IIOUtility>& dispatch_table(dispatch_tag<IIOUtility>) {
    static const InterfaceTable<IIOUtility> table =
        describe_interface<IIOUtility>(u"IIOUtility", u"IIOUtility Interface")
            .method(1, u"OutputData", &IIOUtility::OutputData, u"Formats data and writes it through the I/O object.",
                    {in(u"IO").type(u"IIO"), in(u"Data")})
            .method(2, u"EnterData", &IIOUtility::EnterData,
                    u"Reads a response through the I/O object and converts it by the format.",
                    {in(u"IO").type(u"IIO"), out(u"Result"), in(u"Format")})
            .method(3, u"RegisterLog", &IIOUtility::RegisterLog, u"Starts logging for an I/O object.",
                    {in(u"IO").type(u"IIO"), in(u"InstanceName"), out_retval(u"Cookie")})
            .method(4, u"UnregisterLog", &IIOUtility::UnregisterLog, u"Stops logging for a registration.",
                    {in(u"Cookie")});
    return table;
}

}  // namespace zeta::io

// Member tables of the state manager's interfaces. Dispatch identifiers and help
// strings are those the type library NvlInstrumentState publishes; a property's get
// and put share one identifier and one help string.
#include "state_manager/interfaces.h"

namespace zeta::state {

using namespace automation;

// The tag parameter only selects the overload, so an interface's table is chosen by its type at
// compile time. A late-bound caller uses identifier 2 both to read and to write Name; the kind of
// call decides between get_Name and put_Name.
const InterfaceTable<_ItemStateInfo>& dispatch_table(dispatch_tag<_ItemStateInfo>) {
    // Built on the first call and kept until the program ends. The language makes concurrent first
    // callers wait for one initialisation, and if building throws, the next call tries again. The
    // entries follow the slot order of the struct, so the two can be compared line by line.
    static const InterfaceTable<_ItemStateInfo> table =
        describe_interface<_ItemStateInfo>(u"_ItemStateInfo", u"One saved instrument state")
            .method(1, u"Init", &_ItemStateInfo::Init,
                    u"Takes the model and version of the instrument behind the setup interface",
                    {in(u"setupInt").type(u"ISetupInterface")})
            .propget(2, u"Name", &_ItemStateInfo::get_Name, u"The state's name, unique in its list")
            .propput(2, u"Name", &_ItemStateInfo::put_Name, u"The state's name, unique in its list")
            .propget(3, u"Description", &_ItemStateInfo::get_Description, u"Free text about the state")
            .propput(3, u"Description", &_ItemStateInfo::put_Description, u"Free text about the state")
            .propget(4, u"data", &_ItemStateInfo::get_data, u"The instrument state data")
            .propput(4, u"data", &_ItemStateInfo::put_data, u"The instrument state data")
            .propget(5, u"Model", &_ItemStateInfo::get_Model, u"Model of the instrument the state was taken from")
            .propput(5, u"Model", &_ItemStateInfo::put_Model, u"Model of the instrument the state was taken from")
            .propget(6, u"Version", &_ItemStateInfo::get_Version,
                     u"Firmware version of the instrument the state was taken from")
            .propput(6, u"Version", &_ItemStateInfo::put_Version,
                     u"Firmware version of the instrument the state was taken from");
    return table;
}

// Two members need identifiers reserved by automation: DISPID_VALUE makes Item the default member,
// so a script's items(1) means items.Item(1), and DISPID_NEWENUM is what a For Each loop asks for.
// Ordinary numbers there would break both forms.
const InterfaceTable<_Collection>& dispatch_table(dispatch_tag<_Collection>) {
    // A late-bound caller may give Add the item alone, but a C++ caller must pass all four
    // arguments, as the virtual function has no defaults. An out_retval argument is the call's
    // result for a script.
    static const InterfaceTable<_Collection> table =
        describe_interface<_Collection>(u"_Collection", u"An ordered list of values with optional keys")
            .method(DISPID_VALUE, u"Item", &_Collection::Item, u"The item at a position (from 1) or under a key",
                    {in(u"Index"), out_retval(u"pVal")})
            .method(1, u"Add", &_Collection::Add, u"Adds an item, optionally under a key, before or after another",
                    {in(u"Item"), opt(u"Key"), opt(u"Before"), opt(u"After")})
            .method(2, u"Count", &_Collection::Count, u"The number of items", {out_retval(u"pVal")})
            .method(3, u"Remove", &_Collection::Remove, u"Removes the item at a position or under a key",
                    {in(u"Index")})
            .method(DISPID_NEWENUM, u"_NewEnum", &_Collection::_NewEnum, u"Enumerates the items",
                    {out_retval(u"pVal")})
            .hidden()
            .restricted();
    return table;
}

// Items and SetupInterface refer to objects and therefore use propputref, which a script reaches
// with Set; LegacyLodestarFileMask is a plain value and uses propput. Changing the kind changes
// the assignment that clients have to make.
const InterfaceTable<_StateInfo>& dispatch_table(dispatch_tag<_StateInfo>) {
    // The type names tell clients which interface an object argument carries; propbag is listed
    // without one.
    static const InterfaceTable<_StateInfo> table =
        describe_interface<_StateInfo>(u"_StateInfo", u"The list of saved instrument states")
            .propget(1, u"Items", &_StateInfo::get_Items, u"The saved states in list order",
                     {out_retval(u"pVal").type(u"_Collection")})
            .propputref(1, u"Items", &_StateInfo::put_Items, u"The saved states in list order",
                        {in(u"newVal").type(u"_Collection")})
            .propget(2, u"SetupInterface", &_StateInfo::get_SetupInterface, u"The live instrument",
                     {out_retval(u"pVal").type(u"ISetupInterface")})
            .propputref(2, u"SetupInterface", &_StateInfo::put_SetupInterface, u"The live instrument",
                        {in(u"newVal").type(u"ISetupInterface")})
            .propget(3, u"LegacyLodestarFileMask", &_StateInfo::get_LegacyLodestarFileMask,
                     u"An extra file filter entry for older-product state files")
            .propput(3, u"LegacyLodestarFileMask", &_StateInfo::put_LegacyLodestarFileMask,
                     u"An extra file filter entry for older-product state files")
            .method(4, u"ReadProperties", &_StateInfo::ReadProperties, u"Reads the saved states from a property bag",
                    {in(u"propbag")})
            .method(5, u"WriteProperties", &_StateInfo::WriteProperties,
                    u"Writes the saved states to a property bag", {in(u"propbag")});
    return table;
}

// The control's button actions, such as capture() and restore(), are not members of
// _InstrumentState, so they cannot be called through this table.
const InterfaceTable<_InstrumentState>& dispatch_table(dispatch_tag<_InstrumentState>) {
    // The table names _StateInfo although the C++ signatures carry IDispatch, so the compiler does
    // not hold a direct C++ caller to that type.
    static const InterfaceTable<_InstrumentState> table =
        describe_interface<_InstrumentState>(u"_InstrumentState", u"The instrument state manager control")
            .propget(1, u"InstrumentStateInfo", &_InstrumentState::get_InstrumentStateInfo,
                     u"The list of saved states shown", {out_retval(u"pVal").type(u"_StateInfo")})
            .propputref(1, u"InstrumentStateInfo", &_InstrumentState::put_InstrumentStateInfo,
                        u"The list of saved states shown", {in(u"newVal").type(u"_StateInfo")})
            .method(2, u"ClearSelectedIcon", &_InstrumentState::ClearSelectedIcon,
                    u"Removes the current-state marker from every entry");
    return table;
}

}  // namespace zeta::state

// Member tables of the connection settings interfaces, as the type library
// NvlIOSettingProj publishes them.
#include "io_setting/interfaces.h"

namespace zeta::iosetting {

using namespace automation;

// A property's getter and setter share one dispatch identifier, and the two plain methods follow
// at 8 and 9. Setters that take an object (SupportedModels, Hosts, IOObject,
// IOConfigurationObjects) are propputref, the kind a client assigns by reference; those that take
// text or a Variant are propput. The entries keep the order of the virtual functions in
// _IOSettingsClass, so a member added there needs its entry at the same place here.
const InterfaceTable<_IOSettingsClass>& dispatch_table(dispatch_tag<_IOSettingsClass>) {
    using C = _IOSettingsClass;
    // As a function-local static the table is built by the first call, once even when several
    // threads arrive together, and later calls return the same object. The interface names given
    // to type() are plain text that the compiler does not compare with the member's signature:
    // when a parameter changes from _Collection to another interface, its text must be changed by
    // hand.
    static const InterfaceTable<C> table =
        describe_interface<C>(u"_IOSettingsClass", u"The connection settings")
            .propget(1, u"SupportedModels", &C::get_SupportedModels, u"The models that count as supported",
                     {out_retval(u"pVal").type(u"_Collection")})
            .propputref(1, u"SupportedModels", &C::put_SupportedModels, u"The models that count as supported",
                        {in(u"newVal").type(u"_Collection")})
            .propget(2, u"AutomationServerVersion", &C::get_AutomationServerVersion,
                     u"Version text of the analyzer automation server")
            .propput(2, u"AutomationServerVersion", &C::put_AutomationServerVersion,
                     u"Version text of the analyzer automation server")
            .propget(3, u"InstrumentClass", &C::get_InstrumentClass, u"The kind shown for supported instruments")
            .propput(3, u"InstrumentClass", &C::put_InstrumentClass, u"The kind shown for supported instruments")
            .propget(4, u"Hosts", &C::get_Hosts, u"The host names the user entered",
                     {out_retval(u"pVal").type(u"_Collection")})
            .propputref(4, u"Hosts", &C::put_Hosts, u"The host names the user entered",
                        {in(u"newVal").type(u"_Collection")})
            .propget(5, u"IOObject", &C::get_IOObject, u"The connected I/O object",
                     {out_retval(u"pVal").type(u"IIO")})
            .propputref(5, u"IOObject", &C::put_IOObject, u"The connected I/O object", {in(u"newVal").type(u"IIO")})
            .propget(6, u"SelectedHost", &C::get_SelectedHost, u"The host whose I/O manager makes the I/O objects")
            .propput(6, u"SelectedHost", &C::put_SelectedHost, u"The host whose I/O manager makes the I/O objects")
            .propget(7, u"IOConfigurationObjects", &C::get_IOConfigurationObjects,
                     u"Configuration objects of the owner (the serial defaults)",
                     {out_retval(u"pVal").type(u"_Collection")})
            .propputref(7, u"IOConfigurationObjects", &C::put_IOConfigurationObjects,
                        u"Configuration objects of the owner (the serial defaults)",
                        {in(u"newVal").type(u"_Collection")})
            .method(8, u"ReadProperties", &C::ReadProperties, u"Reads the settings from the owner's property bag",
                    {in(u"PropBag")})
            .method(9, u"WriteProperties", &C::WriteProperties, u"Writes the settings to the owner's property bag",
                    {in(u"PropBag")});
    return table;
}

// Identifiers start again at 1, since they need to be unique only within one interface: 1 is
// SupportedModels in _IOSettingsClass and IOSettingInfo here. DropHandshake is in_out because its
// parameter is an IIO**, a reference to the caller's own variable.
const InterfaceTable<_IOSetting>& dispatch_table(dispatch_tag<_IOSetting>) {
    using C = _IOSetting;
    // The two visibility flags state VT_BOOL in their parameter lists, for the getter's result as
    // well as the setter's value, so that both directions are described as Boolean.
    static const InterfaceTable<C> table =
        describe_interface<C>(u"_IOSetting", u"The I/O setting control")
            .propget(1, u"IOSettingInfo", &C::get_IOSettingInfo, u"The connection settings shown",
                     {out_retval(u"pVal").type(u"_IOSettingsClass")})
            .propputref(1, u"IOSettingInfo", &C::put_IOSettingInfo, u"The connection settings shown",
                        {in(u"newVal").type(u"_IOSettingsClass")})
            .propget(2, u"ConnectButtonsVisible", &C::get_ConnectButtonsVisible,
                     u"Shows the Connect and Disconnect buttons", {out_retval(u"pVal", VT_BOOL)})
            .propput(2, u"ConnectButtonsVisible", &C::put_ConnectButtonsVisible,
                     u"Shows the Connect and Disconnect buttons", {in(u"newVal", VT_BOOL)})
            .propget(3, u"SupportInstrumentsLabelVisible", &C::get_SupportInstrumentsLabelVisible,
                     u"Shows the note that bold entries are supported", {out_retval(u"pVal", VT_BOOL)})
            .propput(3, u"SupportInstrumentsLabelVisible", &C::put_SupportInstrumentsLabelVisible,
                     u"Shows the note that bold entries are supported", {in(u"newVal", VT_BOOL)})
            .method(4, u"DropHandshake", &C::DropHandshake, u"Releases the handshake lines of a serial I/O object",
                    {in_out(u"ioInstrument").type(u"IIO")});
    return table;
}

// The tag is __IOSetting but the table is one of IDispatch, because the event interface adds no
// virtual functions of its own: its events are reached by identifier alone.
const InterfaceTable<IDispatch>& dispatch_table(dispatch_tag<__IOSetting>) {
    // The events are declared without member pointers, as there is nothing to call on this side;
    // CIOSetting fires them by the same DISPID constants. Names, identifiers and parameter lists
    // must therefore agree with those calls: Disconnect passes no argument, SupportedModelSelected
    // exactly one Boolean.
    static const InterfaceTable<IDispatch> table =
        describe_dispinterface(u"__IOSetting", __IOSetting::iid, u"Events of the I/O setting control")
            .declare(DISPID_Disconnect, u"Disconnect", MemberKind::Method, u"The user disconnected", {})
            .declare(DISPID_SupportedModelSelected, u"SupportedModelSelected", MemberKind::Method,
                     u"An instrument entry was selected; suppModel tells whether it is supported",
                     {in(u"suppModel", VT_BOOL)});
    return table;
}

}  // namespace zeta::iosetting

// Member tables of the serial settings interfaces, as the type library SerialCtlProj
// publishes them.
#include "serial_settings/interfaces.h"

namespace zeta::serial {

using namespace automation;

// The tag argument carries no data; its type picks this overload. Getter and setter of a property
// share one number, so 2 means baudRate for reading and for writing, and the kind of access
// decides which method runs. A new property needs a number of its own.
const InterfaceTable<RS232Interface>& dispatch_table(dispatch_tag<RS232Interface>) {
    // Built on the first call and then shared. Initialisation of a local static is thread-safe,
    // and the returned reference stays valid between calls.
    static const InterfaceTable<RS232Interface> table =
        describe_interface<RS232Interface>(u"RS232Interface", u"The line settings of a serial port")
            .propget(1, u"Parity", &RS232Interface::get_Parity, u"Parity: 1 none, 2 odd, 3 even")
            .propput(1, u"Parity", &RS232Interface::put_Parity, u"Parity: 1 none, 2 odd, 3 even")
            .propget(2, u"baudRate", &RS232Interface::get_baudRate, u"Baud rate in bit/s")
            .propput(2, u"baudRate", &RS232Interface::put_baudRate, u"Baud rate in bit/s")
            .propget(3, u"CharacterSize", &RS232Interface::get_CharacterSize, u"Data bits, 5 to 8")
            .propput(3, u"CharacterSize", &RS232Interface::put_CharacterSize, u"Data bits, 5 to 8")
            .propget(4, u"handshake", &RS232Interface::get_handshake,
                     u"Handshake: 2 XOn/XOff, 3 RTS/CTS, 4 DTR/DSR")
            .propput(4, u"handshake", &RS232Interface::put_handshake,
                     u"Handshake: 2 XOn/XOff, 3 RTS/CTS, 4 DTR/DSR");
    return table;
}

// Uses the numbers 1 to 4 for the same settings as the RS232Interface table, but the names carry
// the prefix RS232Interface_. A caller that looks members up by name therefore needs
// "RS232Interface_baudRate" here and "baudRate" there, while number 2 fits both.
const InterfaceTable<_RS232Ctl>& dispatch_table(dispatch_tag<_RS232Ctl>) {
    static const InterfaceTable<_RS232Ctl> table =
        describe_interface<_RS232Ctl>(u"_RS232Ctl", u"The serial settings control")
            .propget(1, u"RS232Interface_Parity", &_RS232Ctl::get_RS232Interface_Parity, u"Parity code")
            .propput(1, u"RS232Interface_Parity", &_RS232Ctl::put_RS232Interface_Parity, u"Parity code")
            .propget(2, u"RS232Interface_baudRate", &_RS232Ctl::get_RS232Interface_baudRate, u"Baud rate")
            .propput(2, u"RS232Interface_baudRate", &_RS232Ctl::put_RS232Interface_baudRate, u"Baud rate")
            .propget(3, u"RS232Interface_CharacterSize", &_RS232Ctl::get_RS232Interface_CharacterSize,
                     u"Data bits")
            .propput(3, u"RS232Interface_CharacterSize", &_RS232Ctl::put_RS232Interface_CharacterSize,
                     u"Data bits")
            .propget(4, u"RS232Interface_handshake", &_RS232Ctl::get_RS232Interface_handshake, u"Handshake code")
            .propput(4, u"RS232Interface_handshake", &_RS232Ctl::put_RS232Interface_handshake,
                     u"Handshake code");
    return table;
}

// The tag names the event interface, but the table's type is that of plain IDispatch. The entry is
// declared by number, name and kind, without a method pointer as in the tables above.
const InterfaceTable<IDispatch>& dispatch_table(dispatch_tag<__RS232Ctl>) {
    // The interface identifier is passed explicitly, since the table's type, IDispatch, does not
    // tell which event interface is meant.
    static const InterfaceTable<IDispatch> table =
        describe_dispinterface(u"__RS232Ctl", __RS232Ctl::iid, u"Events of the serial settings control")
            .declare(DISPID_RS232ValueChanged, u"RS232ValueChanged", MemberKind::Method,
                     u"The user chose an entry in one of the lists", {});
    return table;
}

}  // namespace zeta::serial

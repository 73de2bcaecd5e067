// The serial I/O object: its transport over a termios port (serial_port.h), its
// line settings and modem lines, its registration with the local class table and
// the I/O manager, and the finder over the machine's serial devices.
#include "platform/io_library/serial_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "io_contract/errors.h"
#include "platform/automation/module.h"
#include "platform/io_library/io_manager.h"
#include "platform/io_library/io_object.h"
#include "platform/io_library/serial_port.h"

namespace zeta::io {

namespace {

using namespace automation;
using Wait = SerialPort::Wait;

// COM and ASRL numbers run from 1 to this value and name /dev/ttyS devices counted from 0, so COM1
// is /dev/ttyS0 and COM256 is /dev/ttyS255. matching_addresses uses the same bound, so it lists no
// number that parse_address would refuse.
constexpr int kMaxPortNumber = 256;

// The serial members have no help topic of their own.
constexpr std::uint32_t kHelpSerialSetting = 0;

std::string narrow(std::u16string_view s) { return utf16_to_utf8(s); }

// The length test has to come first: with a text shorter than the suffix the subtraction would
// wrap around and substr would throw.
bool ends_with_ignore_case(std::u16string_view text, std::u16string_view suffix) {
    return text.size() >= suffix.size() && equals_ignore_case(text.substr(text.size() - suffix.size()), suffix);
}

/// Line settings an address carries after its port, as the connection settings write
/// them: COM1::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=RTS_CTS. An empty value keeps the
/// object's own setting.
struct LineText {
    // An unset member means that the address left the setting out or gave it no value; connect_to
    // copies only the set ones into line_. No key exists for stop bits, DTR or RTS, so those come
    // from the object alone.
    std::optional<std::int32_t> baud, parity, data_bits, handshake;
};

/// Takes a settings list off the end of text into *line; false with *why when the list
/// names an unknown key or a value the port cannot take.
bool split_line_settings(std::u16string_view& text, LineText* line, std::string* why) {
    // Only the last "::" part is looked at, and it counts as a settings list only if it holds a
    // '='. "ASRL1::INSTR" therefore passes through untouched, while "ASRL1::INSTR::BAUD=9600"
    // leaves "ASRL1::INSTR" in text. A list placed before ::INSTR is not found here and makes the
    // port number invalid later.
    const std::size_t sep = text.rfind(u"::");
    if (sep == std::u16string_view::npos || text.substr(sep + 2).find(u'=') == std::u16string_view::npos) return true;
    const std::string list = narrow(text.substr(sep + 2));
    text = text.substr(0, sep);
    // On failure text is already shortened and *line may hold the settings read before the bad
    // one, so a caller must use neither.
    auto fail = [&](std::string reason) {
        *why = std::move(reason);
        return false;
    };
    std::size_t start = 0;
    // The bound is inclusive so that an empty last item is still seen: "BAUD=9600," is 10
    // characters long, the second turn starts at 10, finds an empty item and fails for want of a
    // '='. After the last item start is size + 1, which ends the loop.
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string item = list.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) return fail("a line setting is KEY=VALUE");
        std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which bytes of a UTF-8 sequence can be where char is signed.
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // "PARITY=" ends here with line->parity still unset, so the object keeps the parity it
        // has.
        if (value.empty()) continue;
        auto value_is = [&](std::string_view v) { return equals_ignore_case(value, v); };
        if (key == "BAUD") {
            std::int32_t rate = 0;
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), rate);
            // All three tests are needed: ec catches text without a leading number and values
            // beyond 32 bits, the pointer catches trailing characters as in "9600x", and
            // is_standard_baud catches numbers such as 9601 that parse well but are no standard
            // rate.
            if (ec != std::errc() || p != value.data() + value.size() || !is_standard_baud(rate))
                return fail("BAUD=" + value + " is no baud rate the port supports");
            line->baud = rate;
        } else if (key == "PARITY") {
            if (value_is("NONE")) line->parity = NvlIO_Parity_None;
            else if (value_is("ODD")) line->parity = NvlIO_Parity_Odd;
            else if (value_is("EVEN")) line->parity = NvlIO_Parity_Even;
            else return fail("PARITY is NONE, ODD or EVEN");
        } else if (key == "SIZE") {
            // The single character is compared as text, so "08" and "8 " are refused, and the
            // subtraction below can only give 5 to 8.
            if (value.size() != 1 || value[0] < '5' || value[0] > '8') return fail("SIZE is 5 to 8");
            line->data_bits = value[0] - '0';
        } else if (key == "HANDSHAKE") {
            if (value_is("NONE")) line->handshake = NvlIO_Handshake_None;
            else if (value_is("XON_XOFF")) line->handshake = NvlIO_Handshake_XonXoff;
            else if (value_is("RTS_CTS")) line->handshake = NvlIO_Handshake_RtsCts;
            else if (value_is("DTR_DSR")) return fail("the DTR/DSR handshake is not supported (termios has none)");
            else return fail("HANDSHAKE is NONE, XON_XOFF or RTS_CTS");
        } else {
            return fail("unknown line setting " + key);
        }
    }
    return true;
}

/// Parses an address into the device path it names, and the line settings it carries.
std::optional<std::string> parse_address(std::u16string_view text, std::string* why, LineText* line = nullptr) {
    auto fail = [&](std::string reason) -> std::optional<std::string> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    LineText ignored;
    // split_line_settings writes its reason without a null check, while why may be null here, so
    // the reason goes through a local string.
    std::string settings_why;
    // The list has to come off before anything else, since the port number and the ::INSTR suffix
    // are both expected at the end of what remains. It is checked even when the caller passes no
    // line, so a bad setting makes the whole address invalid.
    if (!split_line_settings(text, line ? line : &ignored, &settings_why)) return fail(settings_why);
    auto port_number = [&](std::u16string_view digits) -> int {
        // At most three digits keeps n at 999 or less, so it cannot overflow. The -1 for anything
        // that is not a plain number falls under the callers' n < 1 test, as 0 does.
        if (digits.empty() || digits.size() > 3) return -1;
        int n = 0;
        for (char16_t c : digits) {
            if (c < u'0' || c > u'9') return -1;
            n = n * 10 + (c - u'0');
        }
        return n;
    };
    std::u16string_view rest;
    if (starts_with_ignore_case(text, u"COM")) {
        const int n = port_number(text.substr(3));
        if (n < 1 || n > kMaxPortNumber) return fail("a COM address is COM1 to COM256");
        return "/dev/ttyS" + std::to_string(n - 1);
    }
    if (!starts_with_ignore_case(text, u"ASRL")) return fail("a serial address begins with ASRL or COM");
    rest = text.substr(4);
    // The suffix is optional and is 7 characters long. It is removed before the path check, which
    // refuses any "::" left in a device path.
    if (ends_with_ignore_case(rest, u"::INSTR")) rest.remove_suffix(7);
    if (!rest.empty() && rest.front() == u'/') {
        const std::string path = narrow(rest);
        // rfind with position 0 matches only at the start, which makes it a prefix test. The
        // length test refuses a bare "/dev/", which is 5 characters long.
        if (path.rfind("/dev/", 0) != 0 || path.size() == 5) return fail("a serial device path lies under /dev/");
        if (path.find('\0') != std::string::npos || path.find("::") != std::string::npos)
            return fail("the device path has characters a device name cannot have");
        std::size_t start = 1;
        // Walks the parts between slashes, beginning after the first one: "/dev/ttyS0" gives "dev"
        // and "ttyS0". Refusing ".." keeps the path from leaving /dev/, as "/dev/../tmp/x" would.
        // The inclusive bound lets a trailing slash show up as an empty part.
        while (start <= path.size()) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            const std::string_view part(path.data() + start, end - start);
            if (part.empty() || part == "." || part == "..")
                return fail("the device path has an empty, \".\" or \"..\" part");
            start = end + 1;
        }
        return path;
    }
    const int n = port_number(rest);
    if (n < 1 || n > kMaxPortNumber) return fail("an ASRL address is ASRL1 to ASRL256 or ASRL/dev/<device>");
    return "/dev/ttyS" + std::to_string(n - 1);
}

/// The addresses of the present devices that match pattern.
std::vector<std::u16string> matching_addresses(std::u16string_view pattern) {
    std::u16string p(pattern);
    // A bare family name stands for all its ports, so "COM" is matched as "COM*".
    if (equals_ignore_case(p, u"ASRL") || equals_ignore_case(p, u"COM")) p += u"*";
    const bool com = starts_with_ignore_case(p, u"COM");
    std::vector<std::u16string> out;
    for (const auto& [path, index] : present_serial_devices()) {
        std::string address;
        if (index >= 0 && index < kMaxPortNumber)
            address = com ? fmt::format("COM{}", index + 1) : fmt::format("ASRL{}::INSTR", index + 1);
        else if (!com)
            address = "ASRL" + path + "::INSTR";
        // Still empty for a device without a usable number under a COM pattern: COM addresses have
        // no path form, so such a device is listed only as ASRL followed by its path.
        if (address.empty()) continue;
        std::u16string a = utf8_to_utf16(address);
        if (address_matches(p, a)) out.push_back(std::move(a));
    }
    return out;
}

// The IOObject base supplies the link, the locks and the common settings; this class adds the
// transport calls and the line settings. mutex_ guards line_ and link_, exchange_mutex_ lets one
// read, write or Clear at a time use the port, and connect_mutex_ keeps connects from overlapping.
class CSerialIO final : public IOObject<CSerialIO, IIOSerial, SerialPort, SupportsErrorInfo<IIO, IIOSerial>> {
public:
    static constexpr IOObjectTexts kTexts{u"Norvale Technologies Serial Instrument I/O Server", kSerialInterfaceType,
                                          "Serial I/O Server", kSerialIOProgId, CLSID_SerialIO};
    static constexpr IOSettings kDefaults{2500, 1024, 10, 10};

    // ---- IIO: the transport ----
    HRESULT CheckAddress(const Bstr& address, VARIANT_BOOL* supported) override;
    HRESULT Clear() override;

    // ---- IIOSerial ----
    HRESULT get_BaudRate(std::int32_t* value) override { return line_out(value, &LineSettings::baud); }
    // Uses the same test as the BAUD key of an address, so both ways of setting the rate accept
    // the same values.
    HRESULT put_BaudRate(std::int32_t value) override {
        if (!is_standard_baud(value))
            return refuse(fmt::format("Baud rate {} is not supported; use a standard rate such as 9600.", value));
        return put_line(&LineSettings::baud, value);
    }
    HRESULT get_Parity(std::int32_t* value) override { return line_out(value, &LineSettings::parity); }
    HRESULT put_Parity(std::int32_t value) override {
        // The range test relies on none, odd and even being consecutive values, 1 to 3.
        if (value < NvlIO_Parity_None || value > NvlIO_Parity_Even)
            return refuse(fmt::format("Parity {} is not supported; use 1 (none), 2 (odd) or 3 (even).", value));
        return put_line(&LineSettings::parity, value);
    }
    HRESULT get_DataBits(std::int32_t* value) override { return line_out(value, &LineSettings::data_bits); }
    HRESULT put_DataBits(std::int32_t value) override {
        if (value < 5 || value > 8) return refuse(fmt::format("{} data bits are not supported; use 5 to 8.", value));
        return put_line(&LineSettings::data_bits, value);
    }
    HRESULT get_StopBits(std::int32_t* value) override { return line_out(value, &LineSettings::stop_bits); }
    HRESULT put_StopBits(std::int32_t value) override {
        if (value != 1 && value != 2) return refuse(fmt::format("{} stop bits are not supported; use 1 or 2.", value));
        return put_line(&LineSettings::stop_bits, value);
    }
    HRESULT get_Handshake(std::int32_t* value) override { return line_out(value, &LineSettings::handshake); }
    HRESULT put_Handshake(std::int32_t value) override {
        if (value != NvlIO_Handshake_None && value != NvlIO_Handshake_XonXoff && value != NvlIO_Handshake_RtsCts)
            return refuse(fmt::format(
                "Handshake {} is not supported; use 1 (none), 2 (XON/XOFF) or 3 (RTS/CTS).", value));
        return put_line(&LineSettings::handshake, value);
    }
    // DTR and RTS are outputs, so reading them returns the stored value and works without a
    // connection. CTS and DSR below are inputs: they are read from the device each time and need
    // an open port.
    HRESULT get_DTRState(std::int32_t* value) override { return line_out(value, &LineSettings::dtr); }
    HRESULT put_DTRState(std::int32_t value) override { return put_modem(&LineSettings::dtr, TIOCM_DTR, value, u"DTR"); }
    HRESULT get_RTSState(std::int32_t* value) override { return line_out(value, &LineSettings::rts); }
    HRESULT put_RTSState(std::int32_t value) override { return put_modem(&LineSettings::rts, TIOCM_RTS, value, u"RTS"); }
    HRESULT get_CTSState(std::int32_t* value) override { return get_modem(value, TIOCM_CTS, u"CTS"); }
    HRESULT get_DSRState(std::int32_t* value) override { return get_modem(value, TIOCM_DSR, u"DSR"); }

    // ---- the transport table ----
    std::u16string address_given(std::u16string text) {
        // Surrounding blanks are not part of an address.
        const auto first = text.find_first_not_of(u" \t");
        const auto last = text.find_last_not_of(u" \t");
        // The test for npos covers a text that is empty or all blanks; last is npos as well then,
        // and the substr must not be reached.
        return first == std::u16string::npos ? std::u16string() : text.substr(first, last - first + 1);
    }
    HRESULT connect_to(const std::u16string& text, const Guid& iface, std::uint32_t help_context);
    HRESULT write_message(SerialPort& port, const std::string& bytes, const IOSettings& s) {
        Wait w;
        {
            // The lock covers only the transfer and is released before logging and error
            // reporting. A write that arrives during a read waits here until that read ends, by
            // data, failure or timeout.
            std::lock_guard exchange(exchange_mutex_);
            w = port.write_all(bytes, s.timeout_ms);
        }
        if (w == Wait::Ready) log(NvlIO_Logging_Output, fmt::format("write ({} bytes)", bytes.size()));
        return report(w, port, IIO::iid, help::kWriteBytes, u"Write");
    }
    HRESULT read_message(SerialPort& port, const IOSettings& s, std::string* data) {
        // Raised to at least 1 before use: cast directly, a buffer size of -1 would become the
        // largest size_t and the limit would be gone.
        const std::size_t limit = static_cast<std::size_t>(std::max<std::int32_t>(s.buffer_size, 1));
        Wait w;
        {
            std::lock_guard exchange(exchange_mutex_);
            w = port.read_into(limit, terminator(s), false, s.timeout_ms, data);
        }
        if (w == Wait::Ready) log(NvlIO_Logging_Input, fmt::format("read ({} bytes)", data->size()));
        return report(w, port, IIO::iid, help::kRead, u"Read");
    }
    HRESULT read_bytes(SerialPort& port, const IOSettings& s, std::span<std::uint8_t> target, std::int32_t* count) {
        std::string data;
        Wait w;
        {
            std::lock_guard exchange(exchange_mutex_);
            w = port.read_into(target.size(), terminator(s), true, s.timeout_ms, &data);
        }
        // The copy comes before the result is reported, so bytes that arrived ahead of a timeout
        // still reach the caller along with the error. It relies on read_into never returning more
        // than the target.size() it was given as limit.
        std::copy_n(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), target.begin());
        *count = static_cast<std::int32_t>(data.size());
        return report(w, port, IIO::iid, help::kReadBytes, u"Read");
    }
    std::vector<std::u16string> find_addresses(std::u16string_view pattern) {
        if (!starts_with_ignore_case(pattern, u"ASRL") && !starts_with_ignore_case(pattern, u"COM"))
            return {};  // another kind's pattern
        return matching_addresses(pattern);
    }
    // The line settings persist between the common settings and Address.
    static std::span<const PersistedSetting> extra_persisted() { return kLinePersisted; }
    // Reads line_ without locking, so the caller must hold mutex_. The values stand in the order
    // of kLinePersisted; a new setting needs its entry at the same place in both, and a branch in
    // put_extra.
    std::vector<Variant> extra_values_locked() {
        return {Variant::i4(line_.baud),      Variant::i4(line_.parity), Variant::i4(line_.data_bits),
                Variant::i4(line_.stop_bits), Variant::i4(line_.handshake), Variant::i4(line_.dtr),
                Variant::i4(line_.rts)};
    }
    // Restored values go through the public setters, so they meet the same range checks as a
    // client's and reach the device if a link is open. Unlike extra_values_locked, this takes
    // mutex_ itself, through put_line and put_modem. Names not listed are ignored.
    void put_extra(std::u16string_view name, const Variant& c) {
        if (name == u"BaudRate") put_BaudRate(c.as_i4());
        else if (name == u"Parity") put_Parity(c.as_i4());
        else if (name == u"DataBits") put_DataBits(c.as_i4());
        else if (name == u"StopBits") put_StopBits(c.as_i4());
        else if (name == u"Handshake") put_Handshake(c.as_i4());
        else if (name == u"DTRState") put_DTRState(c.as_i4());
        else if (name == u"RTSState") put_RTSState(c.as_i4());
    }

private:
    static constexpr PersistedSetting kLinePersisted[] = {
        {u"BaudRate", VT_I4}, {u"Parity", VT_I4},   {u"DataBits", VT_I4}, {u"StopBits", VT_I4},
        {u"Handshake", VT_I4}, {u"DTRState", VT_I4}, {u"RTSState", VT_I4},
    };

    // Reduces the setting to one byte: 10 stays 10 and 266 becomes 10 too. Any negative setting
    // becomes -1, a value no byte can have.
    static int terminator(const IOSettings& s) { return s.read_terminator >= 0 ? (s.read_terminator & 0xFF) : -1; }
    HRESULT report(Wait w, const SerialPort& port, const Guid& iface, std::uint32_t help_context,
                   std::u16string_view what);
    HRESULT refuse(const std::string& text) {
        return errors_.fail(E_INVALIDARG, IIOSerial::iid, utf8_to_utf16(text), kHelpSerialSetting);
    }
    /// Stores a line setting and, while open, applies all line settings at once; the
    /// old value stays when the device refuses the new one.
    HRESULT put_line(std::int32_t LineSettings::*member, std::int32_t value) {
        // The lock is held across apply, so the stored settings and those on the device change
        // together and two setters cannot overwrite each other's change.
        std::lock_guard lock(mutex_);
        LineSettings next = line_;
        next.*member = value;
        if (link_) {
            std::string why;
            if (!link_->apply(next, &why))
                return errors_.io_failed(IIOSerial::iid, utf8_to_utf16(why), kHelpSerialSetting);
        }
        line_ = next;
        return S_OK;
    }
    HRESULT put_modem(std::int32_t LineSettings::*member, int line, std::int32_t value, std::u16string_view name) {
        if (value != 0 && value != 1)
            return refuse(fmt::format("{} state {} is not supported; use 1 (asserted) or 0.", narrow(name), value));
        std::lock_guard lock(mutex_);
        // Without a link the value is only stored; connect_to passes it to SerialPort::open with
        // the other settings. With one, the line is switched first, and a refusal leaves the
        // stored value as it was.
        if (link_ && !link_->set_modem_line(line, value == 1))
            return errors_.io_failed(IIOSerial::iid,
                                     utf8_to_utf16(fmt::format("The {} line cannot be set on this device: {}",
                                                               narrow(name), std::strerror(errno))),
                                     kHelpSerialSetting);
        line_.*member = value;
        return S_OK;
    }
    HRESULT get_modem(std::int32_t* value, int line, std::u16string_view name) {
        if (!value) return E_POINTER;
        // The shared pointer keeps the port object alive during the query even if another thread
        // closes the link, so mutex_ need not be held here.
        std::shared_ptr<SerialPort> port = open_link(IIOSerial::iid, kHelpSerialSetting);
        if (!port) return NVLIO_E_FAILED;
        int bits = 0;
        if (!port->modem_lines(&bits))
            return errors_.io_failed(IIOSerial::iid,
                                     utf8_to_utf16(fmt::format("The {} line cannot be read on this device: {}",
                                                               narrow(name), std::strerror(errno))),
                                     kHelpSerialSetting);
        *value = (bits & line) ? 1 : 0;
        return S_OK;
    }
    HRESULT line_out(std::int32_t* out, std::int32_t LineSettings::*member) {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        *out = line_.*member;
        return S_OK;
    }

    LineSettings line_;  // under mutex_
};

HRESULT CSerialIO::connect_to(const std::u16string& text, const Guid& iface, std::uint32_t help_context) {
    std::string why;
    LineText carried;
    // Parsing comes before close, so a malformed address fails with the present connection still
    // open.
    const std::optional<std::string> path = parse_address(text, &why, &carried);
    if (!path) return errors_.io_failed(iface, std::u16string(kMsgBadConnectString) + u": " + utf8_to_utf16(why),
                                        help_context);
    std::lock_guard connecting(connect_mutex_);
    // The old link goes before the new port is opened, which allows reconnecting to the same
    // device. If the open then fails, the object is left without a connection.
    close();
    LineSettings line;
    {
        // Settings the address carries replace the object's own before the port opens.
        std::lock_guard lock(mutex_);
        if (carried.baud) line_.baud = *carried.baud;
        if (carried.parity) line_.parity = *carried.parity;
        if (carried.data_bits) line_.data_bits = *carried.data_bits;
        if (carried.handshake) line_.handshake = *carried.handshake;
        // A copy is taken so that the open, which may take time, runs without mutex_. The settings
        // from the address stay in line_: after "COM1::BAUD=9600" the BaudRate property reads
        // 9600, and a later address without BAUD keeps it.
        line = line_;
    }
    std::shared_ptr<SerialPort> port = SerialPort::open(*path, line, &why);
    if (!port) {
        log(NvlIO_Logging_Error, fmt::format("open {} failed: {}", narrow(text), why));
        return errors_.io_failed(iface, std::u16string(kMsgCouldNotOpen) + u" " + utf8_to_utf16(why), help_context);
    }
    return attach(std::move(port), text, iface, help_context);
}

HRESULT CSerialIO::report(Wait w, const SerialPort& port, const Guid& iface, std::uint32_t help_context,
                          std::u16string_view what) {
    if (w == Wait::Ready) return S_OK;
    // Tested ahead of the timeout and the failure, because a port closed during a wait may end
    // that wait in either way; the caller then gets the abort message and not a misleading device
    // error.
    if (w == Wait::Aborted || port.ended()) {
        log(NvlIO_Logging_Error, fmt::format("{}: ended by Close or Connect", narrow(what)));
        return errors_.io_failed(iface, kMsgAborted, help_context);
    }
    if (w == Wait::Timeout) {
        log(NvlIO_Logging_Error, fmt::format("{}: {}", narrow(what), narrow(kMsgTimeout)));
        return errors_.fail(NVLIO_E_TIMEOUT, iface, kMsgTimeout, help_context);
    }
    // The error number comes from the port, not from errno, which may have changed since the
    // transfer ended.
    const std::string text = fmt::format("{} failed: {}", narrow(what), std::strerror(port.failure()));
    log(NvlIO_Logging_Error, text);
    return errors_.io_failed(iface, utf8_to_utf16(text), help_context);
}

// Finds out by opening the device for a moment and closing it again, without touching this
// object's own link or settings. A malformed address is an answer, not an error: S_OK with
// VARIANT_FALSE. The settings list is checked as well, so "COM1::SIZE=9" is not supported.
HRESULT CSerialIO::CheckAddress(const Bstr& address, VARIANT_BOOL* supported) {
    if (!supported) return E_POINTER;
    *supported = VARIANT_FALSE;
    try {
        const std::optional<std::string> path = parse_address(address.view(), nullptr);
        if (!path) return S_OK;
        std::string why;
        // The busy test below reads errno, so open_terminal has to leave it as the failed open set
        // it.
        const int fd = open_terminal(*path, &why);
        if (fd >= 0) {
            ::close(fd);
            *supported = VARIANT_TRUE;
        } else if (errno == EBUSY) {
            *supported = VARIANT_TRUE;  // there, but in use
        }
    } catch (...) {
        // Answering "not supported" is the one result this member has for trouble.
    }
    return S_OK;
}

HRESULT CSerialIO::Clear() {
    std::shared_ptr<SerialPort> port = open_link(IIO::iid, help::kClear);
    if (!port) return NVLIO_E_FAILED;
    // Waits for a running read or write to finish, so the flush cannot discard data in the middle
    // of an exchange.
    std::lock_guard exchange(exchange_mutex_);
    if (!port->flush())
        return errors_.io_failed(IIO::iid, utf8_to_utf16(fmt::format("Clear failed: {}", std::strerror(errno))),
                                 help::kClear);
    log(NvlIO_Logging_Info, "Device clear");
    return S_OK;
}

// ---- the kind ----

HRESULT connect_kind(const Bstr& address, IIO** io) {
    if (!io) return E_POINTER;
    *io = nullptr;
    try {
        ComPtr<IIO> made;
        HRESULT hr = create_serial_io(nullptr, IIO::iid, made.put_void());
        if (succeeded(hr)) hr = made->Connect(Variant(address));
        if (failed(hr)) return hr;
        *io = made.detach();
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(IIO::iid, utf8_to_utf16(kSerialIOProgId));
    }
}

// Every present device that matches, as an object that carries its address unconnected:
// listing opens no port for longer than the look.
HRESULT find_kind(const Bstr& pattern, std::vector<ComPtr<IIO>>* found) {
    if (!found) return E_POINTER;
    try {
        for (const std::u16string& address : matching_addresses(pattern.view())) {
            // A new object for each address. QueryInterface gives io a reference of its own, which
            // moves into the list, while made drops its reference at the end of the turn. If a
            // later address fails, the objects already appended stay in *found.
            ComPtr<CSerialIO> made = make_object<CSerialIO>();
            made->set_address(address);
            ComPtr<IIO> io;
            if (failed(made->QueryInterface(IIO::iid, io.put_void()))) return E_NOINTERFACE;
            found->push_back(std::move(io));
        }
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(IIO::iid, utf8_to_utf16(kSerialIOProgId));
    }
}

IORegistration g_registration;

}  // namespace

HRESULT create_serial_io(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<CSerialIO>(outer, riid, out);
}

// Passes no LineText, so settings in the address are checked and then dropped: "ASRL2::BAUD=9600"
// gives /dev/ttyS1.
std::optional<std::string> serial_device_path(std::u16string_view address, std::string* why) {
    return parse_address(address, why);
}

HRESULT register_serial_io_classes() noexcept {
    IOKind kind;
    // These are the two families parse_address accepts; a prefix added here needs a branch there,
    // or its addresses would be refused when connecting.
    kind.prefixes = {u"ASRL", u"COM"};
    kind.connect = connect_kind;
    kind.find = find_kind;
    kind.name = u"Serial (RS-232)";
    return register_io_object(g_registration, kSerialIOClass, std::move(kind),
                              u"The serial I/O class could not be entered in the local class table.");
}

}  // namespace zeta::io

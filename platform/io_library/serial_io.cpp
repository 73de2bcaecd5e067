// The serial I/O object over a termios port, its registration with the local class
// table and the I/O manager, and the finder over the machine's serial devices.
#include "platform/io_library/serial_io.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "io_contract/errors.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/automation/object.h"
#include "platform/io_library/io_manager.h"
#include "platform/io_library/io_object_support.h"
#include "platform/io_library/io_utility.h"
#include "platform/io_library/log_sink.h"
#include "platform/io_library/response.h"

namespace zeta::io {

namespace {

using namespace automation;

constexpr std::u16string_view kManufacturer = u"Norvale Technologies";
constexpr std::u16string_view kDescription = u"Norvale Technologies Serial Instrument I/O Server";
constexpr std::u16string_view kVersion = u"1, 0, 0, 0";
constexpr std::u16string_view kNotConnectedAddress = u"Not Connected";

constexpr std::u16string_view kMsgAborted = u"The I/O operation was ended by a Close or Connect.";
constexpr std::u16string_view kMsgNoAddress = u"Must set an Address before connecting without one.";
constexpr std::u16string_view kMsgNoAddressInit = u"Must set an Address before Initialize is called.";
constexpr std::u16string_view kMsgFindConnected = u"Must close the session before object can be used for Find().";
constexpr std::u16string_view kMsgNotByteArray = u"Buffer must be an array of Bytes.";
constexpr std::u16string_view kMsgNoUtility = u"Could not create NvlUtilsObject object.";

constexpr std::int32_t kDefaultTimeoutMs = 2500;
constexpr std::int32_t kDefaultBufferSize = 1024;
constexpr std::int16_t kDefaultTerminator = 10;
constexpr int kMaxPortNumber = 256;

// The serial members have no help topic of their own.
constexpr std::uint32_t kHelpSerialSetting = 0;

std::string narrow(std::u16string_view s) { return utf16_to_utf8(s); }

bool starts_with_ignore_case(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ignore_case(std::u16string_view text, std::u16string_view suffix) {
    return text.size() >= suffix.size() && equals_ignore_case(text.substr(text.size() - suffix.size()), suffix);
}

bool is_byte_array(const SafeArray* a) {
    return a && !a->is_null() && (a->element_type() == VT_UI1 || a->element_type() == VT_I1);
}

std::span<std::uint8_t> byte_storage(SafeArray& a) {
    if (a.element_type() == VT_UI1) return a.data<std::uint8_t>();
    auto s = a.data<std::int8_t>();
    return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

struct BaudEntry {
    std::int32_t rate;
    speed_t code;
};

constexpr BaudEntry kBaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

const BaudEntry* baud_entry(std::int32_t rate) {
    for (const BaudEntry& e : kBaudRates)
        if (e.rate == rate) return &e;
    return nullptr;
}

/// The line settings and exchange settings of one object.
struct Settings {
    std::int32_t timeout_ms = kDefaultTimeoutMs;
    std::int32_t buffer_size = kDefaultBufferSize;
    std::int16_t read_terminator = kDefaultTerminator;
    std::int16_t write_terminator = kDefaultTerminator;
    std::int32_t baud = 9600;
    std::int32_t parity = NvlIO_Parity_None;
    std::int32_t data_bits = 8;
    std::int32_t stop_bits = 1;
    std::int32_t handshake = NvlIO_Handshake_None;
    std::int32_t dtr = 1;
    std::int32_t rts = 1;
};

/// Puts the line settings into the port's termios; false with *why when the device refuses them.
bool apply_termios(int fd, const Settings& s, std::string* why) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        *why = fmt::format("the line settings cannot be read: {}", std::strerror(errno));
        return false;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    switch (s.data_bits) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        default: t.c_cflag |= CS8; break;
    }
    if (s.parity == NvlIO_Parity_Odd) t.c_cflag |= PARENB | PARODD;
    if (s.parity == NvlIO_Parity_Even) t.c_cflag |= PARENB;
    if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (s.handshake == NvlIO_Handshake_RtsCts) t.c_cflag |= CRTSCTS;
    if (s.handshake == NvlIO_Handshake_XonXoff) t.c_iflag |= IXON | IXOFF;
    t.c_cc[VMIN] = 0;  // reads never wait in the driver: poll does the waiting
    t.c_cc[VTIME] = 0;
    const BaudEntry* b = baud_entry(s.baud);
    if (!b || cfsetispeed(&t, b->code) != 0 || cfsetospeed(&t, b->code) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
        *why = fmt::format("the line settings cannot be applied: {}", std::strerror(errno));
        return false;
    }
    return true;
}

/// Raises or drops one modem line; false (errno set) when the device has no such lines.
bool set_modem_line(int fd, int line, bool on) {
    int bits = line;
    return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

/// One open port. The object drops its pointer on Close; an exchange in progress keeps
/// its own, sees the wake-up on the pipe, and the port closes when the last pointer goes.
struct Port {
    int fd = -1;
    int wake[2] = {-1, -1};
    std::atomic<bool> abort{false};
    std::atomic<int> failure{0};  ///< errno of the last failed read or write, for its report
    std::string pending;  ///< bytes read past a terminator, for the next read (under the exchange lock)

    ~Port() {
        if (fd >= 0) {
            ioctl(fd, TIOCNXCL);
            ::close(fd);
        }
        if (wake[0] >= 0) ::close(wake[0]);
        if (wake[1] >= 0) ::close(wake[1]);
    }
    void stop() {
        abort = true;
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake[1], &c, 1);
    }
};

enum class Wait { Ready, Timeout, Aborted, Failed };

/// Waits until fd is ready for events, the deadline passes or the port is stopped.
Wait wait_for(Port& port, short events, std::chrono::steady_clock::time_point deadline, bool unlimited) {
    for (;;) {
        if (port.abort) return Wait::Aborted;
        int ms = -1;
        if (!unlimited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Wait::Timeout;
            ms = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
        }
        pollfd fds[2] = {{port.fd, events, 0}, {port.wake[0], POLLIN, 0}};
        const int r = poll(fds, 2, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            port.failure = errno;
            return Wait::Failed;
        }
        if (port.abort || (fds[1].revents & POLLIN)) return Wait::Aborted;
        if (fds[0].revents & (events | POLLHUP | POLLERR)) return Wait::Ready;
    }
}

/// Line settings an address carries after its port, as the connection settings write
/// them: COM1::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=RTS_CTS. An empty value keeps the
/// object's own setting.
struct LineText {
    std::optional<std::int32_t> baud, parity, data_bits, handshake;
};

/// Takes a settings list off the end of text into *line; false with *why when the list
/// names an unknown key or a value the port cannot take.
bool split_line_settings(std::u16string_view& text, LineText* line, std::string* why) {
    const std::size_t sep = text.rfind(u"::");
    if (sep == std::u16string_view::npos || text.substr(sep + 2).find(u'=') == std::u16string_view::npos) return true;
    const std::string list = narrow(text.substr(sep + 2));
    text = text.substr(0, sep);
    auto fail = [&](std::string reason) {
        *why = std::move(reason);
        return false;
    };
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string item = list.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) return fail("a line setting is KEY=VALUE");
        std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (value.empty()) continue;
        auto value_is = [&](std::string_view v) { return equals_ignore_case(value, v); };
        if (key == "BAUD") {
            std::int32_t rate = 0;
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), rate);
            if (ec != std::errc() || p != value.data() + value.size() || !baud_entry(rate))
                return fail("BAUD=" + value + " is no baud rate the port supports");
            line->baud = rate;
        } else if (key == "PARITY") {
            if (value_is("NONE")) line->parity = NvlIO_Parity_None;
            else if (value_is("ODD")) line->parity = NvlIO_Parity_Odd;
            else if (value_is("EVEN")) line->parity = NvlIO_Parity_Even;
            else return fail("PARITY is NONE, ODD or EVEN");
        } else if (key == "SIZE") {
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
    std::string settings_why;
    if (!split_line_settings(text, line ? line : &ignored, &settings_why)) return fail(settings_why);
    auto port_number = [&](std::u16string_view digits) -> int {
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
    if (ends_with_ignore_case(rest, u"::INSTR")) rest.remove_suffix(7);
    if (!rest.empty() && rest.front() == u'/') {
        const std::string path = narrow(rest);
        if (path.rfind("/dev/", 0) != 0 || path.size() == 5) return fail("a serial device path lies under /dev/");
        if (path.find('\0') != std::string::npos || path.find("::") != std::string::npos)
            return fail("the device path has characters a device name cannot have");
        std::size_t start = 1;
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

/// Opens path as a terminal; -1 with *why (and errno kept) otherwise.
int open_terminal(const std::string& path, std::string* why) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
        *why = fmt::format("{}: {}", path, std::strerror(errno));
        return -1;
    }
    if (std::string_view(resolved).rfind("/dev/", 0) != 0) {
        *why = fmt::format("{} is not a device under /dev/", path);
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(resolved, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        *why = fmt::format("{}: {}", path, e == EBUSY ? "the port is in use" : std::strerror(e));
        errno = e;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) {
        ::close(fd);
        *why = fmt::format("{} is not a terminal", path);
        errno = ENOTTY;
        return -1;
    }
    return fd;
}

/// The serial devices of the machine as (device path, ttyS index or -1).
std::vector<std::pair<std::string, int>> present_devices() {
    std::vector<std::pair<std::string, int>> found;
    DIR* dir = opendir("/dev");
    if (!dir) return found;
    while (const dirent* e = readdir(dir)) {
        const std::string_view name(e->d_name);
        int index = -1;
        bool candidate = false;
        for (std::string_view prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
            if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
            const std::string_view digits = name.substr(prefix.size());
            if (digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            candidate = true;
            if (prefix == "ttyS") index = std::atoi(std::string(digits).c_str());
        }
        if (!candidate) continue;
        const std::string path = "/dev/" + std::string(name);
        // O_NONBLOCK: opening never waits for carrier; a port in use still exists.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EBUSY) found.emplace_back(path, index);
            continue;
        }
        const bool tty = isatty(fd);
        ::close(fd);
        if (tty) found.emplace_back(path, index);
    }
    closedir(dir);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if ((a.second >= 0) != (b.second >= 0)) return a.second >= 0;
        if (a.second != b.second) return a.second < b.second;
        return a.first < b.first;
    });
    return found;
}

/// The addresses of the present devices that match pattern.
std::vector<std::u16string> matching_addresses(std::u16string_view pattern) {
    std::u16string p(pattern);
    if (equals_ignore_case(p, u"ASRL") || equals_ignore_case(p, u"COM")) p += u"*";
    const bool com = starts_with_ignore_case(p, u"COM");
    std::vector<std::u16string> out;
    for (const auto& [path, index] : present_devices()) {
        std::string address;
        if (index >= 0 && index < kMaxPortNumber)
            address = com ? fmt::format("COM{}", index + 1) : fmt::format("ASRL{}::INSTR", index + 1);
        else if (!com)
            address = "ASRL" + path + "::INSTR";
        if (address.empty()) continue;
        std::u16string a = utf8_to_utf16(address);
        if (address_matches(p, a)) out.push_back(std::move(a));
    }
    return out;
}

class CSerialIO;

class CSerialIOInit final
    : public Object<CSerialIOInit, DispatchImpl<IInitialize>, SupportsErrorInfo<IInitialize>> {
public:
    explicit CSerialIOInit(CSerialIO* owner);
    HRESULT Close() override;
    HRESULT Properties(Variant* value) override;
    HRESULT Initialize() override;
    HRESULT Load(IPropertyBag* bag) override;
    HRESULT Save(IPropertyBag* bag) override;

private:
    ComPtr<CSerialIO> owner_;
};

std::atomic<long> g_live_objects{0};

// The settings Properties lists and Load/Save keep, in this order.
constexpr PersistedSetting kPersisted[] = {
    {u"LogInterface", VT_BOOL}, {u"InstanceName", VT_BSTR}, {u"BufferSize", VT_I4}, {u"ReadTerminator", VT_I2},
    {u"Timeout", VT_I4},        {u"WriteTerminator", VT_I2}, {u"BaudRate", VT_I4},  {u"Parity", VT_I4},
    {u"DataBits", VT_I4},       {u"StopBits", VT_I4},        {u"Handshake", VT_I4}, {u"DTRState", VT_I4},
    {u"RTSState", VT_I4},       {u"Address", VT_BSTR},
};

class CSerialIO final
    : public Object<CSerialIO, DispatchImpl<IIOSerial>, IResponseSource, SupportsErrorInfo<IIO, IIOSerial>> {
public:
    CSerialIO()
        : instance_name_(utf8_to_utf16(fmt::format("Serial I/O Server {}", ++g_live_objects))),
          errors_(utf8_to_utf16(kSerialIOProgId)) {}
    ~CSerialIO() override {
        close();
        --g_live_objects;
    }
    HRESULT FinalConstruct() {
        try {
            utility_ = make_io_utility();
        } catch (...) {
        }
        if (!utility_) return errors_.io_failed(IIO::iid, kMsgNoUtility, help::kCreation);
        return S_OK;
    }

    /// Gives an unconnected object an address that Connect() without one uses.
    void set_address(const std::u16string& address) {
        std::lock_guard lock(mutex_);
        if (port_) return;
        address_ = address;
        has_address_ = true;
    }

    // ---- IComponentInfo ----
    HRESULT get_ComponentManufacturer(Bstr* value) override { return text_out(value, kManufacturer); }
    HRESULT get_ComponentDescription(Bstr* value) override { return text_out(value, kDescription); }
    HRESULT get_ComponentVersion(Bstr* value) override { return text_out(value, kVersion); }
    HRESULT get_ComponentProgID(Bstr* value) override {
        if (!value) return E_POINTER;
        try {
            *value = Bstr(progid_of_class(CLSID_SerialIO, errors_.source()));
        } catch (...) {
            *value = Bstr(errors_.source());
        }
        return S_OK;
    }
    HRESULT put_LogInterface(VARIANT_BOOL value) override;
    HRESULT get_LogInterface(VARIANT_BOOL* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(mutex_);
        *value = log_interface_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_InstanceName(Bstr* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(mutex_);
        *value = Bstr(instance_name_);
        return S_OK;
    }
    HRESULT put_InstanceName(const Bstr& value) override {
        std::lock_guard lock(mutex_);
        instance_name_ = value.str();
        return S_OK;
    }

    // ---- IIO ----
    HRESULT CheckAddress(const Bstr& address, VARIANT_BOOL* supported) override;
    HRESULT Clear() override;
    HRESULT Connect(const Variant& address) override;
    HRESULT get_Address(Bstr* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(mutex_);
        *value = Bstr(address_);
        return S_OK;
    }
    HRESULT Unused105() override { return errors_.not_implemented(IIO::iid); }
    HRESULT Unused106() override { return errors_.not_implemented(IIO::iid); }
    HRESULT Enter(Variant* result, const Bstr& format) override;
    HRESULT Find(const Bstr& pattern, std::int32_t* count, SafeArray* addresses) override;
    HRESULT get_Initializer(IInitialize** value) override;
    HRESULT get_InterfaceType(Bstr* value) override { return text_out(value, kSerialInterfaceType); }
    HRESULT Output(const Variant& data) override;
    HRESULT Read(IResponse** response) override;
    HRESULT get_BufferSize(std::int32_t* value) override { return setting_out(value, &Settings::buffer_size); }
    HRESULT put_BufferSize(std::int32_t value) override {
        std::lock_guard lock(mutex_);
        settings_.buffer_size = value;
        return S_OK;
    }
    HRESULT ReadBytes(std::int32_t* count, SafeArray* buffer) override;
    HRESULT get_ReadTerminator(std::int16_t* value) override {
        return setting_out(value, &Settings::read_terminator);
    }
    HRESULT put_ReadTerminator(std::int16_t value) override {
        std::lock_guard lock(mutex_);
        settings_.read_terminator = value;
        return S_OK;
    }
    HRESULT Query(const Variant& command, Variant* result) override;
    HRESULT get_Timeout(std::int32_t* value) override { return setting_out(value, &Settings::timeout_ms); }
    HRESULT put_Timeout(std::int32_t value) override {
        std::lock_guard lock(mutex_);
        settings_.timeout_ms = value < 0 ? 1 : value;
        return S_OK;
    }
    HRESULT get_Writer(IWrite** value) override;
    HRESULT WriteBytes(std::int32_t count, SafeArray* buffer) override;
    HRESULT get_WriteTerminator(std::int16_t* value) override {
        return setting_out(value, &Settings::write_terminator);
    }
    HRESULT put_WriteTerminator(std::int16_t value) override {
        std::lock_guard lock(mutex_);
        settings_.write_terminator = value;
        return S_OK;
    }

    // ---- IIOSerial ----
    HRESULT get_BaudRate(std::int32_t* value) override { return setting_out(value, &Settings::baud); }
    HRESULT put_BaudRate(std::int32_t value) override {
        if (!baud_entry(value))
            return refuse(fmt::format("Baud rate {} is not supported; use a standard rate such as 9600.", value));
        return put_line(&Settings::baud, value);
    }
    HRESULT get_Parity(std::int32_t* value) override { return setting_out(value, &Settings::parity); }
    HRESULT put_Parity(std::int32_t value) override {
        if (value < NvlIO_Parity_None || value > NvlIO_Parity_Even)
            return refuse(fmt::format("Parity {} is not supported; use 1 (none), 2 (odd) or 3 (even).", value));
        return put_line(&Settings::parity, value);
    }
    HRESULT get_DataBits(std::int32_t* value) override { return setting_out(value, &Settings::data_bits); }
    HRESULT put_DataBits(std::int32_t value) override {
        if (value < 5 || value > 8) return refuse(fmt::format("{} data bits are not supported; use 5 to 8.", value));
        return put_line(&Settings::data_bits, value);
    }
    HRESULT get_StopBits(std::int32_t* value) override { return setting_out(value, &Settings::stop_bits); }
    HRESULT put_StopBits(std::int32_t value) override {
        if (value != 1 && value != 2) return refuse(fmt::format("{} stop bits are not supported; use 1 or 2.", value));
        return put_line(&Settings::stop_bits, value);
    }
    HRESULT get_Handshake(std::int32_t* value) override { return setting_out(value, &Settings::handshake); }
    HRESULT put_Handshake(std::int32_t value) override {
        if (value != NvlIO_Handshake_None && value != NvlIO_Handshake_XonXoff && value != NvlIO_Handshake_RtsCts)
            return refuse(fmt::format(
                "Handshake {} is not supported; use 1 (none), 2 (XON/XOFF) or 3 (RTS/CTS).", value));
        return put_line(&Settings::handshake, value);
    }
    HRESULT get_DTRState(std::int32_t* value) override { return setting_out(value, &Settings::dtr); }
    HRESULT put_DTRState(std::int32_t value) override { return put_modem(&Settings::dtr, TIOCM_DTR, value, u"DTR"); }
    HRESULT get_RTSState(std::int32_t* value) override { return setting_out(value, &Settings::rts); }
    HRESULT put_RTSState(std::int32_t value) override { return put_modem(&Settings::rts, TIOCM_RTS, value, u"RTS"); }
    HRESULT get_CTSState(std::int32_t* value) override { return get_modem(value, TIOCM_CTS, u"CTS"); }
    HRESULT get_DSRState(std::int32_t* value) override { return get_modem(value, TIOCM_DSR, u"DSR"); }

    // ---- for the initializer ----
    void close() noexcept;
    HRESULT properties(Variant* value);
    HRESULT load(IPropertyBag* bag);
    HRESULT save(IPropertyBag* bag);
    HRESULT connect_from_settings(const Guid& iid, std::uint32_t help_context);

private:
    HRESULT connect_to(const std::u16string& text, const Guid& iid, std::uint32_t help_context);
    std::shared_ptr<Port> open_port(const Guid& iid, std::uint32_t help_context) {
        std::shared_ptr<Port> port;
        {
            std::lock_guard lock(mutex_);
            port = port_;
        }
        if (!port) errors_.not_connected(iid, help_context);
        return port;
    }
    HRESULT report(Wait w, const Port& port, const Guid& iid, std::uint32_t help_context, std::u16string_view what);
    HRESULT read_into(Port& port, const Settings& s, std::size_t limit, bool once, std::string* data, Wait* result);
    HRESULT refuse(const std::string& text) {
        return errors_.fail(E_INVALIDARG, IIOSerial::iid, utf8_to_utf16(text), kHelpSerialSetting);
    }
    /// Stores a line setting and, while open, applies all line settings at once; the
    /// old value stays when the device refuses the new one.
    HRESULT put_line(std::int32_t Settings::*member, std::int32_t value) {
        std::lock_guard lock(mutex_);
        Settings next = settings_;
        next.*member = value;
        if (port_) {
            std::string why;
            if (!apply_termios(port_->fd, next, &why))
                return errors_.io_failed(IIOSerial::iid, utf8_to_utf16(why), kHelpSerialSetting);
        }
        settings_ = next;
        return S_OK;
    }
    HRESULT put_modem(std::int32_t Settings::*member, int line, std::int32_t value, std::u16string_view name) {
        if (value != 0 && value != 1)
            return refuse(fmt::format("{} state {} is not supported; use 1 (asserted) or 0.", narrow(name), value));
        std::lock_guard lock(mutex_);
        if (port_ && !set_modem_line(port_->fd, line, value == 1))
            return errors_.io_failed(IIOSerial::iid,
                                     utf8_to_utf16(fmt::format("The {} line cannot be set on this device: {}",
                                                               narrow(name), std::strerror(errno))),
                                     kHelpSerialSetting);
        settings_.*member = value;
        return S_OK;
    }
    HRESULT get_modem(std::int32_t* value, int line, std::u16string_view name) {
        if (!value) return E_POINTER;
        std::shared_ptr<Port> port = open_port(IIOSerial::iid, kHelpSerialSetting);
        if (!port) return NVLIO_E_FAILED;
        int bits = 0;
        if (ioctl(port->fd, TIOCMGET, &bits) != 0)
            return errors_.io_failed(IIOSerial::iid,
                                     utf8_to_utf16(fmt::format("The {} line cannot be read on this device: {}",
                                                               narrow(name), std::strerror(errno))),
                                     kHelpSerialSetting);
        *value = (bits & line) ? 1 : 0;
        return S_OK;
    }
    Settings snapshot() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    IUnknown* identity() { return static_cast<IUnknown*>(static_cast<DispatchImpl<IIOSerial>*>(this)); }
    IIO* self() { return static_cast<IIO*>(static_cast<DispatchImpl<IIOSerial>*>(this)); }
    void log(std::int32_t logging, std::string_view message) { log_io(identity(), logging, message); }
    HRESULT register_log_locked(std::unique_lock<std::mutex>& lock);
    static HRESULT text_out(Bstr* out, std::u16string_view text) {
        if (!out) return E_POINTER;
        *out = Bstr(text);
        return S_OK;
    }
    template <class T>
    HRESULT setting_out(T* out, T Settings::*member) {
        if (!out) return E_POINTER;
        *out = snapshot().*member;
        return S_OK;
    }

    mutable std::mutex mutex_;   // settings, port_, address, log registration
    std::mutex exchange_mutex_;  // one exchange with the instrument at a time
    std::mutex connect_mutex_;   // one Connect at a time
    std::shared_ptr<Port> port_;
    Settings settings_;
    std::u16string address_{kNotConnectedAddress};
    bool has_address_ = false;
    bool log_interface_ = false;
    std::u16string instance_name_;
    std::int32_t log_cookie_ = 0;
    ComPtr<IIOUtility> utility_;
    const IOErrorReporter errors_;
};

// ---- logging ----

HRESULT CSerialIO::register_log_locked(std::unique_lock<std::mutex>& lock) {
    if (log_cookie_ != 0) return S_OK;
    const Bstr name(instance_name_);
    std::int32_t cookie = 0;
    lock.unlock();  // the utility may call back into the object
    const HRESULT hr = utility_->RegisterLog(self(), name, &cookie);
    lock.lock();
    if (failed(hr)) return hr;
    if (log_cookie_ != 0) {
        lock.unlock();
        utility_->UnregisterLog(cookie);
        lock.lock();
    } else {
        log_cookie_ = cookie;
    }
    return S_OK;
}

HRESULT CSerialIO::put_LogInterface(VARIANT_BOOL value) {
    std::unique_lock lock(mutex_);
    log_interface_ = value != VARIANT_FALSE;
    if (log_interface_) return errors_.forward(register_log_locked(lock), IIO::iid, 0);
    const std::int32_t cookie = std::exchange(log_cookie_, 0);
    lock.unlock();
    if (cookie) utility_->UnregisterLog(cookie);
    return S_OK;
}

// ---- connection ----

void CSerialIO::close() noexcept {
    std::shared_ptr<Port> port;
    std::int32_t cookie = 0;
    {
        std::lock_guard lock(mutex_);
        port = std::exchange(port_, nullptr);
        cookie = std::exchange(log_cookie_, 0);
    }
    if (cookie) {
        SavedErrorInfo keep;  // closing never disturbs the caller's error information
        utility_->UnregisterLog(cookie);
    }
    // A waiting exchange wakes on the pipe; the port closes when it lets go.
    if (port) port->stop();
}

HRESULT CSerialIO::connect_to(const std::u16string& text, const Guid& iid, std::uint32_t help_context) {
    std::string why;
    LineText line;
    const std::optional<std::string> path = parse_address(text, &why, &line);
    if (!path) return errors_.io_failed(iid, std::u16string(kMsgBadConnectString) + u": " + utf8_to_utf16(why),
                                        help_context);
    std::lock_guard connecting(connect_mutex_);
    close();
    {
        // Settings the address carries replace the object's own before the port opens.
        std::lock_guard lock(mutex_);
        if (line.baud) settings_.baud = *line.baud;
        if (line.parity) settings_.parity = *line.parity;
        if (line.data_bits) settings_.data_bits = *line.data_bits;
        if (line.handshake) settings_.handshake = *line.handshake;
    }
    auto port = std::make_shared<Port>();
    port->fd = open_terminal(*path, &why);
    auto could_not_open = [&](const std::string& reason) {
        log(NvlIO_Logging_Error, fmt::format("open {} failed: {}", narrow(text), reason));
        return errors_.io_failed(iid, std::u16string(kMsgCouldNotOpen) + u" " + utf8_to_utf16(reason), help_context);
    };
    if (port->fd < 0) return could_not_open(why);
    if (ioctl(port->fd, TIOCEXCL) != 0) return could_not_open(fmt::format("{}: {}", *path, std::strerror(errno)));
    if (pipe2(port->wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return could_not_open(fmt::format("no wake-up pipe: {}", std::strerror(errno)));
    const Settings s = snapshot();
    if (!apply_termios(port->fd, s, &why)) return could_not_open(*path + ": " + why);
    // A device without modem lines (a pseudo terminal) still carries data.
    set_modem_line(port->fd, TIOCM_DTR, s.dtr == 1);
    set_modem_line(port->fd, TIOCM_RTS, s.rts == 1);
    tcflush(port->fd, TCIOFLUSH);
    std::unique_lock lock(mutex_);
    port_ = std::move(port);
    address_ = text;
    has_address_ = true;
    if (log_interface_) {
        const HRESULT hr = register_log_locked(lock);
        if (failed(hr)) return errors_.forward(hr, iid, help_context);
    }
    lock.unlock();
    log(NvlIO_Logging_Info, "connected to " + narrow(text));
    return S_OK;
}

HRESULT CSerialIO::Connect(const Variant& address) {
    ZETA_AUTOMATION_TRY {
        const Variant given = address.is_byref() ? address.deref() : address;
        std::u16string text;
        if (given.is_empty() || given.vt() == VT_ERROR) {
            std::lock_guard lock(mutex_);
            if (!has_address_) return errors_.io_failed(IIO::iid, kMsgNoAddress, help::kConnect);
            text = address_;
        } else {
            Bstr b;
            if (failed(to_bstr(given, &b))) return errors_.io_failed(IIO::iid, kMsgBadConnectString, help::kConnect);
            text = b.str();
        }
        // Surrounding blanks are not part of an address.
        const auto first = text.find_first_not_of(u" \t");
        const auto last = text.find_last_not_of(u" \t");
        text = first == std::u16string::npos ? std::u16string() : text.substr(first, last - first + 1);
        return connect_to(text, IIO::iid, help::kConnect);
    }
    catch (...) {
        return errors_.from_exception(IIO::iid, help::kConnect);
    }
}

HRESULT CSerialIO::connect_from_settings(const Guid& iid, std::uint32_t help_context) {
    std::u16string text;
    {
        std::lock_guard lock(mutex_);
        if (!has_address_) return errors_.io_failed(iid, kMsgNoAddressInit, help_context);
        text = address_;
    }
    try {
        return connect_to(text, iid, help_context);
    } catch (...) {
        return errors_.from_exception(iid, help_context);
    }
}

HRESULT CSerialIO::report(Wait w, const Port& port, const Guid& iid, std::uint32_t help_context,
                          std::u16string_view what) {
    if (w == Wait::Ready) return S_OK;
    if (w == Wait::Aborted || port.abort) {
        log(NvlIO_Logging_Error, fmt::format("{}: ended by Close or Connect", narrow(what)));
        return errors_.io_failed(iid, kMsgAborted, help_context);
    }
    if (w == Wait::Timeout) {
        log(NvlIO_Logging_Error, fmt::format("{}: {}", narrow(what), narrow(kMsgTimeout)));
        return errors_.fail(NVLIO_E_TIMEOUT, iid, kMsgTimeout, help_context);
    }
    const std::string text = fmt::format("{} failed: {}", narrow(what), std::strerror(port.failure.load()));
    log(NvlIO_Logging_Error, text);
    return errors_.io_failed(iid, utf8_to_utf16(text), help_context);
}

HRESULT CSerialIO::CheckAddress(const Bstr& address, VARIANT_BOOL* supported) {
    if (!supported) return E_POINTER;
    *supported = VARIANT_FALSE;
    try {
        const std::optional<std::string> path = parse_address(address.view(), nullptr);
        if (!path) return S_OK;
        std::string why;
        const int fd = open_terminal(*path, &why);
        if (fd >= 0) {
            ::close(fd);
            *supported = VARIANT_TRUE;
        } else if (errno == EBUSY) {
            *supported = VARIANT_TRUE;  // there, but in use
        }
    } catch (...) {
    }
    return S_OK;
}

HRESULT CSerialIO::get_Initializer(IInitialize** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    try {
        *value = make_object<CSerialIOInit>(this).detach();
        return S_OK;
    } catch (...) {
        return errors_.io_failed(IIO::iid, u"Could not find IInitialize object.", help::kInitializer);
    }
}

HRESULT CSerialIO::Find(const Bstr& pattern, std::int32_t* count, SafeArray* addresses) {
    if (!count || !addresses) return E_POINTER;
    *count = 0;
    ZETA_AUTOMATION_TRY {
        {
            std::lock_guard lock(mutex_);
            if (port_) return errors_.io_failed(IIO::iid, kMsgFindConnected, help::kFind);
        }
        if (!starts_with_ignore_case(pattern.view(), u"ASRL") && !starts_with_ignore_case(pattern.view(), u"COM"))
            return S_OK;  // another kind's pattern
        const std::vector<std::u16string> found = matching_addresses(pattern.view());
        if (found.empty()) return S_OK;
        SafeArray list = SafeArray::vector(VT_BSTR, static_cast<std::uint32_t>(found.size()), 0);
        auto slots = list.data<Bstr>();
        for (std::size_t i = 0; i < found.size(); ++i) slots[i] = Bstr(found[i]);
        *addresses = std::move(list);
        *count = static_cast<std::int32_t>(found.size());
        return S_OK;
    }
    catch (...) {
        return errors_.from_exception(IIO::iid, help::kFind);
    }
}

// ---- exchanges ----

HRESULT CSerialIO::Clear() {
    std::shared_ptr<Port> port = open_port(IIO::iid, help::kClear);
    if (!port) return NVLIO_E_FAILED;
    std::lock_guard exchange(exchange_mutex_);
    port->pending.clear();
    if (tcflush(port->fd, TCIOFLUSH) != 0)
        return errors_.io_failed(IIO::iid, utf8_to_utf16(fmt::format("Clear failed: {}", std::strerror(errno))),
                                 help::kClear);
    log(NvlIO_Logging_Info, "Device clear");
    return S_OK;
}

HRESULT CSerialIO::WriteBytes(std::int32_t count, SafeArray* buffer) {
    if (count == 0) return S_OK;
    if (count < 0) return errors_.io_failed(IIO::iid, kMsgNegativeLength, help::kNegativeLength);
    if (!is_byte_array(buffer)) return errors_.fail(E_INVALIDARG, IIO::iid, kMsgNotByteArray, help::kWriteBytes);
    std::shared_ptr<Port> port = open_port(IIO::iid, help::kWriteBytes);
    if (!port) return NVLIO_E_FAILED;
    ZETA_AUTOMATION_TRY {
        const Settings s = snapshot();
        const auto source = byte_storage(*buffer);
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), source.size());
        std::string bytes(reinterpret_cast<const char*>(source.data()), n);
        if (s.write_terminator >= 0) bytes.push_back(static_cast<char>(s.write_terminator & 0xFF));
        std::lock_guard exchange(exchange_mutex_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.timeout_ms);
        std::size_t done = 0;
        Wait w = Wait::Ready;
        while (done < bytes.size()) {
            w = wait_for(*port, POLLOUT, deadline, s.timeout_ms == 0);
            if (w != Wait::Ready) break;
            const ssize_t r = ::write(port->fd, bytes.data() + done, bytes.size() - done);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r < 0) {
                port->failure = errno;
                w = Wait::Failed;
                break;
            }
            done += static_cast<std::size_t>(r);
        }
        if (w == Wait::Ready) log(NvlIO_Logging_Output, fmt::format("write ({} bytes)", bytes.size()));
        return report(w, *port, IIO::iid, help::kWriteBytes, u"Write");
    }
    catch (...) {
        return errors_.from_exception(IIO::iid, help::kWriteBytes);
    }
}

// Gathers bytes into *data up to limit or the read terminator; once: stop at the first
// bytes that arrive. The caller holds the exchange lock.
HRESULT CSerialIO::read_into(Port& port, const Settings& s, std::size_t limit, bool once, std::string* data,
                             Wait* result) {
    const int term = s.read_terminator >= 0 ? (s.read_terminator & 0xFF) : -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.timeout_ms);
    // Takes bytes from pending up to the terminator or the limit; true when the read is complete.
    auto take = [&]() {
        std::size_t n = std::min(port.pending.size(), limit - data->size());
        bool complete = data->size() + n >= limit;
        if (term >= 0) {
            const std::size_t at = port.pending.find(static_cast<char>(term));
            if (at != std::string::npos && at < n) {
                n = at + 1;
                complete = true;
            }
        }
        data->append(port.pending, 0, n);
        port.pending.erase(0, n);
        return complete || (once && !data->empty());
    };
    *result = Wait::Ready;
    if (take()) return S_OK;
    char chunk[4096];
    for (;;) {
        const Wait w = wait_for(port, POLLIN, deadline, s.timeout_ms == 0);
        if (w != Wait::Ready) {
            *result = w;
            return S_OK;
        }
        const ssize_t r = ::read(port.fd, chunk, sizeof chunk);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r < 0) {
            // EIO: the line hung up (the other end of a pseudo terminal went away).
            port.failure = errno;
            *result = Wait::Failed;
            return S_OK;
        }
        if (r == 0) {
            // Nothing to read though poll said so: a line that hung up reads as the end of input.
            pollfd p{port.fd, POLLIN, 0};
            if (poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR))) {
                port.failure = EIO;
                *result = Wait::Failed;
                return S_OK;
            }
            continue;
        }
        port.pending.append(chunk, static_cast<std::size_t>(r));
        if (take()) return S_OK;
    }
}

HRESULT CSerialIO::Read(IResponse** response) {
    if (!response) return E_POINTER;
    *response = nullptr;
    std::shared_ptr<Port> port = open_port(IIO::iid, help::kRead);
    if (!port) return NVLIO_E_FAILED;
    ZETA_AUTOMATION_TRY {
        const Settings s = snapshot();
        const std::size_t limit = static_cast<std::size_t>(std::max<std::int32_t>(s.buffer_size, 1));
        std::string data;
        Wait w = Wait::Ready;
        {
            std::lock_guard exchange(exchange_mutex_);
            read_into(*port, s, limit, false, &data, &w);
        }
        if (w == Wait::Ready) log(NvlIO_Logging_Input, fmt::format("read ({} bytes)", data.size()));
        // A failed read still hands over what arrived.
        *response = make_response(data).detach();
        return report(w, *port, IIO::iid, help::kRead, u"Read");
    }
    catch (...) {
        return errors_.from_exception(IIO::iid, help::kRead);
    }
}

HRESULT CSerialIO::ReadBytes(std::int32_t* count, SafeArray* buffer) {
    if (!count) return E_POINTER;
    if (*count == 0) return S_OK;
    if (*count < 0) return errors_.io_failed(IIO::iid, kMsgNegativeLength, help::kReadBytes);
    if (!is_byte_array(buffer)) return errors_.fail(E_INVALIDARG, IIO::iid, kMsgNotByteArray, help::kReadBytes);
    std::shared_ptr<Port> port = open_port(IIO::iid, help::kReadBytes);
    if (!port) return NVLIO_E_FAILED;
    ZETA_AUTOMATION_TRY {
        const Settings s = snapshot();
        auto target = byte_storage(*buffer);
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(*count), target.size());
        if (n == 0) {
            *count = 0;
            return S_OK;
        }
        std::string data;
        Wait w = Wait::Ready;
        {
            std::lock_guard exchange(exchange_mutex_);
            read_into(*port, s, n, true, &data, &w);
        }
        std::copy_n(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), target.begin());
        *count = static_cast<std::int32_t>(data.size());
        return report(w, *port, IIO::iid, help::kReadBytes, u"Read");
    }
    catch (...) {
        return errors_.from_exception(IIO::iid, help::kReadBytes);
    }
}

// Output, Enter, Query and Writer go through the utility object as every I/O object's do.
HRESULT CSerialIO::Output(const Variant& data) {
    if (!open_port(IIO::iid, help::kOutput)) return NVLIO_E_FAILED;
    return output_through(utility_.get(), self(), data, errors_);
}

HRESULT CSerialIO::Enter(Variant* result, const Bstr& format) {
    if (!result) return E_POINTER;
    if (!open_port(IIO::iid, help::kEnter)) return NVLIO_E_FAILED;
    return enter_through(utility_.get(), self(), result, format, errors_);
}

HRESULT CSerialIO::Query(const Variant& command, Variant* result) {
    if (!result) return E_POINTER;
    if (!open_port(IIO::iid, help::kQuery)) return NVLIO_E_FAILED;
    return query_through(utility_.get(), self(), command, result, errors_);
}

HRESULT CSerialIO::get_Writer(IWrite** value) { return writer_for(self(), value, errors_); }

// ---- persistence ----

HRESULT CSerialIO::properties(Variant* value) {
    if (!value) return E_POINTER;
    try {
        std::vector<Variant> values;
        {
            std::lock_guard lock(mutex_);
            const Settings& s = settings_;
            values = {Variant::boolean(log_interface_), Variant(Bstr(instance_name_)),  Variant::i4(s.buffer_size),
                      Variant::i2(s.read_terminator),   Variant::i4(s.timeout_ms),      Variant::i2(s.write_terminator),
                      Variant::i4(s.baud),              Variant::i4(s.parity),          Variant::i4(s.data_bits),
                      Variant::i4(s.stop_bits),         Variant::i4(s.handshake),       Variant::i4(s.dtr),
                      Variant::i4(s.rts),               Variant(Bstr(has_address_ ? address_ : std::u16string()))};
        }
        const std::uint32_t rows = static_cast<std::uint32_t>(std::size(kPersisted));
        SafeArray table(VT_VARIANT, {SafeArrayBound{rows, 0}, SafeArrayBound{2, 0}});
        for (std::uint32_t i = 0; i < rows; ++i) {
            const std::int32_t row = static_cast<std::int32_t>(i);
            throw_if_failed(table.put({row, 0}, Variant(kPersisted[i].name)));
            throw_if_failed(table.put({row, 1}, values[i]));
        }
        *value = Variant::array(std::move(table));
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CSerialIO::load(IPropertyBag* bag) {
    if (!bag) return E_POINTER;
    ZETA_AUTOMATION_TRY {
        for (const PersistedSetting& p : kPersisted) {
            Variant v;
            const std::u16string name(p.name);
            if (failed(bag->Read(name.c_str(), &v, nullptr))) continue;  // absent: keep the current value
            Variant c;
            if (failed(change_type(c, v, p.vt))) continue;
            // A refused value keeps the current one, as a put does.
            SavedErrorInfo keep;
            if (p.name == u"LogInterface") put_LogInterface(c.as_bool());
            else if (p.name == u"InstanceName") put_InstanceName(c.as_bstr());
            else if (p.name == u"BufferSize") put_BufferSize(c.as_i4());
            else if (p.name == u"ReadTerminator") put_ReadTerminator(c.as_i2());
            else if (p.name == u"Timeout") put_Timeout(c.as_i4());
            else if (p.name == u"WriteTerminator") put_WriteTerminator(c.as_i2());
            else if (p.name == u"BaudRate") put_BaudRate(c.as_i4());
            else if (p.name == u"Parity") put_Parity(c.as_i4());
            else if (p.name == u"DataBits") put_DataBits(c.as_i4());
            else if (p.name == u"StopBits") put_StopBits(c.as_i4());
            else if (p.name == u"Handshake") put_Handshake(c.as_i4());
            else if (p.name == u"DTRState") put_DTRState(c.as_i4());
            else if (p.name == u"RTSState") put_RTSState(c.as_i4());
            else if (p.name == u"Address" && !c.as_bstr().empty()) set_address(c.as_bstr().str());
        }
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(IInitialize::iid, errors_.source())
}

HRESULT CSerialIO::save(IPropertyBag* bag) {
    if (!bag) return E_POINTER;
    Variant table;
    HRESULT hr = properties(&table);
    if (failed(hr)) return hr;
    const SafeArray& rows = *table.as_array();
    for (std::size_t i = 0; i < std::size(kPersisted); ++i) {
        Variant v;
        hr = rows.get({static_cast<std::int32_t>(i), 1}, &v);
        if (succeeded(hr)) hr = bag->Write(std::u16string(kPersisted[i].name).c_str(), v);
        if (failed(hr)) return hr;
    }
    return S_OK;
}

// ---- initializer ----

CSerialIOInit::CSerialIOInit(CSerialIO* owner) : owner_(owner) {}

HRESULT CSerialIOInit::Close() {
    owner_->close();
    return S_OK;
}
HRESULT CSerialIOInit::Properties(Variant* value) { return owner_->properties(value); }
HRESULT CSerialIOInit::Initialize() { return owner_->connect_from_settings(IInitialize::iid, help::kInitialize); }
HRESULT CSerialIOInit::Load(IPropertyBag* bag) { return owner_->load(bag); }
HRESULT CSerialIOInit::Save(IPropertyBag* bag) { return owner_->save(bag); }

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

std::mutex g_registration_mutex;
bool g_class_registered = false;
bool g_kind_registered = false;

}  // namespace

HRESULT create_serial_io(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<CSerialIO>(outer, riid, out);
}

std::optional<std::string> serial_device_path(std::u16string_view address, std::string* why) {
    return parse_address(address, why);
}

HRESULT register_serial_io_classes() noexcept {
    try {
        std::lock_guard lock(g_registration_mutex);
        HRESULT hr = register_io_library_classes();
        if (failed(hr)) return hr;
        if (!g_class_registered) {
            hr = register_local_class(kSerialIOClass);
            if (failed(hr))
                return report_error(hr, IIO::iid, utf8_to_utf16(kSerialIOProgId),
                                    u"The serial I/O class could not be entered in the local class table.");
            g_class_registered = true;
        }
        if (!g_kind_registered) {
            IOKind kind;
            kind.prefixes = {u"ASRL", u"COM"};
            kind.connect = connect_kind;
            kind.find = find_kind;
            kind.name = u"Serial (RS-232)";
            hr = register_io_kind(std::move(kind));
            if (failed(hr)) return hr;
            g_kind_registered = true;
        }
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(IIO::iid, utf8_to_utf16(kSerialIOProgId));
    }
}

}  // namespace zeta::io

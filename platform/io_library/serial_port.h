// A serial port driven through termios: the line settings, the modem lines, and
// reads and writes that wait with poll until the data is there, the time limit
// passes or the port is ended from another thread.
//
//   std::string why;
//   std::shared_ptr<SerialPort> port = SerialPort::open("/dev/ttyUSB0", LineSettings{}, &why);
//   SerialPort::Wait w = port->write_all("*IDN?\n", 2500);
//   port->end();   // from any thread: a waiting read or write returns Wait::Aborted
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zeta::io {

/// The line settings of a port; codes as IIOSerial has them.
struct LineSettings {
    std::int32_t baud = 9600;
    std::int32_t parity = 1;     ///< NvlIO_Parity_None
    std::int32_t data_bits = 8;
    std::int32_t stop_bits = 1;
    std::int32_t handshake = 1;  ///< NvlIO_Handshake_None
    std::int32_t dtr = 1;
    std::int32_t rts = 1;
};

/// True for a baud rate termios has a code for.
bool is_standard_baud(std::int32_t rate) noexcept;

/// Opens path as a terminal (under /dev/ after following links); -1 with *why (and
/// errno kept: EBUSY for a port in use) otherwise.
int open_terminal(const std::string& path, std::string* why);

/// The serial devices of the machine (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* that
/// open as terminals or are busy) as (device path, ttyS index or -1), ttyS first.
std::vector<std::pair<std::string, int>> present_serial_devices();

/// One open port. Its owner drops its pointer on Close; an exchange in progress keeps
/// its own, sees the wake-up, and the port closes when the last pointer goes.
class SerialPort {
public:
    enum class Wait { Ready, Timeout, Aborted, Failed };

    /// Opens path exclusively (TIOCEXCL), applies the line settings and the modem
    /// lines (where the device has them) and empties both queues; null with *why.
    static std::shared_ptr<SerialPort> open(const std::string& path, const LineSettings& line, std::string* why);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    /// Ends the port: a read or write that waits returns Wait::Aborted.
    void end() noexcept;
    bool ended() const noexcept { return abort_; }
    /// errno of the last failed read or write.
    int failure() const noexcept { return failure_; }

    /// Puts the line settings into the port's termios; false with *why when the device refuses them.
    bool apply(const LineSettings& line, std::string* why);
    /// Raises or drops one modem line (TIOCM_DTR, ...); false (errno set) when the device has no such lines.
    bool set_modem_line(int line, bool on);
    /// The modem lines (TIOCMGET); false (errno set) when the device has none.
    bool modem_lines(int* bits);
    /// Empties both queues and the bytes kept for the next read; false (errno set) on failure.
    bool flush();

    /// Writes all of bytes within timeout_ms (0: no limit).
    Wait write_all(const std::string& bytes, std::int32_t timeout_ms);
    /// Gathers bytes into *data up to limit or the terminator (-1: none) within
    /// timeout_ms; once: stops at the first bytes that arrive. Bytes after the
    /// terminator wait for the next read. One read or write at a time.
    Wait read_into(std::size_t limit, int terminator, bool once, std::int32_t timeout_ms, std::string* data);

private:
    SerialPort() = default;
    Wait wait_for(short events, std::chrono::steady_clock::time_point deadline, bool unlimited);

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> abort_{false};
    std::atomic<int> failure_{0};
    std::string pending_;  ///< bytes read past a terminator, for the next read
    /// Bytes still to come of a definite-length block (#<n><length><bytes>) whose
    /// payload may hold the terminator byte, which ends nothing there.
    std::size_t block_rest_ = 0;
    bool at_message_start_ = true;  ///< the next byte begins a response
};

}  // namespace zeta::io

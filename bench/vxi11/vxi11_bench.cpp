// vxi11_bench: our LAN driver against two independent VXI-11 clients, in one run and
// against one server. It starts the simulator's VXI-11 server on 127.0.0.1 with one
// analyzer, then lets each client in turn
//
//   - make *IDN? round trips (write, read the answer) for a number of iterations or
//     for a time, and
//   - read a definite-length block (:SIM:BLOC? n, 10 MB by default) several times,
//     asking for the whole block in one read,
//
// and prints a table and the ratios ours/liblxi and ours/pyvisa-py (above 1: ours is
// faster). The clients: nvtcpi31 through the veld core's Session, liblxi through its
// C API, and pyvisa-py in a script run by /usr/bin/python3 that prints its timings as
// JSON. liblxi and pyvisa-py find the server through the port mapper: when none runs,
// rpcbind is started for the run (and stopped after it) where that is possible, and
// otherwise both are reported as skipped. All clients run in several rounds, in
// alternating order, and the figures are medians, which a shared machine moves less.
//
// A block read is timed from the answer being ready (MAV: watched on the analyzer
// itself, and by pyvisa-py through the status byte) to its last byte, so that it
// measures the transfer and not the simulator making the block. The block is checked
// (header, size, pattern) after its read, outside the timing. A reference row calls the
// analyzer in-process, without VXI-11.
//
// Everything runs on one CPU unless --spread is given: on a virtual machine, waking a
// thread on another CPU can cost more than the round trip itself, and where the
// scheduler happens to put the two ends would decide the ratios.
//
// Exit status: 0 every client that could run passed, 1 a client failed (or ours could
// not run), 2 bad arguments or no server.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <lxi.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io_contract/interfaces.h"
#include "platform/automation/error_info.h"
#include "platform/automation/variant.h"
#include "platform/io_library/io_manager.h"
#include "platform/veld_core/lan_io.h"
#include "platform/veld_core/veld_core.h"
#include "simulator/instrument.h"
#include "simulator/vxi11/vxi11_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kDevice = "inst0";
constexpr const char* kIdentity = "Norvale Technologies,";
constexpr const char* kReference = "in-process";  ///< the analyzer without a transport, for reference
constexpr std::size_t kIdnBatches = 5;  ///< *IDN? round trips are timed in this many batches

struct Plan {
    std::size_t iterations = 2000;  ///< *IDN? round trips, when duration is 0
    double duration = 0;            ///< seconds of *IDN? round trips instead
    std::size_t warmup = 3;
    std::size_t block_bytes = 10'000'000;
    std::size_t block_reads = 5;
    std::size_t rounds = 3;  ///< every client measured this many times, in alternating order
    std::uint32_t timeout_ms = 20000;
    zeta::sim::Instrument* instrument = nullptr;  ///< the served analyzer, watched for a ready answer
    std::string placement;                        ///< where the clients and the server run
};

struct Result {
    enum class State { ok, skipped, failed };
    std::string client;
    State state = State::ok;
    std::string note;  ///< why skipped or failed; the version otherwise
    std::vector<double> idn_rates;  ///< round trips per second of each batch
    std::vector<double> block_seconds;

    // Medians, so that a moment of load on a shared machine moves them little.
    double idn_per_second() const { return median(idn_rates); }
    double megabytes_per_second(std::size_t bytes) const {
        const double t = median(block_seconds);
        return t > 0 ? static_cast<double>(bytes) / 1e6 / t : 0;
    }
    static double median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        const std::size_t m = v.size() / 2;
        return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    }
};

Result skipped(std::string client, std::string why) {
    Result r;
    r.client = std::move(client);
    r.state = Result::State::skipped;
    r.note = std::move(why);
    return r;
}

Result failed(std::string client, std::string why) {
    Result r = skipped(std::move(client), std::move(why));
    r.state = Result::State::failed;
    return r;
}

std::string block_query(std::size_t bytes) { return fmt::format(":SIM:BLOC? {}\n", bytes); }

/// Why data is not the block :SIM:BLOC? answers ("#<d><n>", n pattern bytes, a line
/// feed), or nothing.
std::optional<std::string> check_block(std::string_view data, std::size_t bytes) {
    const std::string count = std::to_string(bytes);
    const std::string header = fmt::format("#{}{}", count.size(), count);
    if (data.substr(0, header.size()) != header)
        return fmt::format("block header \"{}\", expected \"{}\"", data.substr(0, 12), header);
    if (data.size() != header.size() + bytes + 1 || data.back() != '\n')
        return fmt::format("block of {} bytes, expected {}", data.size(), header.size() + bytes + 1);
    for (std::size_t k = 0; k < bytes; ++k)
        if (static_cast<unsigned char>(data[header.size() + k]) != (k & 0xff))
            return fmt::format("block byte {} differs from the pattern", k);
    return std::nullopt;
}

// ---- clients in this process ---------------------------------------------------------------

/// One client's exchanges; each returns an error text, empty on success.
class Client {
public:
    virtual ~Client() = default;
    virtual std::string query_identity(std::string& reply) = 0;
    virtual std::string send(const std::string& message) = 0;
    /// Reads one whole answer of at most max bytes into out.
    virtual std::string read_answer(std::string& out, std::size_t max) = 0;
};

/// Waits until the analyzer's answer is complete and readable (MAV in its status byte):
/// a block read is timed from there, so that it measures the transfer and not the
/// analyzer making the block.
std::string wait_for_answer(zeta::sim::Instrument& instrument, std::uint32_t timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while ((instrument.serial_poll() & 0x10) == 0) {
        if (Clock::now() >= deadline) return "no answer within the time limit";
        std::this_thread::sleep_for(50us);
    }
    return {};
}

/// The *IDN? and block measurements that every in-process client shares.
Result measure(const std::string& name, Client& client, const Plan& plan) {
    Result r;
    r.client = name;
    std::string reply;
    for (std::size_t i = 0; i < plan.warmup; ++i) {
        if (auto e = client.query_identity(reply); !e.empty()) return failed(name, "*IDN?: " + e);
    }
    if (reply.rfind(kIdentity, 0) != 0) return failed(name, "*IDN? answered \"" + reply + "\"");
    for (std::size_t batch = 0; batch < kIdnBatches; ++batch) {
        const std::size_t count = std::max<std::size_t>(1, plan.iterations / kIdnBatches);
        const double duration = plan.duration / kIdnBatches;
        std::size_t done = 0;
        double seconds = 0;
        const auto start = Clock::now();
        for (;;) {
            if (auto e = client.query_identity(reply); !e.empty()) return failed(name, "*IDN?: " + e);
            ++done;
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (plan.duration > 0 ? seconds >= duration : done >= count) break;
        }
        r.idn_rates.push_back(static_cast<double>(done) / seconds);
    }
    // The first read, untimed, lets the client and the server grow their buffers.
    std::string block;
    for (std::size_t i = 0; i <= plan.block_reads; ++i) {
        if (auto e = client.send(block_query(plan.block_bytes)); !e.empty()) return failed(name, "block query: " + e);
        if (auto e = wait_for_answer(*plan.instrument, plan.timeout_ms); !e.empty())
            return failed(name, "block query: " + e);
        const auto t0 = Clock::now();
        if (auto e = client.read_answer(block, plan.block_bytes + 64); !e.empty())
            return failed(name, "block read: " + e);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (i > 0) r.block_seconds.push_back(seconds);
        if (auto why = check_block(block, plan.block_bytes)) return failed(name, *why);
    }
    return r;
}

/// The simulated analyzer called directly, without a transport: what is left of a
/// round trip or a block read when no client and no server take part.
class DirectClient final : public Client {
public:
    DirectClient(std::shared_ptr<zeta::sim::Instrument> instrument, std::uint32_t timeout_ms)
        : instrument_(std::move(instrument)), timeout_(timeout_ms) {}

    std::string query_identity(std::string& reply) override {
        if (auto e = send("*IDN?\n"); !e.empty()) return e;
        if (auto e = read_answer(reply, 4096); !e.empty()) return e;
        while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
        return {};
    }
    std::string send(const std::string& message) override {
        instrument_->write({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}, true);
        return {};
    }
    std::string read_answer(std::string& out, std::size_t max) override {
        out.clear();
        for (;;) {
            const auto r = instrument_->read(max - out.size(), std::nullopt, timeout_);
            if (r.status != zeta::sim::ReadResult::Status::ok)
                return fmt::format("read: status {}", static_cast<int>(r.status));
            out.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
            if (r.end) return {};
            if (out.size() >= max) return fmt::format("read: {} bytes without END", out.size());
        }
    }

private:
    std::shared_ptr<zeta::sim::Instrument> instrument_;
    std::chrono::milliseconds timeout_;
};

Result run_direct(const Plan& plan, std::shared_ptr<zeta::sim::Instrument> instrument) {
    DirectClient client(std::move(instrument), plan.timeout_ms);
    Result r = measure(kReference, client, plan);
    if (r.state == Result::State::ok) r.note = "reference: the simulated analyzer called directly, no VXI-11";
    return r;
}

class OurClient final : public Client {
public:
    OurClient(zeta::veld::Session session, std::uint32_t timeout_ms)
        : session_(std::move(session)), timeout_ms_(timeout_ms) {}

    std::string query_identity(std::string& reply) override {
        if (auto e = send("*IDN?\n"); !e.empty()) return e;
        if (auto e = read_answer(reply, 4096); !e.empty()) return e;
        while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
        return {};
    }
    std::string send(const std::string& message) override {
        std::uint32_t written = 0;
        const int rc = session_.write(message, zeta::veld::kFlagEnd, timeout_ms_, &written);
        if (rc != 0) return fmt::format("write: error {} ({})", rc, zeta::veld::error_text(rc));
        if (written != message.size()) return fmt::format("write: {} of {} bytes", written, message.size());
        return {};
    }
    std::string read_answer(std::string& out, std::size_t max) override {
        std::int32_t reason = 0;
        const int rc = session_.read(out, static_cast<std::uint32_t>(max), timeout_ms_, &reason);
        if (rc != 0) return fmt::format("read: error {} ({})", rc, zeta::veld::error_text(rc));
        if ((reason & NV_REASON_END) == 0) return fmt::format("read: {} bytes without END", out.size());
        return {};
    }

private:
    zeta::veld::Session session_;
    std::uint32_t timeout_ms_;
};

Result run_ours(const Plan& plan, std::uint16_t core_port) {
    const std::string name = "nvtcpi31";
    std::string why;
    auto driver = zeta::veld::Driver::load(NVTCPI31_PATH, &why);
    if (!driver) return failed(name, "the driver does not load: " + why);
    zeta::veld::CoreConfig config;
    config.server_port = std::to_string(core_port);  // straight to the core channel, no port mapper
    zeta::veld::Session session;
    if (int rc = session.open(driver, kHost, kDevice, config); rc != 0)
        return failed(name, fmt::format("open: error {} ({})", rc, zeta::veld::error_text(rc)));
    OurClient client(std::move(session), plan.timeout_ms);
    Result r = measure(name, client, plan);
    if (r.state == Result::State::ok) r.note = driver->description();
    return r;
}

// ---- the analyzer server's block reads ----------------------------------------------------

/// One way the analyzer server reads a block: through the LAN I/O object's Enter, with
/// the format and the buffer size the server's member uses.
struct ServerPath {
    std::string name;
    std::u16string format;
    std::int32_t buffer_size;
    std::vector<double> seconds;
    std::string error;
};

std::vector<ServerPath> server_paths() {
    return {{"trace (R4BE)", u"R4BE", 1024, {}, {}},     // the server's buffer size outside long transfers
            {"screen (I1)", u"I1", 10240, {}, {}},       // a long transfer's
            {"state (I1)", u"I1", 10240, {}, {}}};
}

std::string description_of_error() {
    return zeta::automation::read_error_fields(zeta::automation::take_error_info().get()).description.utf8();
}

/// Each path reads the block plan.block_reads times (after one untimed read), timed
/// from the answer being ready to the decoded array.
void run_server_paths(const Plan& plan, std::uint16_t core_port, std::vector<ServerPath>& paths) {
    using namespace zeta;
    const std::string address = fmt::format("TCPIP0::{},{}::{}::INSTR", kHost, core_port, kDevice);
    automation::HRESULT hr = automation::S_OK;
    automation::ComPtr<io::IIO> lan = veld::connect_lan_io(address, &hr);
    for (ServerPath& path : paths) {
        if (!lan) {
            path.error = "connect: " + description_of_error();
            continue;
        }
        lan->put_Timeout(static_cast<std::int32_t>(plan.timeout_ms));
        lan->put_BufferSize(path.buffer_size);
        for (std::size_t i = 0; i <= plan.block_reads && path.error.empty(); ++i) {
            if (automation::failed(lan->Output(automation::Variant(automation::Bstr::from_utf8(
                    fmt::format(":SIM:BLOC? {}", plan.block_bytes)))))) {
                path.error = "block query: " + description_of_error();
                break;
            }
            if (auto e = wait_for_answer(*plan.instrument, plan.timeout_ms); !e.empty()) {
                path.error = "block query: " + e;
                break;
            }
            automation::Variant value;
            const auto t0 = Clock::now();
            const automation::HRESULT r = lan->Enter(&value, automation::Bstr(path.format));
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            if (automation::failed(r)) {
                path.error = "block read: " + description_of_error();
                break;
            }
            const automation::SafeArray* array = value.is_array() ? value.as_array() : nullptr;
            const std::size_t element = path.format == u"R4BE" ? 4 : 1;
            if (!array || array->size() * element != plan.block_bytes) {
                path.error = "block read: not an array of the block's bytes";
                break;
            }
            if (i > 0) path.seconds.push_back(seconds);
        }
    }
}

// ---- memory of one large block ----------------------------------------------------------

/// Resident set size now, in KB.
long resident_kb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

/// The child of --memory-bytes: reads one block as the server reads screen and state
/// data (the LAN I/O object's Enter "I1" in long-transfer pieces) and prints its resident
/// size before the read and its peak after it, in KB. Alone in its process, so that
/// nothing but the client's own storage counts.
int memory_child(const std::string& address, std::size_t bytes, std::uint32_t timeout_ms) {
    using namespace zeta;
    automation::HRESULT hr = automation::S_OK;
    automation::ComPtr<io::IIO> lan = veld::connect_lan_io(address, &hr);
    if (!lan) {
        fmt::print("FAILED connect: {}\n", description_of_error());
        return kExitFailure;
    }
    lan->put_Timeout(static_cast<std::int32_t>(timeout_ms));
    lan->put_BufferSize(10240);
    auto read_block = [&](std::size_t n, automation::Variant* value) {
        if (automation::failed(
                lan->Output(automation::Variant(automation::Bstr::from_utf8(fmt::format(":SIM:BLOC? {}", n))))) ||
            automation::failed(lan->Enter(value, automation::Bstr(u"I1"))))
            return false;
        const automation::SafeArray* a = value->is_array() ? value->as_array() : nullptr;
        return a != nullptr && a->size() == n;
    };
    automation::Variant warm;
    if (!read_block(1000, &warm)) {  // every lazy allocation of the path made before the baseline
        fmt::print("FAILED warm-up read: {}\n", description_of_error());
        return kExitFailure;
    }
    const long before = resident_kb();
    automation::Variant value;
    if (!read_block(bytes, &value)) {
        fmt::print("FAILED block read: {}\n", description_of_error());
        return kExitFailure;
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    fmt::print("{} {}\n", before, usage.ru_maxrss);
    return kExitOk;
}

std::string shell_quoted(const std::string& s);
std::pair<int, std::string> run_command(const std::string& command);

/// Runs the child against the server and prints what one block cost beyond the
/// child's resident size before it; false when the child failed.
bool report_memory(const std::string& self, std::uint16_t core_port, std::size_t bytes, std::uint32_t timeout_ms) {
    const std::string address = fmt::format("TCPIP0::{},{}::{}::INSTR", kHost, core_port, kDevice);
    const std::string command = fmt::format("{} --memory-child {} --block-bytes {} --timeout-ms {}", shell_quoted(self),
                                            shell_quoted(address), bytes, timeout_ms);
    auto [status, out] = run_command(command);
    long before = 0, peak = 0;
    if (status != 0 || std::sscanf(out.c_str(), "%ld %ld", &before, &peak) != 2) {
        fmt::print("\nmemory: FAILED: {}\n", out);
        return false;
    }
    const double block_mb = static_cast<double>(bytes) / (1 << 20);
    const double cost_mb = static_cast<double>(peak - before) / 1024;
    fmt::print("\nmemory: one block of {:.0f} MiB read as bytes (I1) through the LAN I/O object, in a process of its own:\n",
               block_mb);
    fmt::print("peak resident size {:.0f} MiB above the {:.0f} MiB before the read: {:.2f} x the block\n", cost_mb,
               static_cast<double>(before) / 1024, cost_mb / block_mb);
    return true;
}

class LxiClient final : public Client {
public:
    LxiClient(int device, std::uint32_t timeout_ms) : device_(device), timeout_ms_(static_cast<int>(timeout_ms)) {}
    ~LxiClient() override { lxi_disconnect(device_); }
    LxiClient(const LxiClient&) = delete;
    LxiClient& operator=(const LxiClient&) = delete;

    std::string query_identity(std::string& reply) override {
        if (auto e = send("*IDN?\n"); !e.empty()) return e;
        if (auto e = read_answer(reply, 4096); !e.empty()) return e;
        while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
        return {};
    }
    std::string send(const std::string& message) override {
        const int n = lxi_send(device_, message.data(), static_cast<int>(message.size()), timeout_ms_);
        if (n != static_cast<int>(message.size())) return fmt::format("lxi_send returned {}", n);
        return {};
    }
    // Straight into out, as the Session does for ours: no copy of our own in the timing.
    std::string read_answer(std::string& out, std::size_t max) override {
        out.resize(max);
        const int n = lxi_receive(device_, out.data(), static_cast<int>(max), timeout_ms_);
        if (n < 0) {
            out.clear();
            return fmt::format("lxi_receive returned {}", n);
        }
        out.resize(static_cast<std::size_t>(n));
        return {};
    }

private:
    int device_;
    int timeout_ms_;
};

Result run_liblxi(const Plan& plan, bool port_mapper) {
    const std::string name = "liblxi";
    if (!port_mapper) return skipped(name, "it finds VXI-11 servers through the port mapper, and none can be used");
    static std::once_flag once;
    std::call_once(once, [] { lxi_init(); });
    // The port is not used for VXI-11: liblxi asks the port mapper.
    const int device = lxi_connect(kHost, 0, kDevice, static_cast<int>(plan.timeout_ms), VXI11);
    if (device < 0) return failed(name, fmt::format("lxi_connect returned {}", device));
    LxiClient client(device, plan.timeout_ms);
    return measure(name, client, plan);
}

// ---- pyvisa-py in a script -----------------------------------------------------------------

std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/// stdout of a shell command and its exit status (-1 when it did not exit normally).
std::pair<int, std::string> run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return {-1, "popen failed"};
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

Result run_pyvisa(const Plan& plan, bool port_mapper, const std::string& python, const std::string& script) {
    const std::string name = "pyvisa-py";
    if (::access(python.c_str(), X_OK) != 0) return skipped(name, python + " is not there");
    if (::access(script.c_str(), R_OK) != 0) return failed(name, "no script " + script);
    if (!port_mapper) return skipped(name, "it finds VXI-11 servers through the port mapper, and none can be used");
    const std::string command = fmt::format(
        "{} {} --resource TCPIP0::{}::{}::INSTR --iterations {} --duration {} --batches {} --warmup {} "
        "--block-bytes {} --block-reads {} --timeout-ms {}",
        shell_quoted(python), shell_quoted(script), kHost, kDevice, plan.iterations, plan.duration, kIdnBatches,
        plan.warmup,
        plan.block_bytes, plan.block_reads, plan.timeout_ms);
    auto [status, out] = run_command(command);
    nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return failed(name, fmt::format("exit status {}, output \"{}\"", status, out.substr(0, 300)));
    if (j.contains("skipped")) return skipped(name, j["skipped"].get<std::string>());
    if (j.contains("error")) return failed(name, j["error"].get<std::string>());
    try {
        Result r;
        r.client = name;
        r.note = j.value("version", std::string{});
        const auto& idn = j.at("idn");
        for (const auto& batch : idn.at("batches")) {
            const double seconds = batch.at("seconds").get<double>();
            r.idn_rates.push_back(seconds > 0 ? batch.at("count").get<double>() / seconds : 0);
        }
        const std::string reply = idn.at("reply").get<std::string>();
        if (reply.rfind(kIdentity, 0) != 0) return failed(name, "*IDN? answered \"" + reply + "\"");
        r.block_seconds = j.at("block").at("seconds").get<std::vector<double>>();
        if (status != 0) return failed(name, fmt::format("exit status {}", status));
        return r;
    } catch (const nlohmann::json::exception& e) {
        return failed(name, std::string("unexpected JSON: ") + e.what());
    }
}

// ---- the port mapper -----------------------------------------------------------------------

bool port_mapper_answers() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(111);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

/// The rpcbind started for this run, for the signal handler.
volatile sig_atomic_t g_rpcbind_pid = 0;

/// SIGINT and SIGTERM stop the rpcbind of this run too. (A parent-death signal would
/// not do: rpcbind changes its user, which clears it.)
extern "C" void stop_on_signal(int signal) {
    if (g_rpcbind_pid > 0) ::kill(static_cast<pid_t>(g_rpcbind_pid), SIGTERM);
    ::_exit(128 + signal);
}

/// rpcbind started for this run, stopped when this goes.
class PortMapperProcess {
public:
    /// Whether a port mapper answers now, starting one when none does and start is set;
    /// *why says what went wrong otherwise.
    bool ensure(bool start, std::string* why) {
        if (port_mapper_answers()) return true;
        const char* rpcbind = "/usr/sbin/rpcbind";
        if (!start) return *why = "no port mapper runs (and --no-rpcbind)", false;
        if (::access(rpcbind, X_OK) != 0) return *why = "no port mapper runs and there is no /usr/sbin/rpcbind", false;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) ::dup2(null, 1), ::dup2(null, 2);
            ::execl(rpcbind, rpcbind, "-w", "-f", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ > 0) {
            g_rpcbind_pid = pid_;
            struct sigaction sa {};
            sa.sa_handler = stop_on_signal;
            ::sigaction(SIGINT, &sa, nullptr);
            ::sigaction(SIGTERM, &sa, nullptr);
        }
        for (int i = 0; i < 100 && !port_mapper_answers(); ++i) {
            if (int status = 0; pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                g_rpcbind_pid = 0;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        if (port_mapper_answers()) return true;
        *why = "rpcbind could not be started (it needs root and port 111)";
        return false;
    }
    bool started() const { return pid_ > 0; }
    ~PortMapperProcess() {
        if (pid_ > 0) {
            g_rpcbind_pid = 0;
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

// ---- the report ----------------------------------------------------------------------------

std::string ratio_text(const Result& ours, const Result& peer, const std::function<double(const Result&)>& value) {
    if (ours.state != Result::State::ok || peer.state != Result::State::ok || value(peer) <= 0) return "n/a";
    return fmt::format("{:.2f}", value(ours) / value(peer));
}

void print_server_paths(const Plan& plan, const Result& ours, const std::vector<ServerPath>& paths) {
    fmt::print("\nthe analyzer server's block reads of the same block over VXI-11: the LAN I/O object's Enter\n");
    fmt::print("with the format and buffer size of each member; median of {} reads, against the raw driver read\n\n",
               plan.block_reads * plan.rounds);
    fmt::print("{:<16} {:>11} {:>15}\n", "read", "block MB/s", "time/raw read");
    const double raw = Result::median(ours.block_seconds);
    for (const ServerPath& p : paths) {
        if (!p.error.empty()) {
            fmt::print("{:<16} {:>11} {:>15}   FAILED: {}\n", p.name, "-", "-", p.error);
            continue;
        }
        const double t = Result::median(p.seconds);
        fmt::print("{:<16} {:>11.1f} {:>15}\n", p.name, t > 0 ? static_cast<double>(plan.block_bytes) / 1e6 / t : 0,
                   raw > 0 && ours.state == Result::State::ok ? fmt::format("{:.2f}", t / raw) : "n/a");
    }
}

/// Keeps this process (the server's threads, our clients, liblxi) and the children it
/// starts (pyvisa-py) on the first CPU it may use. On a virtual machine a wake-up on
/// another CPU can cost more than a whole round trip, and where the scheduler puts the
/// two ends changes from run to run; on one CPU every client pays the same switches.
std::string pin_to_one_cpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "CPU placement unknown";
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) break;
        return fmt::format("clients and server on CPU {} (--spread: anywhere)", cpu);
    }
    return "clients and server where the scheduler puts them (pinning refused)";
}

/// The floor under any client's *IDN?: microseconds of two bare TCP exchanges of 64
/// bytes between two threads on loopback (a VXI-11 query is two calls, device_write
/// and device_read), with the placement of the run; 0 when the sockets fail.
double tcp_floor_us(std::size_t round_trips) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listener >= 0) ::close(listener);
        return 0;
    }
    std::thread echo([listener] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char b[128];
        for (;;) {
            const ssize_t n = ::recv(c, b, sizeof b, 0);
            if (n <= 0 || ::send(c, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(c);
    });
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    double us = 0;
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char b[64] = {};
        auto exchange = [&] { return ::send(s, b, sizeof b, MSG_NOSIGNAL) == 64 && ::recv(s, b, sizeof b, MSG_WAITALL) == 64; };
        bool ok = true;
        for (int i = 0; i < 100 && ok; ++i) ok = exchange();
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < round_trips && ok; ++i) ok = exchange() && exchange();
        if (ok) us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(round_trips);
    }
    if (s >= 0) ::close(s);
    ::shutdown(listener, SHUT_RDWR);
    echo.join();
    ::close(listener);
    return us;
}

void print_report(const Plan& plan, std::uint16_t port, const std::vector<Result>& results) {
    fmt::print("\nVXI-11 on {}, core port {}, device {} (the simulator's server, one analyzer); {}\n", kHost, port,
               kDevice, plan.placement);
    const std::size_t batches = kIdnBatches * plan.rounds;
    if (plan.duration > 0)
        fmt::print("*IDN?: median of {} batches of {:.3g} s per client", batches, plan.duration / kIdnBatches);
    else
        fmt::print("*IDN?: median of {} batches of {} round trips per client", batches,
                   std::max<std::size_t>(1, plan.iterations / kIdnBatches));
    fmt::print("; block: median of {} reads of {} bytes (:SIM:BLOC?),\n", plan.block_reads * plan.rounds,
               plan.block_bytes);
    fmt::print("each timed from the answer being ready (MAV) to its last byte; ");
    fmt::print("{} round{}, the clients in alternating order\n\n", plan.rounds, plan.rounds == 1 ? "" : "s");
    fmt::print("{:<10} {:>10} {:>13} {:>11}   {}\n", "client", "*IDN?/s", "us/round trip", "block MB/s", "note");
    for (const Result& r : results) {
        if (r.state != Result::State::ok) {
            fmt::print("{:<10} {:>10} {:>13} {:>11}   {}: {}\n", r.client, "-", "-", "-",
                       r.state == Result::State::skipped ? "skipped" : "FAILED", r.note);
            continue;
        }
        const double rate = r.idn_per_second();
        fmt::print("{:<10} {:>10.0f} {:>13.1f} {:>11.1f}   {}\n", r.client, rate, rate > 0 ? 1e6 / rate : 0,
                   r.megabytes_per_second(plan.block_bytes), r.note);
    }
    const Result& ours = results.front();
    const auto rate = [](const Result& r) { return r.idn_per_second(); };
    const auto throughput = [&plan](const Result& r) { return r.megabytes_per_second(plan.block_bytes); };
    fmt::print("\n{:<16} {:>8} {:>11}   (above 1: ours is faster)\n", "ratio", "*IDN?/s", "block MB/s");
    for (std::size_t i = 1; i < results.size(); ++i) {
        const Result& peer = results[i];
        if (peer.client == kReference) continue;
        fmt::print("{:<16} {:>8} {:>11}{}\n", "ours/" + peer.client,
                   ratio_text(ours, peer, rate), ratio_text(ours, peer, throughput),
                   peer.state == Result::State::skipped ? "   (" + peer.client + " skipped)" : "");
    }
    const double floor = tcp_floor_us(std::max<std::size_t>(plan.iterations, 200));
    if (floor > 0 && ours.state == Result::State::ok && rate(ours) > 0)
        fmt::print("\nloopback floor: two bare TCP exchanges of 64 bytes between two threads take {:.1f} us; ours "
                   "takes {:.2f} times that per *IDN?\n",
                   floor, 1e6 / rate(ours) / floor);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// liblxi leaves a few bytes of each connection behind, some of them allocated inside
// libtirpc. The leak checker is told so; the full unwinder lets it see liblxi's frames
// above libtirpc's, which the fast one loses.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:liblxi.so\n";
}
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
#endif

bool automation_failed(zeta::automation::HRESULT hr) { return zeta::automation::failed(hr); }

int main(int argc, char** argv) {
    CLI::App app{"*IDN? round trips and a block read over VXI-11: our driver nvtcpi31, liblxi and pyvisa-py "
                 "against the simulator's server, with the ratios."};
    Plan plan;
    bool quick = false;
    bool no_rpcbind = false;
    std::string python = "/usr/bin/python3";
    std::string script = VXI11_BENCH_PYVISA_SCRIPT;
    std::vector<std::string> clients = {"ours", "liblxi", "pyvisa-py"};
    auto* iterations = app.add_option("--iterations", plan.iterations, "*IDN? round trips per client")
                           ->capture_default_str()->check(CLI::Range(std::size_t{1}, std::size_t{10'000'000}));
    app.add_option("--duration", plan.duration, "seconds of *IDN? round trips per client instead (0: --iterations)")
        ->check(CLI::Range(0.0, 3600.0));
    auto* block_bytes = app.add_option("--block-bytes", plan.block_bytes, "bytes in the block")
                            ->capture_default_str()->check(CLI::Range(std::size_t{1}, std::size_t{256} << 20));
    auto* block_reads = app.add_option("--block-reads", plan.block_reads, "reads of the block per client")
                            ->capture_default_str()->check(CLI::Range(std::size_t{1}, std::size_t{1000}));
    app.add_option("--timeout-ms", plan.timeout_ms, "time limit of each exchange")
        ->capture_default_str()->check(CLI::Range(100u, 600000u));
    auto* rounds = app.add_option("--rounds", plan.rounds, "rounds over all clients, in alternating order")
                       ->capture_default_str()->check(CLI::Range(std::size_t{1}, std::size_t{100}));
    app.add_flag("--quick", quick, "one round of 200 round trips and 2 reads of a 1 MB block, unless given otherwise");
    app.add_option("--clients", clients, "clients to run; ours always runs, first: the ratios need it")
        ->delimiter(',')->capture_default_str()->check(CLI::IsMember({"ours", "liblxi", "pyvisa-py"}));
    std::size_t memory_bytes = 0;
    std::string memory_child_address;
    app.add_option("--memory-bytes", memory_bytes,
                   "also read one block of this many bytes in a child process and print its peak memory (0: no)")
        ->check(CLI::Range(std::size_t{0}, std::size_t{1} << 30));
    app.add_option("--memory-child", memory_child_address, "(internal) the child of --memory-bytes")->group("");
    bool spread = false;
    app.add_flag("--spread", spread,
                 "let the scheduler place the clients and the server on any CPU (default: all on one CPU, so that "
                 "the figures measure the protocol stacks and not the machine's cross-CPU wake-ups)");
    app.add_flag("--no-rpcbind", no_rpcbind, "do not start rpcbind when no port mapper runs");
    app.add_option("--python", python, "the interpreter for pyvisa-py")->capture_default_str();
    app.add_option("--pyvisa-script", script, "the pyvisa-py client script")->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    if (quick) {
        if (iterations->count() == 0) plan.iterations = 200;
        if (block_bytes->count() == 0) plan.block_bytes = 1'000'000;
        if (block_reads->count() == 0) plan.block_reads = 2;
        if (rounds->count() == 0) plan.rounds = 1;
    }
    // The server's paths and the memory child go through the LAN I/O object, which loads
    // the driver by this name.
    ::setenv("ZETA_LAN_IO_DRIVER", NVTCPI31_PATH, 1);
    if (automation_failed(zeta::io::register_io_library_classes()) ||
        automation_failed(zeta::veld::register_lan_io_classes())) {
        fmt::print(stderr, "vxi11_bench: the LAN I/O object cannot be registered\n");
        return kExitUsage;
    }
    if (!memory_child_address.empty()) return memory_child(memory_child_address, plan.block_bytes, plan.timeout_ms);
    plan.placement = spread ? "clients and server where the scheduler puts them" : pin_to_one_cpu();

    std::erase(clients, "ours");
    clients.insert(clients.begin(), "ours");  // the ratios need ours, and ours first
    std::sort(clients.begin() + 1, clients.end());
    clients.erase(std::unique(clients.begin(), clients.end()), clients.end());
    clients.emplace_back(kReference);

    PortMapperProcess port_mapper;
    std::string no_mapper;
    const bool want_mapper = std::any_of(clients.begin(), clients.end(),
                                         [](const std::string& c) { return c == "liblxi" || c == "pyvisa-py"; });
    bool mapper = want_mapper && port_mapper.ensure(!no_rpcbind, &no_mapper);

    zeta::sim::vxi11::ServerConfig config;
    const auto instrument = zeta::sim::Instrument::create();
    config.instruments.push_back({instrument, -1});
    plan.instrument = instrument.get();
    config.register_with_portmapper = mapper;
    std::string error;
    auto server = zeta::sim::vxi11::Server::start(config, &error);
    if (!server) {
        fmt::print(stderr, "vxi11_bench: the VXI-11 server does not start: {}\n", error);
        return kExitUsage;
    }
    if (mapper && !server->registered_with_portmapper()) {
        mapper = false;
        no_mapper = "the port mapper refused the registration (is another VXI-11 server registered?)";
    }
    if (want_mapper && !mapper) fmt::print("vxi11_bench: {}\n", no_mapper);
    if (port_mapper.started()) fmt::print("vxi11_bench: rpcbind started for this run\n");

    // Rounds in alternating order, so that a client that always ran first (or while the
    // machine was busier) is not favoured; each round connects anew.
    std::vector<Result> results(clients.size());
    std::vector<ServerPath> paths = server_paths();
    for (std::size_t round = 0; round < plan.rounds; ++round) {
        std::vector<std::size_t> order(clients.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (round % 2 == 1) std::reverse(order.begin(), order.end());
        for (std::size_t i : order) {
            const std::string& c = clients[i];
            if (round > 0 && results[i].state != Result::State::ok) continue;
            fmt::print("vxi11_bench: round {} of {}: {}...\n", round + 1, plan.rounds, c);
            std::fflush(stdout);
            Result r = c == "ours"       ? run_ours(plan, server->core_port())
                       : c == "liblxi"   ? run_liblxi(plan, mapper)
                       : c == kReference ? run_direct(plan, instrument)
                                         : run_pyvisa(plan, mapper, python, script);
            if (c == "ours") run_server_paths(plan, server->core_port(), paths);
            if (round == 0 || r.state != Result::State::ok) {
                results[i] = std::move(r);
                continue;
            }
            results[i].idn_rates.insert(results[i].idn_rates.end(), r.idn_rates.begin(), r.idn_rates.end());
            results[i].block_seconds.insert(results[i].block_seconds.end(), r.block_seconds.begin(),
                                            r.block_seconds.end());
        }
    }
    print_report(plan, server->core_port(), results);
    print_server_paths(plan, results.front(), paths);
    bool memory_ok = true;
    if (memory_bytes > 0) {
        std::fflush(stdout);
        std::error_code ec;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        memory_ok = report_memory(ec ? std::string(argv[0]) : self, server->core_port(), memory_bytes, std::max(plan.timeout_ms, 120000u));
    }
    server->stop();

    const bool any_failed =
        std::any_of(results.begin(), results.end(), [](const Result& r) { return r.state == Result::State::failed; }) ||
        std::any_of(paths.begin(), paths.end(), [](const ServerPath& p) { return !p.error.empty(); }) || !memory_ok;
    return any_failed || results.front().state != Result::State::ok ? kExitFailure : kExitOk;
}

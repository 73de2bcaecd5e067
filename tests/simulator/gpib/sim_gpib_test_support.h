// Shared by the simulated GPIB library tests: the driver calls bound by dlsym from
// the built library (as a client binds them), a fixture with a fresh bus, and a
// scripted instrument that records what the bus does to it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/gpib/sim_gpib_control.h"
#include "simulator/instrument.h"
// Last: the driver's constants are macros with short names.
#include "simulator/gpib/sim_gpib.h"

namespace zeta::sim::gpib_test {

/// The driver calls of one library, bound by name.
struct Driver {
    // Binds every pointer or throws at the first name the library lacks, so a constructed Driver
    // has no null entries and the tests call through it without checks. The spellings differ for
    // ibfind and for the three status variables only.
    explicit Driver(void* handle, bool linux_names = false) : handle_(handle) {
        bind(ibask, "ibask");
        bind(ibclr, "ibclr");
        bind(ibcmd, "ibcmd");
        bind(ibconfig, "ibconfig");
        bind(ibdev, "ibdev");
        bind(ibeos, "ibeos");
        bind(ibeot, "ibeot");
        bind(ibfind, linux_names ? "ibfind" : "ibfindA");
        bind(iblines, "iblines");
        bind(ibln, "ibln");
        bind(ibloc, "ibloc");
        bind(ibonl, "ibonl");
        bind(ibpad, "ibpad");
        bind(ibpct, "ibpct");
        bind(ibrd, "ibrd");
        bind(ibrsc, "ibrsc");
        bind(ibrsp, "ibrsp");
        bind(ibsad, "ibsad");
        bind(ibsic, "ibsic");
        bind(ibsre, "ibsre");
        bind(ibtmo, "ibtmo");
        bind(ibtrg, "ibtrg");
        bind(ibwait, "ibwait");
        bind(ibwrt, "ibwrt");
        bind(DevClear, "DevClear");
        bind(FindLstn, "FindLstn");
        bind(PassControl, "PassControl");
        bind(ReadStatusByte, "ReadStatusByte");
        bind(Receive, "Receive");
        bind(SendIFC, "SendIFC");
        bind(Trigger, "Trigger");
        bind(TriggerList, "TriggerList");
        bind(ThreadIbsta, "ThreadIbsta");
        bind(ThreadIberr, "ThreadIberr");
        bind(ThreadIbcnt, "ThreadIbcnt");
        // These three are addresses of variables inside the library, not copies, so a later
        // dereference shows whatever the latest call stored there.
        bind(sta, linux_names ? "ibsta" : "user_ibsta");
        bind(err, linux_names ? "iberr" : "user_iberr");
        bind(cnt, linux_names ? "ibcnt" : "user_ibcnt");
    }

    int (*ibask)(int, int, int*) = nullptr;
    int (*ibclr)(int) = nullptr;
    int (*ibcmd)(int, const void*, long) = nullptr;
    int (*ibconfig)(int, int, int) = nullptr;
    int (*ibdev)(int, int, int, int, int, int) = nullptr;
    int (*ibeos)(int, int) = nullptr;
    int (*ibeot)(int, int) = nullptr;
    int (*ibfind)(const char*) = nullptr;
    int (*iblines)(int, short*) = nullptr;
    int (*ibln)(int, int, int, short*) = nullptr;
    int (*ibloc)(int) = nullptr;
    int (*ibonl)(int, int) = nullptr;
    int (*ibpad)(int, int) = nullptr;
    int (*ibpct)(int) = nullptr;
    int (*ibrd)(int, void*, long) = nullptr;
    int (*ibrsc)(int, int) = nullptr;
    int (*ibrsp)(int, char*) = nullptr;
    int (*ibsad)(int, int) = nullptr;
    int (*ibsic)(int) = nullptr;
    int (*ibsre)(int, int) = nullptr;
    int (*ibtmo)(int, int) = nullptr;
    int (*ibtrg)(int) = nullptr;
    int (*ibwait)(int, int) = nullptr;
    int (*ibwrt)(int, const void*, long) = nullptr;
    void (*DevClear)(int, Addr4882_t) = nullptr;
    void (*FindLstn)(int, const Addr4882_t*, Addr4882_t*, int) = nullptr;
    void (*PassControl)(int, Addr4882_t) = nullptr;
    void (*ReadStatusByte)(int, Addr4882_t, short*) = nullptr;
    void (*Receive)(int, Addr4882_t, void*, long, int) = nullptr;
    void (*SendIFC)(int) = nullptr;
    void (*Trigger)(int, Addr4882_t) = nullptr;
    void (*TriggerList)(int, const Addr4882_t*) = nullptr;
    int (*ThreadIbsta)() = nullptr;
    int (*ThreadIberr)() = nullptr;
    int (*ThreadIbcnt)() = nullptr;
    // Each points at one address, whichever thread reads it. Tests with several threads use the
    // ThreadIb functions for their own call's status.
    int* sta = nullptr;
    int* err = nullptr;
    int* cnt = nullptr;

    // Conveniences for the tests; the count comes from this thread's status words.
    int write(int ud, const std::string& text) { return ibwrt(ud, text.data(), static_cast<long>(text.size())); }
    // Returns just the bytes that arrived: with max 4 and two bytes left on the bus, the buffer is
    // cut from 4 to 2. The clamp keeps the resize within 0 and max whatever the count says. A
    // failed read gives the bytes counted so far, possibly none, so the status has to be checked
    // separately.
    std::string read(int ud, long max = 4096) {
        std::string buffer(static_cast<std::size_t>(max), '\0');
        ibrd(ud, buffer.data(), max);
        buffer.resize(static_cast<std::size_t>(std::clamp<long>(ThreadIbcnt(), 0, max)));
        return buffer;
    }

private:
    // T is deduced from the slot, as a function type for the calls and as int for the status
    // words, so one helper binds both kinds.
    template <typename T>
    void bind(T*& slot, const char* name) {
        void* p = dlsym(handle_, name);
        if (!p) throw std::runtime_error(std::string("missing ") + name);
        slot = reinterpret_cast<T*>(p);
    }
    // Borrowed: nothing here closes it. Its owner must keep the library loaded for as long as the
    // pointers are used.
    void* handle_;
};

/// An instrument whose answers the test scripts and which records every bus event.
class FakeInstrument final : public Instrument {
public:
    // One entry for each write the bus makes, so a driver call that is split into several shows up
    // as several entries.
    struct Write {
        std::string bytes;
        bool end;
    };

    /// Queues bytes for the next reads; the last one carries END.
    void answer(const std::string& bytes) {
        // Bytes go into one queue without message borders. Two answers queued before a read
        // therefore act as a single message, with END after the second one only.
        std::lock_guard lk(m_);
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        cv_.notify_all();
    }
    // No callback is made, since on_service_request drops it. The bus sees the change when it next
    // asks service_request() or polls.
    void set_status(std::uint8_t stb, bool srq) {
        std::lock_guard lk(m_);
        stb_ = stb;
        srq_ = srq;
    }
    // Gives a copy made under the lock, so a test can go through it while the bus keeps writing.
    std::vector<Write> writes() const {
        std::lock_guard lk(m_);
        return writes_;
    }
    int triggers() const {
        std::lock_guard lk(m_);
        return triggers_;
    }
    int clears() const {
        std::lock_guard lk(m_);
        return clears_;
    }

    void write(std::span<const std::uint8_t> bytes, bool end) override {
        std::lock_guard lk(m_);
        writes_.push_back({std::string(bytes.begin(), bytes.end()), end});
    }
    // Waits until something is queued, then hands over bytes up to max_bytes, the terminating
    // character or the end of the queue, whichever comes first. An abort or a timeout returns no
    // data and leaves the queue as it was.
    ReadResult read(std::size_t max_bytes, std::optional<std::uint8_t> term_char, std::chrono::milliseconds timeout,
                    const std::atomic<bool>* abort) override {
        std::unique_lock lk(m_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pending_.empty()) {
            if (abort && abort->load()) return {ReadResult::Status::aborted, {}, false, false};
            // A negative timeout never expires, so only data or the abort flag ends the wait. A
            // timeout of 0 on an empty queue returns at once.
            if (timeout.count() >= 0 && std::chrono::steady_clock::now() >= deadline)
                return {ReadResult::Status::timeout, {}, false, false};
            // Waiting releases the lock, so answer() can get in. The flag is a plain atomic that
            // does not signal this condition variable, so the wait wakes every millisecond or so
            // to look at it again.
            cv_.wait_for(lk, std::chrono::milliseconds(1));
        }
        ReadResult r;
        while (!pending_.empty() && r.data.size() < max_bytes) {
            const std::uint8_t c = pending_.front();
            pending_.pop_front();
            r.data.push_back(c);
            // The terminating character is delivered with the data and the rest stays queued:
            // "12,34\n" read up to a comma gives "12," and leaves "34\n".
            if (term_char && c == *term_char) {
                r.term_char = true;
                break;
            }
        }
        // END depends on the queue being empty, not on the piece being short. "0123456789" in
        // pieces of 4 gives END with "89", and "abcd" gives it at once though it fills the piece.
        r.end = pending_.empty();
        return r;
    }
    std::uint8_t serial_poll() override {
        std::lock_guard lk(m_);
        // Bit 0x40 is the request-service bit of a polled status byte. With status 0x10 and a
        // request pending the poll gives 0x50; the request is then cleared, so the next poll gives
        // 0x10.
        const std::uint8_t stb = static_cast<std::uint8_t>(stb_ | (srq_ ? 0x40 : 0));
        srq_ = false;
        return stb;
    }
    // Unread answer bytes are dropped, as after a real device clear, but the recorded writes stay
    // for the test to inspect.
    void device_clear() override {
        std::lock_guard lk(m_);
        ++clears_;
        pending_.clear();
    }
    void trigger() override {
        std::lock_guard lk(m_);
        ++triggers_;
    }
    void set_remote(bool on) override {
        std::lock_guard lk(m_);
        remote_ = on;
        if (!on) lockout_ = false;  // as the simulated analyzer does
    }
    void set_local_lockout(bool on) override {
        std::lock_guard lk(m_);
        lockout_ = on;
    }
    bool remote() const override {
        std::lock_guard lk(m_);
        return remote_;
    }
    bool local_lockout() const override {
        std::lock_guard lk(m_);
        return lockout_;
    }
    bool service_request() const override {
        std::lock_guard lk(m_);
        return srq_;
    }
    // The bus calls from here down to clear_received_messages are stubs with fixed answers, needed
    // only to make the class concrete.
    void on_service_request(std::function<void()>) override {}
    const InstrumentConfig& config() const override { return config_; }
    Faults faults() const override { return {}; }
    void set_faults(const Faults&) override {}
    void push_error(int, const std::string&) override {}
    std::vector<std::string> received_messages() const override { return {}; }
    std::optional<std::vector<std::uint8_t>> file(const std::string&) const override { return std::nullopt; }
    void put_file(const std::string&, std::vector<std::uint8_t>) override {}
    void set_signals(std::vector<Signal>) override {}
    void clear_received_messages() override {}

private:
    // Guards every field that changes, because tests and bus calls may run on different threads.
    // It is mutable so that const getters can lock it.
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::uint8_t> pending_;
    std::vector<Write> writes_;
    std::uint8_t stb_ = 0;
    bool srq_ = false;
    bool remote_ = false;
    bool lockout_ = false;
    int triggers_ = 0;
    int clears_ = 0;
    InstrumentConfig config_;
};

/// A fresh bus per test in the main library, with time limits at 1/100.
class SimGpibTest : public ::testing::Test {
protected:
    // gpib_ is bound from the handle of control_, so control_ has to stay declared first: members
    // are built in that order and destroyed in reverse.
    SimGpibTest() : control_(ZETA_SIM_GPIB_PATH), gpib_(control_.handle()) {}

    void SetUp() override {
        ASSERT_TRUE(control_.reset()) << control_.last_error();
        // Set after the reset, which may bring a scale from the environment. From here a T1s limit
        // lasts 10 ms.
        ASSERT_TRUE(control_.set_time_scale(0.01));
    }
    // Runs even when an assertion ended the test early, so devices and boards it added do not stay
    // on the bus.
    void TearDown() override { control_.reset(); }

    /// Replaces the bus; fails the test on a configuration error.
    void configure(const std::string& text) { ASSERT_TRUE(control_.configure(text)) << control_.last_error(); }

    /// A fake instrument attached at pad (and sad) of board 0.
    std::shared_ptr<FakeInstrument> fake(int pad, int sad = 0) {
        auto f = std::make_shared<FakeInstrument>();
        // The cast picks the attach overload that takes an instrument over the one that takes
        // option text. The test keeps its own pointer to script and inspect the device.
        EXPECT_TRUE(control_.attach(0, pad, sad, std::static_pointer_cast<Instrument>(f))) << control_.last_error();
        return f;
    }

    // T10s: 100 ms at the test scale, room for an analyzer that is busy under load.
    int open(int pad, int tmo = T10s, int sad = 0) {
        // The last two arguments turn END on for the final byte of writes and leave end-of-string
        // handling off. Nothing has to be attached at the address for this to succeed. On failure
        // the negative descriptor is still returned, as a fatal assertion cannot be used in a
        // function with a result.
        const int ud = gpib_.ibdev(0, pad, sad, tmo, 1, 0);
        EXPECT_GE(ud, 0) << "ibdev failed, iberr " << *gpib_.err;
        return ud;
    }

    int sta() const { return *gpib_.sta; }
    int err() const { return *gpib_.err; }
    int cnt() const { return *gpib_.cnt; }

    SimGpibControl control_;
    Driver gpib_;
};

}  // namespace zeta::sim::gpib_test

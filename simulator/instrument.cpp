// The simulated instrument as its transports see it: message framing, the input
// queue, one worker thread that executes messages in order (and waits in *WAI),
// the output buffer with the IEEE 488.2 exchange rules, the status byte and the
// service request line, and the faults.
#include "simulator/instrument.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "simulator/analyzer.h"
#include "simulator/command_table.h"
#include "simulator/scpi_parser.h"

namespace zeta::sim {

namespace {

using detail::Clock;

constexpr std::size_t kMaxReceived = 1000;
// How often a blocked read looks at its abort flag.
constexpr auto kAbortPoll = std::chrono::milliseconds(2);

// Everything the worker thread shares with the callers. The worker holds a
// reference of its own, so a handler that drops the last outside reference to the
// instrument does not pull the state away from under the thread.
class Core final : private detail::Host {
public:
    explicit Core(const InstrumentConfig& config) : analyzer_(config) {}

    void start(const std::shared_ptr<Core>& self) {
        thread_ = std::thread([self] { self->run(); });
    }

    void stop() {
        {
            std::lock_guard lk(m_);
            stop_ = true;
        }
        work_cv_.notify_all();
        read_cv_.notify_all();
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }

    // ---- message exchange ----------------------------------------------------------

    void write(std::span<const std::uint8_t> bytes, bool end) {
        std::unique_lock lk(m_);
        // A new message while an answer is unread interrupts that query.
        if (!bytes.empty() && framer_.idle() && output_present_) {
            clear_output();
            analyzer_.error(-410);
            update_status();
        }
        std::vector<detail::MessageFramer::Message> messages;
        framer_.feed(bytes, end, messages);
        for (auto& m : messages) enqueue(std::move(m));
        if (run_here()) {
            // Done in this thread; the worker only hears of what it must act on:
            // a service request to signal, an operation or a delayed answer to time.
            const bool wake = fire_ || analyzer_.pending_until() || readable_at_ > Clock::now();
            lk.unlock();
            if (wake) work_cv_.notify_all();
            return;
        }
        lk.unlock();
        work_cv_.notify_all();
    }

    ReadResult read(std::size_t max_bytes, std::optional<std::uint8_t> term_char, std::chrono::milliseconds timeout,
                    const std::atomic<bool>* abort) {
        std::unique_lock lk(m_);
        const bool forever = timeout.count() < 0;
        const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;
        for (;;) {
            const auto now = Clock::now();
            if (stop_) return ReadResult{ReadResult::Status::closed, {}, false, false};
            // An aborted read (its link gone, its client dropped) must not take an
            // answer that another link's query is waiting for.
            if (abort && abort->load()) return ReadResult{ReadResult::Status::aborted, {}, false, false};
            if (readable(now)) return take(max_bytes, term_char, lk);
            if (!forever && now >= deadline) {
                // Reading with nothing asked is an unterminated query. An instrument
                // that swallows its answers reports nothing.
                if (!answer_pending() && !faults_.never_answer) {
                    analyzer_.error(-420);
                    update_status();
                    lk.unlock();
                    work_cv_.notify_all();
                }
                return ReadResult{ReadResult::Status::timeout, {}, false, false};
            }
            auto wake = deadline;
            if (output_present_ && readable_at_ > now) wake = std::min(wake, readable_at_);
            if (abort) wake = std::min(wake, now + kAbortPoll);
            if (wake == Clock::time_point::max()) read_cv_.wait(lk);
            else read_cv_.wait_until(lk, wake);
        }
    }

    // ---- bus-level operations --------------------------------------------------------

    std::uint8_t serial_poll() {
        std::unique_lock lk(m_);
        analyzer_.advance();
        update_status();
        const std::uint8_t stb = static_cast<std::uint8_t>(stb_bits(Clock::now()) | (rqs_ ? detail::stb_rqs : 0));
        rqs_ = false;
        return stb;
    }

    std::uint8_t peek_status() const {
        std::lock_guard lk(m_);
        return static_cast<std::uint8_t>(stb_bits(Clock::now()) | (rqs_ ? detail::stb_rqs : 0));
    }

    void device_clear() {
        {
            std::lock_guard lk(m_);
            framer_.reset();
            input_.clear();
            clear_output();
            ++clear_generation_;
            memory_due_.reset();
            analyzer_.cancel_pending();
            update_status();
        }
        work_cv_.notify_all();
        read_cv_.notify_all();
    }

    void trigger() {
        {
            std::lock_guard lk(m_);
            analyzer_.start_sweep();
        }
        work_cv_.notify_all();
    }

    void set_remote(bool on) {
        std::lock_guard lk(m_);
        remote_ = on;
        if (!on) lockout_ = false;
    }
    void set_local_lockout(bool on) {
        std::lock_guard lk(m_);
        lockout_ = on;
    }
    bool remote() const {
        std::lock_guard lk(m_);
        return remote_;
    }
    bool local_lockout() const {
        std::lock_guard lk(m_);
        return lockout_;
    }
    bool service_request() const {
        std::lock_guard lk(m_);
        return rqs_;
    }
    void on_service_request(std::function<void()> handler) {
        std::lock_guard lk(m_);
        handler_ = std::move(handler);
    }
    int add_service_request_handler(std::function<void()> handler) {
        std::lock_guard lk(m_);
        const int id = ++next_listener_;
        listeners_.emplace(id, std::move(handler));
        return id;
    }
    void remove_service_request_handler(int id) {
        std::lock_guard lk(m_);
        listeners_.erase(id);
    }

    // ---- for tests and transports ------------------------------------------------------

    const InstrumentConfig& config() const { return analyzer_.config(); }

    Faults faults() const {
        std::lock_guard lk(m_);
        return faults_;
    }
    void set_faults(const Faults& f) {
        std::lock_guard lk(m_);
        faults_ = f;
        analyzer_.faults = f;
        delivered_ = 0;
    }

    void push_error(int number, const std::string& text) {
        {
            std::lock_guard lk(m_);
            analyzer_.error(number, text);
            update_status();
        }
        work_cv_.notify_all();
    }

    std::vector<std::string> received_messages() const {
        std::lock_guard lk(m_);
        return {received_.begin(), received_.end()};
    }
    void clear_received_messages() {
        std::lock_guard lk(m_);
        received_.clear();
    }

    std::optional<std::vector<std::uint8_t>> file(const std::string& name) const {
        std::unique_lock lk(m_);
        settle(lk);
        try {
            const auto* bytes = analyzer_.drives.find(analyzer_.drives.parse(name, analyzer_.default_drive));
            if (bytes) return *bytes;
        } catch (const detail::ScpiError&) {
        }
        return std::nullopt;
    }
    void put_file(const std::string& name, std::vector<std::uint8_t> bytes) {
        std::unique_lock lk(m_);
        settle(lk);
        try {
            analyzer_.drives.write(analyzer_.drives.parse(name, analyzer_.default_drive), std::move(bytes));
        } catch (const detail::ScpiError&) {
        }
    }

    void set_signals(std::vector<Signal> signals) {
        std::unique_lock lk(m_);
        settle(lk);
        analyzer_.set_signals(std::move(signals));
    }

private:
    // Lets the messages received so far run first, so that a caller sees their
    // effect (a file written by :MMEM:DATA, a state saved by *SAV). Not from the
    // worker itself, which would wait for its own message.
    void settle(std::unique_lock<std::mutex>& lk) const {
        if (std::this_thread::get_id() == worker_id_) return;
        read_cv_.wait(lk, [this] { return stop_ || (input_.empty() && !executing_); });
    }

    // Runs the one message just received in the caller's thread when nothing
    // could tell it from the worker running it: the worker is idle, the message
    // is alone and complete, no service request is due first, and none of its
    // units waits for an operation. The order and the effects are the worker's
    // (advance, status, execute); only the thread hand-off is saved. Caller
    // holds the lock.
    bool run_here() {
        if (stop_ || executing_ || firing_ || input_.size() != 1 || !framer_.idle()) return false;
        if (detail::message_may_wait(input_.front().units)) return false;
        // A memory command held back by the fault knob runs late, on the worker.
        if (faults_.memory_command_delay.count() > 0 && has_memory_command(input_.front())) return false;
        analyzer_.advance();
        update_status();
        if (fire_) return false;  // the worker signals it before the next message
        Pending message = std::move(input_.front());
        input_.pop_front();
        execute(message);
        return true;
    }

    struct Pending {
        std::vector<detail::Unit> units;
        bool has_query;
    };

    static bool has_memory_command(const Pending& message) {
        return std::any_of(message.units.begin(), message.units.end(), [](const detail::Unit& u) {
            if (u.common || u.query || u.nodes.empty()) return false;
            const std::string& head = u.nodes.front().name;
            return head.size() >= 4 && std::equal(head.begin(), head.begin() + 4, "MMEM", [](char a, char b) {
                       return std::toupper(static_cast<unsigned char>(a)) == b;
                   });
        });
    }

    // ---- Host ------------------------------------------------------------------------------

    bool wait_for_operations() override {
        const auto generation = clear_generation_;
        for (;;) {
            analyzer_.advance();
            const auto until = analyzer_.pending_until();
            if (!until) return true;
            if (stop_ || generation != clear_generation_) return false;
            update_status();
            fire_service_request(*worker_lock_);
            if (stop_ || generation != clear_generation_) return false;
            work_cv_.wait_until(*worker_lock_, *until);
        }
    }

    std::uint8_t status_byte() override {
        update_status();
        return static_cast<std::uint8_t>(stb_bits(Clock::now()) | (summary_ ? detail::stb_rqs : 0));
    }

    // ---- worker ----------------------------------------------------------------------------

    void run() {
        std::unique_lock lk(m_);
        worker_lock_ = &lk;
        worker_id_ = std::this_thread::get_id();
        while (!stop_) {
            analyzer_.advance();
            update_status();
            if (fire_service_request(lk)) continue;
            if (!input_.empty()) {
                if (faults_.memory_command_delay.count() > 0 && has_memory_command(input_.front())) {
                    if (!memory_due_) memory_due_ = Clock::now() + faults_.memory_command_delay;
                    if (Clock::now() < *memory_due_) {
                        work_cv_.wait_until(lk, *memory_due_);
                        continue;
                    }
                }
                memory_due_.reset();
                Pending message = std::move(input_.front());
                input_.pop_front();
                execute(message);
                continue;
            }
            std::optional<Clock::time_point> wake = analyzer_.pending_until();
            if (output_present_ && readable_at_ > Clock::now()) wake = std::min(wake.value_or(readable_at_), readable_at_);
            if (wake) work_cv_.wait_until(lk, *wake);
            else work_cv_.wait(lk);
        }
        worker_lock_ = nullptr;
    }

    void execute(const Pending& message) {
        const auto generation = clear_generation_;
        executing_ = true;
        executing_query_ = message.has_query;
        detail::Execution ex = detail::execute_message(analyzer_, *this, message.units);
        executing_ = false;
        if (ex.aborted || generation != clear_generation_ || stop_) {
            read_cv_.notify_all();
            return;
        }
        if (message.has_query) deliver(ex.answers);
        update_status();
        read_cv_.notify_all();
    }

    void deliver(const std::vector<std::string>& answers) {
        if (answers.empty() || faults_.never_answer) return;
        // The controller went on to the next message before this answer was ready.
        if (!input_.empty() || !framer_.idle()) {
            analyzer_.error(-410);
            return;
        }
        std::string text;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            if (i) text += ';';
            text += answers[i];
        }
        if (faults_.oversized_reply && text.size() + 1 < *faults_.oversized_reply)
            text.append(*faults_.oversized_reply - text.size() - 1, ' ');
        text += '\n';
        output_ = std::move(text);
        output_pos_ = 0;
        output_present_ = true;
        readable_at_ = Clock::now() + faults_.answer_delay;
    }

    // Calls the handler without the lock when the service request line went up.
    bool fire_service_request(std::unique_lock<std::mutex>& lk) {
        if (!fire_) return false;
        fire_ = false;
        if (!handler_ && listeners_.empty()) return false;
        auto handler = handler_;
        std::vector<std::function<void()>> more;
        for (const auto& [id, h] : listeners_) more.push_back(h);
        firing_ = true;
        lk.unlock();
        if (handler) handler();
        for (const auto& h : more) h();
        lk.lock();
        firing_ = false;
        return true;
    }

    // ---- exchange rules ---------------------------------------------------------------------

    void enqueue(detail::MessageFramer::Message message) {
        received_.push_back(message.overflow ? std::string() : message.bytes);
        while (received_.size() > kMaxReceived) received_.pop_front();
        Pending p;
        if (message.overflow) {
            detail::Unit too_long;
            too_long.error = -223;
            p.units.push_back(std::move(too_long));
        } else {
            p.units = detail::parse_message(message.bytes);
        }
        p.has_query = std::any_of(p.units.begin(), p.units.end(), [](const detail::Unit& u) { return u.query; });
        input_.push_back(std::move(p));
    }

    // An answer is on its way: unread, or owed by a message not yet done.
    bool answer_pending() const {
        if (output_present_) return true;
        if (executing_ && executing_query_) return true;
        return std::any_of(input_.begin(), input_.end(), [](const Pending& p) { return p.has_query; });
    }

    bool readable(Clock::time_point now) const { return output_present_ && now >= readable_at_; }

    void clear_output() {
        output_.clear();
        output_pos_ = 0;
        output_present_ = false;
    }

    ReadResult take(std::size_t max_bytes, std::optional<std::uint8_t> term_char, std::unique_lock<std::mutex>& lk) {
        ReadResult r;
        std::size_t n = std::min(max_bytes, output_.size() - output_pos_);
        if (term_char) {
            const auto at = output_.find(static_cast<char>(*term_char), output_pos_);
            if (at != std::string::npos && at < output_pos_ + n) {
                n = at - output_pos_ + 1;
                r.term_char = true;
            }
        }
        bool drop = false;
        if (faults_.drop_after_bytes) {
            const std::size_t budget = *faults_.drop_after_bytes - std::min(delivered_, *faults_.drop_after_bytes);
            if (n > budget) {
                n = budget;
                drop = true;
            }
        }
        r.data.assign(output_.begin() + static_cast<std::ptrdiff_t>(output_pos_),
                      output_.begin() + static_cast<std::ptrdiff_t>(output_pos_ + n));
        output_pos_ += n;
        delivered_ += n;
        if (drop) {
            // The connection goes; what was left of the answer goes with it. A new
            // connection gets the same number of bytes again.
            r.status = ReadResult::Status::closed;
            r.term_char = false;
            clear_output();
            delivered_ = 0;
        } else if (output_pos_ == output_.size()) {
            r.end = true;
            clear_output();
        }
        update_status();
        if (fire_) {
            lk.unlock();
            work_cv_.notify_all();
        }
        return r;
    }

    // ---- status ------------------------------------------------------------------------------

    std::uint8_t stb_bits(Clock::time_point now) const { return analyzer_.status_bits(readable(now)); }

    // Raises the service request on a rising edge of the summary; the request ends
    // with a serial poll or when its reason goes away.
    void update_status() {
        const bool summary = (stb_bits(Clock::now()) & analyzer_.sre & ~detail::stb_rqs) != 0;
        if (summary && !summary_) {
            rqs_ = true;
            fire_ = true;
        }
        if (!summary) rqs_ = false;
        summary_ = summary;
    }

    mutable std::mutex m_;
    std::condition_variable work_cv_;
    mutable std::condition_variable read_cv_;
    std::thread::id worker_id_;
    std::unique_lock<std::mutex>* worker_lock_ = nullptr;
    std::thread thread_;
    bool stop_ = false;
    bool firing_ = false;  // the worker is calling service request handlers

    detail::Analyzer analyzer_;
    Faults faults_;
    detail::MessageFramer framer_;
    std::deque<Pending> input_;
    std::uint64_t clear_generation_ = 0;
    std::optional<Clock::time_point> memory_due_;  // when the memory command in front may run
    bool executing_ = false;
    bool executing_query_ = false;

    std::string output_;
    std::size_t output_pos_ = 0;
    bool output_present_ = false;
    Clock::time_point readable_at_{};
    std::size_t delivered_ = 0;

    bool summary_ = false;
    bool rqs_ = false;
    bool fire_ = false;
    std::function<void()> handler_;
    std::map<int, std::function<void()>> listeners_;  // further transports in front of the same analyzer
    int next_listener_ = 0;
    bool remote_ = false;
    bool lockout_ = false;
    std::deque<std::string> received_;
};

class SimulatedInstrument final : public Instrument {
public:
    explicit SimulatedInstrument(const InstrumentConfig& config) : core_(std::make_shared<Core>(config)) {
        core_->start(core_);
    }
    ~SimulatedInstrument() override { core_->stop(); }

    void write(std::span<const std::uint8_t> bytes, bool end) override { core_->write(bytes, end); }
    ReadResult read(std::size_t max_bytes, std::optional<std::uint8_t> term_char, std::chrono::milliseconds timeout,
                    const std::atomic<bool>* abort) override {
        return core_->read(max_bytes, term_char, timeout, abort);
    }
    std::uint8_t serial_poll() override { return core_->serial_poll(); }
    std::uint8_t peek_status() const override { return core_->peek_status(); }
    void device_clear() override { core_->device_clear(); }
    void trigger() override { core_->trigger(); }
    void set_remote(bool remote) override { core_->set_remote(remote); }
    void set_local_lockout(bool lockout) override { core_->set_local_lockout(lockout); }
    bool remote() const override { return core_->remote(); }
    bool local_lockout() const override { return core_->local_lockout(); }
    bool service_request() const override { return core_->service_request(); }
    void on_service_request(std::function<void()> handler) override { core_->on_service_request(std::move(handler)); }
    int add_service_request_handler(std::function<void()> handler) override {
        return core_->add_service_request_handler(std::move(handler));
    }
    void remove_service_request_handler(int id) override { core_->remove_service_request_handler(id); }
    const InstrumentConfig& config() const override { return core_->config(); }
    Faults faults() const override { return core_->faults(); }
    void set_faults(const Faults& faults) override { core_->set_faults(faults); }
    void push_error(int number, const std::string& text) override { core_->push_error(number, text); }
    std::vector<std::string> received_messages() const override { return core_->received_messages(); }
    std::optional<std::vector<std::uint8_t>> file(const std::string& name) const override { return core_->file(name); }
    void put_file(const std::string& name, std::vector<std::uint8_t> bytes) override {
        core_->put_file(name, std::move(bytes));
    }
    void set_signals(std::vector<Signal> signals) override { core_->set_signals(std::move(signals)); }
    void clear_received_messages() override { core_->clear_received_messages(); }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<Instrument> Instrument::create(const InstrumentConfig& config) {
    return std::make_shared<SimulatedInstrument>(config);
}

}  // namespace zeta::sim

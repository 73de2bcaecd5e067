// A controller's view of one simulated instrument for the simulator's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/instrument.h"

namespace zeta::sim::test {

using namespace std::chrono_literals;

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

class Bench {
public:
    explicit Bench(const InstrumentConfig& config = {}) : in(Instrument::create(config)) {}

    /// Sends one message: its bytes, a line feed, END on the line feed.
    void send(std::string_view message) const { raw(std::string(message) + "\n", true); }
    void raw(std::string_view bytes, bool end) const {
        in->write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, end);
    }

    /// Reads one whole answer (up to END) and drops its final line feed; fails the
    /// test and returns "<timeout>" when none comes.
    std::string answer(std::chrono::milliseconds timeout = 5s) const {
        std::string out;
        for (;;) {
            const ReadResult r = in->read(1 << 16, std::nullopt, timeout);
            if (r.status != ReadResult::Status::ok) {
                ADD_FAILURE() << "no answer (status " << static_cast<int>(r.status) << ") after \"" << out << "\"";
                return "<timeout>";
            }
            out += text_of(r.data);
            if (r.end) break;
        }
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    std::string query(std::string_view message) const {
        send(message);
        return answer();
    }

    /// True when nothing becomes readable within the time.
    bool silent(std::chrono::milliseconds wait = 30ms) const {
        return in->read(1 << 16, std::nullopt, wait).status == ReadResult::Status::timeout;
    }

    /// Empties the error queue and returns the error numbers in order.
    std::vector<int> errors() const {
        std::vector<int> out;
        for (int i = 0; i < 40; ++i) {
            const std::string a = query(":SYST:ERR?");
            const int n = std::stoi(a);
            if (n == 0) break;
            out.push_back(n);
        }
        return out;
    }

    double number(std::string_view query_text) const { return std::stod(query(query_text)); }

    std::shared_ptr<Instrument> in;
};

}  // namespace zeta::sim::test

// The record of driver calls and the errors injected into them: every entry point
// writes one line after its call, and looks here first for an error it must fake.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zeta::sim::gpib {

class CallLog {
public:
    static CallLog& instance();

    void add(std::string line);
    std::string text() const;
    void clear();

    /// The entry point's name as injections know it (ibfindA and ibfind are one).
    static std::string_view canonical(std::string_view entry_point);
    /// True for the names of the driver calls this library exports.
    static bool known(std::string_view entry_point);

    void inject(std::string_view entry_point, int iberr, int count);
    /// The error the next call of the entry point must fail with, used up by asking.
    std::optional<int> take_injected(std::string_view entry_point);
    void clear_injections();

private:
    static constexpr std::size_t kMaxLines = 10000;
    struct Injection {
        int iberr;
        int left;
    };
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::map<std::string, Injection, std::less<>> injections_;
};

/// A short quoted view of bytes for the log: printable ASCII as it is, the rest escaped.
std::string preview(const void* bytes, long count);

}  // namespace zeta::sim::gpib

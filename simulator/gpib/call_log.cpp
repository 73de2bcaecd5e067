/*
 * Keeps a bounded in-memory log of driver calls and a table of errors to be faked, both behind one
 * mutex in a single process-wide object. A caller asks take_injected before it does its work and
 * hands the finished line to add afterwards; text joins the lines for reading. Injections are
 * stored under canonical names, so both spellings of the board lookup share one entry. The byte
 * preview keeps no state and needs no lock.
 */
#include "simulator/gpib/call_log.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace zeta::sim::gpib {

namespace {

constexpr std::size_t kPreviewBytes = 40;

// The size must equal the number of names: a spare slot would be an empty name that known()
// accepts.
constexpr std::array<std::string_view, 33> kEntryPoints{
    "ibask",  "ibclr",    "ibcmd",       "ibconfig",       "ibdev",       "ibeos",   "ibeot",
    "ibfind", "ibfindA",  "iblines",     "ibln",           "ibloc",       "ibonl",   "ibpad",
    "ibpct",  "ibrd",     "ibrsc",       "ibrsp",          "ibsad",       "ibsic",   "ibsre",
    "ibtmo",  "ibtrg",    "ibwait",      "ibwrt",          "DevClear",    "FindLstn", "PassControl",
    "ReadStatusByte", "Receive", "SendIFC", "Trigger", "TriggerList"};

}  // namespace

CallLog& CallLog::instance() {
    static CallLog log;
    return log;
}

void CallLog::add(std::string line) {
    std::lock_guard lk(mutex_);
    lines_.push_back(std::move(line));
    while (lines_.size() > kMaxLines) lines_.pop_front();
}

std::string CallLog::text() const {
    std::lock_guard lk(mutex_);
    std::string out;
    for (const auto& l : lines_) {
        out += l;
        out += '\n';
    }
    return out;
}

void CallLog::clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
}

std::string_view CallLog::canonical(std::string_view entry_point) {
    return entry_point == "ibfindA" ? std::string_view("ibfind") : entry_point;
}

bool CallLog::known(std::string_view entry_point) {
    return std::find(kEntryPoints.begin(), kEntryPoints.end(), entry_point) != kEntryPoints.end();
}

void CallLog::inject(std::string_view entry_point, int iberr, int count) {
    std::lock_guard lk(mutex_);
    const std::string name(canonical(entry_point));
    if (count <= 0) injections_.erase(name);
    else injections_[name] = Injection{iberr, count};
}

std::optional<int> CallLog::take_injected(std::string_view entry_point) {
    std::lock_guard lk(mutex_);
    if (injections_.empty()) return std::nullopt;
    auto it = injections_.find(canonical(entry_point));
    if (it == injections_.end()) return std::nullopt;
    const int err = it->second.iberr;
    // inject stores only counts above zero, so this reaches zero exactly: with left at 2, the
    // first call leaves 1 and the second erases the entry.
    if (--it->second.left == 0) injections_.erase(it);
    return err;
}

void CallLog::clear_injections() {
    std::lock_guard lk(mutex_);
    injections_.clear();
}

std::string preview(const void* bytes, long count) {
    if (!bytes) return "NULL";
    const auto* p = static_cast<const unsigned char*>(bytes);
    // A negative count shows no bytes; 50 bytes show the first 40 and then the dots that mark the
    // cut.
    const std::size_t n = std::min<std::size_t>(count < 0 ? 0 : static_cast<std::size_t>(count), kPreviewBytes);
    std::string out = "\"";
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == '"' || c == '\\') (out += '\\') += static_cast<char>(c);
        else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else out += fmt::format("\\x{:02X}", c);
    }
    out += '"';
    if (count > static_cast<long>(n)) out += "...";
    return out;
}

}  // namespace zeta::sim::gpib

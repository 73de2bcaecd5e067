// CliError, check() and the Context every command runs with.
#include <unistd.h>

#include <iostream>

#include "apps/zeta/cli.h"
#include "apps/zeta/session.h"
#include "platform/automation/error_info.h"

namespace zeta::cli {

using namespace automation;

CliError::CliError(int code, const std::string& message) : std::runtime_error(message), exit_code(code) {}

void check(HRESULT hr, std::string_view what) {
    if (succeeded(hr)) return;
    ErrorFields fields;
    if (ComPtr<IErrorInfo> info = take_error_info()) fields = read_error_fields(info.get());
    std::string description = fields.description.utf8();
    if (description.empty()) description = hresult_message(hr);
    // Server descriptions hold the member's message and the lower-level one on lines of
    // their own, and a wrapper and the core may both name the same member; one message is
    // one line on standard error, each part once.
    std::string line;
    std::string part;
    std::string last;
    auto flush_part = [&] {
        while (!part.empty() && part.back() == ' ') part.pop_back();
        if (part.empty() || part == last) {
            part.clear();
            return;
        }
        if (!line.empty()) line += line.back() == ':' ? " " : ": ";
        line += part;
        last = std::move(part);
        part.clear();
    };
    for (char c : description) {
        if (c == '\r' || c == '\n') {
            flush_part();
        } else if (c == '\t' || c == ' ') {
            // Tabs separate the items of the device-error text; one blank between words.
            if (!part.empty() && part.back() != ' ') part += ' ';
        } else {
            part += c;
        }
    }
    flush_part();
    description = std::move(line);
    CliError error(kExitFailure, what.empty() ? description : std::string(what) + ": " + description);
    error.hresult = hr;
    error.help_context = fields.help_context;
    error.help_file = fields.help_file.utf8();
    throw error;
}

Context::Context() : out_(&std::cout), err_(&std::cerr), err_terminal_(isatty(STDERR_FILENO) == 1) {}

Context::~Context() { close(); }

std::ostream& Context::out() { return *out_; }
std::ostream& Context::err() { return *err_; }
bool Context::err_is_terminal() const { return err_terminal_; }

void Context::set_streams(std::ostream* out, std::ostream* err, bool err_terminal) {
    out_ = out;
    err_ = err;
    err_terminal_ = err_terminal;
}

Session& Context::session() {
    if (!session_) session_ = std::make_unique<Session>(options, *err_, err_mutex_);
    return *session_;
}

ComPtr<server::IZetaEZ> Context::ez() { return session().connected(); }

ComPtr<server::IUtilities> Context::utilities() {
    session().connected();
    return session().utilities();
}

ComPtr<server::IZetaEZ> Context::unconnected_ez() { return session().server(); }

void Context::close() {
    if (session_) session_->close();
    session_.reset();
}

}  // namespace zeta::cli

/*
 * Turns HRESULT codes into text from one constant table that pairs each known code with its
 * symbolic name and a readable message. Name and message lookups share one search but differ on a
 * code the table lacks: the name comes back empty, while the message falls back to the code in
 * hex. HResultError takes its text from the same lookup unless the thrower supplies one, and keeps
 * the code beside it.
 */
#include "platform/automation/hresult.h"

#include <array>
#include <fmt/format.h>

namespace zeta::automation {
namespace {

struct CodeText {
    HRESULT code;
    std::string_view name;
    std::string_view message;
};

// The array length is deduced, so adding a code takes one new row. Messages are not unique: the
// four ZETA_E_IO codes share one text, and only the name or the hex form tells them apart.
constexpr std::array kCodes{
    CodeText{S_OK, "S_OK", "Success"},
    CodeText{S_FALSE, "S_FALSE", "Success (false)"},
    CodeText{E_NOTIMPL, "E_NOTIMPL", "Not implemented"},
    CodeText{E_NOINTERFACE, "E_NOINTERFACE", "No such interface supported"},
    CodeText{E_POINTER, "E_POINTER", "Invalid pointer"},
    CodeText{E_ABORT, "E_ABORT", "Operation aborted"},
    CodeText{E_FAIL, "E_FAIL", "Unspecified error"},
    CodeText{E_UNEXPECTED, "E_UNEXPECTED", "Catastrophic failure"},
    CodeText{E_ACCESSDENIED, "E_ACCESSDENIED", "Access is denied"},
    CodeText{E_HANDLE, "E_HANDLE", "The handle is invalid"},
    CodeText{E_OUTOFMEMORY, "E_OUTOFMEMORY", "Not enough memory"},
    CodeText{E_INVALIDARG, "E_INVALIDARG", "The parameter is incorrect"},
    CodeText{CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION", "Class does not support aggregation"},
    CodeText{CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE", "The module does not serve this class"},
    CodeText{REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG", "Class not registered"},
    CodeText{REGDB_E_READREGDB, "REGDB_E_READREGDB", "Could not read from the registry"},
    CodeText{REGDB_E_WRITEREGDB, "REGDB_E_WRITEREGDB", "Could not write to the registry"},
    CodeText{REGDB_E_KEYMISSING, "REGDB_E_KEYMISSING", "Registry key not found"},
    CodeText{CO_E_CLASSSTRING, "CO_E_CLASSSTRING", "Invalid class string"},
    CodeText{CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND", "The module of the class could not be loaded"},
    CodeText{CO_E_ERRORINDLL, "CO_E_ERRORINDLL", "The module of the class has no usable entry points"},
    CodeText{CONNECT_E_NOCONNECTION, "CONNECT_E_NOCONNECTION", "No connection for this cookie"},
    CodeText{CONNECT_E_ADVISELIMIT, "CONNECT_E_ADVISELIMIT", "The connection limit has been reached"},
    CodeText{CONNECT_E_CANNOTCONNECT, "CONNECT_E_CANNOTCONNECT", "The sink does not offer the event interface"},
    CodeText{TYPE_E_ELEMENTNOTFOUND, "TYPE_E_ELEMENTNOTFOUND", "Element not found"},
    CodeText{DISP_E_UNKNOWNINTERFACE, "DISP_E_UNKNOWNINTERFACE", "Unknown interface"},
    CodeText{DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND", "Member not found"},
    CodeText{DISP_E_PARAMNOTFOUND, "DISP_E_PARAMNOTFOUND", "Parameter not found"},
    CodeText{DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH", "Type mismatch"},
    CodeText{DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME", "Unknown name"},
    CodeText{DISP_E_NONAMEDARGS, "DISP_E_NONAMEDARGS", "No named arguments"},
    CodeText{DISP_E_BADVARTYPE, "DISP_E_BADVARTYPE", "Bad variable type"},
    CodeText{DISP_E_EXCEPTION, "DISP_E_EXCEPTION", "Exception occurred"},
    CodeText{DISP_E_OVERFLOW, "DISP_E_OVERFLOW", "Out of present range"},
    CodeText{DISP_E_BADINDEX, "DISP_E_BADINDEX", "Invalid index"},
    CodeText{DISP_E_ARRAYISLOCKED, "DISP_E_ARRAYISLOCKED", "Memory is locked"},
    CodeText{DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT", "Invalid number of parameters"},
    CodeText{DISP_E_PARAMNOTOPTIONAL, "DISP_E_PARAMNOTOPTIONAL", "Parameter not optional"},
    CodeText{ZETA_E_TOOLBAR, "ZETA_E_TOOLBAR", "Toolbar command failed"},
    CodeText{ZETA_E_IO_0, "ZETA_E_IO_0", "I/O operation failed"},
    CodeText{ZETA_E_IO_1, "ZETA_E_IO_1", "I/O operation failed"},
    CodeText{ZETA_E_IO_2, "ZETA_E_IO_2", "I/O operation failed"},
    CodeText{ZETA_E_IO_3, "ZETA_E_IO_3", "I/O operation failed"},
};

// Matches the whole code exactly and scans from the top, so the first row would win if a code were
// listed twice. The result points into the static table and needs no release.
const CodeText* find(HRESULT hr) {
    for (const auto& c : kCodes)
        if (c.code == hr) return &c;
    return nullptr;
}

}  // namespace

// The view refers to a string literal and stays valid for the whole run. Every row has a name, so
// an empty result means the code is not listed.
std::string_view hresult_name(HRESULT hr) {
    const auto* c = find(hr);
    return c ? c->name : std::string_view{};
}

// The cast prints the bit pattern, so a code held as a negative number gets no minus sign: E_FAIL
// gives 0x80004005.
std::string hresult_hex(HRESULT hr) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr)); }

// The result is never empty, which lets hresult_from_current_exception use it in place of missing
// exception text.
std::string hresult_message(HRESULT hr) {
    if (const auto* c = find(hr)) return std::string(c->message);
    return "Unknown error " + hresult_hex(hr);
}

HResultError::HResultError(HRESULT hr) : std::runtime_error(hresult_message(hr)), hr_(hr) {}
// The given text replaces the table's message entirely, even when it is empty. A success code is
// accepted here too; read_current_exception swaps it for its fallback.
HResultError::HResultError(HRESULT hr, const std::string& what) : std::runtime_error(what), hr_(hr) {}

}  // namespace zeta::automation

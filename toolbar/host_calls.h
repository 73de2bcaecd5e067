// Calls into the office hosts and the analyzer server as the toolbar makes them.
//
// The hosts are reached only through IDispatch by member name (any host offering the
// members serves); a failing member throws automation::HResultError carrying the
// host's description, so that a transfer stops at the failing step and the caller
// reports the host's own text. The analyzer server is called through IZetaEZ, and a
// failing call throws in the same way with the server's description.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer_server/interfaces.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/hresult.h"
#include "platform/automation/variant.h"

namespace zeta::toolbar {

using automation::Bstr;
using automation::ComPtr;
using automation::HRESULT;
using automation::IDispatch;
using automation::Variant;

/// A property's value (with index arguments) or a method's result.
Variant get(IDispatch* object, std::u16string_view name, std::initializer_list<Variant> args = {});
/// The object a property or method gives; throws when it gives none.
ComPtr<IDispatch> object(IDispatch* object, std::u16string_view name, std::initializer_list<Variant> args = {});
/// Writes a property (index arguments first, the value last).
void put(IDispatch* object, std::u16string_view name, const Variant& value, std::initializer_list<Variant> index = {});
/// Calls a method; its result.
Variant call(IDispatch* object, std::u16string_view name, std::initializer_list<Variant> args = {});

/// Throws HResultError with the thread's error description (or the code's text) when
/// hr fails.
void check(HRESULT hr);

Variant text(std::u16string_view s);
Variant text(const std::string& utf8);
/// A host Boolean.
Variant boolean(bool b);
Variant integer(std::int32_t n);

/// The UTF-8 text of a string value ("" for anything else).
std::string utf8_of(const Variant& v);
/// True for a host Boolean True (or a non-zero number).
bool truth_of(const Variant& v);

/// "A", "Z", "AA", ... for column 1, 26, 27, ...
std::string column_letters(std::int32_t column);
/// "B2" for row 2, column 2.
std::string a1(std::int32_t row, std::int32_t column);

/// The I/O timeout of the server's utilities object raised for the duration of a
/// scope and put back on every way out of it. The raise happens only when the
/// current timeout is below the required one.
class TimeoutRaise {
public:
    TimeoutRaise(server::IUtilities* utilities, std::int32_t required_ms);
    ~TimeoutRaise();
    TimeoutRaise(const TimeoutRaise&) = delete;
    TimeoutRaise& operator=(const TimeoutRaise&) = delete;
    bool raised() const { return raised_; }
    /// Puts the old timeout back now (the destructor then does nothing); throws when
    /// the server refuses it.
    void restore();

private:
    server::IUtilities* utilities_;
    std::int32_t old_ = 0;
    bool raised_ = false;
};

}  // namespace zeta::toolbar

// Pieces the I/O objects addressed by text (the LAN and the simulated-instrument
// objects) share: the settings they persist, with the Properties table, Load and
// Save built from them, and Output/Enter/Query/Writer through the utility object.
//
//   HRESULT CMyIO::properties(Variant* v) { ... return io::persisted_properties(current_settings(), v); }
//   HRESULT CMyIO::load(IPropertyBag* bag) {
//       return io::load_persisted(bag, self(), [&](const std::u16string& a) { ... }, errors_.source());
//   }
//   HRESULT CMyIO::Output(const Variant& data) {
//       if (!open_link(...)) return NVLIO_E_FAILED;
//       return io::output_through(utility_.get(), self(), data, errors_);
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/property_bag.h"
#include "platform/automation/variant.h"

namespace zeta::io {

/// One persisted setting: its name in the bag and in the Properties table, and the
/// type it is kept as.
struct PersistedSetting {
    std::u16string_view name;
    automation::VARTYPE vt;
};

/// The settings an addressed I/O object lists in Properties and keeps by Load/Save,
/// in this order.
inline constexpr PersistedSetting kAddressedIOPersisted[] = {
    {u"LogInterface", automation::VT_BOOL}, {u"InstanceName", automation::VT_BSTR},
    {u"BufferSize", automation::VT_I4},     {u"ReadTerminator", automation::VT_I2},
    {u"Timeout", automation::VT_I4},        {u"WriteTerminator", automation::VT_I2},
    {u"Address", automation::VT_BSTR},
};

/// The current values of the settings of kAddressedIOPersisted.
struct AddressedIOSettings {
    bool log_interface = false;
    std::u16string instance_name;
    std::int32_t buffer_size = 0;
    std::int16_t read_terminator = 0;
    std::int32_t timeout_ms = 0;
    std::int16_t write_terminator = 0;
    std::u16string address;  ///< empty when the object has none
};

/// The Properties table of values: a two-column array of VARIANT, one row per
/// setting (name, value) in the order of kAddressedIOPersisted. E_POINTER when
/// table is null, E_FAIL when it cannot be built.
automation::HRESULT persisted_properties(const AddressedIOSettings& values, automation::Variant* table) noexcept;

/// Applies the settings found in bag through io's property setters, in order. A
/// setting the bag lacks or that does not convert to its type keeps its value; a
/// non-empty Address is handed to set_address (an object decides itself whether
/// it takes it). E_POINTER when bag or io is null; a thrown exception becomes a
/// failure with error information of IInitialize from source.
automation::HRESULT load_persisted(automation::IPropertyBag* bag, IIO* io,
                                   const std::function<void(const std::u16string&)>& set_address,
                                   std::u16string_view source) noexcept;

/// Writes every setting of values into bag, in order; the first failing write's
/// code. E_POINTER when bag is null.
automation::HRESULT save_persisted(automation::IPropertyBag* bag, const AddressedIOSettings& values) noexcept;

// ---- exchanges through the utility object ----
// The caller has checked its own connection first; these report failures for IIO
// with the member's help context through errors.

/// IIO Output: utility->OutputData(io, data).
automation::HRESULT output_through(IIOUtility* utility, IIO* io, const automation::Variant& data,
                                   const IOErrorReporter& errors) noexcept;
/// IIO Enter: utility->EnterData(io, result, format).
automation::HRESULT enter_through(IIOUtility* utility, IIO* io, automation::Variant* result,
                                  const automation::Bstr& format, const IOErrorReporter& errors) noexcept;
/// IIO Query: OutputData of command, then EnterData with format "K".
automation::HRESULT query_through(IIOUtility* utility, IIO* io, const automation::Variant& command,
                                  automation::Variant* result, const IOErrorReporter& errors) noexcept;
/// IIO get_Writer: a new message builder writing to io; *value is null on failure
/// ("Can not create an IWrite Object."). E_POINTER when value is null.
automation::HRESULT writer_for(IIO* io, IWrite** value, const IOErrorReporter& errors) noexcept;

}  // namespace zeta::io

// The parts of the I/O object base (io_object.h) that are no template: the settings
// every object persists, the Properties table and Save built from them, the
// message builder of Writer, and the registration and connect helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "io_contract/errors.h"
#include "platform/automation/class_factory.h"
#include "platform/io_library/io_manager.h"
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

/// The settings every I/O object lists in Properties and keeps by Load/Save, in
/// this order; an object's own settings follow them, and Address comes last.
inline constexpr PersistedSetting kIOPersisted[] = {
    {u"LogInterface", automation::VT_BOOL}, {u"InstanceName", automation::VT_BSTR},
    {u"BufferSize", automation::VT_I4},     {u"ReadTerminator", automation::VT_I2},
    {u"Timeout", automation::VT_I4},        {u"WriteTerminator", automation::VT_I2},
};
inline constexpr PersistedSetting kAddressPersisted{u"Address", automation::VT_BSTR};

/// One persisted setting with its current value.
struct PersistedRow {
    PersistedSetting setting;
    automation::Variant value;
};

/// The Properties table of values: a two-column array of VARIANT, one row per
/// setting (name, value) in the order of rows. E_POINTER when table is null,
/// E_FAIL when it cannot be built.
automation::HRESULT persisted_table(const std::vector<PersistedRow>& rows, automation::Variant* table) noexcept;

/// Writes every row into bag, in order; the first failing write's code. E_POINTER
/// when bag is null.
automation::HRESULT save_rows(automation::IPropertyBag* bag, const std::vector<PersistedRow>& rows) noexcept;

// ---- the message builder ----

/// IIO get_Writer: a new message builder writing to io; *value is null on failure
/// ("Can not create an IWrite Object."). E_POINTER when value is null.
automation::HRESULT writer_for(IIO* io, IWrite** value, const IOErrorReporter& errors) noexcept;

// ---- registration ----

/// What register_io_object keeps between calls: one per I/O object class.
struct IORegistration {
    std::mutex mutex;
    bool class_registered = false;
    bool kind_registered = false;
};

/// Enters the I/O library's classes, then entry in this process's local class table
/// (a failure says class_failure) and kind in the I/O manager's table, each once per
/// state. Idempotent and thread-safe; returns the first failure, with error
/// information from the class's program identifier.
automation::HRESULT register_io_object(IORegistration& state, const automation::ClassEntry& entry, IOKind kind,
                                       std::u16string_view class_failure) noexcept;

/// A new object of entry's class connected to address; null with the failure in *hr
/// (and thread error information) when it cannot be made or connected.
automation::ComPtr<IIO> connect_new(const automation::ClassEntry& entry, std::string_view address,
                                    automation::HRESULT* hr) noexcept;
/// The I/O manager's connector for entry's class: connect_new as IOKind::connect takes it.
IOConnector connector_for(const automation::ClassEntry& entry);

}  // namespace zeta::io

// The NI-488 I/O server NvlNI488: GPIB I/O objects of the I/O contract over an
// NI-488.2 driver library loaded at run time (gpib_binding.h).
//
// Classes:
//   NvlNI488      {AFF8D8E9-CE0D-11D3-98BB-00108301CB39}, "NvlIONI488.GPIB.1" (current
//                 version of "NvlIONI488.GPIB"), threading model Both. Answers IIOGpib
//                 (default), IIO, IComponentInfo, IDispatch, IResponseSource,
//                 IPersistPropertyBag, ISupportErrorInfo (IIO, IIOGpib) and
//                 IConnectionPointContainer with the points IPropertyNotifySink,
//                 IIOEvents and ILogEvents (nothing is ever fired).
//   NvlNI488Init  {AFF8D8EA-CE0D-11D3-98BB-00108301CB39}, the initializer (IInitialize,
//                 INI488IOInit) each NvlNI488 object makes for itself; not registered.
//
// Type library NorvaleIONI488Lib {AFF8D8E8-CE0D-11D3-98BB-00108301CB39} 1.0, help file
// "NvlIOUtils.hlp", importing NvlIOUtils.
//
//   // a program that links the classes (zeta_ni488_server):
//   zeta::ni488::register_ni488_classes();          // local class + the "GPIB" I/O kind
//   ComPtr<IIOGpib> io = automation::create<IIOGpib>("NvlIONI488.GPIB");
//   io->Connect(Variant(u"GPIB0::18::INSTR"));
//
// The objects may be called from any thread: each serialises its own state and I/O,
// and every driver call is serialised process-wide with the reading of its status
// words.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "io_contract/interfaces.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/guid.h"

namespace zeta::ni488 {

using automation::Guid;
using automation::HRESULT;

inline constexpr automation::CLSID CLSID_NvlNI488 = Guid::literal("{AFF8D8E9-CE0D-11D3-98BB-00108301CB39}");
inline constexpr automation::CLSID CLSID_NvlNI488Init = Guid::literal("{AFF8D8EA-CE0D-11D3-98BB-00108301CB39}");
inline constexpr Guid LIBID_NorvaleIONI488Lib = Guid::literal("{AFF8D8E8-CE0D-11D3-98BB-00108301CB39}");
inline constexpr std::uint16_t kNI488LibMajor = 1;
inline constexpr std::uint16_t kNI488LibMinor = 0;

inline constexpr std::string_view kNI488ProgId = "NvlIONI488.GPIB.1";
inline constexpr std::string_view kNI488VersionIndependentProgId = "NvlIONI488.GPIB";
inline constexpr std::u16string_view kNI488ProgId16 = u"NvlIONI488.GPIB.1";

// Component texts.
inline constexpr std::u16string_view kManufacturer = u"Norvale Technologies";
inline constexpr std::u16string_view kDescription = u"Norvale Technologies NI-488 I/O Automation Server";
inline constexpr std::u16string_view kVersion = u"1, 0, 31, 0 (Wed Dec 13 04:30:46 MST 2000)";
inline constexpr std::u16string_view kInterfaceType = u"GPIB";

/// The initializer's second interface: hands it its owner's driver state record.
/// In this 64-bit system the record is named by a 32-bit token (the value
/// NI488Data points at), looked up among the live records.
struct INI488IOInit : automation::IDispatch {
    ZETA_INTERFACE("{AFF8D8FF-CE0D-11D3-98BB-00108301CB39}", automation::IDispatch);
    /// 1: "Used to set the NI488 common data."
    virtual HRESULT SetNI488(std::int32_t* NI488Data) = 0;

protected:
    ~INI488IOInit() = default;
};

/// The standard property-change sink; one of the three connection points.
struct IPropertyNotifySink : automation::IUnknown {
    ZETA_INTERFACE("{9BFBBC02-EFF1-101A-84ED-00AA00341D07}", automation::IUnknown);
    virtual HRESULT OnChanged(automation::DISPID dispid) = 0;
    virtual HRESULT OnRequestEdit(automation::DISPID dispid) = 0;

protected:
    ~IPropertyNotifySink() = default;
};

const automation::InterfaceTable<INI488IOInit>& dispatch_table(automation::dispatch_tag<INI488IOInit>);

/// Class factory creator of NvlNI488 (not aggregatable). Creation fails when the
/// driver library cannot be bound ("Could not load NI-488.2 Library.") or the
/// NvlUtilsObject cannot be made ("Could not create NvlUtilsObject object.").
HRESULT create_ni488(automation::IUnknown* outer, const Guid& riid, void** out) noexcept;

/// The module's class table: NvlNI488 only (NvlNI488Init is made by its owner).
std::span<const automation::ClassEntry> ni488_classes() noexcept;
/// The type library entry the module registers.
inline constexpr automation::TypeLibEntry kNI488TypeLibEntry{
    LIBID_NorvaleIONI488Lib, kNI488LibMajor, kNI488LibMinor, "Norvale I/O Automation Server for NI-488 I/O Library"};

/// The description of NorvaleIONI488Lib: INI488IOInit and the classes NvlNI488 ("NvlNI488
/// IIO Object."; IIO, IIOGpib default, sources IIOEvents default and ILogEvents) and
/// NvlNI488Init. Throws only when a member table cannot be built.
std::shared_ptr<const automation::LibraryDesc> ni488_type_library_desc();
/// Publishes NorvaleIONI488Lib (and NvlIOUtils) in this process's catalogue.
HRESULT publish_ni488_type_library(automation::ITypeLib** out = nullptr) noexcept;

/// The I/O manager's kind for GPIB addresses: objects by "NvlIONI488.GPIB", prefix
/// "GPIB", so that CreateIO and FindInstruments ("GPIB*") reach this server. Enters
/// it once per process (a kind of that name already registered is kept).
HRESULT register_gpib_io_kind() noexcept;

/// For programs and tests that link the classes: enters NvlNI488 in the local class
/// table (once), the I/O library's classes, the type library and the GPIB kind.
HRESULT register_ni488_classes() noexcept;

/// Live driver state records in this process (what instance names count).
long live_ni488_records() noexcept;

/// Why the last object made on this thread could not bind the driver library: the
/// loader's message or the first missing entry point; empty when it could.
std::string last_binding_failure();

}  // namespace zeta::ni488

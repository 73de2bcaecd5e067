// ZetaEventClass: a small public object that relays a request to stop a series of
// repeated measurements. FireStopRepeatedMeasurements raises the event
// StopRepeatedMeasurements (no arguments) to every sink connected to its connection
// point for __ZetaEventClass.
#pragma once

#include "platform/automation/connection_point.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/object.h"

namespace zeta::toolbar {

using automation::HRESULT;

/// The default interface.
struct _ZetaEventClass : automation::IDispatch {
    ZETA_INTERFACE("{6B1D4E2A-93C5-4F0B-A7E1-2C58D0B94F31}", automation::IDispatch);
    virtual HRESULT FireStopRepeatedMeasurements() = 0;

protected:
    ~_ZetaEventClass() = default;
};

/// The event interface (dispatch only): StopRepeatedMeasurements is member 1.
inline constexpr automation::Guid DIID___ZetaEventClass =
    automation::Guid::literal("{6B1D4E2B-93C5-4F0B-A7E1-2C58D0B94F31}");
inline constexpr automation::DISPID DISPID_StopRepeatedMeasurements = 1;

const automation::InterfaceTable<_ZetaEventClass>& dispatch_table(automation::dispatch_tag<_ZetaEventClass>);

class ZetaEventClass final
    : public automation::Object<ZetaEventClass, automation::DispatchImpl<_ZetaEventClass>,
                                automation::ConnectionPointContainer> {
public:
    ZetaEventClass() : stop_(add_connection_point(DIID___ZetaEventClass, automation::SinkKind::dispatch)) {}
    HRESULT FireStopRepeatedMeasurements() override;

private:
    automation::ConnectionPoint& stop_;
};

}  // namespace zeta::toolbar

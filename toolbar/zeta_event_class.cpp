/*
 * Publishes the default interface's method table for dispatch calls and passes its one method on
 * to the connection point that the constructor registered.
 */
#include "toolbar/zeta_event_class.h"

namespace zeta::toolbar {

using namespace automation;

const InterfaceTable<_ZetaEventClass>& dispatch_table(dispatch_tag<_ZetaEventClass>) {
    // Built once, on the first call; being static, it outlives the returned reference.
    static const InterfaceTable<_ZetaEventClass> table =
        describe_interface<_ZetaEventClass>(u"_ZetaEventClass", u"Relays a request to stop repeated measurements")
            .method(1, u"FireStopRepeatedMeasurements", &_ZetaEventClass::FireStopRepeatedMeasurements,
                    u"Raises StopRepeatedMeasurements to every connected client");
    return table;
}

HRESULT ZetaEventClass::FireStopRepeatedMeasurements() {
    // The event carries no arguments, hence the empty list; the caller receives this call's result
    // unchanged.
    return fire_dispatch_args(stop_, DISPID_StopRepeatedMeasurements, LOCALE_USER_DEFAULT, {});
}

}  // namespace zeta::toolbar

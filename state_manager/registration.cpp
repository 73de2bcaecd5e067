/*
 * Keeps one table of the module's creatable classes and serves it in two ways: as a span for the
 * module's entry points, and through LocalStateClasses, which registers the rows in this process
 * and revokes them again.
 */
#include "state_manager/registration.h"

#include "platform/automation/module.h"
#include "state_manager/instrument_state.h"
#include "state_manager/item_state_info.h"
#include "state_manager/state_info.h"

namespace zeta::state {

using namespace automation;

namespace {

constexpr ClassEntry kClasses[] = {
    {CLSID_ItemStateInfo, create_item_state_info, "NvlInstrumentState.ItemStateInfo.1",
     "NvlInstrumentState.ItemStateInfo", "ItemStateInfo Class", ThreadingModel::Apartment, LIBID_NvlInstrumentState},
    {CLSID_StateInfo, create_state_info, "NvlInstrumentState.StateInfo.1", "NvlInstrumentState.StateInfo",
     "StateInfo Class", ThreadingModel::Apartment, LIBID_NvlInstrumentState},
    {CLSID_InstrumentState, create_instrument_state, "NvlInstrumentState.InstrumentState.1",
     "NvlInstrumentState.InstrumentState", "InstrumentState Control", ThreadingModel::Apartment,
     LIBID_NvlInstrumentState},
};

}  // namespace

std::span<const ClassEntry> state_classes() noexcept { return kClasses; }

// A constructor returns no code, so the caller must check result(). If the second row fails,
// registered_ stays 1 and the third row is not tried.
LocalStateClasses::LocalStateClasses() noexcept {
    for (const ClassEntry& e : kClasses) {
        const HRESULT hr = register_local_class(e);
        if (failed(hr)) {
            hr_ = hr;
            break;
        }
        ++registered_;
    }
}

LocalStateClasses::~LocalStateClasses() {
    // Rows are registered from the front, so the first registered_ rows are exactly those to
    // revoke.
    for (std::size_t i = 0; i < registered_; ++i) revoke_local_class(kClasses[i].clsid);
}

}  // namespace zeta::state

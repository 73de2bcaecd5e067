// The C entries the core calls, each forwarding to the process driver.
#include "lan_drivers/hernlan.h"

#include <cstring>

#include "lan_drivers/sesscore.h"

namespace zeta::lan {

namespace {
// Like all entries here it is a plain function without a driver argument, so process_driver
// supplies the one instance that holds the sessions. The leading pointer is not used.
int drv_open(void*, int32_t primary, int32_t secondary, int32_t protocol, const char* host, const char* device,
             const NvConfig* config, NvSession* out) {
    return process_driver().open(primary, secondary, protocol, host, device, config, out);
}
int drv_close(NvSession s) { return process_driver().close(s); }
int drv_write(NvSession s, int32_t flags, uint32_t time, const void* data, uint32_t length, uint32_t* written) {
    return process_driver().write(s, flags, time, data, length, written);
}
int drv_read(NvSession s, int32_t flags, uint32_t time, int32_t term, void* buffer, uint32_t length,
             uint32_t* received, int32_t* reason) {
    return process_driver().read(s, flags, time, term, buffer, length, received, reason);
}
int drv_control(NvSession s, int32_t flags, uint32_t time, int32_t code, int32_t data_size, int32_t length,
                void* buffer) {
    return process_driver().control(s, flags, time, code, data_size, length, buffer);
}
int drv_lock(NvSession s, int32_t flags, uint32_t time) { return process_driver().lock(s, flags, time); }
int drv_unlock(NvSession s) { return process_driver().unlock(s); }
int drv_set_srq_handler(NvSession s, NvSrqHandler h, intptr_t arg) {
    return process_driver().set_srq_handler(s, h, arg);
}
int drv_set_intr_handler(NvSession s, NvIntrHandler h, intptr_t arg) {
    return process_driver().set_intr_handler(s, h, arg);
}
int drv_set_intr_cond(NvSession s, int32_t cond, int32_t value) {
    return process_driver().set_intr_cond(s, cond, value);
}
// Returns nothing. The hooks take effect when count_handler sees the first handler come or the
// last one go.
void drv_set_hooks(const NvHooks* hooks) { process_driver().set_hooks(hooks); }
int drv_abort(NvSession s) { return process_driver().abort(s); }

// The table stores all entries as one general function pointer type. The core has to cast each
// slot back to the entry's real type before calling it; C++ guarantees that this round trip keeps
// the pointer.
template <class F>
void (*slot(F f))(void) {
    return reinterpret_cast<void (*)(void)>(f);
}
}  // namespace

// Either pointer may be null, and its half is then skipped. When info is given, description must
// be a valid string.
void fill_driver_table(NvDriverTable* table, NvDriverInfo* info, const char* description) {
    if (table != nullptr) {
        // The static_cast checks the signature while compiling. The reinterpret_cast inside slot
        // would accept any function, so without the first cast a mismatch would show only when the
        // core makes the call.
        table->slot[NV_SLOT_OPEN] = slot(static_cast<NvOpenFn>(drv_open));
        table->slot[NV_SLOT_CLOSE] = slot(static_cast<NvCloseFn>(drv_close));
        table->slot[NV_SLOT_WRITE] = slot(static_cast<NvWriteFn>(drv_write));
        table->slot[NV_SLOT_READ] = slot(static_cast<NvReadFn>(drv_read));
        table->slot[NV_SLOT_CONTROL] = slot(static_cast<NvControlFn>(drv_control));
        // The reserved slots are set to null explicitly, as the caller's table may hold anything
        // before.
        table->slot[NV_SLOT_RESERVED1] = nullptr;
        table->slot[NV_SLOT_RESERVED2] = nullptr;
        table->slot[NV_SLOT_LOCK] = slot(static_cast<NvLockFn>(drv_lock));
        table->slot[NV_SLOT_UNLOCK] = slot(static_cast<NvUnlockFn>(drv_unlock));
        table->slot[NV_SLOT_SET_SRQ_HANDLER] = slot(static_cast<NvSetSrqHandlerFn>(drv_set_srq_handler));
        table->slot[NV_SLOT_SET_INTR_HANDLER] = slot(static_cast<NvSetIntrHandlerFn>(drv_set_intr_handler));
        table->slot[NV_SLOT_SET_INTR_COND] = slot(static_cast<NvSetIntrCondFn>(drv_set_intr_cond));
        table->slot[NV_SLOT_SET_HOOKS] = slot(static_cast<NvSetHooksFn>(drv_set_hooks));
        table->slot[NV_SLOT_ABORT] = slot(static_cast<NvAbortFn>(drv_abort));
    }
    if (info != nullptr) {
        // strncpy adds no zero when the text is cut, so the field is cleared first and its last
        // byte left alone: a field of 32 bytes would take 31 characters and the zero.
        std::memset(info->description, 0, sizeof info->description);
        std::strncpy(info->description, description, sizeof info->description - 1);
        info->interface_type = NV_LAN_TYPE;
    }
}

}  // namespace zeta::lan

/* The binary interface between a LAN driver (nvtcpi31, nvilan31) and the core
 * that loads it. The core dlopens the driver, looks up its *_getentry function
 * and calls it once; from then on it reaches the driver only through the entry
 * slots of the driver table. The driver reaches the core only through the hooks
 * record and the configuration record given to it here.
 *
 * Plain C so that the core and the driver can be built apart. Every entry
 * returns 0 or a driver error number (each driver lists its own; numbers
 * a server put into a reply's error field are passed through unchanged). */
#ifndef ZETA_PLATFORM_VELD_CORE_DRIVER_ABI_H
#define ZETA_PLATFORM_VELD_CORE_DRIVER_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** An open session as the core sees it: a token handed out by the driver's
 *  open entry, never an address. 0 is never a valid session. */
typedef uint64_t NvSession;

/** Flag bits of write, read and lock. */
enum {
    NV_FLAG_WAIT_LOCK = 1,   /**< wait for a lock held by another link */
    NV_FLAG_END = 8,         /**< assert END with the last byte of a write */
    NV_FLAG_TERMCHAR = 128   /**< read: the termination character is set */
};

/** Reason bits of a read. */
enum {
    NV_REASON_REQCNT = 1,    /**< the requested count was reached */
    NV_REASON_CHR = 2,       /**< the termination character was seen */
    NV_REASON_END = 4        /**< END was seen */
};

/** Configuration record, given with every open; only the first open of the
 *  process reads the timeouts and the report level. Every text is an optional
 *  (null = absent) zero-terminated integer text with automatic base (decimal,
 *  0 octal, 0x hexadecimal). */
typedef struct NvConfig {
    int32_t unit_word;            /**< copied into the LAN interface session's unit word */
    const char* client_timeout;   /**< seconds an I/O without a time limit may take; absent or negative: 120; 0: none */
    const char* server_timeout;   /**< seconds added to every I/O time for the RPC limit; absent, 0, negative: 25 */
    const char* report_level;     /**< error reports: 0 none, otherwise on (default 1) */
    const char* server_port;      /**< core channel port; absent: ask the port mapper */
    /** Milliseconds the link set-up of this open may take (TCP connections and link
     *  creation), read on every open; absent or 0: the LAN timeout bounds it. */
    const char* open_timeout;
} NvConfig;

/** Function the driver registers with the core to have interrupt delivery
 *  enabled (argument 1) or disabled (0). */
typedef void (*NvEnableFn)(int enable);

/** Hooks record, given to the set-hooks entry. The driver keeps the three
 *  pointers, replacing earlier ones. */
typedef struct NvHooks {
    /** Register (1) or unregister (0) a driver function with the core. Must be
     *  present before the first interrupt or SRQ handler is installed. */
    void (*register_hook)(NvEnableFn fn, int reg);
    /** Stores into *enabled whether interrupt delivery is enabled now. */
    void (*state_hook)(int* enabled);
    /** Receives each error report as one zero-terminated text; may be null. */
    void (*message_sink)(const char* text);
} NvHooks;

/** SRQ handler (session, argument) and interrupt handler (session, argument,
 *  condition, value), installed through their entries. */
typedef void (*NvSrqHandler)(NvSession session, intptr_t arg);
typedef void (*NvIntrHandler)(NvSession session, intptr_t arg, int32_t cond, int32_t value);

/* The entries, in the order of their slots. Times are in milliseconds, 0 meaning no limit. */
typedef int (*NvOpenFn)(void* unused, int32_t primary, int32_t secondary, int32_t protocol,
                        const char* host, const char* device, const NvConfig* config, NvSession* out);
typedef int (*NvCloseFn)(NvSession s);
typedef int (*NvWriteFn)(NvSession s, int32_t flags, uint32_t time, const void* data, uint32_t length,
                         uint32_t* written);
typedef int (*NvReadFn)(NvSession s, int32_t flags, uint32_t time, int32_t term_char, void* buffer,
                        uint32_t length, uint32_t* received, int32_t* reason);
typedef int (*NvControlFn)(NvSession s, int32_t flags, uint32_t time, int32_t code, int32_t data_size,
                           int32_t length, void* buffer);
typedef int (*NvLockFn)(NvSession s, int32_t flags, uint32_t time);
typedef int (*NvUnlockFn)(NvSession s);
typedef int (*NvSetSrqHandlerFn)(NvSession s, NvSrqHandler handler, intptr_t arg);
typedef int (*NvSetIntrHandlerFn)(NvSession s, NvIntrHandler handler, intptr_t arg);
typedef int (*NvSetIntrCondFn)(NvSession s, int32_t cond, int32_t value);
typedef void (*NvSetHooksFn)(const NvHooks* hooks);
typedef int (*NvAbortFn)(NvSession s);

/** The driver fills the NV_SLOT_COUNT consecutive pointer-sized slots of the
 *  core's table starting at NV_SLOT_FIRST and touches no other slot. Slot
 *  numbers are the byte offsets of the 32-bit table divided by 4. */
enum {
    NV_SLOT_OPEN = 50,
    NV_SLOT_CLOSE = 51,
    NV_SLOT_WRITE = 52,
    NV_SLOT_READ = 53,
    NV_SLOT_CONTROL = 54,
    NV_SLOT_RESERVED1 = 55,      /**< left null */
    NV_SLOT_RESERVED2 = 56,      /**< left null */
    NV_SLOT_LOCK = 57,
    NV_SLOT_UNLOCK = 58,
    NV_SLOT_SET_SRQ_HANDLER = 59,
    NV_SLOT_SET_INTR_HANDLER = 60,
    NV_SLOT_SET_INTR_COND = 61,
    NV_SLOT_SET_HOOKS = 62,
    NV_SLOT_ABORT = 63,
    NV_SLOT_FIRST = NV_SLOT_OPEN,
    NV_SLOT_COUNT = 14,
    NV_TABLE_SLOTS = 64          /**< the smallest table the core may pass */
};

/** The core's driver table: pointer-sized slots holding entry functions. */
typedef struct NvDriverTable {
    void (*slot[NV_TABLE_SLOTS])(void);
} NvDriverTable;

enum { NV_DESCRIPTION_SIZE = 26, NV_LAN_TYPE = 9 };

/** Driver information record, filled by *_getentry. */
typedef struct NvDriverInfo {
    uint8_t reserved0[36];                  /**< not touched by the driver */
    char description[NV_DESCRIPTION_SIZE];  /**< e.g. "The TCP/INST Heron Driver", zero-terminated */
    uint8_t reserved1[10];                  /**< not touched by the driver */
    int32_t interface_type;                 /**< NV_LAN_TYPE */
} NvDriverInfo;

/** nvtcpi_getentry / nvilan_getentry: fills the table and the information record.
 *  The two middle arguments are not read. */
typedef void (*NvGetEntryFn)(NvDriverTable* table, void* unused1, void* unused2, NvDriverInfo* info);

#ifdef __cplusplus
}
#endif

#endif

// The exported driver calls: each runs on the simulated bus, publishes the status
// words (process-wide and per thread), and writes a line to the call log. Built
// three times: with both the GPIB-32 and the Linux spellings; with
// ZETA_SIM_GPIB_LINUX_NAMES_ONLY for a library that offers only the Linux ones (and,
// with ZETA_SIM_GPIB_EXACT_BOARD_NAMES, finds a board only by its name as
// configured, "gpib0", as the Linux library does); and with
// ZETA_SIM_GPIB_STATUS_FUNCTIONS as well for a library that offers the status words
// only as functions (Ibsta() ..., ThreadIbsta() ...), as NI's library for Linux does.
#include <exception>
#include <string>

#include <fmt/format.h>

#include "platform/automation/export.h"
#include "simulator/gpib/bus.h"
#include "simulator/gpib/call_log.h"
#include "simulator/gpib/sim_gpib.h"

using zeta::sim::gpib::Bus;
using zeta::sim::gpib::CallLog;
using zeta::sim::gpib::Outcome;
using zeta::sim::gpib::preview;

// The status words live in hidden storage; the exported names are aliases of it,
// so user_ibsta and ibsta are one variable.
extern "C" {
// An alias must name a symbol defined in the same translation unit, by its linker name. The
// storage is therefore defined here, under C linkage, in every build, whichever spellings are
// exported below.
__attribute__((visibility("hidden"))) int zeta_sim_gpib_sta = 0;
__attribute__((visibility("hidden"))) int zeta_sim_gpib_err = 0;
__attribute__((visibility("hidden"))) int zeta_sim_gpib_cnt = 0;
// The long count has storage of its own: ibcnt is an int and ibcntl a long, so they cannot be
// aliases of one variable. publish keeps the two in step.
__attribute__((visibility("hidden"))) long zeta_sim_gpib_cntl = 0;
}

#ifdef ZETA_SIM_GPIB_STATUS_FUNCTIONS
// The loads pair with the atomic stores in publish, so a word read while another thread finishes a
// call is a whole value, though it may belong to that other call.
ZETA_EXPORT_C int Ibsta(void) { return __atomic_load_n(&zeta_sim_gpib_sta, __ATOMIC_SEQ_CST); }
ZETA_EXPORT_C int Iberr(void) { return __atomic_load_n(&zeta_sim_gpib_err, __ATOMIC_SEQ_CST); }
ZETA_EXPORT_C int Ibcnt(void) { return __atomic_load_n(&zeta_sim_gpib_cnt, __ATOMIC_SEQ_CST); }
ZETA_EXPORT_C long Ibcntl(void) { return __atomic_load_n(&zeta_sim_gpib_cntl, __ATOMIC_SEQ_CST); }
#else
ZETA_EXPORT_C int ibsta __attribute__((alias("zeta_sim_gpib_sta")));
ZETA_EXPORT_C int iberr __attribute__((alias("zeta_sim_gpib_err")));
ZETA_EXPORT_C int ibcnt __attribute__((alias("zeta_sim_gpib_cnt")));
ZETA_EXPORT_C long ibcntl __attribute__((alias("zeta_sim_gpib_cntl")));
#endif
#ifndef ZETA_SIM_GPIB_LINUX_NAMES_ONLY
ZETA_EXPORT_C int user_ibsta __attribute__((alias("zeta_sim_gpib_sta")));
ZETA_EXPORT_C int user_iberr __attribute__((alias("zeta_sim_gpib_err")));
ZETA_EXPORT_C int user_ibcnt __attribute__((alias("zeta_sim_gpib_cnt")));
ZETA_EXPORT_C long user_ibcntl __attribute__((alias("zeta_sim_gpib_cntl")));
#endif

namespace {

// Static TLS (initial-exec): the library is loaded with dlopen, and the leak checker
// of the sanitizer builds cannot walk dynamic TLS blocks safely.
[[gnu::tls_model("initial-exec")]] thread_local int t_sta = 0;
[[gnu::tls_model("initial-exec")]] thread_local int t_err = 0;
[[gnu::tls_model("initial-exec")]] thread_local long t_cnt = 0;

Bus& bus() { return Bus::instance(); }

// A negative err or cnt means that the call did not set that word, and the older value stays in
// both the thread's and the process's copy. The test is >= 0 and not > 0 because EDVR is error
// number 0. The thread's copies are touched by no other thread, so they remain one call's result
// when several threads use the library.
void publish(const Outcome& o) {
    t_sta = o.sta;
    __atomic_store_n(&zeta_sim_gpib_sta, o.sta, __ATOMIC_SEQ_CST);
    if (o.err >= 0) {
        t_err = o.err;
        __atomic_store_n(&zeta_sim_gpib_err, o.err, __ATOMIC_SEQ_CST);
    }
    if (o.cnt >= 0) {
        t_cnt = o.cnt;
        // ibcnt gets the count narrowed to int; ibcntl on the next line keeps the full long.
        __atomic_store_n(&zeta_sim_gpib_cnt, static_cast<int>(o.cnt), __ATOMIC_SEQ_CST);
        __atomic_store_n(&zeta_sim_gpib_cntl, o.cnt, __ATOMIC_SEQ_CST);
    }
}

// Runs one driver call: an injected error first, then the call itself (nothing may
// throw out of the library), then the status words and the log line.
template <typename Call, typename Args>
Outcome run(const char* name, Call call, Args args) {
    Outcome o;
    // Asking uses the injection up, so it is done exactly once per call. With an injected error
    // call() is skipped: the bus does not change and the caller's output arguments are not
    // written.
    const auto injected = CallLog::instance().take_injected(name);
    if (injected) {
        // A faked abort also carries the time-limit bit, as a real timeout would: EABO gives
        // 0x8000 + 0x4000 + 0x0100 = 0xC100, while ENOL gives 0x8100.
        o.sta = ERR | CMPL | (*injected == EABO ? TIMO : 0);
        o.err = *injected;
        // Zero, not "unset": ibcnt is cleared, and the argument formatters that preview received
        // bytes read nothing from a buffer that was never filled.
        o.cnt = 0;
    } else {
        try {
            o = call();
        } catch (const std::exception&) {
            // Starts from a fresh Outcome so that nothing half done is published. The result has
            // ERR without CMPL, which tells it apart from an injected EDVR.
            o = Outcome{};
            o.sta = ERR;
            o.err = EDVR;
        }
    }
    // Published before the log line is built, so a failure while formatting cannot keep the status
    // words from the caller.
    publish(o);
    try {
        // Only the words this call set: a stale iberr would read as this call's error.
        std::string line = fmt::format("{}({}) -> ibsta=0x{:04X}", name, args(o), o.sta);
        // ENOL injected into ibclr(32) gives a line that begins "ibclr(32) -> ibsta=0x8100 iberr=2
        // ibcnt=0" and ends with "(injected)".
        if (o.err >= 0) line += fmt::format(" iberr={}", o.err);
        if (o.cnt >= 0) line += fmt::format(" ibcnt={}", o.cnt);
        if (o.ud >= 0) line += fmt::format(" ud={}", o.ud);
        if (injected) line += " (injected)";
        // The log takes its lock only inside take_injected and add, not across call(), so a long
        // wait in one thread does not hold up the logging of others. Lines stand in the order in
        // which calls finished, not in which they began.
        CallLog::instance().add(std::move(line));
    } catch (const std::exception&) {
        // A log line that cannot be made is left out; the call itself stands.
    }
    return o;
}

// A null pointer has to be caught here: fmt throws on a null C string, and run would then leave
// the whole line out of the log.
std::string text_arg(const char* text) { return text ? fmt::format("\"{}\"", text) : std::string("NULL"); }

#ifdef ZETA_SIM_GPIB_EXACT_BOARD_NAMES
constexpr bool kExactBoardNames = true;
#else
constexpr bool kExactBoardNames = false;
#endif

// Shared by both spellings of the lookup. The name goes into the log as the client called it,
// while take_injected folds the two into one. Returns the descriptor and not the status word, so a
// client has to read ibsta for the full result.
int find_board(const char* name, const char* text) {
    return run(
               name, [&] { return bus().ibfind(text, kExactBoardNames); },
               [&](const Outcome&) { return text_arg(text); })
        .ud;
}

}  // namespace

// ---- status words per thread ----------------------------------------------------------------

ZETA_EXPORT_C int ThreadIbsta(void) { return t_sta; }
ZETA_EXPORT_C int ThreadIberr(void) { return t_err; }
// Narrowed to int like ibcnt; ThreadIbcntl returns the count in full.
ZETA_EXPORT_C int ThreadIbcnt(void) { return static_cast<int>(t_cnt); }
ZETA_EXPORT_C long ThreadIbcntl(void) { return t_cnt; }

// ---- traditional calls --------------------------------------------------------------------------

ZETA_EXPORT_C int ibfind(const char* name) { return find_board("ibfind", name); }
#ifndef ZETA_SIM_GPIB_LINUX_NAMES_ONLY
ZETA_EXPORT_C int ibfindA(const char* name) { return find_board("ibfindA", name); }
#endif

// Returns the new descriptor, unlike the calls below, which return ibsta.
ZETA_EXPORT_C int ibdev(int board, int pad, int sad, int tmo, int eot, int eos) {
    return run(
               "ibdev", [&] { return bus().ibdev(board, pad, sad, tmo, eot, eos); },
               [&](const Outcome&) {
                   // The secondary address and the end-of-string word are logged in hex because
                   // they are made of bit fields: 0x140A reads as REOS, BIN and the line feed byte
                   // 0x0A.
                   return fmt::format("{}, {}, 0x{:X}, {}, {}, 0x{:X}", board, pad, sad, tmo, eot, eos);
               })
        .ud;
}

// With online 0 a device descriptor ceases to be valid, so a client must not use ud after that;
// the log line still shows the number it had.
ZETA_EXPORT_C int ibonl(int ud, int online) {
    return run("ibonl", [&] { return bus().ibonl(ud, online); },
               [&](const Outcome&) { return fmt::format("{}, {}", ud, online); })
        .sta;
}

ZETA_EXPORT_C int ibask(int ud, int option, int* value) {
    return run("ibask", [&] { return bus().ibask(ud, option, value); },
               [&](const Outcome& o) {
                   // The value is read back only after a call that succeeded. After an error,
                   // above all an injected one where the bus was never asked, *value may still be
                   // uninitialised memory of the client.
                   if (!value || (o.sta & ERR)) return fmt::format("{}, 0x{:X}", ud, option);
                   return fmt::format("{}, 0x{:X}, -> {}", ud, option, *value);
               })
        .sta;
}

// On success iberr carries the previous setting, so a log line with iberr but without the ERR bit
// in ibsta is no failure. The same holds for the other setters that the header lists.
ZETA_EXPORT_C int ibconfig(int ud, int option, int value) {
    return run("ibconfig", [&] { return bus().ibconfig(ud, option, value); },
               [&](const Outcome&) { return fmt::format("{}, 0x{:X}, {}", ud, option, value); })
        .sta;
}

// Changing the limit from T10s to T1s logs "ibtmo(32, 11)" with iberr=13, the old code, and not an
// error 13.
ZETA_EXPORT_C int ibtmo(int ud, int tmo) {
    return run("ibtmo", [&] { return bus().ibtmo(ud, tmo); },
               [&](const Outcome&) { return fmt::format("{}, {}", ud, tmo); })
        .sta;
}

ZETA_EXPORT_C int ibeos(int ud, int eos) {
    return run("ibeos", [&] { return bus().ibeos(ud, eos); },
               [&](const Outcome&) { return fmt::format("{}, 0x{:X}", ud, eos); })
        .sta;
}

ZETA_EXPORT_C int ibeot(int ud, int eot) {
    return run("ibeot", [&] { return bus().ibeot(ud, eot); },
               [&](const Outcome&) { return fmt::format("{}, {}", ud, eot); })
        .sta;
}

ZETA_EXPORT_C int ibpad(int ud, int pad) {
    return run("ibpad", [&] { return bus().ibpad(ud, pad); },
               [&](const Outcome&) { return fmt::format("{}, {}", ud, pad); })
        .sta;
}

// Hex, because secondary addresses are given in their command form: 0x60 stands for secondary
// address 0.
ZETA_EXPORT_C int ibsad(int ud, int sad) {
    return run("ibsad", [&] { return bus().ibsad(ud, sad); },
               [&](const Outcome&) { return fmt::format("{}, 0x{:X}", ud, sad); })
        .sta;
}

ZETA_EXPORT_C int ibrsc(int ud, int request) {
    return run("ibrsc", [&] { return bus().ibrsc(ud, request); },
               [&](const Outcome&) { return fmt::format("{}, {}", ud, request); })
        .sta;
}

ZETA_EXPORT_C int ibsre(int ud, int enable) {
    return run("ibsre", [&] { return bus().ibsre(ud, enable); },
               [&](const Outcome&) { return fmt::format("{}, {}", ud, enable); })
        .sta;
}

ZETA_EXPORT_C int ibwrt(int ud, const void* buffer, long count) {
    // The preview is made after the transfer, from the client's own buffer, so the buffer must
    // stay unchanged until ibwrt returns. The full count follows it, since the preview may be cut.
    return run("ibwrt", [&] { return bus().ibwrt(ud, buffer, count); },
               [&](const Outcome&) { return fmt::format("{}, {}, {}", ud, preview(buffer, count), count); })
        .sta;
}

ZETA_EXPORT_C int ibrd(int ud, void* buffer, long count) {
    return run("ibrd", [&] { return bus().ibrd(ud, buffer, count); },
               [&](const Outcome& o) {
                   // Previews the bytes that arrived and not the room offered: a 10-byte reply
                   // into a 256-byte buffer shows 10 bytes, then 256. What lies behind them may be
                   // uninitialised, and an unset count (negative) shows none.
                   return fmt::format("{}, {}, {}", ud, preview(buffer, o.cnt < 0 ? 0 : o.cnt), count);
               })
        .sta;
}

ZETA_EXPORT_C int ibcmd(int ud, const void* commands, long count) {
    // Command bytes go through the same text preview, so some look like characters: UNL (0x3F)
    // shows as ?, the listen address of device 5 (0x25) as %, and DCL as \x14.
    return run("ibcmd", [&] { return bus().ibcmd(ud, commands, count); },
               [&](const Outcome&) { return fmt::format("{}, {}, {}", ud, preview(commands, count), count); })
        .sta;
}

ZETA_EXPORT_C int ibclr(int ud) {
    return run("ibclr", [&] { return bus().ibclr(ud); }, [&](const Outcome&) { return fmt::format("{}", ud); }).sta;
}

ZETA_EXPORT_C int ibtrg(int ud) {
    return run("ibtrg", [&] { return bus().ibtrg(ud); }, [&](const Outcome&) { return fmt::format("{}", ud); }).sta;
}

ZETA_EXPORT_C int ibloc(int ud) {
    return run("ibloc", [&] { return bus().ibloc(ud); }, [&](const Outcome&) { return fmt::format("{}", ud); }).sta;
}

ZETA_EXPORT_C int ibpct(int ud) {
    return run("ibpct", [&] { return bus().ibpct(ud); }, [&](const Outcome&) { return fmt::format("{}", ud); }).sta;
}

ZETA_EXPORT_C int ibsic(int ud) {
    return run("ibsic", [&] { return bus().ibsic(ud); }, [&](const Outcome&) { return fmt::format("{}", ud); }).sta;
}

ZETA_EXPORT_C int ibrsp(int ud, char* status_byte) {
    return run("ibrsp", [&] { return bus().ibrsp(ud, status_byte); },
               [&](const Outcome& o) {
                   if (!status_byte || (o.sta & ERR)) return fmt::format("{}", ud);
                   // The cast keeps a status byte with its top bit set from being widened as a
                   // negative number where char is signed.
                   return fmt::format("{}, -> 0x{:02X}", ud, static_cast<unsigned char>(*status_byte));
               })
        .sta;
}

ZETA_EXPORT_C int iblines(int ud, short* lines) {
    return run("iblines", [&] { return bus().iblines(ud, lines); },
               [&](const Outcome& o) {
                   if (!lines || (o.sta & ERR)) return fmt::format("{}", ud);
                   // BusEOI is bit 15, the sign bit of a short; without the cast an asserted EOI
                   // line would be logged as a negative number.
                   return fmt::format("{}, -> 0x{:04X}", ud, static_cast<unsigned short>(*lines));
               })
        .sta;
}

ZETA_EXPORT_C int ibln(int ud, int pad, int sad, short* listener) {
    return run("ibln", [&] { return bus().ibln(ud, pad, sad, listener); },
               [&](const Outcome& o) {
                   // As in ibask, the answer is read only if there is somewhere it was put and the
                   // call did not fail.
                   if (!listener || (o.sta & ERR)) return fmt::format("{}, {}, {}", ud, pad, sad);
                   return fmt::format("{}, {}, {}, -> {}", ud, pad, sad, *listener);
               })
        .sta;
}

ZETA_EXPORT_C int ibwait(int ud, int mask) {
    // The mask is printed with the same four digits as ibsta, so the bits waited for can be
    // compared with the bits that ended the wait.
    return run("ibwait", [&] { return bus().ibwait(ud, mask); },
               [&](const Outcome&) { return fmt::format("{}, 0x{:04X}", ud, mask); })
        .sta;
}

// ---- IEEE 488.2 calls ---------------------------------------------------------------------------

namespace {

// Goes through unsigned short so that a high byte of 0x80 or more does not print as a negative
// number. Primary address 5 with secondary 0x60 gives 0x6005.
std::string address_text(Addr4882_t a) {
    return a == NOADDR ? std::string("NOADDR") : fmt::format("0x{:04X}", static_cast<unsigned short>(a));
}

std::string list_text(const Addr4882_t* list) {
    if (!list) return "NULL";
    std::string out = "{";
    // Reads no more than 32 entries, so a list without an end mark cannot run the log line on; it
    // then closes with dots.
    for (int i = 0; i < 32; ++i) {
        if (i) out += ", ";
        out += address_text(list[i]);
        // The end mark is printed too: an empty list shows as {NOADDR}, which differs from a null
        // one.
        if (list[i] == NOADDR) return out + "}";
    }
    return out + ", ...}";
}

}  // namespace

ZETA_EXPORT_C void SendIFC(int board) {
    // Like the other 488.2 calls this returns nothing, so the Outcome is dropped here and the
    // client learns of an error only from the status words that run has published.
    run("SendIFC", [&] { return bus().send_ifc(board); }, [&](const Outcome&) { return fmt::format("{}", board); });
}

ZETA_EXPORT_C void DevClear(int board, Addr4882_t address) {
    run("DevClear", [&] { return bus().dev_clear(board, address); },
        [&](const Outcome&) { return fmt::format("{}, {}", board, address_text(address)); });
}

ZETA_EXPORT_C void Trigger(int board, Addr4882_t address) {
    run("Trigger", [&] { return bus().trigger(board, address); },
        [&](const Outcome&) { return fmt::format("{}, {}", board, address_text(address)); });
}

ZETA_EXPORT_C void TriggerList(int board, const Addr4882_t* addresses) {
    run("TriggerList", [&] { return bus().trigger_list(board, addresses); },
        [&](const Outcome&) { return fmt::format("{}, {}", board, list_text(addresses)); });
}

ZETA_EXPORT_C void PassControl(int board, Addr4882_t address) {
    run("PassControl", [&] { return bus().pass_control(board, address); },
        [&](const Outcome&) { return fmt::format("{}, {}", board, address_text(address)); });
}

ZETA_EXPORT_C void ReadStatusByte(int board, Addr4882_t address, short* status_byte) {
    run("ReadStatusByte", [&] { return bus().read_status_byte(board, address, status_byte); },
        [&](const Outcome& o) {
            if (!status_byte || (o.sta & ERR)) return fmt::format("{}, {}", board, address_text(address));
            return fmt::format("{}, {}, -> 0x{:02X}", board, address_text(address), *status_byte);
        });
}

ZETA_EXPORT_C void Receive(int board, Addr4882_t address, void* buffer, long count, int termination) {
    run("Receive", [&] { return bus().receive(board, address, buffer, count, termination); },
        [&](const Outcome& o) {
            // As in ibrd, only the received bytes are shown. The termination is in hex: 0x100 is
            // STOPend, 0xA a stop at line feed.
            return fmt::format("{}, {}, {}, {}, 0x{:X}", board, address_text(address),
                               preview(buffer, o.cnt < 0 ? 0 : o.cnt), count, termination);
        });
}

ZETA_EXPORT_C void FindLstn(int board, const Addr4882_t* pads, Addr4882_t* results, int limit) {
    run("FindLstn", [&] { return bus().find_listeners(board, pads, results, limit); },
        [&](const Outcome& o) {
            std::string found = "{";
            // The count says how many results are valid, so no end mark is looked for in the
            // table. Listeners at 1 and 5 give {0x0001, 0x0005}; a null table, or a count that is
            // zero or unset, gives {}.
            for (long i = 0; results && i < o.cnt; ++i) found += (i ? ", " : "") + address_text(results[i]);
            return fmt::format("{}, {}, -> {}}}, {}", board, list_text(pads), found, limit);
        });
}

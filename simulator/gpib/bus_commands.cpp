// Bus commands and control: the IEEE 488.1 command interpreter (addressing,
// GTL, SDC, GET, TCT, LLO, DCL, serial poll mode), interface clear, the bus lines,
// listener checks, waiting for status, and the IEEE 488.2 calls built on them.
#include <algorithm>

#include "simulator/gpib/bus.h"
#include "simulator/gpib/sim_gpib.h"

namespace zeta::sim::gpib {

namespace {

// The longest address list the 488.2 calls read before they take it as unterminated.
constexpr int kMaxList = 4096;

// A 488.2 address: primary 0..30 in the low byte, none or 0x60..0x7E in the high byte.
bool split_address(short address, int& pad, int& sad) {
    // The cast to unsigned keeps the shift from dragging in sign bits: 0x6105 gives pad 5 and sad
    // 0x61. A list terminator or other stray value is refused here once its low byte exceeds 30.
    const auto a = static_cast<unsigned short>(address);
    pad = a & 0xFF;
    sad = (a >> 8) & 0xFF;
    return pad <= kMaxPad && valid_sad(sad);
}

// Runs commands that build() makes under the board lock, after the checks every
// command transfer needs: the board is controller in charge and someone is on the bus.
template <typename Build>
Outcome run_commands(Board& b, const Descriptor* desc, Build build, long* sent = nullptr) {
    // build() and interpret() run under the board lock, while the instruments are changed after it
    // is released. completed() calls finish() last, so the returned status already includes what
    // the effects did to the instruments.
    std::vector<Effect> effects;
    StatusProbe sp;
    {
        std::lock_guard lk(b.mutex);
        std::vector<std::uint8_t> bytes;
        // The order decides which error wins: ECIC before EARG before ENOL. build() does not run
        // at all when the board is not in charge, and nothing reaches interpret() unless build()
        // accepted the whole request.
        if (!b.cic) return failed(probe(b, desc), ECIC);
        if (!build(b, bytes)) return failed(probe(b, desc), EARG);
        // An empty command string passes even with no devices, so a zero-length ibcmd succeeds on
        // an empty bus.
        if (b.devices.empty() && !bytes.empty()) return failed(probe(b, desc), ENOL);
        b.interpret(bytes, effects);
        // Written only on success; on an error the caller's initial value stands.
        if (sent) *sent = static_cast<long>(bytes.size());
        sp = probe(b, desc);
    }
    apply_effects(effects);
    return completed(sp);
}

Outcome device_command(const Target& t, int command) {
    if (t.error >= 0) return bare_error(t.error);
    // These commands need a device address, so a board descriptor gets EARG. The lock is taken
    // because probe() reads board state.
    if (!t.device) {
        std::lock_guard lk(t.board->mutex);
        return failed(probe(*t.board, nullptr), EARG);
    }
    const Descriptor* d = t.device.get();
    return run_commands(*t.board, d, [&](const Board& b, std::vector<std::uint8_t>& out) {
        // TCT acts on the talker, so the device gets its talk address and no listener is set up.
        // For pad 5 without a secondary the bytes are 0x45 0x09.
        if (command == TCT) {
            out.push_back(static_cast<std::uint8_t>(TAD + d->pad));
            if (d->sad) out.push_back(static_cast<std::uint8_t>(d->sad));
        } else {
            // The other commands act on listeners. With the board at 0 and the device at 5, SDC
            // goes out as 0x3F 0x40 0x25 0x04; the leading UNL keeps earlier listeners from being
            // cleared too.
            address_listener(out, b, d->pad, d->sad);
        }
        out.push_back(static_cast<std::uint8_t>(command));
        return true;
    });
}

// Whether a listener answers at pad with sad (NO_SAD: primary only, ALL_SAD: any).
bool listener_at(const Board& b, int pad, int sad) {
    for (const auto& d : b.devices) {
        if (d->pad != pad) continue;
        // A device without a secondary address matches whatever secondary is asked for, as in
        // device_at(). With NO_SAD a device that has a secondary does not match.
        if (sad == ALL_SAD || d->sad == 0 || d->sad == sad) return true;
    }
    return false;
}

}  // namespace

// ---- devices and the interpreter ---------------------------------------------------------------

std::shared_ptr<Device> Board::device_at(int want_pad, int want_sad) const {
    std::shared_ptr<Device> primary;
    for (const auto& d : devices) {
        if (d->pad != want_pad) continue;
        // An exact match ends the search at once, so the primary-only fallback is used only after
        // the whole list has been checked. Asking for sad 0 never yields a device that has a
        // secondary address.
        if (d->sad == want_sad) return d;
        if (d->sad == 0) primary = d;
    }
    return primary;
}

// The caller holds the board mutex. Listener, talker and controller state changes at once, byte by
// byte, whereas instrument changes are appended to effects in bus order for the caller to apply
// after unlocking.
void Board::interpret(std::span<const std::uint8_t> bytes, std::vector<Effect>& effects) {
    for (const std::uint8_t raw : bytes) {
        // Commands are seven bits wide, so the top bit is dropped: 0xBF is handled as 0x3F, which
        // is UNL.
        const int c = raw & 0x7F;
        if (c < LAD) {
            switch (c) {
            case GTL:
                for (const auto& d : devices)
                    if (d->listener) effects.push_back({d->instrument, Effect::local});
                break;
            case SDC:
                for (const auto& d : devices)
                    if (d->listener) {
                        // Bytes read ahead before the clear must go, or the next read would hand
                        // out data from before it.
                        d->readahead.clear();
                        effects.push_back({d->instrument, Effect::clear});
                    }
                break;
            case GET:
                for (const auto& d : devices)
                    if (d->listener) effects.push_back({d->instrument, Effect::trigger});
                break;
            // tacs is set when the board's own talk address was the last one sent; passing control
            // to itself therefore leaves cic alone.
            case TCT:
                // Control goes to the addressed talker; the board waits as an idle controller.
                if (!tacs) cic = false;
                break;
            case LLO:
                // Lockout takes hold only while REN is asserted.
                if (ren) {
                    lockout = true;
                    // LLO is a universal command: it reaches all devices, addressed or not, unlike
                    // GTL, SDC and GET above.
                    for (const auto& d : devices) effects.push_back({d->instrument, Effect::lockout});
                }
                break;
            case DCL:
                for (const auto& d : devices) {
                    d->readahead.clear();
                    effects.push_back({d->instrument, Effect::clear});
                }
                break;
            case SPE: spoll = true; break;
            case SPD: spoll = false; break;
            default: break;  // PPC, PPU and unassigned commands change nothing here
            }
        } else if (c < TAD) {
            if (c == UNL) {
                for (const auto& d : devices) d->listener = false;
                lacs = false;
                // Forgetting the primary makes a secondary byte that follows UNL have no effect.
                // Talkers are untouched by UNL.
                last_primary = -1;
                continue;
            }
            const int n = c - LAD;
            last_primary = n;
            last_was_talk = false;
            // Listeners add up until UNL, so another listen address does not clear lacs. The talk
            // branch below assigns tacs instead, because a new talker replaces the old one.
            if (n == pad) lacs = true;
            for (const auto& d : devices)
                if (d->pad == n && d->sad == 0) {
                    // Only devices without a secondary address respond to the primary alone; the
                    // others wait for their secondary byte. Being addressed to listen while REN is
                    // up is also what puts a device in remote.
                    d->listener = true;
                    if (ren) effects.push_back({d->instrument, Effect::remote});
                }
        } else if (c < SAD) {
            if (c == UNT) {
                for (const auto& d : devices) d->talker = false;
                tacs = false;
                last_primary = -1;
                continue;
            }
            const int n = c - TAD;
            last_primary = n;
            last_was_talk = true;
            tacs = n == pad;
            // The assignment drops every earlier talker, including one with a secondary address at
            // this same primary, until its secondary byte arrives.
            for (const auto& d : devices) d->talker = d->pad == n && d->sad == 0;
        } else if (c != 0x7F && last_primary >= 0) {
            // last_primary is kept after a match, so several secondaries may follow one listen
            // address: 0x25 0x60 0x61 makes the devices at 5/0x60 and 5/0x61 listeners.
            for (const auto& d : devices) {
                if (d->pad != last_primary || d->sad != c) continue;
                if (last_was_talk) {
                    d->talker = true;
                } else {
                    d->listener = true;
                    if (ren) effects.push_back({d->instrument, Effect::remote});
                }
            }
        }
    }
    // ATN stays asserted after the last command byte; an empty string leaves the line as it was.
    if (!bytes.empty()) atn = true;
}

// ---- traditional calls ---------------------------------------------------------------------------

Outcome Bus::ibcmd(int ud, const void* commands, long count) {
    Target t = resolve(ud);
    if (t.error >= 0) return bare_error(t.error);
    const auto* p = static_cast<const std::uint8_t*>(commands);
    long sent = 0;
    Outcome o = run_commands(*t.board, t.device.get(), [&](const Board&, std::vector<std::uint8_t>& out) {
        // The arguments are checked inside build(), so a board that is not in charge reports ECIC
        // even for a bad buffer. A null pointer with count 0 is accepted as an empty string.
        if (count < 0 || (!p && count > 0)) return false;
        out.assign(p, p + count);
        return true;
    }, &sent);
    // sent is still 0 if run_commands failed, so ibcnt then becomes 0. An invalid descriptor
    // returned earlier and leaves ibcnt unchanged.
    o.cnt = sent;
    return o;
}

Outcome Bus::ibclr(int ud) { return device_command(resolve(ud), SDC); }
Outcome Bus::ibtrg(int ud) { return device_command(resolve(ud), GET); }
// Once control has gone to another talker, cic is false and later commands fail with ECIC until
// something such as ibsic restores it.
Outcome Bus::ibpct(int ud) { return device_command(resolve(ud), TCT); }

Outcome Bus::ibloc(int ud) {
    Target t = resolve(ud);
    if (t.error >= 0) return bare_error(t.error);
    // With REN up, the listen address that precedes GTL queues a remote effect first and the local
    // effect second, so their order in the list matters.
    if (t.device) return device_command(t, GTL);
    // The board itself is never in remote state here: it is the controller.
    std::lock_guard lk(t.board->mutex);
    return completed(probe(*t.board, nullptr));
}

Outcome Bus::ibsic(int ud) {
    Target t = resolve(ud);
    if (t.error >= 0) return bare_error(t.error);
    Board& b = *t.board;
    std::lock_guard lk(b.mutex);
    // The test is for system controller, not for controller in charge, because IFC is how a board
    // takes control back after passing it on.
    if (!b.system_controller) return failed(probe(b, t.device.get()), ESAC);
    // IFC: every interface function back to idle, the system controller in charge.
    for (const auto& d : b.devices) d->listener = d->talker = false;
    // REN, lockout and the devices' readahead are not part of this reset and keep their values.
    b.tacs = b.lacs = b.spoll = false;
    b.last_primary = -1;
    b.cic = true;
    b.atn = true;
    return completed(probe(b, t.device.get()));
}

Outcome Bus::iblines(int ud, short* lines) {
    Target t = resolve(ud);
    if (t.error >= 0) return bare_error(t.error);
    StatusProbe sp;
    StatusProbe srq;  // board-level, for the SRQ line
    // Only ATN, REN, NDAC and SRQ can be reported as asserted. The other lines are marked valid
    // below but always read as released.
    int asserted = 0;
    {
        std::lock_guard lk(t.board->mutex);
        const Board& b = *t.board;
        sp = probe(b, t.device.get());
        if (!lines) return failed(sp, EARG);
        // A device probe does not carry SRQI, so the SRQ line needs a second probe at board level.
        // finish() on it asks the instruments after the lock is released.
        srq = probe(b, nullptr);
        if (b.atn) asserted |= BusATN;
        if (b.ren) asserted |= BusREN;
        // Idle listeners hold NDAC until a data byte arrives.
        if (!b.devices.empty()) asserted |= BusNDAC;
    }
    if (srq.finish() & SRQI) asserted |= BusSRQ;
    *lines = static_cast<short>(asserted | ValidEOI | ValidATN | ValidSRQ | ValidREN | ValidIFC | ValidNRFD |
                                ValidNDAC | ValidDAV);
    return completed(sp);
}

Outcome Bus::ibln(int ud, int pad, int sad, short* listener) {
    Target t = resolve(ud);
    if (t.error >= 0) return bare_error(t.error);
    bool found = false;
    Outcome o = run_commands(*t.board, t.device.get(), [&](const Board& b, std::vector<std::uint8_t>& out) {
        if (!listener || pad < 0 || pad > kMaxPad || (sad != ALL_SAD && !valid_sad(sad))) return false;
        // The board's own address never counts as a listener, even if a device shares it. The
        // lookup happens under the board lock that run_commands holds.
        found = pad != b.pad && listener_at(b, pad, sad);
        out.push_back(UNL);
        out.push_back(static_cast<std::uint8_t>(LAD + pad));
        // Neither NO_SAD nor ALL_SAD is a byte to send. The probe for pad 5 alone is 0x3F 0x25
        // 0x3F, which unaddresses earlier listeners and leaves none behind.
        if (sad > 0) out.push_back(static_cast<std::uint8_t>(sad));
        out.push_back(UNL);
        return true;
    });
    // A null listener has already made the call fail, so the pointer is written only when it is
    // valid. On an error, which includes a bus with no devices, the caller's value is untouched.
    if (!(o.sta & ERR)) *listener = found ? 1 : 0;
    return o;
}

Outcome Bus::ibwait(int ud, int mask) {
    Target t = resolve(ud);
    if (t.error >= 0) return bare_error(t.error);
    constexpr int device_bits = TIMO | END | RQS | CMPL;
    constexpr int board_bits = TIMO | END | SRQI | CMPL | LOK | REM | CIC | ATN | TACS | LACS | DTAS | DCAS;
    const Descriptor* d = t.device.get();
    Board& b = *t.board;
    int tmo = 0;
    // Takes a fresh sample and also stores the current time-limit code in tmo. CMPL is always
    // included, so a mask containing it is met by the first sample.
    const auto status = [&] {
        StatusProbe sp;
        bool end_seen = false;
        {
            std::lock_guard lk(b.mutex);
            sp = probe(b, d);
            end_seen = d ? d->last_end : b.last_end;
            tmo = d ? d->settings.tmo : b.settings.tmo;
        }
        return sp.finish() | CMPL | (end_seen ? END : 0);
    };
    int sta = status();
    if ((mask & ~(d ? device_bits : board_bits)) != 0) {
        Outcome o;
        o.sta = sta | ERR;
        o.err = EARG;
        return o;
    }
    // TIMO enables the limit and is not a condition to wait for. With TIMO alone wanted is 0, so
    // the call runs until the limit or an abort.
    const int wanted = mask & ~TIMO;
    Outcome o;
    if (mask == 0 || (sta & wanted) != 0) {
        o.sta = sta;
        return o;
    }
    AbortScope abort(*this);
    // Without TIMO in the mask the wait has no time limit, as the driver's does.
    const auto lim = (mask & TIMO) ? limit(tmo) : std::nullopt;
    const bool met = wait(lim, abort, [&] {
        // Each check replaces sta, so the result below shows the last state seen, whether the wait
        // was met, timed out or aborted.
        sta = status();
        return (sta & wanted) != 0;
    });
    o.sta = sta;
    if (!met && abort.aborted()) {
        o.sta |= ERR;
        o.err = EABO;
    } else if (!met) {
        o.sta |= TIMO;
    }
    return o;
}

// ---- IEEE 488.2 calls -------------------------------------------------------------------------------

Outcome Bus::send_ifc(int board) {
    // A board index doubles as that board's descriptor. Checking it first turns an index without a
    // board, or a device descriptor, into ENEB.
    if (!board_at(board)) return bare_error(ENEB);
    return ibsic(board);
}

Outcome Bus::dev_clear(int board, int address) {
    std::shared_ptr<Board> b = board_at(board);
    if (!b) return bare_error(ENEB);
    return run_commands(*b, nullptr, [&](const Board& bd, std::vector<std::uint8_t>& out) {
        // NOADDR selects DCL, which clears all devices without addressing; a real address gets SDC
        // for that device only. The cast to short lets 0xFFFF passed as an int match NOADDR.
        if (static_cast<short>(address) == NOADDR) {
            out.push_back(DCL);
            return true;
        }
        int pad = 0, sad = 0;
        if (!split_address(static_cast<short>(address), pad, sad)) return false;
        address_listener(out, bd, pad, sad);
        out.push_back(SDC);
        return true;
    });
}

Outcome Bus::trigger(int board, int address) {
    // A NOADDR address becomes an empty list, which triggers the current listeners.
    const short list[2] = {static_cast<short>(address), NOADDR};
    return trigger_list(board, list);
}

Outcome Bus::trigger_list(int board, const short* addresses) {
    std::shared_ptr<Board> b = board_at(board);
    if (!b) return bare_error(ENEB);
    return run_commands(*b, nullptr, [&](const Board& bd, std::vector<std::uint8_t>& out) {
        if (!addresses) return false;
        // A list that starts with NOADDR triggers the devices already listening.
        if (addresses[0] != NOADDR) {
            out.push_back(UNL);
            out.push_back(static_cast<std::uint8_t>(TAD + bd.pad));
            for (int i = 0;; ++i) {
                // The limit is tested before the entry is read, so at most kMaxList entries are
                // touched. A bad entry or a missing end rejects the list before any device is
                // addressed. Pads 3 and 5 with the board at 0 give 0x3F 0x40 0x23 0x25 0x08.
                if (i == kMaxList) return false;
                if (addresses[i] == NOADDR) break;
                int pad = 0, sad = 0;
                if (!split_address(addresses[i], pad, sad)) return false;
                out.push_back(static_cast<std::uint8_t>(LAD + pad));
                if (sad) out.push_back(static_cast<std::uint8_t>(sad));
            }
        }
        out.push_back(GET);
        return true;
    });
}

Outcome Bus::pass_control(int board, int address) {
    std::shared_ptr<Board> b = board_at(board);
    if (!b) return bare_error(ENEB);
    return run_commands(*b, nullptr, [&](const Board&, std::vector<std::uint8_t>& out) {
        int pad = 0, sad = 0;
        if (!split_address(static_cast<short>(address), pad, sad)) return false;
        out.push_back(static_cast<std::uint8_t>(TAD + pad));
        if (sad) out.push_back(static_cast<std::uint8_t>(sad));
        out.push_back(TCT);
        return true;
    });
}

Outcome Bus::find_listeners(int board, const short* pads, short* results, int limit_count) {
    std::shared_ptr<Board> b = board_at(board);
    if (!b) return bare_error(ENEB);
    std::vector<short> found;
    Outcome o = run_commands(*b, nullptr, [&](const Board& bd, std::vector<std::uint8_t>& out) {
        if (!pads || limit_count < 0 || (!results && limit_count > 0)) return false;
        for (int i = 0;; ++i) {
            if (i == kMaxList) return false;
            if (pads[i] == NOADDR) break;
            int pad = 0, sad = 0;
            if (!split_address(pads[i], pad, sad)) return false;
            out.push_back(UNL);
            out.push_back(static_cast<std::uint8_t>(LAD + pad));
            if (pad == bd.pad) continue;
            if (sad) {
                // The entry is returned as given, so a primary-only device at this pad is reported
                // under the secondary that was asked for.
                if (listener_at(bd, pad, sad)) found.push_back(pads[i]);
                out.push_back(static_cast<std::uint8_t>(sad));
            } else if (listener_at(bd, pad, NO_SAD)) {
                // A primary-only device ends the search at this pad; secondaries are scanned only
                // when there is none.
                found.push_back(static_cast<short>(pad));
            } else {
                // Nothing at the primary address alone: every secondary address of it.
                for (int s = kFirstSad; s <= kLastSad; ++s)
                    for (const auto& d : bd.devices)
                        if (d->pad == pad && d->sad == s) found.push_back(MakeAddr(pad, s));
            }
        }
        out.push_back(UNL);
        return true;
    });
    if (o.sta & ERR) return o;
    // With three listeners and a limit of 2, two are stored, cnt is 2 and ETAB reports the
    // overflow. A limit of 0 copies nothing, which is why results may be null then.
    const auto n = std::min<std::size_t>(found.size(), static_cast<std::size_t>(limit_count));
    std::copy_n(found.begin(), n, results);
    o.cnt = static_cast<long>(n);
    if (found.size() > n) {
        o.sta |= ERR;
        o.err = ETAB;
    }
    return o;
}

}  // namespace zeta::sim::gpib

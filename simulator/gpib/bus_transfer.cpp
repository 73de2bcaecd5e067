// Data transfers: writes with END (and with END on every EOS byte under XEOS),
// reads that end at the count, at END or at the EOS byte, within the time limit,
// and serial polls. The board lock covers the addressing only; the instruments are
// read and written without it.
#include <algorithm>
#include <cmath>

#include "simulator/gpib/bus.h"
#include "simulator/gpib/sim_gpib.h"

namespace zeta::sim::gpib {

namespace {

using Clock = std::chrono::steady_clock;

// Without a stop byte nothing matches. The 7-bit compare ignores the top bit: 0x8A against 0x0A
// differs by 0x80, which the mask clears, so they match; in the 8-bit compare they don't.
bool eos_match(std::uint8_t byte, const ReadSpec& spec) {
    if (!spec.stop) return false;
    return spec.seven_bit ? ((byte ^ *spec.stop) & 0x7F) == 0 : byte == *spec.stop;
}

// Turns the eos setting into a read rule: the low byte is the character and the flags sit above
// it. Without REOS stop stays empty, and the read ends at the count or END.
ReadSpec read_spec(const Settings& s) {
    ReadSpec spec;
    spec.tmo = s.tmo;
    if (s.eos & REOS) {
        spec.stop = static_cast<std::uint8_t>(s.eos & 0xFF);
        spec.seven_bit = (s.eos & BIN) == 0;
    }
    return spec;
}

// Reads flags that command bytes change, so call it with the board lock held. The shared pointer
// keeps the device alive after the lock is released. Null means that no device at the addressed
// place became talker.
std::shared_ptr<Device> current_talker(const Board& b) {
    for (const auto& d : b.devices)
        if (d->talker) return d;
    return nullptr;
}

// Under XEOS the data goes out in slices, each ending in an EOS byte and sent with END. With a
// newline as EOS, "A\nB" becomes "A\n" with END and then "B", whose END depends on eot. Empty data
// causes no write at all, so no END goes out either.
void send(Instrument& instrument, std::span<const std::uint8_t> data, const Settings& s) {
    if (data.empty()) return;
    if (s.eos & XEOS) {
        ReadSpec spec;
        spec.stop = static_cast<std::uint8_t>(s.eos & 0xFF);
        spec.seven_bit = (s.eos & BIN) == 0;
        std::size_t start = 0;
        for (std::size_t i = 0; i < data.size(); ++i)
            if (eos_match(data[i], spec)) {
                instrument.write(data.subspan(start, i + 1 - start), true);
                start = i + 1;
            }
        // The tail after the last EOS byte. If the data ended with EOS, start equals the size and
        // nothing is left to send.
        if (start < data.size()) instrument.write(data.subspan(start), s.eot);
        return;
    }
    instrument.write(data, s.eot);
}

// Copies bytes up to the count or the EOS byte; returns how many were taken.
std::size_t take(std::span<const std::uint8_t> from, std::uint8_t* to, long room, const ReadSpec& spec,
                 bool& stopped) {
    // The room must not be negative, as the cast would make it huge; the callers pass what remains
    // of a checked count.
    std::size_t n = std::min<std::size_t>(from.size(), static_cast<std::size_t>(room));
    for (std::size_t i = 0; i < n; ++i)
        if (eos_match(from[i], spec)) {
            // The EOS byte itself belongs to the result: "AB\nCD" with a newline as EOS takes 3
            // bytes. The flag is set here but not cleared, so the caller must start it at false.
            n = i + 1;
            stopped = true;
            break;
        }
    std::copy_n(from.begin(), n, to);
    return n;
}

}  // namespace

// A device descriptor addresses its device first, which needs the board to be controller in
// charge; a board descriptor writes to whoever already listens and must itself be addressed to
// talk. Addressing, listeners and settings are captured under the lock, then used without it.
Outcome Bus::ibwrt(int ud, const void* buffer, long count) {
    Target t = resolve(ud);
    if (t.error >= 0) return bare_error(t.error);
    Board& b = *t.board;
    Descriptor* d = t.device.get();
    std::vector<Effect> effects;
    std::vector<std::shared_ptr<Instrument>> listeners;
    Settings settings;
    StatusProbe sp;
    {
        std::lock_guard lk(b.mutex);
        // A null buffer is fine as long as nothing is to be written.
        if (count < 0 || (!buffer && count > 0)) return failed(probe(b, d), EARG);
        if (d) {
            if (!b.cic) return failed(probe(b, d), ECIC);
            if (b.devices.empty()) return failed(probe(b, d), ENOL);
            std::vector<std::uint8_t> bytes;
            address_listener(bytes, b, d->pad, d->sad);
            b.interpret(bytes, effects);
        } else if (!b.tacs) {
            return failed(probe(b, d), EADR);
        }
        for (const auto& dev : b.devices)
            if (dev->listener) {
                // New input makes the unread rest of an earlier answer stale, so it is dropped
                // together with its END mark; otherwise the next read would begin with old bytes.
                dev->readahead.clear();
                dev->readahead_end = false;
                listeners.push_back(dev->instrument);
            }
        settings = d ? d->settings : b.settings;
        if (!listeners.empty()) b.atn = false;
        sp = probe(b, d);
    }
    // Carried out after the lock is released and before the first data byte, so the instruments
    // see the addressing commands' effects first.
    apply_effects(effects);
    if (listeners.empty()) {
        Outcome o = failed(sp, ENOL);
        o.cnt = 0;
        return o;
    }
    const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(count));
    // Every listener gets the whole buffer, one after the other.
    for (const auto& l : listeners) send(*l, data, settings);
    Outcome o = completed(sp);
    o.cnt = count;
    return o;
}

// Does the addressing and leaves the waiting to read_from. The local target owns the descriptor,
// which keeps the raw pointer d valid for that whole call.
Outcome Bus::ibrd(int ud, void* buffer, long count) {
    Target t = resolve(ud);
    if (t.error >= 0) return bare_error(t.error);
    Board& b = *t.board;
    Descriptor* d = t.device.get();
    std::vector<Effect> effects;
    std::shared_ptr<Device> talker;
    ReadSpec spec;
    {
        std::lock_guard lk(b.mutex);
        if (count < 0 || (!buffer && count > 0)) return failed(probe(b, d), EARG);
        if (d) {
            if (!b.cic) return failed(probe(b, d), ECIC);
            if (b.devices.empty()) return failed(probe(b, d), ENOL);
            std::vector<std::uint8_t> bytes;
            address_talker(bytes, b, d->pad, d->sad);
            b.interpret(bytes, effects);
        } else if (!b.lacs) {
            return failed(probe(b, d), EADR);
        }
        talker = current_talker(b);
        b.atn = false;
        spec = read_spec(d ? d->settings : b.settings);
    }
    return read_from(t.board, d, talker, effects, static_cast<std::uint8_t*>(buffer), count, spec);
}

// Like ibrd, but by board number and packed address, with the time limit of the board and the stop
// rule from the argument; the board's eos setting is not consulted.
Outcome Bus::receive(int board, int address, void* buffer, long count, int termination) {
    std::shared_ptr<Board> b = board_at(board);
    if (!b) return bare_error(ENEB);
    std::vector<Effect> effects;
    std::shared_ptr<Device> talker;
    ReadSpec spec;
    {
        std::lock_guard lk(b->mutex);
        const auto a = static_cast<unsigned short>(address);
        // The primary address is the low byte and the secondary the next one: 0x6012 gives pad 18
        // and sad 96.
        const int pad = a & 0xFF, sad = (a >> 8) & 0xFF;
        // The cast to short gives 0xFFFF and -1 the same value before the comparison.
        const bool noaddr = static_cast<short>(address) == NOADDR;
        if (count < 0 || (!buffer && count > 0) || termination < 0 || termination > STOPend ||
            (!noaddr && (pad > kMaxPad || !valid_sad(sad))))
            return failed(probe(*b, nullptr), EARG);
        if (!b->cic) return failed(probe(*b, nullptr), ECIC);
        if (noaddr) {
            // No addressing: the board must already be listening.
            if (!b->lacs) return failed(probe(*b, nullptr), EADR);
        } else {
            if (b->devices.empty()) return failed(probe(*b, nullptr), ENOL);
            std::vector<std::uint8_t> bytes;
            address_talker(bytes, *b, pad, sad);
            b->interpret(bytes, effects);
        }
        talker = current_talker(*b);
        b->atn = false;
        spec.tmo = b->settings.tmo;
        if (termination != STOPend) spec.stop = static_cast<std::uint8_t>(termination);
    }
    return read_from(b, nullptr, talker, effects, static_cast<std::uint8_t*>(buffer), count, spec);
}

// Shared end of ibrd and receive, entered without the board lock, which it takes briefly for the
// readahead and the status. Bytes left from an earlier read come first, then the instrument is
// asked until count, END, EOS, time limit or abort. A null desc means a board-level read.
Outcome Bus::read_from(const std::shared_ptr<Board>& board, Descriptor* desc, const std::shared_ptr<Device>& talker,
                       const std::vector<Effect>& effects, std::uint8_t* buffer, long count, const ReadSpec& spec) {
    apply_effects(effects);
    AbortScope abort(*this);
    const auto lim = limit(spec.tmo);
    // Fixed once, so that all rounds of the loop share a single time limit instead of each getting
    // a new one.
    const auto deadline = lim ? Clock::now() + *lim : Clock::time_point::max();
    long got = 0;
    bool end = false, stopped = false, timed_out = false;

    if (count == 0) {
        // Nothing asked, nothing to wait for.
    } else if (!talker) {
        // Nobody talks: the handshake never starts and the time limit runs out.
        wait(lim, abort, nullptr);
        timed_out = !abort.aborted();
    } else {
        {
            std::lock_guard lk(board->mutex);
            auto& ahead = talker->readahead;
            if (!ahead.empty()) {
                const std::size_t n = take(ahead, buffer, count, spec, stopped);
                got = static_cast<long>(n);
                ahead.erase(ahead.begin(), ahead.begin() + static_cast<std::ptrdiff_t>(n));
                // END belongs to the last stored byte, so it is reported only when this read
                // empties the readahead.
                end = ahead.empty() && talker->readahead_end;
            }
        }
        // An exact 8-bit EOS lets the instrument stop at it; a 7-bit one is found here.
        const std::optional<std::uint8_t> term = spec.stop && !spec.seven_bit ? spec.stop : std::nullopt;
        // If the readahead already met the count, END or EOS, the instrument isn't asked at all.
        while (got < count && !end && !stopped && !abort.aborted()) {
            std::chrono::milliseconds wait_ms(-1);
            if (lim) {
                const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
                // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; rounding down would make
                // it 0 and the loop would ask again without waiting.
                wait_ms = std::chrono::ceil<std::chrono::milliseconds>(left);
            }
            // Called without the board lock, since it can last the whole time limit and would
            // block other calls on the board.
            ReadResult r = talker->instrument->read(static_cast<std::size_t>(count - got), term, wait_ms, abort.flag());
            const std::size_t n = take(r.data, buffer + got, count - got, spec, stopped);
            got += static_cast<long>(n);
            // Bytes past the EOS are kept for the next read, and so is their END, which must not
            // show up now. This read has used up the older readahead before it gets here, so
            // assign overwrites none of it.
            if (n < r.data.size()) {
                std::lock_guard lk(board->mutex);
                talker->readahead.assign(r.data.begin() + static_cast<std::ptrdiff_t>(n), r.data.end());
                talker->readahead_end = r.end;
            } else if (r.end) {
                end = true;
            }
            if (r.status == ReadResult::Status::timeout) {
                timed_out = true;
                break;
            }
            if (r.status == ReadResult::Status::aborted) break;
            if (r.status == ReadResult::Status::closed) {
                // The device stopped handshaking in the middle of its answer.
                if (!stopped && !end) {
                    std::optional<std::chrono::nanoseconds> rest;
                    // Waits just for what is left of the limit, clamped at zero. Without a limit,
                    // rest stays empty.
                    if (lim) rest = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
                    wait(rest, abort, nullptr);
                    timed_out = !abort.aborted();
                }
                break;
            }
            // Covers a round that brought no bytes and no other reason to stop. A round that did
            // bring bytes gets another pass even after the deadline, with a wait of zero.
            if (lim && Clock::now() >= deadline && got < count && !end && !stopped && r.data.empty()) {
                timed_out = true;
                break;
            }
        }
    }

    StatusProbe sp;
    {
        std::lock_guard lk(board->mutex);
        if (desc) desc->last_end = end || stopped;
        else board->last_end = end || stopped;
        sp = probe(*board, desc);
    }
    // Stopping at the EOS byte is reported as END, just like a real END.
    const int end_bit = (end || stopped) ? END : 0;
    Outcome o;
    // The time limit is tested first. An abort counts as failure only if the read was still
    // incomplete: 40 of 100 bytes give EABO with a count of 40, while an abort after the last byte
    // leaves a normal completion.
    if (timed_out) o = failed(sp, EABO, TIMO | end_bit);
    else if (abort.aborted() && !end && !stopped && got < count) o = failed(sp, EABO, end_bit);
    else o = completed(sp, end_bit);
    o.cnt = got;
    return o;
}

// Runs the poll as command bytes: the board listens, polling is enabled, the device talks, and
// afterwards polling is disabled again. The status byte is written just when a talker answered, so
// callers must test the outcome before using it.
Outcome Bus::serial_poll(const std::shared_ptr<Board>& board, const Descriptor* desc, int pad, int sad, int tmo,
                         std::uint8_t& status_byte) {
    Board& b = *board;
    std::vector<Effect> effects;
    std::shared_ptr<Device> talker;
    {
        std::lock_guard lk(b.mutex);
        if (!b.cic) return failed(probe(b, desc), ECIC);
        if (b.devices.empty()) return failed(probe(b, desc), ENOL);
        std::vector<std::uint8_t> bytes{UNL, static_cast<std::uint8_t>(LAD + b.pad), SPE,
                                        static_cast<std::uint8_t>(TAD + pad)};
        // A secondary address refers to the primary before it, so it has to follow the talk
        // address directly.
        if (sad) bytes.push_back(static_cast<std::uint8_t>(sad));
        b.interpret(bytes, effects);
        talker = current_talker(b);
        b.atn = false;
    }
    apply_effects(effects);
    bool ok = false;
    bool aborted = false;
    if (talker) {
        status_byte = talker->instrument->serial_poll();
        ok = true;
    } else {
        AbortScope abort(*this);
        // Nobody answers at this address, so the poll lasts its full time limit unless aborted; an
        // abort is later reported without TIMO.
        wait(limit(tmo), abort, nullptr);
        aborted = abort.aborted();
    }
    StatusProbe sp;
    {
        std::lock_guard lk(b.mutex);
        // Sent on success and on failure alike, so that the bus does not stay in polling mode with
        // a talker addressed.
        const std::uint8_t end_poll[] = {SPD, UNT};
        b.interpret(end_poll, effects);
        sp = probe(b, desc);
    }
    if (ok) return completed(sp);
    return failed(sp, EABO, aborted ? 0 : TIMO);
}

Outcome Bus::ibrsp(int ud, char* status_byte) {
    Target t = resolve(ud);
    if (t.error >= 0) return bare_error(t.error);
    int pad = 0, sad = 0, tmo = 0;
    {
        std::lock_guard lk(t.board->mutex);
        // A board descriptor has no device to poll and gets EARG, as does a null result pointer.
        if (!t.device || !status_byte) return failed(probe(*t.board, t.device.get()), EARG);
        pad = t.device->pad;
        sad = t.device->sad;
        // Device polls have a time limit of their own, apart from the one for reads;
        // read_status_byte uses the board's general limit.
        tmo = t.device->settings.spoll_tmo;
    }
    std::uint8_t stb = 0;
    Outcome o = serial_poll(t.board, t.device.get(), pad, sad, tmo, stb);
    // On an error the caller's byte stays as it was. A status of 0x80 or more can turn negative
    // where char is signed.
    if (!(o.sta & ERR)) *status_byte = static_cast<char>(stb);
    return o;
}

Outcome Bus::read_status_byte(int board, int address, short* status_byte) {
    std::shared_ptr<Board> b = board_at(board);
    if (!b) return bare_error(ENEB);
    const auto a = static_cast<unsigned short>(address);
    const int pad = a & 0xFF, sad = (a >> 8) & 0xFF;
    int tmo = 0;
    {
        std::lock_guard lk(b->mutex);
        // Also refuses 0xFFFF, whose low byte gives pad 255.
        if (!status_byte || pad > kMaxPad || !valid_sad(sad)) return failed(probe(*b, nullptr), EARG);
        tmo = b->settings.tmo;
    }
    std::uint8_t stb = 0;
    Outcome o = serial_poll(b, nullptr, pad, sad, tmo, stb);
    // Widened from an unsigned byte, so the result stays within 0 to 255, unlike the char of
    // ibrsp.
    if (!(o.sta & ERR)) *status_byte = stb;
    return o;
}

}  // namespace zeta::sim::gpib

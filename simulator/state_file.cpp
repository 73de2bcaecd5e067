/*
 * Turns the analyzer's settings into the bytes of a state file and back. encode_state appends the
 * settings to a body as records of tag, length and value, then puts a header with the body's size
 * and checksum in front. decode_state checks the header and checksum before it looks at a record,
 * then walks the records and fills a default Settings with what it finds. Tag numbers, flag bits
 * and field widths are shared by both directions, so a change on one side needs the same change on
 * the other.
 */
#include "simulator/state_file.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace zeta::sim::detail {

namespace {

constexpr std::uint8_t kMagic[4] = {'Z', 'S', 'T', 'A'};
constexpr std::uint16_t kMajor = 1;
constexpr std::uint16_t kMinor = 0;
// Counted in bytes, not characters. encode_state cuts longer texts to this length, and
// decode_state refuses a personality or title that is longer.
constexpr std::size_t kMaxText = 64;

// These numbers are stored in files, so an existing one must keep its meaning. A new setting takes
// a new number, which older readers step over by its length.
enum Tag : std::uint16_t {
    tag_center = 1,
    tag_span = 2,
    tag_attenuation = 3,
    tag_reference = 4,
    tag_rbw = 5,
    tag_vbw = 6,
    tag_sweep_time = 7,
    tag_pdiv = 8,
    tag_points = 9,
    tag_flags = 10,
    tag_unit = 11,
    tag_modes = 12,
    tag_personality = 13,
    tag_title = 14,
    tag_model = 15,
};

// Bit positions within the single 16-bit flags record. With only rbw_auto and log_scale set the
// value is 2 + 16 = 18, stored as the hexadecimal bytes 12 00.
enum Flag : std::uint16_t {
    flag_attenuation_auto = 1 << 0,
    flag_rbw_auto = 1 << 1,
    flag_vbw_auto = 1 << 2,
    flag_sweep_time_auto = 1 << 3,
    flag_log = 1 << 4,
    flag_continuous = 1 << 5,
    flag_display = 1 << 6,
};

class Writer {
public:
    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // Makes a 12-byte record: two bytes of tag, two of length, then the bit pattern of the double
    // from its lowest byte up, whatever the host's byte order. For 1.0 the last two bytes are F0
    // 3F.
    void f64(std::uint16_t tag, double v) {
        u16(tag);
        u16(8);
        const auto bits = std::bit_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    // The length field holds 16 bits, so data must stay below 65536 bytes; encode_state cuts its
    // texts to kMaxText first.
    void bytes(std::uint16_t tag, std::string_view data) {
        u16(tag);
        u16(static_cast<std::uint16_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    std::vector<std::uint8_t> out;
};

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Texts hold no control characters; bytes from 0x80 up are UTF-8 text.
bool printable(std::string_view s) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would count as
    // below 32 and UTF-8 titles would be refused.
    for (char c : s)
        if (static_cast<unsigned char>(c) < 32 || c == 127) return false;
    return true;
}

}  // namespace

// Works a byte at a time through a table built on the first call. The starting value and the final
// inversion are those of the common CRC-32: the text 123456789 gives CBF43926, and empty input
// gives 0.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> encode_state(const Settings& s, std::string_view model) {
    Writer body;
    body.f64(tag_center, s.center_hz);
    body.f64(tag_span, s.span_hz);
    body.f64(tag_attenuation, s.attenuation_db);
    body.f64(tag_reference, s.reference_level_dbm);
    body.f64(tag_rbw, s.rbw_hz);
    body.f64(tag_vbw, s.vbw_hz);
    body.f64(tag_sweep_time, s.sweep_time_s);
    body.f64(tag_pdiv, s.pdiv_db);
    body.u16(tag_points);
    body.u16(4);
    body.u32(s.points);
    std::uint16_t flags = 0;
    if (s.attenuation_auto) flags |= flag_attenuation_auto;
    if (s.rbw_auto) flags |= flag_rbw_auto;
    if (s.vbw_auto) flags |= flag_vbw_auto;
    if (s.sweep_time_auto) flags |= flag_sweep_time_auto;
    if (s.log_scale) flags |= flag_log;
    if (s.continuous) flags |= flag_continuous;
    if (s.display_enabled) flags |= flag_display;
    body.u16(tag_flags);
    body.u16(2);
    body.u16(flags);
    body.u16(tag_unit);
    body.u16(1);
    body.out.push_back(static_cast<std::uint8_t>(s.unit));
    body.u16(tag_modes);
    body.u16(3);
    for (auto m : s.modes) body.out.push_back(static_cast<std::uint8_t>(m));
    body.bytes(tag_personality, std::string_view(s.personality).substr(0, kMaxText));
    body.bytes(tag_title, std::string_view(s.title).substr(0, kMaxText));
    body.bytes(tag_model, model.substr(0, kMaxText));

    // The body has to be finished before this point, because the header carries its length and
    // checksum.
    Writer file;
    file.out.assign(std::begin(kMagic), std::end(kMagic));
    file.u16(kMajor);
    file.u16(kMinor);
    file.u32(static_cast<std::uint32_t>(body.out.size()));
    file.u32(crc32(body.out));
    file.out.insert(file.out.end(), body.out.begin(), body.out.end());
    return file.out;
}

std::optional<Settings> decode_state(std::span<const std::uint8_t> bytes) {
    // The size test comes first: the header fields are read below at fixed offsets up to byte 15.
    if (bytes.size() < state_header_size || std::memcmp(bytes.data(), kMagic, 4) != 0) return std::nullopt;
    if (get16(bytes.data() + 4) != kMajor) return std::nullopt;
    const std::uint32_t length = get32(bytes.data() + 8);
    // The length must match exactly, so both a cut file and one with extra bytes are refused. The
    // subtraction cannot wrap, as the size is at least 16 here.
    if (length != bytes.size() - state_header_size) return std::nullopt;
    const auto body = bytes.subspan(state_header_size);
    if (crc32(body) != get32(bytes.data() + 12)) return std::nullopt;

    // Settings without a record keep their defaults. If a tag occurs twice, the later record wins.
    Settings s;
    std::size_t pos = 0;
    while (pos < body.size()) {
        // Comparing with the bytes that remain keeps each read inside the body: a record that
        // claims 8 bytes when 5 are left is refused below.
        if (body.size() - pos < 4) return std::nullopt;
        const std::uint16_t tag = get16(body.data() + pos);
        const std::uint16_t size = get16(body.data() + pos + 2);
        pos += 4;
        if (body.size() - pos < size) return std::nullopt;
        const std::uint8_t* v = body.data() + pos;
        pos += size;
        // Rebuilds the double from its highest byte down, the reverse of Writer::f64, and refuses
        // infinities and NaN.
        auto real = [&](double& out) {
            if (size != 8) return false;
            std::uint64_t bits = 0;
            for (int i = 7; i >= 0; --i) bits = (bits << 8) | v[i];
            out = std::bit_cast<double>(bits);
            return std::isfinite(out);
        };
        auto text = [&](std::string& out) {
            out.assign(reinterpret_cast<const char*>(v), size);
            return size <= kMaxText && printable(out);
        };
        bool ok = true;
        switch (tag) {
            case tag_center: ok = real(s.center_hz); break;
            case tag_span: ok = real(s.span_hz); break;
            case tag_attenuation: ok = real(s.attenuation_db); break;
            case tag_reference: ok = real(s.reference_level_dbm); break;
            case tag_rbw: ok = real(s.rbw_hz); break;
            case tag_vbw: ok = real(s.vbw_hz); break;
            case tag_sweep_time: ok = real(s.sweep_time_s); break;
            case tag_pdiv: ok = real(s.pdiv_db); break;
            case tag_points:
                ok = size == 4;
                if (ok) s.points = get32(v);
                break;
            case tag_flags: {
                ok = size == 2;
                if (!ok) break;
                const std::uint16_t f = get16(v);
                s.attenuation_auto = f & flag_attenuation_auto;
                s.rbw_auto = f & flag_rbw_auto;
                s.vbw_auto = f & flag_vbw_auto;
                s.sweep_time_auto = f & flag_sweep_time_auto;
                s.log_scale = f & flag_log;
                s.continuous = f & flag_continuous;
                s.display_enabled = f & flag_display;
                break;
            }
            case tag_unit:
                // The range is checked before the cast, so s.unit only receives a value up to
                // ampere. A unit added after ampere needs this bound moved.
                ok = size == 1 && v[0] <= static_cast<std::uint8_t>(AmplitudeUnit::ampere);
                if (ok) s.unit = static_cast<AmplitudeUnit>(v[0]);
                break;
            case tag_modes:
                ok = size == 3;
                // Stops at the first bad mode. Modes already stored do no harm, since the whole
                // Settings is then discarded.
                for (std::size_t i = 0; ok && i < 3; ++i) {
                    ok = v[i] <= static_cast<std::uint8_t>(TraceMode::blank);
                    if (ok) s.modes[i] = static_cast<TraceMode>(v[i]);
                }
                break;
            case tag_personality: ok = text(s.personality) && !s.personality.empty(); break;
            case tag_title: ok = text(s.title); break;
            case tag_model:
                break;  // where the state came from; any model may recall it
            default:
                break;  // a record of a later version
        }
        if (!ok) return std::nullopt;
    }
    return s;
}

}  // namespace zeta::sim::detail

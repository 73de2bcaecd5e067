/*
 * Reduces a bitmap to palette indices in one of two ways. index_colours scans the pixels and gives
 * each new colour the next index; at the 257th distinct colour it drops its partial result and
 * returns what median_cut makes by reading the bitmap again from the start. median_cut keeps the
 * distinct colours in a single list, and its boxes are adjoining runs of that list which become
 * the palette entries. Since the boxes store only positions, a sort may move colours within one
 * box's run but not across its ends.
 */
#include "platform/imaging/palette.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace zeta::imaging {

namespace {

struct Entry {
    std::uint32_t rgb;
    std::uint32_t count;
};

// Channel c counts from the top byte: 0 is red, 1 green, 2 blue. For 0x102030, channel 1 shifts by
// 8 and gives 0x20.
int channel(std::uint32_t rgb, int c) { return static_cast<int>((rgb >> (16 - 8 * c)) & 0xFF); }

// A box of the colour cube: a run of the colour list.
struct Box {
    // Half-open: end is one past the last colour, so end - begin is the number of distinct
    // colours.
    std::size_t begin = 0, end = 0;
    std::uint64_t weight = 0;
    int longest = 0;  // channel with the widest range
    int range = 0;
};

// Recomputes weight, range and longest from the run, so it must be called again whenever begin or
// end changes. An empty run ends with range -1, which the splitting loop passes over.
void measure(Box& box, const std::vector<Entry>& colours) {
    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    box.weight = 0;
    for (std::size_t i = box.begin; i < box.end; ++i) {
        box.weight += colours[i].count;
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], channel(colours[i].rgb, c));
            hi[c] = std::max(hi[c], channel(colours[i].rgb, c));
        }
    }
    // Starting below zero lets a channel of range 0 be chosen, so a single colour gets range 0.
    // Equal ranges keep the earlier channel.
    box.range = -1;
    for (int c = 0; c < 3; ++c) {
        if (hi[c] - lo[c] > box.range) {
            box.range = hi[c] - lo[c];
            box.longest = c;
        }
    }
}

// Median cut over the picture's distinct colours: split the box of the widest range
// at its weighted median until there are 256 boxes; each box's colour is the mean of
// its pixels.
IndexedImage median_cut(const Bitmap& bitmap) {
    std::unordered_map<std::uint32_t, std::uint32_t> counts;
    for (int y = 0; y < bitmap.height; ++y)
        for (int x = 0; x < bitmap.width; ++x) ++counts[bitmap.rgb_at(x, y)];
    std::vector<Entry> colours;
    colours.reserve(counts.size());
    for (const auto& [rgb, count] : counts) colours.push_back({rgb, count});
    // A fixed order, so the same picture always gets the same palette.
    std::sort(colours.begin(), colours.end(), [](const Entry& a, const Entry& b) { return a.rgb < b.rgb; });

    std::vector<Box> boxes(1);
    boxes[0].end = colours.size();
    measure(boxes[0], colours);
    while (boxes.size() < 256) {
        Box* widest = nullptr;
        for (Box& b : boxes) {
            // A single colour cannot be divided. Among the rest, equal ranges go to the box with
            // more pixels, then to the earlier box.
            if (b.end - b.begin < 2 || b.range <= 0) continue;
            if (!widest || b.range > widest->range || (b.range == widest->range && b.weight > widest->weight))
                widest = &b;
        }
        if (!widest) break;
        const int c = widest->longest;
        // Equal channel values fall back to the whole colour, so the order is total and does not
        // depend on how std::sort treats ties.
        std::sort(colours.begin() + static_cast<std::ptrdiff_t>(widest->begin),
                  colours.begin() + static_cast<std::ptrdiff_t>(widest->end), [c](const Entry& a, const Entry& b) {
                      return channel(a.rgb, c) < channel(b.rgb, c) ||
                             (channel(a.rgb, c) == channel(b.rgb, c) && a.rgb < b.rgb);
                  });
        // Walks up to the colour where half the pixels are reached. The loop stops before the last
        // colour, so both parts keep at least one: counts 1, 1, 6 never reach half of 8 in time
        // and are cut as 1, 1 and 6.
        std::uint64_t acc = 0;
        std::size_t cut = widest->begin + 1;
        for (std::size_t i = widest->begin; i + 1 < widest->end; ++i) {
            acc += colours[i].count;
            cut = i + 1;
            if (acc * 2 >= widest->weight) break;
        }
        Box upper;
        // The upper part must take the old end before widest is shortened to the cut.
        upper.begin = cut;
        upper.end = widest->end;
        widest->end = cut;
        measure(*widest, colours);
        measure(upper, colours);
        boxes.push_back(upper);  // after the last use of widest: the push may move the boxes
    }

    IndexedImage out;
    out.width = bitmap.width;
    out.height = bitmap.height;
    std::unordered_map<std::uint32_t, std::uint8_t> index_of;
    index_of.reserve(colours.size());
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        std::uint64_t n = 0, sum[3] = {0, 0, 0};
        for (std::size_t i = boxes[b].begin; i < boxes[b].end; ++i) {
            n += colours[i].count;
            for (int c = 0; c < 3; ++c)
                sum[c] += std::uint64_t{colours[i].count} * static_cast<std::uint64_t>(channel(colours[i].rgb, c));
            // The runs cover the list without overlapping, so each distinct colour gets exactly
            // one index and the final lookup finds every pixel's colour.
            index_of[colours[i].rgb] = static_cast<std::uint8_t>(b);
        }
        // Adding n / 2 rounds to the nearest value: one pixel of 10 and one of 13 give (23 + 1) /
        // 2 = 12. The lower bound of 1 keeps an empty box from dividing by zero.
        const auto mean = [&](int c) {
            return static_cast<std::uint32_t>((sum[c] + n / 2) / std::max<std::uint64_t>(n, 1));
        };
        out.palette[b] = (mean(0) << 16) | (mean(1) << 8) | mean(2);
    }
    out.used = static_cast<int>(boxes.size());
    out.indices.resize(static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height));
    std::size_t k = 0;
    for (int y = 0; y < bitmap.height; ++y)
        for (int x = 0; x < bitmap.width; ++x) out.indices[k++] = index_of[bitmap.rgb_at(x, y)];
    return out;
}

}  // namespace

IndexedImage index_colours(const Bitmap& bitmap) {
    IndexedImage out;
    out.width = bitmap.width;
    out.height = bitmap.height;
    out.indices.resize(static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height));
    std::unordered_map<std::uint32_t, std::uint8_t> seen;
    // Not a 0x00RRGGBB value, so the first pixel goes through the lookup instead of reusing
    // last_index.
    std::uint32_t last_rgb = std::numeric_limits<std::uint32_t>::max();
    std::uint8_t last_index = 0;
    std::size_t k = 0;
    for (int y = 0; y < bitmap.height; ++y) {
        for (int x = 0; x < bitmap.width; ++x) {
            const std::uint32_t rgb = bitmap.rgb_at(x, y);
            // Runs of one colour skip the hash lookup.
            if (rgb != last_rgb) {
                auto it = seen.find(rgb);
                if (it == seen.end()) {
                    if (seen.size() == 256) return median_cut(bitmap);
                    // The size is read before the insertion, so the first colour gets index 0 and
                    // the 256th gets 255, which still fits the byte.
                    it = seen.emplace(rgb, static_cast<std::uint8_t>(seen.size())).first;
                    out.palette[it->second] = rgb;
                }
                last_rgb = rgb;
                last_index = it->second;
            }
            out.indices[k++] = last_index;
        }
    }
    out.used = static_cast<int>(seen.size());
    return out;
}

}  // namespace zeta::imaging

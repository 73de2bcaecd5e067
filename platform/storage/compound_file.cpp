/*
 * Reads single streams out of compound files held in memory, lists what lies under the root, and
 * builds new compound files from a list of streams, with libgsf handling the format. Both reading
 * paths go through open_infile, which runs check_header, then check_directory, and hands the bytes
 * to libgsf after both pass. That order matters, because check_directory reads fixed header
 * offsets and shifts by the sector size without testing them again. Writing runs the other way:
 * build_compound_file makes the whole image in memory and write_compound_file passes it to
 * replace_file. Failures travel as a StorageResult, whose detail text names the source.
 */
#include "platform/storage/compound_file.h"

#include <gsf/gsf.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zeta::storage {

namespace {

// libgsf logs what it finds wrong in a damaged file as GLib warnings and criticals
// on standard error; we report those files ourselves, so its messages are dropped.
void quiet_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libgsf's generic layer warns in the default domain when a child cannot be read;
// only that message is dropped there, everything else goes on as before.
void filter_default_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    // The 20 is the length of the literal, so the comparison stops after the bracket and the child
    // index that follows doesn't matter. The two must change together.
    if (message && std::strncmp(message, "Unable to get child[", 20) == 0) return;
    g_log_default_handler(domain, level, message, nullptr);
}

// Both open_infile and build_compound_file call this before creating their first libgsf object,
// possibly from several threads; call_once makes later callers wait until the handlers are in
// place. The handlers apply to the whole process, not just to this code.
void init_gsf() {
    static std::once_flag once;
    std::call_once(once, [] {
        gsf_init();
        // G_LOG_LEVEL_ERROR is missing from the mask on purpose of effect: messages of that level,
        // which GLib treats as fatal, still reach the default handler.
        for (const char* domain : {"libgsf", "libgsf:msole", "libgsf:utils"})
            g_log_set_handler(domain,
                              static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL |
                                                          G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                              quiet_log, nullptr);
        // A null domain is GLib's default domain, which other code in the process may share, hence
        // a filter that forwards what it doesn't recognise instead of quiet_log.
        g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, filter_default_log, nullptr);
    });
}

// Owns one GObject reference and drops it on destruction. The constructor takes over the caller's
// reference without adding one, and copying is disabled because two owners would release it twice.
// Assigning p directly, as open_infile does, releases nothing, so the object must be empty at that
// point.
template <class T>
struct GObjectRef {
    T* p = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* q) : p(q) {}
    ~GObjectRef() {
        if (p) g_object_unref(p);
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Holds the GError a GLib call fills in through &e. GLib expects that pointer to be null
// beforehand, so use a fresh ErrorRef for each call. text() also works when a call failed without
// setting an error.
struct ErrorRef {
    GError* e = nullptr;
    ~ErrorRef() {
        if (e) g_error_free(e);
    }
    std::string text() const { return e && e->message ? e->message : "unknown fault"; }
};

// The phrase "the data" stays bare so that messages read as a sentence; other sources, such as a
// path, are put in quotes.
std::string quoted(const std::string& s) { return s == "the data" ? s : "\"" + s + "\""; }

// Assembles the value byte by byte, so neither alignment nor the host's byte order matters: 01 02
// 00 00 gives 0x201, or 513. The casts come before the shifts because a promoted int could not
// hold a top byte of 0x80 or more shifted by 24. The caller must ensure four readable bytes.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Folds A to Z only, independent of locale; other bytes, including those of non-ASCII UTF-8
// letters, must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// What the header alone tells: whether this is a compound file at all and whether
// the file is long enough for what the header announces. Labels the failures that
// libgsf reports only as an inconsistent allocation table.
StorageResult check_header(std::span<const std::uint8_t> file, const std::string& source) {
    // A file shorter than the signature is compared over the bytes it has, so a matching stub goes
    // on to be reported as truncated, not as a foreign file. Empty input needs its own test
    // because comparing zero bytes counts as equal.
    const std::size_t sig = std::min(file.size(), sizeof kCompoundFileSignature);
    if (file.empty() || std::memcmp(file.data(), kCompoundFileSignature, sig) != 0)
        return StorageResult::failure(StorageError::not_compound_file, quoted(source) + " is not a compound file");
    // This makes the fixed offsets used below readable: the last of the 109 table entries starts
    // at 76 + 4 * 108 = 508 and ends at 512.
    if (file.size() < 512)
        return StorageResult::failure(StorageError::truncated,
                                      quoted(source) + " is a truncated compound file (it ends inside its header, " +
                                          std::to_string(file.size()) + " bytes)");
    // The exponent must be 9 (512-byte sectors) or 12 (4096-byte sectors). The shifts here and in
    // check_directory rely on this limit.
    const std::uint16_t shift = le16(file.data() + 30);
    if (shift != 9 && shift != 12)
        return StorageResult::failure(StorageError::corrupt, quoted(source) +
                                                                 " is a damaged compound file (sector size 2^" +
                                                                 std::to_string(shift) + ")");
    const std::uint64_t sector = std::uint64_t{1} << shift;
    // Sector 0 begins after the header, which fills a whole sector when sectors are larger than
    // 512 bytes: at offset 512 for small sectors, 4096 for large ones.
    const std::uint64_t header = std::max<std::uint64_t>(512, sector);
    // The sectors of the allocation table listed in the header must lie in the file.
    const std::uint32_t fat_sectors = le32(file.data() + 44);
    // The flag beside it tells "no sector named" apart from "sector 0 named", since both leave
    // highest at 0.
    std::uint64_t highest = 0;
    bool any = false;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(fat_sectors, 109); ++i) {
        const std::uint32_t s = le32(file.data() + 76 + 4 * i);
        // Values from here up are reserved marks in the format, not sector positions, and would
        // otherwise make an intact file look truncated.
        if (s >= 0xFFFFFFFAu) continue;
        highest = std::max<std::uint64_t>(highest, s);
        any = true;
    }
    const std::uint32_t dir_start = le32(file.data() + 48);
    if (dir_start < 0xFFFFFFFAu) {
        highest = std::max<std::uint64_t>(highest, dir_start);
        any = true;
    }
    // With 512-byte sectors and a highest sector of 5, the file needs 512 + 6 * 512 = 3584 bytes.
    // The 64-bit arithmetic keeps large sector numbers from wrapping round to a small size.
    if (any && header + (highest + 1) * sector > file.size())
        return StorageResult::failure(StorageError::truncated,
                                      quoted(source) + " is a truncated compound file (" +
                                          std::to_string(file.size()) + " bytes, sector " + std::to_string(highest) +
                                          " lies past the end)");
    return StorageResult::success();
}

// The directory as a tree: the root entry first and without siblings, and every
// entry reached from it (through children and siblings) inside the directory and
// reached once. libgsf reads directories that break these rules but loses memory on
// them; such a file is damaged anyway.
StorageResult check_directory(std::span<const std::uint8_t> file, const std::string& source) {
    const std::uint64_t sector = std::uint64_t{1} << le16(file.data() + 30);
    const std::uint64_t header = std::max<std::uint64_t>(512, sector);
    // Counts complete sectors: a file of 1812 bytes with 512-byte sectors has 1300 bytes after the
    // header and so 2 sectors. The comparison first prevents the unsigned subtraction from
    // wrapping when the file is shorter than a 4096-byte header.
    const std::uint64_t sectors_in_file = file.size() > header ? (file.size() - header) / sector : 0;
    auto corrupt = [&](const std::string& what) {
        return StorageResult::failure(StorageError::corrupt, quoted(source) + " is a damaged compound file (" + what + ")");
    };
    // Does no range check itself; callers compare the number with sectors_in_file first.
    auto sector_at = [&](std::uint32_t s) { return file.data() + header + std::uint64_t{s} * sector; };
    const std::size_t per_sector = static_cast<std::size_t>(sector / 4);

    // The allocation table, from the header's list and the chain of further lists.
    std::vector<std::uint32_t> fat_sectors;
    const std::uint32_t fat_count = le32(file.data() + 44);
    // Limits the table to what the file could contain before memory is reserved for it, so a
    // damaged count cannot cause a huge allocation.
    if (fat_count > sectors_in_file) return corrupt("more allocation table sectors than the file holds");
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(fat_count, 109); ++i)
        fat_sectors.push_back(le32(file.data() + 76 + 4 * i));
    std::uint32_t difat = le32(file.data() + 68);
    // The header lists up to 109 table sectors; further ones come from list sectors whose last
    // slot names the next list. With 512-byte sectors a list holds 127 numbers, so a count of 300
    // takes 109 from the header, 127 from the first list and 64 from the second.
    for (std::uint64_t hops = 0; fat_sectors.size() < fat_count; ++hops) {
        if (difat >= sectors_in_file || hops > sectors_in_file) return corrupt("broken list of allocation table sectors");
        const std::uint8_t* p = sector_at(difat);
        for (std::size_t i = 0; i + 1 < per_sector && fat_sectors.size() < fat_count; ++i)
            fat_sectors.push_back(le32(p + 4 * i));
        difat = le32(p + 4 * (per_sector - 1));
    }
    // The tables are joined in list order because position carries the meaning: fat[n] is the
    // sector that follows sector n in its chain.
    std::vector<std::uint32_t> fat;
    fat.reserve(fat_sectors.size() * per_sector);
    for (std::uint32_t s : fat_sectors) {
        if (s >= sectors_in_file) return corrupt("an allocation table sector lies past the end");
        const std::uint8_t* p = sector_at(s);
        for (std::size_t i = 0; i < per_sector; ++i) fat.push_back(le32(p + 4 * i));
    }

    // The directory's sectors, following the table from the header's first one.
    std::vector<const std::uint8_t*> entries;
    std::uint32_t s = le32(file.data() + 48);
    // 0xFFFFFFFE ends a chain. A chain without repeats cannot be longer than the number of
    // sectors, so the hop limit catches loops, such as a sector whose table entry names itself.
    // The test against fat.size() protects the lookup of the next sector.
    for (std::uint64_t hops = 0; s != 0xFFFFFFFEu; ++hops) {
        if (s >= sectors_in_file || s >= fat.size() || hops > sectors_in_file) return corrupt("broken directory chain");
        // Entries are 128 bytes, 4 to a 512-byte sector and 32 to a 4096-byte one. The vector
        // index is the number that directory links use, and the pointers refer into file itself.
        for (std::uint64_t off = 0; off + 128 <= sector; off += 128) entries.push_back(sector_at(s) + off);
        s = fat[s];
    }
    if (entries.empty()) return corrupt("no directory");

    constexpr std::uint32_t kNoStream = 0xFFFFFFFFu;
    // The root entry comes first and stands alone.
    if (entries[0][66] != 5) return corrupt("the first directory entry is not the root");
    // Offsets 68 and 72 hold the links to the two siblings; the link to the children follows at
    // 76.
    if (le32(entries[0] + 68) != kNoStream || le32(entries[0] + 72) != kNoStream)
        return corrupt("the root entry has siblings");
    // Entries are marked when queued, not when visited, so none is queued twice and the walk ends
    // even if links form a loop. Marking the root first refuses links back to it. An explicit
    // stack keeps a long sibling chain from using up the call stack.
    std::vector<bool> seen(entries.size(), false);
    std::vector<std::uint32_t> pending = {0};
    seen[0] = true;
    while (!pending.empty()) {
        const std::uint8_t* e = entries[pending.back()];
        pending.pop_back();
        const std::uint8_t type = e[66];
        // Links 0 and 1 are the siblings, link 2 the child at 68 + 8 = 76. What a stream entry
        // holds in its child field is ignored.
        for (int link = 0; link < 3; ++link) {
            const std::uint32_t next = le32(e + 68 + 4 * link);
            // Only storages (and the root) have children.
            if (next == kNoStream || (link == 2 && type != 1 && type != 5)) continue;
            if (next >= entries.size()) return corrupt("a directory link past the directory");
            if (seen[next]) return corrupt("directory entry " + std::to_string(next) + " is reached twice");
            seen[next] = true;
            pending.push_back(next);
        }
    }
    return StorageResult::success();
}

// Both references must arrive empty and are filled in here. Callers declare input before infile,
// so the infile is released first.
StorageResult open_infile(std::span<const std::uint8_t> file, const std::string& source, GObjectRef<GsfInput>* input,
                          GObjectRef<GsfInfile>* infile) {
    if (StorageResult h = check_header(file, source); !h.ok()) return h;
    if (StorageResult d = check_directory(file, source); !d.ok()) return d;
    init_gsf();
    // FALSE leaves ownership of the memory with the caller, so the bytes behind file must outlive
    // both objects.
    input->p = gsf_input_memory_new(file.data(), static_cast<gsf_off_t>(file.size()), FALSE);
    if (!input->p) return StorageResult::failure(StorageError::io_error, "cannot read " + quoted(source));
    ErrorRef err;
    infile->p = gsf_infile_msole_new(input->p, &err.e);
    if (!infile->p) {
        // The header looked whole; a file cut at a sector boundary still misses the
        // sectors its tables chain to.
        const bool whole_sectors = (file.size() % 512) == 0;
        // For example, 5120 bytes is exactly ten 512-byte units and is reported as corrupt, while
        // 5000 bytes is reported as truncated.
        return StorageResult::failure(whole_sectors ? StorageError::corrupt : StorageError::truncated,
                                      quoted(source) + (whole_sectors ? " is a damaged compound file (" :
                                                                        " is a truncated compound file (") +
                                          err.text() + ")");
    }
    return StorageResult::success();
}

bool valid_name(const std::string& name) {
    if (name.empty()) return false;
    if (name.find_first_of("/\\:!") != std::string::npos) return false;
    // At most 31 UTF-16 units: count code points, those past U+FFFF twice.
    std::size_t units = 0;
    // Continuation bytes are skipped, so a two-byte letter counts as 1 unit; a lead byte of 0xF0
    // or more starts a four-byte character, which takes a surrogate pair and counts as 2.
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    // The count means something only for well-formed UTF-8, so validation has a say in the result
    // too. Given an explicit length, g_utf8_validate also refuses embedded NULs, which would cut
    // the name short when build_compound_file passes it as a C string.
    return units <= 31 && g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
}

}  // namespace

// Looks among the direct children of the root, ignoring ASCII case. On failure the status says why
// and bytes is empty.
StreamData read_root_stream(std::span<const std::uint8_t> file, std::string_view name, std::size_t max_stream_size,
                            const std::string& source) {
    StreamData r;
    try {
        GObjectRef<GsfInput> input;
        GObjectRef<GsfInfile> infile;
        r.status = open_infile(file, source, &input, &infile);
        if (!r.status.ok()) return r;

        GObjectRef<GsfInput> child;
        const int n = gsf_infile_num_children(infile.get());
        // Stops at the first matching child that opens; if a match cannot be opened, the search
        // goes on.
        for (int i = 0; i < n && !child; ++i) {
            const char* child_name = gsf_infile_name_by_index(infile.get(), i);
            if (child_name && ascii_iequal(child_name, name)) child.p = gsf_infile_child_by_index(infile.get(), i);
        }
        const std::string stream = "\"" + std::string(name) + "\"";
        // A child that reports a count of its own children, even zero, is a storage and has no
        // content to return; a negative count marks a stream.
        if (!child || (GSF_IS_INFILE(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) >= 0)) {
            r.status = StorageResult::failure(StorageError::no_such_stream,
                                              quoted(source) + " holds no stream " + stream);
            return r;
        }
        const gsf_off_t size = gsf_input_size(child.get());
        // Checked before the buffer is sized, so a damaged length cannot trigger a large
        // allocation. It also precedes the caller's limit: in a 3000-byte file with a limit of
        // 1000, a claim of 5000 is corrupt, while 2000 is too_large.
        if (size < 0 || static_cast<std::uint64_t>(size) > file.size()) {
            r.status = StorageResult::failure(StorageError::corrupt,
                                              quoted(source) + " is a damaged compound file (stream " + stream +
                                                  " claims " + std::to_string(size) + " bytes in a file of " +
                                                  std::to_string(file.size()) + ")");
            return r;
        }
        if (static_cast<std::uint64_t>(size) > max_stream_size) {
            r.status = StorageResult::failure(StorageError::too_large,
                                              "the stream " + stream + " of " + quoted(source) + " is too large (" +
                                                  std::to_string(size) + " bytes, at most " +
                                                  std::to_string(max_stream_size) + " accepted)");
            return r;
        }
        r.bytes.resize(static_cast<std::size_t>(size));
        // An empty stream skips the read and succeeds with no bytes, since a null return is taken
        // as failure.
        if (size > 0 && !gsf_input_read(child.get(), static_cast<std::size_t>(size), r.bytes.data())) {
            r.bytes.clear();
            const bool whole_sectors = (file.size() % 512) == 0;
            r.status = StorageResult::failure(whole_sectors ? StorageError::corrupt : StorageError::truncated,
                                              quoted(source) + (whole_sectors ? " is a damaged compound file" :
                                                                                " is a truncated compound file") +
                                                  " (the stream " + stream + " cannot be read whole)");
        }
    } catch (const std::bad_alloc&) {
        // Covers the tables built during checking as well as the stream buffer; unwinding has
        // already released the libgsf objects.
        r.bytes.clear();
        r.status = StorageResult::failure(StorageError::too_large, "not enough memory to read " + quoted(source));
    }
    return r;
}

// The one limit is passed on twice, for reading the file and for the stream inside it. The path
// serves as the source named in messages.
StreamData read_root_stream_from_file(const std::string& path, std::string_view name, std::size_t max_file_size) {
    StreamData r;
    std::vector<std::uint8_t> file;
    r.status = read_file(path, max_file_size, &file);
    if (!r.status.ok()) return r;
    return read_root_stream(file, name, max_file_size, path);
}

// Names come in libgsf's child order and include storages as well as streams. The list is cleared
// first, so a file that fails the checks leaves it empty.
StorageResult list_root(std::span<const std::uint8_t> file, std::vector<std::string>* names, const std::string& source) {
    names->clear();
    GObjectRef<GsfInput> input;
    GObjectRef<GsfInfile> infile;
    StorageResult r = open_infile(file, source, &input, &infile);
    if (!r.ok()) return r;
    const int n = gsf_infile_num_children(infile.get());
    for (int i = 0; i < n; ++i) {
        const char* child_name = gsf_infile_name_by_index(infile.get(), i);
        // An unnamed child still gets an empty entry, so positions in the list match child
        // indexes.
        names->emplace_back(child_name ? child_name : "");
    }
    return r;
}

// All names are checked before libgsf is involved, so one bad name refuses the whole set. On
// failure out stays empty.
StorageResult build_compound_file(std::span<const StreamEntry> streams, std::vector<std::uint8_t>* out) {
    out->clear();
    for (const StreamEntry& s : streams)
        if (!valid_name(s.name))
            return StorageResult::failure(StorageError::bad_name, "\"" + s.name + "\" cannot name a stream");
    init_gsf();
    GObjectRef<GsfOutput> sink(gsf_output_memory_new());
    if (!sink) return StorageResult::failure(StorageError::io_error, "cannot make a compound file in memory");
    // Failures inside the loop set this flag instead of returning, so that the compound file is
    // still closed before its reference is dropped.
    bool ok = true;
    {
        GObjectRef<GsfOutfile> ole(gsf_outfile_msole_new(sink.get()));
        if (!ole) return StorageResult::failure(StorageError::io_error, "cannot make a compound file in memory");
        for (const StreamEntry& s : streams) {
            GObjectRef<GsfOutput> child(gsf_outfile_new_child(ole.get(), s.name.c_str(), FALSE));
            if (!child) {
                ok = false;
                break;
            }
            // A failed write still goes on to close the child. Empty streams skip the write but
            // are created all the same.
            if (!s.bytes.empty() && !gsf_output_write(child.get(), s.bytes.size(), s.bytes.data())) ok = false;
            if (!gsf_output_close(child.get())) ok = false;
            if (!ok) break;
        }
        // Closing the compound file writes its tables and closes the memory sink.
        if (!gsf_output_close(GSF_OUTPUT(ole.get()))) ok = false;
    }
    if (!ok) return StorageResult::failure(StorageError::io_error, "cannot make a compound file in memory");
    const gsf_off_t size = gsf_output_size(sink.get());
    const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink.get()));
    if (size < 0 || (size > 0 && !bytes))
        return StorageResult::failure(StorageError::io_error, "cannot make a compound file in memory");
    // The bytes belong to the sink, which is released on return, so they are copied out here.
    out->assign(bytes, bytes + size);
    return StorageResult::success();
}

// The image is complete before replace_file is called, so a bad name or a failed build never
// touches the file at path.
StorageResult write_compound_file(const std::string& path, std::span<const StreamEntry> streams,
                                  const ReplaceOptions& options, const FileSystem& fs) {
    std::vector<std::uint8_t> bytes;
    StorageResult r = build_compound_file(streams, &bytes);
    if (!r.ok()) {
        r.detail = "cannot write \"" + path + "\": " + r.detail;
        return r;
    }
    return replace_file(path, bytes, options, fs);
}

}  // namespace zeta::storage

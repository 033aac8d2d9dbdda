// Reading the ISO 9660 structures of a session. Untrusted input: every byte of the disc. All
// offsets and lengths taken from it are checked against the sector they lie in, directory
// sizes and continuation depths are bounded, and names are only compared, never used as paths.
#include "tools/disc/Iso9660.h"

#include <cctype>
#include <cstring>
#include <memory>

namespace disc {

namespace {

constexpr long sessionGapWindow = 12000;  // sectors searched after a session for the next
// 64LL << 20 is 67108864 bytes, so list reads at most 32768 sectors for one directory, whatever
// size the disc claims.
constexpr long long maxDirectoryBytes = 64LL << 20;

// Takes exactly length bytes, since these fields are padded with blanks and have no terminating
// NUL.
std::string field(const unsigned char* p, size_t length) {
    std::string text(reinterpret_cast<const char*>(p), length);
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Leaves the type byte to the callers, but wants version 1 at byte 6, which readPrimaryVolume does
// not check.
bool isDescriptor(const unsigned char* sector) {
    return std::memcmp(sector + 1, "CD001", 5) == 0 && sector[6] == 1;
}

// Takes codes up to 0xFFFF, which is what the 16-bit units of parseRecord give. 0xE9 becomes C3
// A9, 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string withoutVersion(const std::string& name) {
    size_t semicolon = name.rfind(';');
    return semicolon == std::string::npos ? name : name.substr(0, semicolon);
}

// A local name as an image builder writes it with plain ISO 9660 names: upper case, only
// d-characters, one dot (the last); a trailing dot of a name without extension is dropped.
std::string plainIsoName(const std::string& local) {
    std::string name;
    size_t lastDot = local.rfind('.');
    for (size_t i = 0; i < local.size(); i++) {
        unsigned char c = static_cast<unsigned char>(local[i]);
        // Dots before the last become underscores: "my.file-1.txt" gives "MY_FILE_1.TXT".
        if (c == '.' && i == lastDot) {
            name += '.';
        } else if (std::isalnum(c) && c < 0x80) {
            name += static_cast<char>(std::toupper(c));
        } else {
            // Works byte by byte, so a character of two UTF-8 bytes gives two underscores.
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

}  // namespace

long little32(const unsigned char* p) {
    return static_cast<long>(
        static_cast<unsigned long>(p[0]) | (static_cast<unsigned long>(p[1]) << 8) |
        (static_cast<unsigned long>(p[2]) << 16) | (static_cast<unsigned long>(p[3]) << 24));
}

bool readPrimaryVolume(const unsigned char* sector, PrimaryVolume& out) {
    if (sector[0] != 1 || std::memcmp(sector + 1, "CD001", 5) != 0) return false;
    out.volumeSpace = little32(sector + 80);
    // The root directory's own record is embedded at byte 156 of the descriptor; within a record
    // the extent is at 2 and the size at 10.
    out.rootExtent = little32(sector + 156 + 2);
    out.rootSize = little32(sector + 156 + 10);
    return true;
}

// Byte 158 is the root extent (156 + 2). Read at sector 11416, a descriptor with its root at 11423
// passes, while one naming sector 23 is refused: its numbers do not count from the start of this
// disc.
bool isSessionDescriptor(const unsigned char* sector, long at) {
    return sector[0] == 1 && isDescriptor(sector) && little32(sector + 158) > at;
}

bool readDescriptors(const SectorReader& device, long start, Descriptors& out, std::string& error) {
    unsigned char sector[sectorSize];
    bool primary = false;
    for (long i = 16; i < 16 + 64; i++) {
        std::string readError;
        if (!device.read(start + i, 1, sector, readError)) {
            // Once the primary descriptor is found, an unreadable sector merely ends the scan and
            // the result is still true.
            if (!primary)
                error = "cannot read sector " + std::to_string(start + i) + ": " + readError;
            break;
        }
        // Type 255 is the terminator of the descriptor set.
        if (!isDescriptor(sector) || sector[0] == 255) break;
        PrimaryVolume volume;
        if (!primary && readPrimaryVolume(sector, volume)) {
            primary = true;
            out.volumeSpace = volume.volumeSpace;
            out.rootExtent = volume.rootExtent;
            out.rootSize = volume.rootSize;
            out.volumeId = field(sector + 40, 32);
            out.preparer = field(sector + 446, 128);
        } else if (sector[0] == 2 && sector[88] == '%' && sector[89] == '/' &&
                   (sector[90] == '@' || sector[90] == 'C' || sector[90] == 'E')) {
            // The escape sequences %/@, %/C and %/E mark a supplementary descriptor as Joliet. Its
            // root record lies where the primary one has it.
            out.jolietRootExtent = little32(sector + 156 + 2);
            out.jolietRootSize = little32(sector + 156 + 10);
        }
    }
    // A read error noted above says more than this text, so it is kept; callers should therefore
    // pass an empty error.
    if (!primary && error.empty())
        error = "no ISO 9660 primary volume descriptor at sector " + std::to_string(start + 16);
    return primary;
}

long findLastSession(const SectorReader& device) {
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[64 * sectorSize]);
    long session = 0;
    for (int sessions = 0; sessions < 100; sessions++) {
        Descriptors here;
        std::string error;
        // Also taken when the first session is unreadable, so a result of 0 does not prove that a
        // session exists there.
        if (!readDescriptors(device, session, here, error)) return session;
        // The size field counts from this session's start or from sector 0, by the builder.
        long found = -1;
        // For a session at 11400, a size of 300 counted from its start gives 11700; a size of
        // 11700 counted from sector 0 gives 23100 first and then the right 11700. The second place
        // is searched only if the first yields nothing.
        for (long begin : {session + here.volumeSpace, here.volumeSpace}) {
            if (begin <= session + 16) continue;
            for (long k = begin; k < begin + sessionGapWindow && found < 0; k += 64) {
                std::string readError;
                // A read fails as a whole if one sector fails, so the count is halved down to 1 to
                // still get the readable beginning of the chunk. When even sector k fails, the
                // search from this begin ends.
                int count = 64;
                while (count > 0 && !device.read(k, count, chunk.get(), readError)) count /= 2;
                if (count == 0) break;
                for (int j = 0; j < count; j++) {
                    // The descriptor lies 16 sectors into its session: found at 11416, the session
                    // starts at 11400. Demanding a start beyond the current session makes every
                    // round move forward.
                    if (isSessionDescriptor(chunk.get() + j * sectorSize, k + j) &&
                        k + j - 16 > session) {
                        found = k + j - 16;
                        break;
                    }
                }
            }
            if (found >= 0) break;
        }
        if (found < 0) return session;
        session = found;
    }
    return session;
}

const char* Tree::kindName() const {
    return names == rockRidge ? "Rock Ridge" : names == joliet ? "Joliet" : "ISO 9660";
}

bool Tree::open(const SectorReader& disc, const Descriptors& descriptors, std::string& error) {
    device = &disc;
    unsigned char sector[sectorSize];
    // The primary root is read even if Joliet names are chosen in the end, because the Rock Ridge
    // mark can only be found there.
    if (!disc.read(descriptors.rootExtent, 1, sector, error)) {
        error = "cannot read the root directory: " + error;
        return false;
    }
    rootEntry.directory = true;
    rootEntry.extent = descriptors.rootExtent;
    rootEntry.size = descriptors.rootSize;
    // The "." record of the root: a Rock Ridge tree starts its system use area with "SP".
    int length = sector[0];
    int nameLength = sector[32];
    // The system use area follows the 33 fixed bytes and the name, with a pad byte after a name of
    // even length so that it starts at an even offset. For "." with its name of one byte that is
    // 34.
    int area = 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0);
    if (length >= area + 7 && length <= sectorSize && sector[area] == 'S' &&
        sector[area + 1] == 'P' && sector[area + 4] == 0xBE && sector[area + 5] == 0xEF) {
        names = rockRidge;
        suspSkip = sector[area + 6];
    } else if (descriptors.jolietRootExtent >= 0) {
        names = joliet;
        rootEntry.extent = descriptors.jolietRootExtent;
        rootEntry.size = descriptors.jolietRootSize;
    }
    return true;
}

// Walks the system use entries (two letters, a length byte, a version byte, then data) and changes
// entry as it meets them. Without an NM entry the ISO name set by parseRecord stays.
void Tree::rockRidgeName(const unsigned char* area, int length, Entry& entry, int depth) const {
    bool continuing = false;
    int at = 0;
    while (at + 4 <= length) {
        int entryLength = area[at + 2];
        // The length counts the four header bytes; a smaller one, such as 0, would keep the loop
        // on the spot.
        if (entryLength < 4 || at + entryLength > length) break;
        const unsigned char* e = area + at;
        if (e[0] == 'N' && e[1] == 'M' && entryLength >= 5) {
            // The first NM replaces the ISO name, and those after a continue flag append: "long-"
            // with the flag, then "name.txt", give "long-name.txt".
            if (!continuing) entry.name.clear();
            // These flags stand for the current and the parent directory and carry no text of
            // their own.
            if ((e[4] & 0x06) == 0)
                entry.name.append(reinterpret_cast<const char*>(e + 5), entryLength - 5);
            continuing = (e[4] & 0x01) != 0;
        } else if (e[0] == 'C' && e[1] == 'L' && entryLength >= 12) {
            // A directory moved elsewhere (deep trees): this record stands for it.
            entry.directory = true;
            entry.extent = little32(e + 4);
            // The size is not known here; -1 makes list fetch it from the directory's "." record.
            entry.size = -1;
        } else if (e[0] == 'C' && e[1] == 'E' && entryLength >= 28 && depth < 4) {
            // Each field is stored in both byte orders and takes 8 bytes, so the little-endian
            // halves are at 4, 12 and 20. The depth limit ends a chain of continuations that
            // points back to itself.
            long block = little32(e + 4);
            long offset = little32(e + 12);
            long size = little32(e + 20);
            unsigned char sector[sectorSize];
            std::string error;
            // The continuation must lie within one sector; otherwise it is passed over and the
            // entry keeps what was gathered so far.
            if (offset >= 0 && size > 0 && offset + size <= sectorSize &&
                device->read(block, 1, sector, error))
                rockRidgeName(sector + offset, static_cast<int>(size), entry, depth + 1);
        } else if (e[0] == 'S' && e[1] == 'T') {
            break;
        }
        at += entryLength;
    }
}

bool Tree::parseRecord(const unsigned char* record, int length, Entry& entry,
                       std::string& error) const {
    // The fixed fields can be read without a check because list hands on only records of at least
    // 34 bytes; the name length still has to be checked.
    int nameLength = record[32];
    if (33 + nameLength > length) {
        error = "a directory record is broken";
        return false;
    }
    entry.extent = little32(record + 2);
    entry.size = little32(record + 10);
    entry.directory = (record[25] & 0x02) != 0;
    const unsigned char* name = record + 33;
    if (names == joliet) {
        std::string latin;
        bool fits = true;
        // Joliet names are 16-bit units, high byte first; an odd byte at the end is ignored.
        for (int i = 0; i + 1 < nameLength; i += 2) {
            unsigned code = (static_cast<unsigned>(name[i]) << 8) | name[i + 1];
            appendUtf8(entry.name, code);
            if (code < 256)
                latin += static_cast<char>(code);
            else
                fits = false;
        }
        entry.name = withoutVersion(entry.name);
        // Left empty when a unit is 256 or more, which matches takes as having no such form.
        if (fits) entry.latin1 = withoutVersion(latin);
        return true;
    }
    entry.name = withoutVersion(std::string(reinterpret_cast<const char*>(name), nameLength));
    if (names == rockRidge) {
        int area = 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0) + suspSkip;
        if (area < length) rockRidgeName(record + area, length - area, entry, 0);
    }
    return true;
}

// Appends to entries, joining the parts of a multi-extent file into one Entry. After a failure,
// entries may already hold part of the directory.
bool Tree::list(const Entry& directory, std::vector<Entry>& entries, std::string& error) const {
    long long bytes = directory.size;
    unsigned char sector[sectorSize];
    if (bytes < 0) {
        // A moved directory: its own "." record tells its size.
        if (!device->read(directory.extent, 1, sector, error)) return false;
        bytes = little32(sector + 10);
    }
    if (bytes > maxDirectoryBytes) {
        error = "a directory is too large";
        return false;
    }
    // Rounds up: 2049 bytes take 2 sectors.
    long sectors = static_cast<long>((bytes + sectorSize - 1) / sectorSize);
    bool continued = false;  // the last entry has more extents to come
    for (long s = 0; s < sectors; s++) {
        if (!device->read(directory.extent + s, 1, sector, error)) return false;
        int at = 0;
        while (at < sectorSize) {
            int length = sector[at];
            // Records do not cross sector borders, so a zero length means the rest is padding and
            // reading goes on with the next sector. 34 is the fixed 33 bytes plus a name of one
            // byte.
            if (length == 0 || length < 34 || at + length > sectorSize) break;
            const unsigned char* record = sector + at;
            at += length;
            if (record[32] == 1 && (record[33] == 0 || record[33] == 1)) continue;  // . and ..
            Entry entry;
            if (!parseRecord(record, length, entry, error)) return false;
            bool more = (record[25] & 0x80) != 0;
            // Parts follow one another, each but the last flagged 0x80. Parts of 4294965248 and
            // 1000 bytes become one entry of 4294966248 bytes whose extent stays that of the first
            // part.
            if (continued && !entries.empty() && entries.back().name == entry.name) {
                entries.back().size += entry.size;
                entries.back().extents.emplace_back(entry.extent, entry.size);
            } else {
                entry.extents.emplace_back(entry.extent, entry.size);
                entries.push_back(entry);
            }
            continued = more;
        }
    }
    return true;
}

bool Tree::matches(const Entry& entry, const std::string& localName) const {
    switch (names) {
        case rockRidge:
            return entry.name == localName;
        case joliet:
            // The second form lets a local name stored in ISO 8859-1 match, where its bytes differ
            // from the UTF-8 name.
            return entry.name == localName || (!entry.latin1.empty() && entry.latin1 == localName);
        case plain: {
            std::string disc = entry.name;
            while (!disc.empty() && disc.back() == '.') disc.pop_back();
            // Already upper case and without trailing dots, so below only the disc's name needs
            // folding: "readme" matches "README." on the disc.
            std::string local = plainIsoName(localName);
            if (disc.size() != local.size()) return false;
            for (size_t i = 0; i < disc.size(); i++) {
                if (std::toupper(static_cast<unsigned char>(disc[i])) != local[i]) return false;
            }
            return true;
        }
    }
    return false;
}

}  // namespace disc

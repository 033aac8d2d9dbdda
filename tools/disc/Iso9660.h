// The ISO 9660 file system of one session on the disc: its volume descriptors (the primary one
// with the preparer field, and a Joliet one), its directories with Rock Ridge, Joliet or plain
// names, and the search for the last session on a disc file.
#pragma once

#include <string>
#include <vector>

#include "tools/disc/SectorFile.h"

namespace disc {

// The little-endian half of one of the both-endian 32-bit fields of ISO 9660.
long little32(const unsigned char* field);

// Where the tree of a volume lies and how large the volume is, from its primary volume
// descriptor.
struct PrimaryVolume {
    long volumeSpace = 0;    // the volume space size field, in sectors
    long rootExtent = 0;     // the sector of the root directory
    long long rootSize = 0;  // the bytes of the root directory
};

// True when sector begins as a primary volume descriptor (type 1, "CD001"; the version byte is
// not looked at); its fields are stored in out then.
bool readPrimaryVolume(const unsigned char* sector, PrimaryVolume& out);

// What the volume descriptors of one session tell.
struct Descriptors {
    long rootExtent = 0;           // absolute sector of the primary root directory
    long long rootSize = 0;        // its bytes
    long volumeSpace = 0;          // the volume space size field
    std::string preparer;          // the data preparer field, blanks at its end removed
    std::string volumeId;          // the volume identifier, blanks at its end removed
    long jolietRootExtent = -1;    // root of the Joliet directories, -1 without them
    long long jolietRootSize = 0;  // the bytes of the Joliet root directory
};

// Reads the volume descriptors of the session that starts at sector start. False, with the
// reason in error, when there is no primary volume descriptor.
bool readDescriptors(const SectorReader& device, long start, Descriptors& out, std::string& error);

// True when sector (read at sector number at) is a primary volume descriptor whose root
// directory lies after it, as that of a session starting 16 sectors earlier does.
bool isSessionDescriptor(const unsigned char* sector, long at);

// The start of the last session of a disc file: the first session at 0, each later one found
// after the end of the one before (in the gaps a CD or a DVD leaves between sessions).
long findLastSession(const SectorReader& device);

// One file or directory of a session's tree.
struct Entry {
    std::string name;    // as the names of the tree are given (see Tree)
    std::string latin1;  // a Joliet name in ISO 8859-1, when it can be written so
    bool directory = false;
    long extent = 0;                                  // first sector
    long long size = 0;                               // bytes (all extents of a multi-extent file)
    std::vector<std::pair<long, long long>> extents;  // sector and bytes of each part
};

// The directories of one session, read through a sector source that must outlive the tree.
class Tree {
public:
    // Which names the tree is read with.
    enum NameKind { rockRidge, joliet, plain };

    // Chooses the names: Rock Ridge when the primary root carries them, else Joliet when the
    // session has it, else the plain ISO 9660 names.
    bool open(const SectorReader& device, const Descriptors& descriptors, std::string& error);
    // The root directory of the names chosen (the Joliet root for Joliet names).
    const Entry& root() const { return rootEntry; }
    // The names chosen by open.
    NameKind kind() const { return names; }
    // The names chosen, as messages show them: "Rock Ridge", "Joliet" or "ISO 9660".
    const char* kindName() const;
    // The entries of a directory ("." and ".." left out). False with the reason in error.
    bool list(const Entry& directory, std::vector<Entry>& entries, std::string& error) const;
    // Whether an entry of the tree is the local file name.
    bool matches(const Entry& entry, const std::string& localName) const;

private:
    bool parseRecord(const unsigned char* record, int length, Entry& entry,
                     std::string& error) const;
    void rockRidgeName(const unsigned char* area, int length, Entry& entry, int depth) const;

    const SectorReader* device = nullptr;
    NameKind names = plain;
    Entry rootEntry;
    int suspSkip = 0;  // bytes before the Rock Ridge entries of each record
};

}  // namespace disc

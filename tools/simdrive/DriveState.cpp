// Reads and writes the drive state files (see DriveState.h).
// Untrusted input: the state files; lines that do not parse are skipped, so a damaged file gives
// a drive with fewer facts rather than a crash.
#include "DriveState.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Settings.h"
#include "Util.h"

namespace sim {

// Keeps each simulated drive as a Drive object and a small text file of keyword lines. The Drive
// methods work out addresses and free space from the track list and change tray and disc in
// memory; apart from the disc and audio files that wipe() touches, nothing reaches the disk until
// save() is called. load() turns the text back into a Drive and must accept whatever save()
// writes, so the two change together. The state functions create, list and look up drives by their
// directories, append run records, and offer a file lock for changes that load, modify and save.
bool Drive::isDvdDrive() const {
    for (const auto& w : writes) {
        const MediumKind* k = findMedium(w.first);
        if (k && k->dvd) return true;
    }
    return false;
}

// Formatting changes the answer for a DVD-RW: the same disc appends sessions while sequential and
// is written over from block 0 once its formatted flag is set.
bool Drive::growsInPlace() const {
    const MediumKind* k = kind();
    if (!k) return false;
    return k->overwritable || (medium == "DVD-RW" && formatted);
}

int Drive::maxSpeed(const std::string& type) const {
    auto it = writes.find(type);
    return it == writes.end() ? 0 : it->second;
}

// Takes the session number of the last track, so tracks must stay in session order and sessions
// must be numbered from 1 without gaps.
int Drive::sessionCount() const {
    return tracks.empty() ? 0 : tracks.back().session;
}

long Drive::lastSessionStart() const {
    if (tracks.empty()) return 0;
    int last = tracks.back().session;
    for (const Track& t : tracks) {
        if (t.session == last) return t.start;
    }
    return 0;
}

// Takes the furthest end of all tracks, not that of the last one, so the order of the list does
// not matter. Tracks 0+500 and 500+300 give 800.
long Drive::usedEnd() const {
    long end = 0;
    for (const Track& t : tracks) end = std::max(end, t.start + t.length);
    return end;
}

long Drive::nextWritable() const {
    // Tested before the finalized flag, so a disc without tracks starts at block 0 whatever the
    // flag says.
    if (tracks.empty()) return 0;
    if (finalized) return -1;
    const MediumKind* k = kind();
    long end = usedEnd();
    // DVD addresses are rounded up to a multiple of 16 blocks: an end of 100 gives 112, while 112
    // stays 112.
    if (k && k->dvd) return (end + 15) / 16 * 16;
    // A closed CD session is followed by its lead-out and the next session's lead-in and pregap:
    // 6750 + 4500 + 150 blocks after the first session, 2250 + 4500 + 150 after later ones.
    return end + (sessionCount() == 1 ? 11400 : 6900);
}

// The gap before the next session counts as used. A CD whose only session ends at block 1000
// continues at 12400, so that is what gets subtracted from the capacity; a negative result becomes
// 0, as does a closed disc.
long Drive::freeBlocks() const {
    long nwa = nextWritable();
    if (nwa < 0) return 0;
    return std::max(0L, capacity - nwa);
}

void Drive::insertFresh(const MediumKind& k, long blocks) {
    // Runs first because it needs the old track list to find the old disc's audio files. It leaves
    // the formatted flag alone, so that is reset separately below.
    wipe();
    medium = k.name;
    // Zero or less selects the usual capacity of the medium type.
    capacity = blocks > 0 ? blocks : k.capacity;
    finalized = false;
    formatted = false;
    trayOpen = false;
    ejectedAt = 0;
}

void Drive::wipe() {
    // The audio files are named only in the track list, so they must be deleted before it is
    // cleared.
    for (const Track& t : tracks) {
        if (!t.audioFile.empty()) unlink((dir + "/audio/" + t.audioFile).c_str());
    }
    tracks.clear();
    finalized = false;
    // Opening with truncation empties the bytes; the file stays so readers find it.
    int fd = open(discPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

void Drive::openTray() {
    trayOpen = true;
    // This time is what operatorActs() measures its delay from; without it the operator never
    // steps in.
    ejectedAt = wallSeconds();
}

void Drive::closeTray() {
    trayOpen = false;
    ejectedAt = 0;
}

bool Drive::operatorActs() {
    // An ejectedAt of 0 means no eject opened the tray, and then the operator leaves it alone.
    if (!trayOpen || ejectedAt <= 0 || operatorMedium.empty()) return false;
    if (wallSeconds() - ejectedAt < Settings::get().operatorDelay) return false;
    // "keep" names no medium type, so the lookup finds nothing, the disc is left as it is and just
    // the tray closes.
    const MediumKind* k = findMedium(operatorMedium);
    if (k) insertFresh(*k, 0);
    closeTray();
    return true;
}

namespace state {

static std::string drivesDir() {
    return Settings::get().stateDir + "/drives";
}

static std::string driveDir(int index) {
    return drivesDir() + "/" + std::to_string(index);
}

static std::string writesText(const Drive& d) {
    std::string text;
    for (const auto& w : d.writes) {
        if (!text.empty()) text += ",";
        text += w.first + "=" + std::to_string(w.second);
    }
    return text;
}

// Accepts "CD-R=48,CD-RW:24" with either separator. An entry without a speed gets 1, and types
// that findMedium() does not know are dropped. The map key is the name from the media table, so
// that canWrite() and maxSpeed() find it by that spelling.
static void parseWrites(const std::string& text, Drive* d) {
    d->writes.clear();
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ',')) {
        item = trim(item);
        if (item.empty()) continue;
        size_t eq = item.find_first_of("=:");
        std::string type = item.substr(0, eq);
        long long speed = 1;
        if (eq != std::string::npos) parseLong(item.substr(eq + 1), &speed);
        const MediumKind* k = findMedium(type);
        if (k) d->writes[k->name] = static_cast<int>(speed);
    }
}

// The rest of a line after its key word.
static std::string restOf(const std::string& line, const std::string& key) {
    return trim(line.substr(key.size()));
}

// The index and directory are set even when there is no state to read and the result is false.
// Every known keyword is tested on each line; unknown ones fall through without effect, and when a
// keyword is repeated the last line wins, except for tracks, which add up in file order.
bool load(int index, Drive* d) {
    *d = Drive();
    d->index = index;
    d->dir = driveDir(index);
    std::string text = readTextFile(d->dir + "/state");
    if (text.empty()) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w = splitWords(line);
        if (w.empty()) continue;
        const std::string& key = w[0];
        long long n = 0;
        if (key == "address" && w.size() > 1) d->address = w[1];
        // Identity texts may contain spaces, as in "CD-RW SC-5224", so the whole rest of the line
        // is taken and not just the second word.
        if (key == "vendor") d->vendor = restOf(line, key);
        if (key == "product") d->product = restOf(line, key);
        if (key == "revision") d->revision = restOf(line, key);
        if (key == "writes" && w.size() > 1) parseWrites(w[1], d);
        if (key == "tray" && w.size() > 1) d->trayOpen = w[1] == "open";
        if (key == "medium" && w.size() > 1) d->medium = w[1] == "none" ? "" : w[1];
        if (key == "capacity" && w.size() > 1 && parseLong(w[1], &n)) d->capacity = n;
        if (key == "finalized" && w.size() > 1) d->finalized = w[1] == "1";
        if (key == "formatted" && w.size() > 1) d->formatted = w[1] == "1";
        if (key == "operator" && w.size() > 1) d->operatorMedium = w[1] == "none" ? "" : w[1];
        if (key == "ejected" && w.size() > 1) d->ejectedAt = atof(w[1].c_str());
        // Start, length, type and session are required; the audio file name is an optional sixth
        // word, since save() leaves it out when empty.
        if (key == "track" && w.size() >= 5) {
            Track t;
            long long start = 0, length = 0, session = 1;
            if (!parseLong(w[1], &start) || !parseLong(w[2], &length) ||
                !parseLong(w[4], &session)) {
                continue;
            }
            t.start = start;
            t.length = length;
            t.audio = w[3] == "audio";
            t.session = static_cast<int>(session);
            // Reduced to a bare file name because wipe() deletes this name inside the audio
            // folder; a path here could reach files elsewhere.
            if (w.size() > 5) t.audioFile = basenameOf(w[5]);
            d->tracks.push_back(t);
        }
    }
    // Guarantees that a drive with a medium also has a kind(), which callers dereference without a
    // check.
    if (!findMedium(d->medium)) d->medium = "";
    return true;
}

bool save(const Drive& d) {
    std::string text;
    text.reserve(1024 + 64 * d.tracks.size());
    text += "address " + d.address + "\n";
    text += "vendor " + d.vendor + "\n";
    text += "product " + d.product + "\n";
    text += "revision " + d.revision + "\n";
    text += "writes " + writesText(d) + "\n";
    text += std::string("tray ") + (d.trayOpen ? "open" : "closed") + "\n";
    // An empty value would leave the keyword alone on its line, which load() ignores, so "none"
    // stands for it here and for the operator below.
    text += "medium " + (d.medium.empty() ? std::string("none") : d.medium) + "\n";
    text += "capacity " + std::to_string(d.capacity) + "\n";
    text += std::string("finalized ") + (d.finalized ? "1" : "0") + "\n";
    text += std::string("formatted ") + (d.formatted ? "1" : "0") + "\n";
    text +=
        "operator " + (d.operatorMedium.empty() ? std::string("none") : d.operatorMedium) + "\n";
    char ejected[32];
    snprintf(ejected, sizeof ejected, "%.3f", d.ejectedAt);
    text += std::string("ejected ") + ejected + "\n";
    for (const Track& t : d.tracks) {
        text += "track " + std::to_string(t.start) + " " + std::to_string(t.length) + " " +
                (t.audio ? "audio" : "data") + " " + std::to_string(t.session);
        if (!t.audioFile.empty()) text += " " + t.audioFile;
        text += "\n";
    }
    makeDirs(d.dir);
    return writeFileAtomic(d.dir + "/state", text);
}

std::vector<int> driveIndexes() {
    std::vector<int> indexes;
    DIR* dir = opendir(drivesDir().c_str());
    if (!dir) return indexes;
    while (struct dirent* e = readdir(dir)) {
        long long n = 0;
        // Only directories with a numeric name from 0 to 99 and a state file count, so one that
        // holds nothing but a lock file is not taken for a drive.
        if (parseLong(e->d_name, &n) && n >= 0 && n < 100 &&
            fileExists(drivesDir() + "/" + e->d_name + "/state")) {
            indexes.push_back(static_cast<int>(n));
        }
    }
    closedir(dir);
    // readdir() gives no useful order, and addDrive() relies on the last entry being the highest
    // index.
    std::sort(indexes.begin(), indexes.end());
    return indexes;
}

static void createDrive(int index, const std::string& address, const std::string& vendor,
                        const std::string& product, const std::string& revision,
                        const std::string& writes, const std::string& medium,
                        const std::string& operatorMedium) {
    Drive d;
    d.index = index;
    d.dir = driveDir(index);
    // Must come before the disc is wiped, because creating the disc file needs its directory.
    makeDirs(d.dir + "/audio");
    d.address = address;
    d.vendor = vendor;
    d.product = product;
    d.revision = revision;
    parseWrites(writes, &d);
    d.operatorMedium = operatorMedium;
    const MediumKind* k = findMedium(medium);
    if (k) {
        d.insertFresh(*k, 0);
    } else {
        d.wipe();
    }
    unlink((d.dir + "/faults").c_str());
    unlink((d.dir + "/runs").c_str());
    // Written last: driveIndexes() does not list the drive until its state file exists.
    save(d);
}

static void removeTree(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir) {
        while (struct dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string child = path + "/" + name;
            struct stat st;
            // lstat() does not follow symbolic links, so a link to a directory is itself removed
            // and the tree it points to is left alone.
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                removeTree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

void resetToDefaults() {
    removeTree(drivesDir());
    makeDirs(drivesDir());
    createDrive(0, "0,0,0", "SIMDRIVE", "CD-RW SC-5224", "1.00", "CD-R=48,CD-RW=24", "CD-R",
                "CD-R");
    createDrive(1, "0,1,0", "SIMDRIVE", "DVD+-RW SD-1620", "2.10",
                "CD-R=48,CD-RW=32,DVD-R=16,DVD-RW=6,DVD+R=16,DVD+RW=8,DVD+R_DL=8", "DVD+R",
                "DVD+R");
}

void ensureInitialised() {
    if (fileExists(drivesDir())) return;
    makeDirs(Settings::get().stateDir);
    // Two tools started at once on a fresh directory must not both create the drives.
    std::string lockPath = Settings::get().stateDir + "/lock";
    UniqueFd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.valid()) flock(lock.get(), LOCK_EX);
    // Checked again under the lock, as another tool may have created the drives while this one
    // waited for it.
    if (!fileExists(drivesDir())) resetToDefaults();
}

int addDrive(const std::string& address, const std::string& vendor, const std::string& product,
             const std::string& revision, const std::string& writes) {
    makeDirs(drivesDir());
    std::vector<int> existing = driveIndexes();
    // One above the highest index; gaps are not filled. With drives 0 and 2 the new one is 3.
    int index = existing.empty() ? 0 : existing.back() + 1;
    createDrive(index, address, vendor, product, revision, writes, "", "");
    return index;
}

// Tries the cheap matches first: numbered device nodes, fixed names, then a bare index. Only after
// those does it load each drive to compare its address and the path of its disc file. A number
// counts only if that drive exists.
int resolve(const std::string& device) {
    std::string name = trim(device);
    size_t colon = name.find(':');
    // A name with a slash is a path, and a colon in it belongs to the path, so no prefix is cut
    // off.
    if (colon != std::string::npos && name.find('/') == std::string::npos) {
        name = name.substr(colon + 1);  // "ATA:0,0,0", "ATAPI:0,0,0"
    }
    std::vector<int> indexes = driveIndexes();
    auto known = [&](long long n) {
        return std::find(indexes.begin(), indexes.end(), static_cast<int>(n)) != indexes.end();
    };
    long long n = 0;
    for (const char* prefix : {"/dev/sr", "/dev/scd", "/dev/sg"}) {
        if (startsWith(name, prefix) && parseLong(name.substr(strlen(prefix)), &n) && known(n)) {
            return static_cast<int>(n);
        }
    }
    if ((name == "/dev/cdrom" || name == "/dev/dvd" || name == "/dev/cdrw") && known(0)) return 0;
    if (parseLong(name, &n) && known(n)) return static_cast<int>(n);
    char real[PATH_MAX];
    // Both paths are resolved before comparing, so a symbolic link or relative path to a disc file
    // still matches. A name that does not exist resolves to nothing and skips the comparison.
    std::string realName = realpath(name.c_str(), real) ? std::string(real) : std::string();
    for (int i : indexes) {
        Drive d;
        if (!load(i, &d)) continue;
        if (d.address == name) return i;
        char discReal[PATH_MAX];
        if (!realName.empty() && realpath(d.discPath().c_str(), discReal) && realName == discReal) {
            return i;
        }
    }
    return -1;
}

// Tabs separate arguments and newlines end records, so both are escaped; the backslash is doubled
// so that a real one cannot be mistaken for an escape.
static std::string escapeWord(const char* word) {
    std::string s;
    for (const char* p = word; *p; p++) {
        if (*p == '\t') {
            s += "\\t";
        } else if (*p == '\n') {
            s += "\\n";
        } else if (*p == '\\') {
            s += "\\\\";
        } else {
            s += *p;
        }
    }
    return s;
}

static void appendLine(const std::string& path, const std::string& line) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write of the whole line with O_APPEND keeps concurrent records from interleaving.
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

// The shared file gets the index or "-" as an extra first field, the drive's own file does not:
// "0, tool, argument" in one is "tool, argument" in the other, with tabs between.
void recordRun(int index, int argc, char** argv) {
    std::string line = basenameOf(argv[0]);
    for (int i = 1; i < argc; i++) line += "\t" + escapeWord(argv[i]);
    line += "\n";
    std::string prefix = index >= 0 ? std::to_string(index) : std::string("-");
    makeDirs(Settings::get().stateDir);
    appendLine(Settings::get().stateDir + "/runs", prefix + "\t" + line);
    if (index >= 0) appendLine(driveDir(index) + "/runs", line);
}

DriveLock::DriveLock(int index) {
    std::string dir = driveDir(index);
    makeDirs(dir);
    fd = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Waits until any other holder is done. The lock belongs to this open descriptor, so a second
    // DriveLock on the same drive in the same process would wait for the first one forever.
    if (fd >= 0) flock(fd, LOCK_EX);
}

DriveLock::~DriveLock() {
    // Closing the descriptor releases the lock; the lock file itself stays for the next user.
    if (fd >= 0) close(fd);
}

}  // namespace state
}  // namespace sim

// Per-writer lock files (see WriterLock.h). Untrusted input: none. Failures are logged; a
// writer whose lock file cannot be made is used without a lock.
#include "protocol/WriterLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "config/ConfigSnapshot.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/Thread.h"
#include "protocol/WriterSlots.h"

namespace writerLocks {

namespace {

constexpr int slots = maxWriterSlots;
std::atomic<int> descriptors[slots];
std::mutex namesLock;
std::string names[slots];   // lock files, guarded by namesLock
std::string labels[slots];  // writer numbers, as children see them; guarded by namesLock

bool validIndex(int index) {
    return index >= 0 && index < slots;
}

// The record of writer index in settings; an empty one past the writers in use.
const WriterRecord& writerOf(const ConfigSnapshot& settings, int index) {
    static const WriterRecord none{};
    bool inUse = index >= 0 && static_cast<size_t>(index) < settings.writers.size();
    return inUse ? settings.writers[static_cast<size_t>(index)] : none;
}

// logDir + "/writer-locks/" + the device with every character but letters and digits as "_".
std::string lockPath(const ConfigSnapshot& settings, int index) {
    std::string dir = settings.text("logDir");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dir += "/writer-locks";
    ::mkdir(dir.c_str(), 0700);
    std::string name = writerOf(settings, index).device.cStr();
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return dir + "/" + (name.empty() ? std::to_string(index) : name);
}

struct Init {
    Init() {
        for (auto& d : descriptors) d.store(-1);
    }
} init;

// Tells the process runner which lock a child of the calling thread inherits.
class ChildLocks : public Process::WriterLockSource {
public:
    int heldWriter() const override { return writerSlotOf(Thread::currentThread()); }
    int lockDescriptor(int writer) const override { return descriptor(writer); }
    std::string writerLabel(int writer) const override {
        std::lock_guard<std::mutex> guard(namesLock);
        return validIndex(writer) ? labels[writer] : std::string();
    }
};

void offerLocksToChildren() {
    static ChildLocks* locks = new ChildLocks();  // never destroyed: children may start at exit
    Process::useWriterLocks(locks);
}

}  // namespace

Outcome take(const ConfigSnapshot& settings, int index) {
    if (!validIndex(index)) return Outcome::unavailable;
    offerLocksToChildren();
    if (descriptors[index].load() >= 0) return Outcome::taken;
    std::string path;
    try {
        path = lockPath(settings, index);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        return Outcome::unavailable;
    }
    {
        std::lock_guard<std::mutex> guard(namesLock);
        names[index] = path;
        labels[index] = std::to_string(writerOf(settings, index).no);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        theLog().print(1, temp.append("cannot open the writer lock ")
                              .append(path.c_str())
                              .append(": ")
                              .append(std::strerror(errno)));
        return Outcome::unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? Outcome::busy : Outcome::unavailable;
    }
    descriptors[index].store(fd);
    return Outcome::taken;
}

void drop(int index) {
    if (!validIndex(index)) return;
    int fd = descriptors[index].exchange(-1);
    if (fd >= 0) ::close(fd);
}

int descriptor(int index) {
    return validIndex(index) ? descriptors[index].load() : -1;
}

const char* fileName(int index) {
    static thread_local std::string copy;
    std::lock_guard<std::mutex> guard(namesLock);
    copy = validIndex(index) ? names[index] : "";
    return copy.c_str();
}

}  // namespace writerLocks

// The spool store: owns the spool directory (one directory per session, named by its session
// ID), decides which sessions may be open at the same time (a waiting list with ranks), accounts
// the space sessions use in KB, keeps room for the image files of writers on the same file
// system, and evicts the least recently used inactive session when space runs short. Every byte
// a client uploads passes writeData, so the space checks and the pause for writers short of data
// apply to every upload.
//
// Threads: every connection thread calls in. The store lock guards the session table, the
// session counts and evictions; the accounted size is atomic, so a chunk that fits is checked
// and written without the lock (into a file of an open session, which no eviction touches).
// The waiting list has its own lock.
// listSessions, getSessionInfo and the counters take no lock (reads for display).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "foundation/Queue.h"
#include "foundation/String.h"
#include "spool/SessionInfoFile.h"

class Config;
class Session;
class SplicePipe;

class Store {
public:
    static constexpr int maxWriters = 20;

    // The store of the spool that config describes. Reads spoolDir, maxOpenSessions,
    // reservedMBytes, maxMBytesInSpoolDir, maxMBytesPerSession, imageOnTheFly and the writer
    // records of settings (those config has in effect when none are given), prepares the image
    // files, and counts the sessions already in the spool. The store keeps to these settings
    // for its life (a reload builds a new store); its sessions read the settings config has in
    // effect (settings()). config must outlive the store. Throws "spoolDir does not exist",
    // "can't create imageFile", "can't stat imageFile", "can't stat spoolDir", "internal error:
    // can't read sessionInfo".
    explicit Store(const Config& config);
    Store(const Config& config, const ConfigSnapshot& settings);
    ~Store();

    // The session ID for owner and name: owner (at most 63 characters) + "-" + name, every "/"
    // and "-" inside either part replaced by "_", at most 64 characters in all. Always a single
    // path component, and the first "-" separates owner from name.
    static String makeSessionID(const char* owner, const char* name);

    // Waits (telling the client its rank) until a session slot is free for the connection, then
    // opens the session owner/name: with replace a new empty one (an existing one is deleted),
    // otherwise the existing one is reopened (and marked most recently used) or a new one made.
    // Throws "too many users at the same time", "Waiting for session cancelled.", "The session
    // ID is already active.", "Cannot get session directory.", "internal error in
    // Store::createSession3", or the session's own errors. The caller owns the result.
    // The connection asking for a session: its number (its entry in the waiting list) and how
    // it waits for its turn: waitForTurn(queue, maxRank) returns once the entry's rank in queue
    // is at most maxRank (telling the client its rank meanwhile), true when the client
    // cancelled the wait.
    struct Requester {
        int connectionNumber;
        std::function<bool(Queue& queue, int maxRank)> waitForTurn;
    };
    Session* createSession(const Requester& requester, const char* owner, const char* name,
                           bool replace);
    // Deletes the session ID from the spool; throws "Cannot remove an active session." when it
    // is open.
    void removeSession(const char* id);
    // A session closes: its slot is emptied and its connection leaves the waiting list.
    void unregister(Session* session, int connectionNumber);
    // Writes length bytes to fd for a session, accounting ⌈length ÷ 1024⌉ KB and making room
    // first. Throws "bad file descriptor", "file to big", "hardware error", "unknown error",
    // "out of disk space"; the KB stay counted when it fails.
    void writeData(const char* data, int length, int fd);
    // writeData in two steps, for a chunk whose bytes arrive in pieces: admitChunk pauses for
    // writers short of data, accounts the chunk's KB and makes room for it; writePiece writes
    // bytes of an admitted chunk (the same failures as writeData).
    void admitChunk(int length);
    void writePiece(const char* data, int length, int fd);
    // writePiece for length bytes of an admitted chunk that the pipe holds, moved into fd
    // without a copy through spare; a file that cannot be spliced to gets them through spare
    // (at least length bytes). The same failures as writeData; the pipe is empty afterwards
    // whatever happens.
    void writeFromPipe(SplicePipe& pipe, int length, int fd, char* spare);
    // Evicts inactive sessions until the file system has more free blocks than the reserve and
    // the accounted size is within the limit. The caller holds the store lock.
    void freeSpace();

    // Names of at most maximum entries of the spool that belong to owner, in directory order.
    // Throws "can't open spoolDir".
    std::vector<String> listSessions(const char* owner, int maximum);
    // Files, tracks and KB of the session owner/name; all 0 when it does not exist. Throws
    // "internal error: Cannot read sessionInfo." when the directory has no info file.
    SessionCounts getSessionInfo(const char* owner, const char* name);
    // Whether a slot holds a session with this ID. The caller holds the store lock.
    bool isActive(const char* id) const;

    // Takes back KB that writeData counted for bytes that are gone again (the chunks of an
    // upload that failed and was discarded), so the total keeps matching the sessions on disk.
    void releaseKBytes(long long kbytes);

    // Counters for the status pages (read without a lock).
    int getSessionsTotal() const { return sessionsTotal.load(); }
    long long getSizeInKBytes() const { return sizeInKBytes.load(); }
    long long getMaxSizeInKBytes() const { return maxSizeInKBytes; }
    int getOpenSessions() const { return openSessions.load(); }
    const String& getSpoolDir() const { return spoolDir; }
    // The settings in effect of the configuration the store serves (for its sessions: the
    // idle limit of an upload, the session limit, removeSessions, the audio decoders).
    ConfigSnapshotPtr settings() const;

    // Sleeps while some writer is writing with its FIFO below 100 percent. Spool writes and
    // removals call it, so they pause while a burn is short of data.
    static void waitForWriters();
    // The writer slot table tells the store whether a writer is writing short of data; until it
    // is set nobody is. The pause between two looks can be shortened for tests.
    using WriterProbe = bool (*)();
    static void setWriterProbe(WriterProbe probe);
    static void setWriterPauseMillis(int milliseconds);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

private:
    void prepareImageFiles(const ConfigSnapshot& settings);
    void scanSpool();
    long long imageReserveBlocks() const;
    long long blocks(long long bytes) const;
    // Removes the oldest inactive session; "out of disk space" when there is none.
    void removeOldestSession();
    // Deletes session id with the lock held (no activity check).
    void removeSessionLocked(const char* id);
    // Lowers the accounted size by size KB, to 0 at the lowest.
    void subtractKBytes(long long size);
    // After ENOSPC: evicts at least one inactive session ("out of disk space" when none).
    void makeRoomAfterFullDisk();
    // After a failed write with errno error: ENOSPC makes room (the write is then tried
    // again), every other error is thrown with its text.
    void recoverFromWriteError(int error);
    String sessionPath(const char* id) const;
    long long freeBlocks() const;
    // Whether the file system has more free blocks than the reserve and the accounted size is
    // within the limit; reports the two block counts when asked.
    bool hasRoom(long long* free = nullptr, long long* reserved = nullptr) const;
    Session* openLocked(const Requester& requester, const String& id, bool replace);

    const Config& configuration;          // the configuration the store serves
    std::mutex lock;                      // the store lock
    String spoolDir;                      // spool directory, without trailing "/"
    int maxOpenSessions;                  // number of session slots
    std::atomic<int> openSessions;        // occupied slots
    std::atomic<int> sessionsTotal;       // sessions in the spool, open or not
    std::vector<Session*> sessions;       // the slots; the sessions belong to their connections
    Queue waitingList;                    // connections waiting for or holding a session
    long long blockSize;                  // block size of the spool's file system
    long long reservedBlocks;             // blocks kept free for everything else
    long long maxSizeInKBytes;            // limit for the sum of all sessions
    std::atomic<long long> sizeInKBytes;  // accounted sum of all sessions
    bool sameDevice[maxWriters];          // writer's image file lies on the spool's device
    String imageFiles[maxWriters];        // image file of each writer
    long long imageReserveEach;           // blocks one writer's image may need
    bool imageOnTheFly;                   // `imageOnTheFly` of the store's settings
    long long evictions = 0;              // sessions evicted so far (under the lock)
};

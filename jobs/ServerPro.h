// The class of every command connection: the commands that run jobs (jobs/JobCommands.h) besides
// the protocol's own, the owner key in the disc label, the extra capability lines after the
// greeting, the writer state list for waiting clients, and the linking of files
// that a client on the same host uploads.
#pragma once

#include <cstdio>
#include <memory>

#include "foundation/String.h"
#include "jobs/DVDplusRW.h"
#include "jobs/UserFileAccess.h"

class InputStream;

// Where an upload goes: the session operations that local file linking needs.
class UploadTarget {
public:
    virtual ~UploadTarget() = default;
    // Creates the file name in the session (the session's putFileStart).
    virtual void start(const char* name) = 0;
    // Appends bytes to that file.
    virtual void write(const char* data, int length) = 0;
    // Appends length bytes read from stream to that file.
    virtual void transfer(InputStream* stream, int length) = 0;
    // Closes the file with its mode and time (the session's putFileEnd).
    virtual void end(int mode, int time) = 0;
    // Links the open file fd (the very file that was checked and compared, whatever its path
    // names by now) into the session under name. False when it cannot be linked there (another
    // file system, no right to link it): its contents are then copied in through start/write.
    virtual bool link(int fd, const char* name) = 0;
};

// The state of one upload that may be replaced by a link to a file on the server's host: the
// start of the upload is compared with that file, and when they agree the file is linked
// instead of storing the uploaded bytes.
class LocalFileLink {
public:
    // Size of the part of an upload compared with the local file.
    static constexpr int compareBufferSize = 1048576;

    LocalFileLink();
    ~LocalFileLink();

    // Forgets any earlier upload. Returns true (and starts comparing) when localPath is not
    // empty, localUser (the user owning the client's connection on this host; null for a client
    // elsewhere) is given and the path names a regular file that this user may read by its
    // owner, group and mode bits, so linking never exposes what the client could not read
    // itself; nothing is created in the session then. False: the upload is stored normally.
    bool begin(const char* name, const char* localPath, const UserIdentity* localUser);
    bool isComparing() const { return compareFile != nullptr; }
    bool isLinked() const { return linked != 0; }
    // The next length bytes of a compared upload. Returns the reply text: "file linked" once
    // the first compareBufferSize bytes matched (the rest of the upload is skipped), otherwise
    // "file continued"; on a mismatch the upload so far and the rest of length go to target.
    // Throws "unexpected end of inStream" when the client sends less than announced.
    const char* proceed(UploadTarget& target, InputStream* stream, int length);
    // The end of a compared upload: links the file when the whole upload matched the whole local
    // file; an upload that matched only a beginning is stored as uploaded.
    void finish(UploadTarget& target, int mode, int time);

private:
    void close();
    void storeUpload(UploadTarget& target, InputStream* stream, int rest);
    // Puts the compared file into the session: linked, or else copied from its descriptor.
    void takeLocalFile(UploadTarget& target);

    // Fields in the order of the linking state.
    String linkPath;                        // the local file, resolved (no links, no trailing "/")
    FILE* compareFile;                      // that file open for reading, or null
    String linkName;                        // the upload's name in the session
    std::unique_ptr<char[]> compareBuffer;  // the start of the upload, or null
    int compareFill;                        // bytes of the upload held in compareBuffer
    int compareBufferCapacity;              // compareBufferSize
    int linked;                             // the upload has been replaced by a link
    bool copiedIn = false;                  // the local file was copied, its end still to come
};

class ServerPro : public DVDplusRW {
public:
    // The socket (not owned) must outlive the object; run() serves the connection with the
    // protocol's commands and the jobs' commands.
    explicit ServerPro(Socket* socket, ServerContext& context = ServerContext::standard());
    // Also closes the compare file and frees the compare buffer.
    ~ServerPro() override;

    // "Key: " + key + ", " + text when the connection has a write protection key (or else an
    // accept key); a plain copy otherwise.
    String* decorateLabel(const char* text) override;
    // Local file linking around the session's upload operations.
    void putFileContinue(InputStream* stream, int length) override;
    void putFileEnd(int mode, int time) override;
    void putFileStart(const char* name, const char* localPath) override;
    // The lines of the base class, then importImageSupport, media, managedAccounts,
    // saveImageAs, writeProtection (each when its setting is on) and "DnD, writerSelection".
    void sendOptions() override;
    // One 199 line per writer: its number, inquiry text and state ("free", "reserved" with the
    // owner when showUsers is on and the time left, or the job step with its percent).
    void sendWriterStates() override;

private:
    class SessionTarget;

    // True, with the user owning the client's end of the connection, for a client on this host
    // ("127.0.0.1" whose socket is in the kernel's socket table).
    bool isLocalClient(UserIdentity& user);

    LocalFileLink localLink;  // the upload being compared with a local file, if any
};

// The class of every command connection: the owner key in the disc label, the extra capability
// lines after the greeting, the writer state list for waiting clients, and the linking of files
// that a client on the same host uploads.
#pragma once

#include <cstdio>
#include <memory>

#include "foundation/String.h"
#include "jobs/DVDplusRW.h"

class ServerPro : public DVDplusRW {
public:
    // The socket (not owned) must outlive the object; run() serves the connection.
    explicit ServerPro(Socket* socket);
    // Also closes the compare file and frees the compare buffer.
    ~ServerPro() override;

    // "Key: " + key + ", " + text when the connection has a write protection key (or else an
    // accept key); a plain copy otherwise.
    String* decorateLabel(const char* text) override;
    // The lines of the base class, then importImageSupport, media, managedAccounts,
    // saveImageAs, writeProtection (each when its setting is on) and "DnD, writerSelection".
    void sendOptions() override;

    // Size of the part of an upload compared with the named local file.
    static constexpr int compareBufferSize = 1048576;

    // Local file linking state, from one putFileStart to the next.
    String linkPath;                        // local file named by the client, without trailing "/"
    FILE* compareFile;                      // that file open for reading, or null
    String linkName;                        // the upload's name in the session
    std::unique_ptr<char[]> compareBuffer;  // start of the upload, or null
    int compareFill;                        // bytes of the upload held in compareBuffer
    int compareBufferCapacity;              // compareBufferSize
    int linked;                             // the upload has been replaced by a link

private:
    void closeCompare();
};

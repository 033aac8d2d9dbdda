// Where "tukp image" puts the image: standard output ("-"), a new file, an existing regular
// file (replaced only when the image is complete) or an existing device or pipe (written
// through). A failed or interrupted run removes only what it created itself. Untrusted input:
// the sector numbers and bytes from the server. Fails with UploadError naming the file.
#pragma once

#include <string>

namespace tukp {

class ImageOutput {
public:
    static const int sectorSize = 2048;

    // Opens the target (see above); throws UploadError when it cannot be written.
    explicit ImageOutput(const std::string& name);
    // Removes what this run created, unless commit() ran.
    ~ImageOutput();
    ImageOutput(const ImageOutput&) = delete;
    ImageOutput& operator=(const ImageOutput&) = delete;

    // Sector number (from 1) and its bytes. Sectors that never come stay zero (holes). On a
    // stream (pipe, terminal) sectors must come in order. Throws UploadError.
    void write(long long number, const char* data);
    // The image is complete with this many sectors: cut or extend a file to that size and put
    // it in place. Throws UploadError.
    void commit(long long sectors);

    bool toStandardOutput() const { return standardOutput; }
    const std::string& name() const { return shown; }

private:
    void fail(const std::string& what);
    void writeAll(const char* data, size_t length);

    std::string shown;      // the name as the user gave it
    std::string target;     // the file to end up with (links resolved)
    std::string temporary;  // replacing an existing regular file: written here first
    int fd = -1;
    bool standardOutput = false;
    bool created = false;   // this run created target
    bool seekable = false;  // sectors are written at their place
    bool committed = false;
    long long next = 1;  // on a stream: the next sector number to write
};

}  // namespace tukp

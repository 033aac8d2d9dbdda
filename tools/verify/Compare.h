// Comparing a session with the disc, with the output lines the server reads: first
// "<MB> MB total", then "<MB> MB, <percent>%" as the comparison goes on, one "error: ..." line
// for every difference, and a closing line. The cancel file "/tmp/TUKcancel-<pid>" (made by
// the server when a signal cannot reach the program) is watched all the time.
#pragma once

#include <string>

#include "tools/verify/Device.h"
#include "tools/verify/Iso9660.h"

namespace verify {

// Exit statuses of the program.
enum Exit {
    exitEqual = 0,       // the comparison ran to its end without differences
    exitDifferent = 1,   // it ran to its end and found differences
    exitUsage = 2,       // the arguments were refused
    exitPrivilege = 3,   // the privilege could not be given up
    exitCannotRead = 4,  // the device or the session could not be read (no medium, ...)
    exitCancelled = 5    // the cancel file appeared
};

class Reporter {
public:
    Reporter();
    void total(long long bytes);
    // Bytes compared so far; prints a progress line for every new MB. Ends the program when
    // the cancel file has appeared.
    void progress(long long bytes);
    // One difference.
    void difference(const std::string& text);
    int differences() const { return count; }
    void checkCancel();

private:
    long long totalBytes = 0;
    long long lastMB = -1;
    int count = 0;
    long started;
    std::string cancelFile;
};

// Replaces control characters so that no text from a disc or a file name can make a line of
// its own.
std::string shown(const std::string& text);

// The image file against the disc, sector by sector, from where the image says it was written.
int compareImage(const Device& device, const char* imagePath, Reporter& reporter);
// Every regular file below the directory against the file of the same path in the tree.
int compareTree(const Device& device, const Tree& tree, const char* directory, Reporter& reporter);

}  // namespace verify

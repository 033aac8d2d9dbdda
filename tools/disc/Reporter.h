// The lines a comparison prints, which the server reads: first "<MB> MB total", then
// "<MB> MB, <percent>%" as the comparison goes on, and one "error: ..." line for every
// difference. The cancel file "/tmp/TUKcancel-<pid>" (made by the server when a signal cannot
// reach the program) is watched all the time.
#pragma once

#include <string>

namespace disc {

class Reporter {
public:
    // Starts the clock against which a cancel file is judged (one older than the start of this
    // run is a leftover and does not count).
    Reporter();
    // Prints "<MB> MB total" for the bytes that will be compared, rounded up to whole MB.
    void total(long long bytes);
    // Bytes compared so far; prints a progress line for every new MB and looks for the cancel
    // file then.
    void progress(long long bytes);
    // Prints one difference as an "error: " line (control characters replaced) and counts it.
    void difference(const std::string& text);
    // The differences reported so far.
    int differences() const { return count; }
    // When the caller (or root) made the cancel file since this run began: removes it, prints
    // "cancelled" and ends the program with outcomeCancelled. Otherwise nothing.
    void checkCancel();

private:
    long long totalBytes = 0;  // announced by total(); progress percentages are of this
    long long lastMB = -1;     // the MB of the last progress line
    int count = 0;             // differences reported
    long started;              // when this run began (seconds)
    std::string cancelFile;    // "/tmp/TUKcancel-<pid>"
};

}  // namespace disc

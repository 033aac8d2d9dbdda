// The cdrdao output parser (see Cdrdao.h). cdrdao redraws its progress with a trailing CR,
// which the line reader turns into one line per update.
// Untrusted input: tool output lines; nothing is indexed by their values.
#include "jobs/Cdrdao.h"

#include <cstdio>
#include <cstring>

Cdrdao::Cdrdao(const char* program, MediumRecord* medium) : Process(program), medium(medium) {}

const char* Cdrdao::readLine(int timeoutSeconds) {
    const char* line = Process::readLine(timeoutSeconds);
    if (line) examineLine(line);
    return line;
}

void Cdrdao::examineLine(const char* line) {
    progressSeen = 0;
    int a = 0, b = 0, c = 0;
    // The table of contents of the source: "<track> DATA <flags> ...".
    if (std::sscanf(line, "%d DATA %d", &a, &b) == 2) {
        if (a == 1 && medium) medium->firstTrackIsData = 1;
        return;
    }
    // cdrdao 1.2.4 prints "(Buffers <fifo>% <drive>%)" when it knows the drive's buffer and
    // "(Buffer <fifo>%)" otherwise; both start with the fifo fill.
    int n = std::sscanf(line, "Wrote %d of %d MB (Buffer %d", &a, &b, &c);
    if (n == 2) {
        int m = std::sscanf(line, "Wrote %d of %d MB (Buffers %d", &a, &b, &c);
        if (m == 3) n = m;
    }
    if (n >= 2) {
        progress(n, a, b, c);
        return;
    }
    if (std::strncmp(line, "ERROR: ", 7) == 0) noteError(line + 7);
}

void Cdrdao::progress(int values, int written, int total, int buffer) {
    writtenMB = written;
    totalMB = total;
    bufferFill = values >= 3 ? buffer : 100;
    progressSeen = 1;
}

void Cdrdao::noteError(const char* text) {
    if (errorText.length() > 0) return;
    char piece[errorTextLength + 1];
    std::snprintf(piece, sizeof piece, "%s", text);
    errorText.assign(piece[0] ? piece : "error");
}

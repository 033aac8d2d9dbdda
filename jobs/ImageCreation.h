// What the mkisofs run of a writing job and the "createImage" stream share: the image root of
// the session and the reading of mkisofs' progress lines. Untrusted input: mkisofs' output
// lines (only scanned for numbers).
#pragma once

#include <string>

class Server;

// The mkisofs image of the session leaves it in sectors of this size.
constexpr int isoSectorSize = 2048;
// Seconds mkisofs may stay silent before it counts as hung.
constexpr int mkisofsTimeoutSeconds = 120;

// The data directory of the session: its first track. Throws "empty session".
std::string imageRootOf(Server& connection);

// A progress line of mkisofs (" 12.34% done, estimate finish ..."): a number with a fraction
// at its start, which value gets.
bool mkisofsProgressPercent(const char* line, double& value);

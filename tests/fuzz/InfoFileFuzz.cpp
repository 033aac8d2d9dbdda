// Fuzz target for the session info file reader: arbitrary bytes as the file's text. The reader
// never fails, every count is within 0..INT_MAX, and what the writer writes for those counts
// reads back the same.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "spool/SessionInfoFile.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SessionCounts counts = SessionInfoFile::parse(reinterpret_cast<const char*>(data), size);
    require(counts.files >= 0 && counts.tracks >= 0);
    require(counts.sizeInKBytes >= 0 && counts.sizeInKBytes <= INT_MAX);

    char text[128];
    int length = std::snprintf(text, sizeof text, "sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n",
                               counts.sizeInKBytes, counts.files, counts.tracks);
    SessionCounts again = SessionInfoFile::parse(text, static_cast<size_t>(length));
    require(again.files == counts.files && again.tracks == counts.tracks &&
            again.sizeInKBytes == counts.sizeInKBytes);
    return 0;
}

// The connection class that adds DVD writing: the test that a requested DVD medium can be
// written at all. The DVD write runs are
// GrowisofsRun's (jobs/GrowisofsRun.h), the DVD blanking is DvdBlanking (jobs/Blank.h), the
// medium type comes from dvd+rw-mediainfo in the medium checks (jobs/MediumChecks.h).
#pragma once

#include "config/ConfigSnapshot.h"
#include "foundation/String.h"
#include "protocol/Server.h"

class DVDplusRW : public Server {
public:
    explicit DVDplusRW(Socket* socket, ServerContext& context = ServerContext::standard());
    ~DVDplusRW() override;

    // Returns when media of type name can be written: DVDSupport is on and some writer writes
    // that type. Throws name + " support disabled!" or "No " + name + " writer available!".
    void requireFeature(const char* name) override;
};

// The reading of dvd+rw-mediainfo's output: the medium type and whether the disc is blank. Each
// line is tested against the first matching rule: "non-DVD media mounted" (a CD), "Mounted
// Media:" (the type by its marker), "Disc status:" and the first "Track State:" line (blank).
class DvdMediaInfo {
public:
    // type is the medium type before the run; a line without a known marker leaves it.
    explicit DvdMediaInfo(const char* type) : type(type) {}
    void handleLine(const char* line);
    const String& getType() const { return type; }
    bool isBlank() const { return blank; }

private:
    String type;
    bool blank = false;
    int trackStates = 0;  // "Track State:" lines seen
};

// The DVD types at least one writer can write, in writer order and within a writer in the order
// DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R_DL, each once, separated by ", "; the writers
// are those of settings.
String getSupportedMedia(const ConfigSnapshot& settings);

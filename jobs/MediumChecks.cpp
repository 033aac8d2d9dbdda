// What is in the writer: whether there is a disc, whether it is blank, where its last session
// starts, who wrote it (the owner key in the preparer field), and whether the client accepts it;
// the wait for an acceptable medium after a writer was reserved (MediumChecks). Everything works
// on the writer slot the object was made for and its medium record.
// Untrusted input: the output lines of cdrecord, dvd+rw-mediainfo and the verify program (any
// bytes; only scanned), the preparer field of a disc (compared, sent to the client as text, never
// used as a format) and the waiting-notice file. Failures throw Exception: "Internal error:
// invalid writer", "invalid session offset", "reservation timeout", "reservation cancelled",
// and the errors of the tool runs and tray runs.
#include "jobs/MediumChecks.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "config/ToolPath.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/FormattedText.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "jobs/Cdrecord.h"
#include "jobs/DVDplusRW.h"
#include "jobs/JobSupport.h"
#include "protocol/ConnectionChannel.h"
#include "protocol/JobAcceptance.h"
#include "protocol/JobChannel.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"

namespace {

constexpr int noDiscRounds = 20;
constexpr int mediumPollSeconds = 5;
constexpr int noticeLineSize = 1024;
const char keyPrefix[] = "Key: ";
const char preparerPrefix[] = "preparer ID = ";

void sleepSeconds(int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// What the waiting notice calls the writer: "CD-R(W)", or the DVD kinds it writes.
std::string writerKind(const WriterRecord& writer) {
    bool minus = writer.DVD_R > 0 || writer.DVD_RW > 0;
    bool plus = writer.DVDplusR > 0 || writer.DVDplusRW > 0 || writer.DVDplusR_DL > 0;
    if (minus && plus) return "DVD+-R(W)";
    if (plus) return "DVD+R(W)";
    if (minus) return "DVD-R(W)";
    if (writer.DVD_RAM > 0) return "DVD-RAM";
    return "CD-R(W)";
}

// The medium a job waits for, as the waiting notice names it: the job's own, or for a job that
// named none (it is queued for CD-R writers and takes any disc) "CD-R or CD-RW".
std::string wantedMedium(const std::string& medium) {
    if (medium.empty()) return "CD-R or CD-RW";
    return medium == "DVD+R_DL" ? "DVD+R DL" : medium;
}

void replaceAll(std::string& text, const std::string& word, const std::string& value) {
    for (size_t at = text.find(word); at != std::string::npos;
         at = text.find(word, at + value.size())) {
        text.replace(at, word.size(), value);
    }
}

// The user ID of a preparer field "Key: <id>, <rest>": the text between the first ": " and the
// first ", "; false when they are missing or in the wrong order.
bool userIdOf(const char* preparer, std::string& id) {
    const char* colon = std::strstr(preparer, ": ");
    const char* comma = std::strstr(preparer, ", ");
    if (colon == nullptr || comma == nullptr || comma < colon + 2) return false;
    id.assign(colon + 2, comma - (colon + 2));
    return true;
}

}  // namespace

MediumChecks::MediumChecks(Server& connection, JobChannel& client, int slotIndex,
                           ConfigSnapshotPtr settings)
    : connection(connection),
      client(client),
      slotIndex(slotIndex),
      slot(writerSlot(slotIndex)),
      settings(settings),
      tray(slotIndex, settings),
      connectionWide(connection.options, JobAcceptance::oneWriter),
      acceptance(client.acceptance() != nullptr ? *client.acceptance() : connectionWide) {}

const WriterRecord& MediumChecks::writer() const {
    if (slotIndex < 0 || slotIndex >= static_cast<int>(settings->writers.size()))
        throw new InternalError("Internal error: invalid writer %d", slotIndex);
    return settings->writers[slotIndex];
}

int MediumChecks::noDisc(bool openTray) {
    for (int round = 0; round < noDiscRounds; round++) {
        Cdrecord query(*settings, slotIndex, nullptr);
        query.addArg("-inq");
        query.addArg("-V");
        int result = query.execute();
        if (query.isNoSuchDevice()) {
            // The device vanished (a hung bus): reset it, open the tray and ask again.
            ignoreErrors([this] { tray.resetScsi(); });
            ignoreErrors([this] { tray.ejectMedium(); });
            continue;
        }
        theLog().debug("Server::noDisc()", "1 %d", result);
        if (result == 0 && query.isUnitReady()) return 0;
        theLog().debug("Server::noDisc()", "2");
        if (query.isMediumNotPresent() && query.isTrayClosed()) {
            if (round == 0) {
                // A drive that has just closed its tray may not see the disc yet.
                theLog().debug("Server::noDisc()", "5");
                sleepSeconds(1);
                continue;
            }
            if (openTray) tray.ejectMedium();
        }
        theLog().debug("Server::noDisc()", "3");
        if (query.isBecomingReady()) {
            theLog().debug("Server::noDisc()", "4");
            sleepSeconds(2);
            continue;
        }
        return 1;
    }
    return 1;
}

void MediumChecks::readATIP() {
    theLog().print(5, "Server::readATIP()");
    Cdrecord run(*settings, slotIndex, &slot.medium);
    run.addArg("-atip");
    run.setLogFile(connection.nextProcessOutputFile().cStr());
    run.execute();
}

void MediumChecks::msinfo() {
    MediumRecord& medium = slot.medium;
    int start = 0;
    int next = 0;
    {
        Cdrecord run(*settings, slotIndex, &medium);
        run.addArg("-msinfo");
        run.setLogFile(connection.nextProcessOutputFile().cStr());
        run.start(nullptr, false);
        run.closeInput();
        while (const char* line = run.readLineOrStop(Process::querySilenceSeconds)) {
            if (std::sscanf(line, "%d,%d", &start, &next) == 2) break;
            start = next = 0;
        }
        // Leaving the block stops a child that still talks and reaps it.
    }
    medium.lastSessionStart = start;
    medium.nextWritableAddress = next;
    if (start > next) throw new Exception("invalid session offset");
    client.statusLine("HINT", formattedText("msinfo %d %d", start * 2, next * 2));
}

void MediumChecks::readTOC() {
    MediumRecord& medium = slot.medium;
    theLog().print(5, "ServerPro::readTOC() start");
    medium.lastSessionStart = -1;
    bool trackSeen = false;
    bool tableSeen = false;  // the "first: N last M" line of a table that was read
    bool cannotRead = false;
    int result = -1;
    {
        Cdrecord run(*settings, slotIndex, &medium);
        run.addArg("-toc");
        run.setLogFile(connection.nextProcessOutputFile().cStr());
        run.start(nullptr, false);
        run.closeInput();
        while (const char* line = run.readLineOrStop(Process::querySilenceSeconds)) {
            if (std::strncmp(line, "track:", 6) == 0) {
                trackSeen = true;
                int track = 0;
                int lba = 0;
                if (std::sscanf(line, "track: %d lba: %d", &track, &lba) == 2) {
                    medium.lastSessionStart = lba;
                }
            } else if (std::strncmp(line, "first:", 6) == 0) {
                tableSeen = true;
            } else if (std::strncmp(line, "Driver flags", 12) == 0) {
                slot.burnFree = std::strstr(line + 1, "BURNFREE") != nullptr ? 1 : 0;
            }
        }
        cannotRead = run.cannotReadTOC();
        result = run.getResult();
    }
    // A DVD's blank state comes from its media information.
    if (!medium.mediumType.startsWith("DVD")) {
        medium.blankState = tocState(result, trackSeen && tableSeen, cannotRead);
        if (medium.blankState == -1) {
            theLog().print(1, temp.append("cdrecord -toc: result ")
                                  .append(result)
                                  .append(", no table and no blank disc reported"));
            throw new Exception("cannot read the table of contents");
        }
    }
    theLog().print(5, temp.append("ServerPro::readTOC() isBlank = ").append(medium.blankState));
}

void MediumChecks::readISOHeader() {
    MediumRecord& medium = slot.medium;
    theLog().print(5, "Server::readISOHeader() start");
    Process verify(toolPath(*settings, "verify"));
    verify.addArg("-readISOHeader");
    verify.addArg("%d", medium.lastSessionStart);
    verify.addArg("%s", writer().rawDevice.cStr());
    verify.start(nullptr, false);
    verify.closeInput();
    while (const char* line = verify.readLineOrStop(Process::querySilenceSeconds)) {
        if (std::strncmp(line, preparerPrefix, sizeof preparerPrefix - 1) == 0) {
            medium.preparerId.assign(line + sizeof preparerPrefix - 1);
        }
    }
    verify.getResult();
    theLog().print(5, "Server::readISOHeader() end");
}

void MediumChecks::run_DVDplusRW_mediainfo() {
    MediumRecord& medium = slot.medium;
    theLog().print(3, "ServerPro::run_DVDplusRW_mediainfo");
    Process run(toolPath(*settings, "dvd+rw-mediainfo"));
    run.addArg("%s", writer().rawDevice.cStr());
    run.setLogFile(connection.nextProcessOutputFile().cStr());
    run.start(nullptr, false);
    run.closeInput();
    // The same reading of the output as everywhere else: the type, and a blank state that a
    // later line never takes back.
    DvdMediaInfo info(medium.mediumType.cStr());
    try {
        while (const char* line = run.readLine(120)) info.handleLine(line);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        run.terminate();
        medium.mediumType.assign(info.getType().cStr());
        throw new TimeOut("run_DVDplusRW_mediainfo timeout");
    }
    medium.mediumType.assign(info.getType().cStr());
    medium.blankState = info.isBlank() ? 1 : 0;
    int result = run.getResult();
    if (result != 0) {
        theLog().print(1, temp.append("result of dvd+rw-mediainfo = ").append(result));
    }
}

int MediumChecks::refuse(int code, const char* text, int logLevel) {
    client.codeLine(code, text, logLevel);
    tray.ejectMedium();
    return 0;
}

int MediumChecks::isMediumOK() {
    MediumRecord& medium = slot.medium;
    if (settings->flag("DVDSupport")) run_DVDplusRW_mediainfo();
    AcceptanceOptions options = acceptance.forWriter(slotIndex);
    std::string& wanted = options.medium;
    // A CD-RW request accepts CD-R media from now on: for the rest of the connection, or in a
    // job on several writers for this writer (the others may well hold a CD-RW).
    if (medium.mediumType.equals("CD-R") && wanted == "CD-RW") {
        wanted = "CD-R";
        acceptance.change(slotIndex, [](AcceptanceOptions& o) {
            if (o.medium == "CD-RW") o.medium = "CD-R";
        });
    }
    if (!wanted.empty() && !medium.mediumType.equals(wanted.c_str())) {
        client.codeLine(901, medium.mediumType.cStr(), 10);
        std::string expected =
            wanted + " expected, " + medium.mediumType.cStr() + " found -> eject";
        return refuse(901, expected.c_str(), 5);
    }
    if (!settings->flag("writeProtection")) {
        if (!options.waitForEmptyCD) return 1;
        readTOC();
        if (medium.blankState == 1) return 1;
        theLog().print(5, "not empty");
        return refuse(900, "not empty -> eject", 10);
    }
    theLog().print(5, "ServerPro::isMediumOK()");
    client.statusLine("HINT", "Medium detected. Reading TOC...");
    // A table that cannot be read ends the job: taken as blank, the disc's sessions would be
    // written over as if it were empty.
    readTOC();
    if (medium.blankState == 1) {
        theLog().print(5, "medium is blank");
        if (!options.rejectEmptyCD) return 1;
        return refuse(902, "medium is blank -> eject", 5);
    }
    if (options.waitForEmptyCD) {
        theLog().print(5, "not empty");
        return refuse(900, "not empty -> eject", 10);
    }
    theLog().print(5, "medium not empty");
    client.statusLine("HINT", "Medium not empty. Reading user ID...");
    readISOHeader();
    const char* preparer = medium.preparerId.cStr();
    if (strncasecmp(preparer, keyPrefix, sizeof keyPrefix - 1) != 0) {
        theLog().print(5, "medium has no user ID");
        if (!options.rejectWithoutUserID) return 1;
        return refuse(904, "no user ID -> eject", 5);
    }
    std::string id;
    if (userIdOf(preparer, id)) client.codeLine(903, id, 10);
    theLog().print(5, temp.append("medium has user ID \"").append(id.c_str()).append("\""));
    if (strcasecmp(id.c_str(), options.acceptKey.c_str()) == 0) return 1;
    theLog().print(5, temp.append("user ID \"")
                          .append(id.c_str())
                          .append("\" != \"")
                          .append(options.acceptKey.c_str())
                          .append("\""));
    return refuse(905, ("invalid user ID \"" + id + "\" -> eject").c_str(), 5);
}

// The waiting notice of a reserved writer, one "INFO" line per line of the notice file.
void MediumChecks::sendWaitingNotice(int minutes) {
    const WriterRecord& record = writer();
    const std::string medium = acceptance.forWriter(slotIndex).medium;
    FILE* file = std::fopen(settings->waitForCDFile.c_str(), "re");
    if (file == nullptr) {
        client.statusLine("INFO", "Please insert a " + medium + "!");
        return;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> guard(file, std::fclose);
    char buffer[noticeLineSize];
    while (std::fgets(buffer, sizeof buffer, file)) {
        buffer[std::strcspn(buffer, "\n")] = '\0';
        std::string line(buffer);
        replaceAll(line, "$reservedMinutes", std::to_string(minutes));
        replaceAll(line, "$writerNo", std::to_string(record.no));
        replaceAll(line, "$writerType", writerKind(record));
        replaceAll(line, "$medium", wantedMedium(medium));
        client.statusLine("INFO", line);
    }
}

void MediumChecks::waitForMedium() {
    const AcceptanceOptions options = acceptance.forWriter(slotIndex);
    if (settings->flag("ejectOnReservation")) tray.ejectMedium();

    slot.medium.reset();
    int minutes = settings->number("waitForCD");
    time_t deadline = Clock::now() + static_cast<time_t>(minutes) * 60;
    slot.timeMark = deadline;

    sendWaitingNotice(minutes);
    if (options.burnOffline) {
        client.ok("burning offline");
        connection.offline = true;
    } else {
        client.statusLine("HINT", "writer reserved");
    }
    theLog().print(2, temp.append("writer reserved - waiting for ")
                          .append(!options.medium.empty() ? options.medium.c_str() : "medium"));

    bool cancelled = false;
    bool timedOut = false;
    for (;;) {
        bool present;
        try {
            present = noDisc(true) == 0;
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            present = false;
        }
        if (present && isMediumOK()) break;
        // The client may have gone offline meanwhile ("setBurnOffline" during the wait).
        if (acceptance.forWriter(slotIndex).burnOffline) {
            sleepSeconds(mediumPollSeconds);
            if (connection.stopRequested) cancelled = true;
        } else {
            cancelled = client.cancelled(mediumPollSeconds);
        }
        timedOut = Clock::now() > deadline;
        if (cancelled || timedOut) break;
    }
    if (cancelled || timedOut) {
        tray.loadMedium();
        if (cancelled) throw new Cancelled("reservation cancelled");
        throw new TimeOut("reservation timeout");
    }
    client.statusLine("HINT", "CD detected");
}

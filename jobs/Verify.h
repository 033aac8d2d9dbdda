// The verification of a written disc against the connection's session through the verify
// program, and the test read of two sectors before it. The reading of the verify program's
// lines is a small class of its own so that its rules can be checked without a drive.
#pragma once

#include <string>
#include <utility>

#include "config/ConfigSnapshot.h"

class JobChannel;
class Process;
class Server;
struct WriterSlot;

// The verification of one disc: compares the disc in the writer of the job with the
// connection's session (a directory, or an image file whose name contains ".iso"; anything else,
// and a simulated write, is not verified). Reloads the disc first unless the writing tool has
// just done so, makes a test read, then runs the verify program, passing its lines on as
// "DIVadovaz" lines with the progress. A "cancel" from the client stops the program (SIGTERM,
// then its cancel file) and ends the verification quietly. Throws "<n> verify errors" (for a
// directory session, and for an image when the program still ended with status 0) or the
// program's last message when it failed.
class VerifyJob {
public:
    // connection and client (not owned) must outlive the job; the calling thread holds the
    // writer of slotIndex; settings are the job's. reloadFirst: the disc is loaded anew before
    // the comparison (the drive must forget what it cached while writing); false when the
    // writing tool reloaded the tray itself.
    VerifyJob(Server& connection, JobChannel& client, int slotIndex, ConfigSnapshotPtr settings,
              bool reloadFirst = true)
        : connection(connection),
          client(client),
          slotIndex(slotIndex),
          settings(std::move(settings)),
          reloadFirst(reloadFirst) {}
    void run();

private:
    // How the verification run stands (defined with the job).
    struct Watch;

    // The session's first track when it can be compared with a disc: a directory, or an image
    // whose name contains ".iso"; "" otherwise.
    std::string comparableSession(bool& directory);
    void reloadMedium();
    // The test read before a verification: readcd reads sectors 0 and 1 of the disc in the
    // writer into a private file below the spool directory. Nothing with the setting
    // simulation on. Throws "readcd failed" or "readcd timeout".
    void run_readcd();
    void startProgram(Process& program, const std::string& sessionPath);
    // The next line of the verify program, or null at its end. While it is silent the client
    // is asked once a second (a cancel, or a client that has gone, stops the program); a
    // program silent for minutes, or still running long after it was asked to stop, is ended.
    const char* nextLine(Process& program, Watch& watch);
    void stop(Process& program, Watch& watch);

    Server& connection;
    JobChannel& client;
    int slotIndex;  // the writer's slot
    const ConfigSnapshotPtr settings;
    const bool reloadFirst;
};

// The rules for the verify program's output lines, in the order they are tried.
class VerifyLines {
public:
    enum Kind { empty, total, progress, error, other };

    // expectedKB: what the disc holds, as far as the medium record knows (0 or less: unknown).
    explicit VerifyLines(long long expectedKB) : expectedKB(expectedKB > 0 ? expectedKB : 0) {}

    // Applies the rules to one line and tells which one matched.
    Kind take(const char* line);

    // The percent of the last progress line: MB * 102400 / expected KB, halved while above 100.
    int getPercent() const { return percent; }
    int getErrors() const { return errors; }
    // The last line that was neither empty nor a total or progress line.
    const std::string& getKept() const { return kept; }
    long long getExpectedKB() const { return expectedKB; }

private:
    long long expectedKB;
    int percent = 0;
    int errors = 0;
    std::string kept;
};

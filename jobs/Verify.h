// The verification of a written disc against the connection's session through the verify
// program, and the test read of two sectors before it. The reading of the verify program's
// lines is a small class of its own so that its rules can be checked without a drive.
#pragma once

#include <string>

class JobChannel;
class Process;
class Server;
struct WriterSlot;

// Compares the disc in the calling thread's writer with the connection's session (a directory,
// or an image file whose name contains ".iso"; anything else, and a simulated write, is not
// verified). The verification of one disc: VerifyJob; verify is its form for the writing and
// copy jobs, on the connection as channel. Reloads the disc first when the connection's reload flag
// is set (and sets it otherwise), makes a test read, then runs the verify program, passing its
// lines on as "DIVadovaz" lines with the progress. A "cancel" from the client stops the program
// (SIGTERM, then its cancel file) and ends the verification quietly. Throws "<n> verify errors"
// (for a directory session, and for an image when the program still ended with status 0) or the
// program's last message when it failed.
void verify(Server& connection);

class VerifyJob {
public:
    // connection and client (not owned) must outlive the job; the calling thread holds the
    // writer of slotIndex.
    VerifyJob(Server& connection, JobChannel& client, int slotIndex)
        : connection(connection), client(client), slotIndex(slotIndex) {}
    void run();

private:
    // How the verification run stands (defined with the job).
    struct Watch;

    // The session's first track when it can be compared with a disc: a directory, or an image
    // whose name contains ".iso"; "" otherwise.
    std::string comparableSession(bool& directory);
    // Whether the disc is to be loaded anew before the comparison; the flag lives in the DVD
    // class (growisofs clears it when it has reloaded the tray itself).
    bool takeReloadFlag();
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

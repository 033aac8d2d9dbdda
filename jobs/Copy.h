// The disc copy ("burnCopy"): the master disc in a reading drive is copied to a writer, with
// cdrdao or cdrecord for CDs and with growisofs for DVDs. The copy job holds two writer slots in
// one thread and names each explicitly; the source drive's slot is kept out of the calling
// thread's view, so that the connection's own code (the writer prefix of its lines, the answers
// during a wait) always means the writer.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "config/ConfigSnapshot.h"

class JobChannel;
class Process;
class Server;
class WriterQueues;

// "burnCopy" (runBurnCopyJob in jobs/Jobs.h forwards to it): the copies asked for, each on a
// new disc in the writer; replies "OK cdrecord success". Failures throw Exception; the message
// reaches the client as a 401 line and as the ERR reply, and both drives are freed first.
class CopyJob {
public:
    // connection and client (not owned) must outlive the job; it reads settings, those the
    // command took at its start.
    CopyJob(Server& connection, JobChannel& client, ConfigSnapshotPtr settings);
    void run();

private:
    // How a copying tool is read (defined with the job).
    struct Watch;

    void reserveDrives(WriterQueues& queues, int sourceEntry, int writerEntry);
    void enterSourceQueues(WriterQueues& queues, int entry);
    void copyLoop();
    // One copy on the writer; returns the tool that made it. kind gets the job record's kind.
    const char* copyOnce(std::string& kind);
    void blankTOCFirst();
    void reportCopy(const char* tool);
    // After the copies, or after a failure: the writer's disc out when the user wants it so,
    // the master out in any case (unless the job took it out already), both drives free.
    void finish();

    // The cdrdao copy on the writer from the source drive; the progress goes
    // to both slots. Throws cdrdao's first error text, or "cdrdao failed".
    void run_cdrdaoCopy();
    // The same with cdrecord reading the master through the source drive's raw device
    // ("-isosize"). Throws the first failed command's text or "unknown cdrecord error".
    void run_cdrecordCopy();
    int speed() const;
    // Whether the client asked to stop the copy; after its first answer it is not asked again
    // (a "noop" or another command then waits for the command loop).
    bool stopAsked(Watch& watch);
    // The next line of a copying tool (named name in messages), or null at its end. A cancel of
    // the client ends the tool ("copy cancelled"); a tool silent for minutes is ended (name +
    // " timeout").
    const char* nextLine(Process& tool, Watch& watch, const char* name);
    void followSource(int percent);

    Server& connection;
    JobChannel& client;
    const ConfigSnapshotPtr settings;
    time_t startTime = 0;
    int source = -1;         // slot of the drive with the master, once reserved
    int writer = -1;         // slot of the writer, once reserved
    bool masterOut = false;  // the master has been ejected after the copies
    int copiesLeft = 0;      // copies not yet started
    int copiesDone = 0;      // numbers the copy messages
};

// The arguments of the cdrdao copy after the program: "copy", "-n", the words of cdrdaoArgs
// with its first "${ID}" replaced by writerIndex, "--simulate" when simulate, "--speed" speed,
// "-v" "2", "--source-device" sourceDevice, "--device" writerDevice.
std::vector<std::string> cdrdaoCopyArgs(const std::string& cdrdaoArgs, int writerIndex,
                                        bool simulate, int speed, const std::string& sourceDevice,
                                        const std::string& writerDevice);

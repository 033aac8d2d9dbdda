// The daemon's life: command-line options, the usage text, the start-up steps (configuration,
// fork, pid file, listening socket, identity switch, log, services, signals) and the acceptor
// loop, in which the waiting room accepts and the connection threads (RIZedezuv) serve while the
// main thread takes the signals.
// Untrusted input: the command line and the environment (pidFile), and the connections accepted,
// which are only passed on. A failing start-up step ends the process with a non-zero status.
#pragma once

#include <cstdio>
#include <ctime>

#include "foundation/String.h"

class ConfigSnapshot;
class Thread;
class ServerContext;
class ServerSocket;

// The options of the daemon's command line.
struct DaemonOptions {
    String configPath;        // the text after "--config=" (the last one given), or empty
    bool foreground = false;  // "--fg": no fork into the background
    bool toStdout = false;    // "--stdout": the log goes to standard output
};

class Daemon {
public:
    static const char* const programName;  // "RIZedezuv"
    static const char* const nameSuffix;   // " Pro"
    static const char* const version;      // "2.7.3d"

    // Examines the arguments in order; returns false at the first one that is not an option
    // (the caller prints the usage text). A later "--config=" replaces an earlier one.
    static bool parseOptions(int argc, char** argv, DaemonOptions& options);

    // Writes the usage text, argv0 in its "Usage:" line.
    static void printUsage(FILE* out, const char* argv0);

    // Parses the options, starts up and runs the acceptor loop. Returns only the exit status of
    // the unknown-option case (0) or of a failed start-up (1); a running daemon ends through its
    // signals.
    static int run(int argc, char** argv);

    // The pid file: the environment variable pidFile, else "/var/run/RIZedezuv.pid".
    static const char* pidFilePath();
    // Writes "%d\n" with the process id; returns false (and reports nothing) when it cannot.
    static bool writePidFile(const char* path);

    // "*** RIZedezuv Pro 2.7.3d, YYYY-MM-DD hh:mm" for the given time (local time).
    static String startLine(time_t when);

private:
    static void startUp(const DaemonOptions& options);
    static void forkIntoBackground();
    // Becomes the user and group of settings for good.
    static void switchIdentity(const ConfigSnapshot& settings);
    // Reloads the configuration of context, builds the services on it and starts the status
    // service.
    static void startServices(ServerContext& context);
    // Lets the waiting room accept on server, every connection served in context, and takes the
    // signals.
    [[noreturn]] static void acceptLoop(ServerSocket& server, ServerContext& context);
};

// The main thread's identity, recorded before the signals are set up and only read afterwards.
extern Thread* mainThread;

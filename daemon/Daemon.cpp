// Start-up and acceptor loop of the daemon.
// Untrusted input: command-line arguments (compared with fixed option texts only), the pidFile
// environment variable (a path opened for writing while the process still has its start rights),
// accepted connections (handed unread to their threads). A failing start-up step throws; run()
// reports it on standard error and in the log and returns status 1.
#include "daemon/Daemon.h"

#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "config/Config.h"
#include "daemon/ConnectionBudget.h"
#include "daemon/LogArchives.h"
#include "daemon/RIZedezuv.h"
#include "daemon/Signals.h"
#include "foundation/Clock.h"
#include "foundation/Diagnostics.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/ProductName.h"
#include "foundation/Thread.h"
#include "net/ServerSocket.h"
#include "protocol/ServerContext.h"
#include "protocol/WriterQueues.h"
#include "web/StatusServer.h"

const char* const Daemon::programName = product::name;
const char* const Daemon::nameSuffix = product::nameSuffix;
const char* const Daemon::version = product::version;

Thread* mainThread = nullptr;

namespace {

const char* const configOption = "--config=";
const int configOptionLength = 9;

// Foundation misuse reports go to the log once it exists.
void logDiagnostic(int level, const char* text) {
    if (logPointer) logPointer->print(level, text);
}

bool logIsOpen = false;

// The context the daemon runs on (the process's, never destroyed): connection threads use it
// until the process ends, and the log's archive hook (a plain function) finds the settings
// through it.
ServerContext* runningServer = nullptr;

void tidyLogArchives(const std::string& logDir) {
    LogArchives::tidyInBackground(*runningServer->settings(), logDir);
}

// The allocator gives each new thread an arena of its own, up to eight per processor, and each
// arena reserves 64 MiB of address space: a hundred connection threads reserved 7 GB. The
// threads' allocations are small and short, so a few shared arenas do: two per core the process
// may run on, at least 8 and at most 16. Threads that share an arena wait for its lock whenever
// their allocation is not one the allocator keeps per thread, and with several web requests on
// every core at once 8 arenas had them waiting often. MALLOC_ARENA_MAX in the environment still
// decides when it is set.
constexpr int fewestMallocArenas = 8;
constexpr int mostMallocArenas = 16;

int coresToRunOn() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    return sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
}

void limitMallocArenas() {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
    mallopt(M_ARENA_MAX, std::clamp(2 * coresToRunOn(), fewestMallocArenas, mostMallocArenas));
}

// How often the main thread checks that the waiting room runs.
constexpr int acceptRepairMilliseconds = 1000;

// The port listens through a socket for each core the process may run on, up to this many: the
// system spreads the connections over them, and the connection threads on many cores accept
// from queues of their own instead of all from one.
constexpr int maxListeningSockets = 16;

int listeningSockets() {
    return std::clamp(coresToRunOn(), 1, maxListeningSockets);
}

}  // namespace

bool Daemon::parseOptions(int argc, char** argv, DaemonOptions& options) {
    for (int i = 1; i < argc; i++) {
        const char* argument = argv[i];
        if (std::strncmp(argument, configOption, configOptionLength) == 0) {
            options.configPath = argument + configOptionLength;
        } else if (std::strcmp(argument, "--fg") == 0) {
            options.foreground = true;
        } else if (std::strcmp(argument, "--stdout") == 0) {
            options.toStdout = true;
        } else {
            return false;
        }
    }
    return true;
}

void Daemon::printUsage(FILE* out, const char* argv0) {
    std::fprintf(out, "%s%s %s\n", programName, nameSuffix, version);
    std::fprintf(out, "%s %s\n", "network CD/DVD writing server,", "started as root by the system");
    std::fprintf(out, "Usage: %s [options]\n", argv0);
    std::fprintf(out, "\t--config=FILE\tthe configuration file to use\n");
    std::fprintf(out, "\t--fg\t\tdo not go to the background\n");
    std::fprintf(out, "\t--stdout\twrite the log to stdout\n");
    std::fprintf(out, "\n");
    std::fflush(out);
}

const char* Daemon::pidFilePath() {
    const char* path = std::getenv("pidFile");
    return path ? path : "/var/run/RIZedezuv.pid";
}

bool Daemon::writePidFile(const char* path) {
    FILE* file = std::fopen(path, "we");
    if (!file) return false;
    std::fprintf(file, "%d\n", static_cast<int>(getpid()));
    return std::fclose(file) == 0;
}

String Daemon::startLine(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    String line("*** ");
    line.append(programName).append(nameSuffix).append(" ").append(version).append(", ");
    line.append(stamp);
    return line;
}

int Daemon::run(int argc, char** argv) {
    DaemonOptions options;
    if (!parseOptions(argc, argv, options)) {
        printUsage(stdout, argv[0]);
        return 0;
    }
    try {
        startUp(options);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        std::fprintf(stderr, "%s: start-up failed: %s\n", programName, e->getMessage());
        if (logIsOpen)
            runningServer->log().print(1, temp.append("start-up failed: ").append(e->text));
        return 1;
    }
    return 1;  // not reached: startUp ends in the acceptor loop
}

void Daemon::startUp(const DaemonOptions& options) {
    limitMallocArenas();
    Clock::initFromEnvironment();
    // Every connection holds descriptors; the soft limit (often 1024) would let a few hundred
    // idle sockets lock everybody out, while the hard limit is ours to take.
    long descriptorLimit = ConnectionBudget::raiseDescriptorLimit();
    // The process's context: over the configuration and log that the code not handed a context
    // reads as well, and the owner of the store, writer queues and accounts it sets up. From
    // here on the daemon reaches all of them through it.
    runningServer = &ServerContext::standard();
    ServerContext& context = *runningServer;
    Log& log = context.log();
    context.config().load(options.configPath);
    logPointer = &log;
    setDiagnosticSink(logDiagnostic);
    if (!options.foreground) forkIntoBackground();
    writePidFile(pidFilePath());  // a pid file that cannot be written is no reason to stop
    context.config().prepareLogDir();
    ConfigSnapshotPtr settings = context.settings();
    int port = settings->number("portNo") & 0xFFFF;
    // Lives as long as the process.
    ServerSocket* server =
        new ServerSocket(port, settings->text("listenAddress").c_str(), listeningSockets());
    switchIdentity(*settings);
    log.open(options.toStdout);
    logIsOpen = true;
    // The daily archives, those left from earlier runs first: compressed and, when old, removed.
    log.setArchivedHook(tidyLogArchives);
    LogArchives::tidyInBackground(*settings, settings->text("logDir"));
    String line = startLine(context.now());
    log.print(1, line);
    log.print(1, temp.append("uid = ")
                     .append(static_cast<int>(getuid()))
                     .append(", euid = ")
                     .append(static_cast<int>(geteuid()))
                     .append(", gid = ")
                     .append(static_cast<int>(getgid()))
                     .append(", egid = ")
                     .append(static_cast<int>(getegid())));
    // From here on threads exist: the signals that the main thread takes from its descriptor must
    // be blocked in every one of them, so the mask is set before the first is started.
    Signals::blockWaitedSignals();
    startServices(context);
    mainThread = Thread::currentThread();
    if (mainThread) Signals::rememberThreadNumber(mainThread->getNumber());
    Signals::install(context, options.toStdout);
    log.print(1, temp.append("open files at most ")
                     .append(static_cast<int>(descriptorLimit))
                     .append(", connections served at once at most ")
                     .append(static_cast<int>(ConnectionBudget::connectionsFor(descriptorLimit))));
    log.print(1, temp.append("listening on port ").append(server->getPort()));
    acceptLoop(*server, context);
}

void Daemon::forkIntoBackground() {
    pid_t child = fork();
    if (child > 0) _exit(0);  // the parent ends at once; the child is the daemon
    // The child, or the process itself when fork failed, goes on under its own process id.
    Thread::registerMainThread(static_cast<int>(getpid()));
}

void Daemon::switchIdentity(const ConfigSnapshot& settings) {
    gid_t group = static_cast<gid_t>(settings.groupId);
    uid_t user = static_cast<uid_t>(settings.userId);
    // A root process also gives up its supplementary groups, which setgid() leaves in place.
    if (geteuid() == 0 && setgroups(1, &group) != 0)
        throw new Exception("setgroups(%d): %s", static_cast<int>(group), std::strerror(errno));
    if (setgid(group) != 0)
        throw new Exception("setgid(%d): %s", static_cast<int>(group), std::strerror(errno));
    if (setuid(user) != 0)
        throw new Exception("setuid(%d): %s", static_cast<int>(user), std::strerror(errno));
    // Root rights given up must stay given up.
    if (user != 0 && (setuid(0) == 0 || seteuid(0) == 0))
        throw new Exception("root rights could be regained after setuid(%d)",
                            static_cast<int>(user));
    umask(077);
    unsetenv("HOME");
    unsetenv("SUDO_COMMAND");
}

void Daemon::startServices(ServerContext& context) {
    context.config().reload();
    context.setUpServices();
    startStatusService(context);
}

void Daemon::acceptLoop(ServerSocket& server, ServerContext& context) {
    // The waiting room accepts in a thread of its own; this thread takes the signals and starts
    // the room again when its thread could not be started.
    RIZedezuv::startAccepting(server, context);
    struct pollfd watched = {Signals::descriptor(), POLLIN, 0};
    for (;;) {
        watched.revents = 0;
        if (poll(&watched, 1, acceptRepairMilliseconds) > 0) Signals::handlePending(context);
        RIZedezuv::keepAccepting();
    }
}

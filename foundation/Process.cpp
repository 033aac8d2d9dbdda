// Runs external tools as child processes. Untrusted input: arguments built from client and
// configuration values (each passed as one argv entry, never through a shell, never used as a
// format) and the child's output (split by LineReader). The child inherits only its three pipe
// ends and, when its thread holds a writer, that writer's lock: every descriptor of the server is
// close-on-exec and the child closes all others before exec. Failures to set up the child throw
// Exception; failures inside the child show as results 128 (cannot execute) and 129 (cannot enter
// the working directory).
#include "foundation/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/ServerCounters.h"
#include "foundation/Thread.h"
#include "foundation/Words.h"

namespace {

const int argBufferSize = 1024;
const int pathBufferSize = 1024;  // paths are handled up to 1023 characters

char* copyText(const char* text) {
    size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return copy;
}

// Copies at most size - 1 characters and terminates; returns the length copied.
size_t copyBounded(char* target, const char* source, size_t size) {
    size_t length = 0;
    while (length + 1 < size && source[length]) {
        target[length] = source[length];
        length++;
    }
    target[length] = 0;
    return length;
}

// --- Helpers for the child between fork and exec: async-signal-safe, no allocation. ---

// Appends the decimal digits of a non-negative number; returns the new end.
char* appendNumber(char* end, long number) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    while (n > 0) *end++ = digits[--n];
    *end = 0;
    return end;
}

void traceStep(int traceFd, const char* step) {
    if (traceFd < 0) return;
    ssize_t ignored = write(traceFd, step, std::strlen(step));
    (void)ignored;
}

// Moves a descriptor that sits on 0, 1 or 2 out of the way, so that the dup2 calls that set up
// the child's standard descriptors never overwrite a source they still need.
int liftAboveStandard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

void closeRange(int first, int last, int fallbackLimit) {
    if (first > last) return;
    if (close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
    if (last > fallbackLimit) last = fallbackLimit;
    for (int fd = first; fd <= last; fd++) close(fd);
}

// The server blocks or ignores signals for its own threads; a tool must start with the normal
// dispositions and an empty mask, or it could not be stopped with SIGTERM.
void resetSignals() {
    struct sigaction standard;
    std::memset(&standard, 0, sizeof standard);
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &standard, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Creates the file the child watches for when it cannot be signalled. /tmp is shared: never
// follow a link placed at that name, never truncate or block on what is already there.
void createCancelFile(int pid) {
    std::unique_ptr<String> name(Process::cancelFileName(pid));
    int fd = open(name->cStr(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0644);
    if (fd >= 0) close(fd);
}

long long monotonicMillis() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds of the server's clock since a start: the real time that passed (monotonic, so a
// change of the system time does not count) plus every move of the clock since then.
class ClockStopwatch {
public:
    ClockStopwatch() : started(monotonicMillis()), offsetAtStart(Clock::getOffset()) {}
    long long elapsedMillis() const {
        return monotonicMillis() - started + (Clock::getOffset() - offsetAtStart) * 1000;
    }

private:
    long long started;
    long long offsetAtStart;
};

// The longest single wait: a move of the clock is noticed within this time.
constexpr int waitSliceMillis = 1000;
// How long terminate waits for a tool to end on SIGTERM before it kills it, and how often it
// looks.
constexpr int terminateGraceSeconds = 5;
constexpr useconds_t reapPollMicros = 20000;

// The children that run, for the daemon's stop.
struct RunningChild {
    int pid;
    std::string what;
    int writer;  // slot index of the writer whose lock the child holds, or -1
    bool stopHarmsDisc;
};
std::mutex runningLock;
std::vector<RunningChild> runningChildren;

std::atomic<const Process::WriterLockSource*> writerLockSource{nullptr};

void logErrno(const char* prefix, int error) {
    char text[256];
    const char* message = strerror_r(error, text, sizeof text);
    theLog().print(5, temp.append(prefix).append(error).append(" ").append(message));
}

}  // namespace

Process::Process(const char* program)
    : argCount(1),
      pid(-1),
      result(-1),
      givenInputFd(-1),
      copyTarget(copyNowhere),
      copyFile(nullptr) {
    for (int i = 0; i < maxArgs; i++) args[i] = nullptr;
    args[0] = copyText(program ? program : "");
    for (int i = 0; i < 2; i++) outPipe[i] = inPipe[i] = errPipe[i] = -1;
}

Process::~Process() {
    if (running()) {
        // A privileged child may refuse the signal: then ask it through its cancel file.
        if (kill(pid, SIGKILL) != 0) createCancelFile(pid);
        getResult();
    }
    theLog().debug("Process", "~Process() %s %d result = %d", args[0], pid, result);
    closeCopyFile();
    inStream.reset();
    for (int i = 0; i < argCount; i++) delete[] args[i];
    closeFd(&outPipe[0]);
    closeFd(&outPipe[1]);
    closeFd(&inPipe[0]);
    closeFd(&inPipe[1]);
    closeFd(&errPipe[0]);
    closeFd(&errPipe[1]);
    closeFd(&givenInputFd);
}

// --- Arguments ---

int Process::addArgText(const char* text) {
    if (argCount >= maxArgs - 1) throw new Exception("Process::addArg: to many args");
    args[argCount++] = copyText(text);
    args[argCount] = nullptr;
    return argCount;
}

int Process::addArg(const char* format, ...) {
    if (argCount >= maxArgs - 1) throw new Exception("Process::addArg: to many args");
    char small[argBufferSize];
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    int needed = std::vsnprintf(small, sizeof small, format, arguments);
    va_end(arguments);
    if (needed < static_cast<int>(sizeof small)) {
        va_end(again);
        return addArgText(needed < 0 ? "" : small);
    }
    // A long path must reach the tool whole: a cut one would name another file.
    std::unique_ptr<char[]> large(new char[needed + 1]);
    std::vsnprintf(large.get(), needed + 1, format, again);
    va_end(again);
    return addArgText(large.get());
}

int Process::addArg(const String& text) {
    return addArgText(text.cStr());
}

void Process::addArgs(const char* text) {
    if (!text) return;
    for (const std::string& word : splitWords(text)) addArgText(word.c_str());
}

void Process::addArgs(const String& text) {
    addArgs(text.cStr());
}

// --- Output copy and logging ---

void Process::useWriterLocks(const WriterLockSource* source) {
    writerLockSource.store(source);
}

void Process::setLogFile(const char* fileName) {
    closeCopyFile();
    if (fileName && *fileName && Log::settings().level() > 9) {
        makeParentDirs(fileName);
        FILE* file = std::fopen(fileName, "we");
        if (file) {
            copyFile = file;
            copyTarget = copyToFile;
            return;
        }
    }
    copyTarget = copyToLog;
}

void Process::closeCopyFile() {
    if (copyFile) std::fclose(copyFile);
    copyFile = nullptr;
    copyTarget = copyNowhere;
}

void Process::logArgs() {
    theLog().print(4, temp.append("Process: \"").append(args[0]).append("\""));
    for (int i = 1; i < argCount; i++) {
        MessageText entry = temp.append("      ");
        if (i < 10) entry.append(' ');
        entry.append(i).append(": \"").append(args[i]).append("\"");
        theLog().print(4, entry);
    }
}

// --- Running ---

void Process::setInputFd(int fd) {
    closeFd(&givenInputFd);
    givenInputFd = fd;
}

void Process::start(const char* workingDir, bool separateErrors) {
    if (pid > 0) throw new Exception("Process::start: already started");
    // Pipes of an earlier attempt that failed before the fork are not reused.
    for (int* fd : {&outPipe[0], &outPipe[1], &inPipe[0], &inPipe[1], &errPipe[0], &errPipe[1]})
        closeFd(fd);
    if (givenInputFd < 0 && pipe2(outPipe, O_CLOEXEC) != 0) throw new Exception("outPipe failed");
    if (pipe2(inPipe, O_CLOEXEC) != 0) throw new Exception("inPipe failed");
    if (separateErrors && pipe2(errPipe, O_CLOEXEC) != 0) throw new Exception("errPipe failed");
    // A raw output (an image on its way to a client or to cdrecord) moves in fewer, larger
    // pieces through a larger pipe; a failure (the system's pipe limits) keeps the default.
    if (separateErrors) fcntl(inPipe[0], F_SETPIPE_SZ, rawOutputPipeBytes);

    bool trace = Log::settings().debugNames("Process::start");
    std::string logDirSetting;
    if (!Log::settings().logDir(logDirSetting))
        throw new Exception("invalid item in getActiveValue");
    char logDir[pathBufferSize];
    copyBounded(logDir, logDirSetting.c_str(), sizeof logDir);

    // Everything the child needs is prepared here: after fork it may not allocate.
    char tracePath[pathBufferSize + 32];
    tracePath[0] = 0;
    if (trace) {
        size_t length = copyBounded(tracePath, logDir, pathBufferSize);
        copyBounded(tracePath + length, "/childs/", sizeof tracePath - length);
    }
    struct rlimit limit;
    int fdLimit = 65536;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        fdLimit = static_cast<int>(limit.rlim_cur);

    const WriterLockSource* locks = writerLockSource.load();
    int writer = locks ? locks->heldWriter() : -1;
    int lockFd = locks && writer >= 0 ? locks->lockDescriptor(writer) : -1;
    std::string what = describe();

    pid_t child = fork();
    if (child < 0) throw new Exception("fork failed");
    if (child == 0)
        runChild(workingDir, separateErrors, trace ? tracePath : nullptr, fdLimit, lockFd);
    pid = child;
    {
        std::lock_guard<std::mutex> guard(runningLock);
        runningChildren.push_back({pid, what, lockFd >= 0 ? writer : -1, stopHarmsDisc});
    }

    theLog().debug("Process", "start() %s %d", args[0], pid);
    closeFd(&givenInputFd);
    closeFd(&outPipe[0]);
    closeFd(&inPipe[1]);
    closeFd(&errPipe[1]);
    inStream.reset(new LineReader(separateErrors ? errPipe[0] : inPipe[0]));
}

// In the child: only async-signal-safe calls from here to exec.
void Process::runChild(const char* workingDir, bool separateErrors, char* tracePath, int fdLimit,
                       int lockFd) {
    int traceFd = -1;
    if (tracePath) {
        char* end = tracePath + std::strlen(tracePath);
        appendNumber(end, static_cast<long>(getpid()));
        makeParentDirs(tracePath);
        traceFd = liftAboveStandard(
            open(tracePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
        traceStep(traceFd, "1\n");
    }
    resetSignals();

    int input = liftAboveStandard(givenInputFd >= 0 ? givenInputFd : outPipe[0]);
    int output = liftAboveStandard(inPipe[1]);
    int errors = liftAboveStandard(separateErrors ? errPipe[1] : inPipe[1]);
    if (input < 0 || output < 0 || errors < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 ||
        dup2(errors, 2) < 0)
        _exit(resultCannotExecute);
    traceStep(traceFd, "2\n");

    // The writer's lock stays with the tool for as long as it runs, even beyond the daemon.
    int firstClosed = 3;
    if (lockFd >= 0) {
        if (traceFd == writerLockDescriptor) traceFd = fcntl(traceFd, F_DUPFD_CLOEXEC, 4);
        if (lockFd == writerLockDescriptor) {
            fcntl(lockFd, F_SETFD, 0);
        } else if (dup2(lockFd, writerLockDescriptor) < 0) {
            _exit(resultCannotExecute);
        }
        firstClosed = writerLockDescriptor + 1;
    }
    // The pipe ends and every other descriptor of the server (sockets, log files): the tool
    // gets exactly its standard three, the writer's lock (and the trace file until exec).
    if (traceFd < 0) {
        closeRange(firstClosed, ~0U >> 1, fdLimit);
    } else {
        closeRange(firstClosed, traceFd - 1, fdLimit);
        closeRange(traceFd + 1, ~0U >> 1, fdLimit);
    }
    traceStep(traceFd, "3\n");

    if (workingDir && chdir(workingDir) != 0) _exit(resultCannotChangeDir);
    traceStep(traceFd, "4\n");

    execvp(args[0], args);
    traceStep(traceFd, "5\n");
    if (traceFd >= 0) close(traceFd);
    _exit(resultCannotExecute);
}

const char* Process::readLine(int timeoutSeconds) {
    if (!inStream) return nullptr;
    const char* line = inStream->readLine(timeoutSeconds);
    if (!line) return nullptr;
    if (copyTarget == copyToFile) {
        std::fputs(line, copyFile);
        std::fputc('\n', copyFile);
        std::fflush(copyFile);
    } else if (copyTarget == copyToLog) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "S%05d ", pid);
        theLog().print(5, temp.append(prefix).append(line));
    }
    return line;
}

int Process::execute(int silenceSeconds) {
    start(nullptr, false);
    closeInput();
    while (readLineOrStop(silenceSeconds)) {
    }
    return getResult();
}

const char* Process::readLineOrStop(int silenceSeconds) {
    try {
        return readLine(silenceSeconds);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        if (!e->is(FailureKind::timeOut)) throw guard.release();
        theLog().print(1, temp.append(describe().c_str())
                              .append(": no output for ")
                              .append(silenceSeconds)
                              .append(" s, stopped"));
        terminate();
        throw new TimeOut(temp.append(describe().c_str()).append(" timeout"));
    }
}

std::string Process::describe() const {
    const char* slash = std::strrchr(args[0], '/');
    std::string text = slash != nullptr ? slash + 1 : args[0];
    for (int i = 1; i < argCount; i++) {
        if (args[i][0] == '-' && args[i][1] != '\0') return text + " " + args[i];
    }
    return text;
}

int Process::getResult() {
    theLog().debug("Process", "getResult() %d %d", pid, result);
    if (pid <= 0 || result != -1) return result;
    inStream.reset();
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    result = waited < 0 ? resultWaitFailed : resultOf(status);
    forgetChild();
    return result;
}

void Process::forgetChild() {
    std::lock_guard<std::mutex> guard(runningLock);
    for (size_t i = 0; i < runningChildren.size(); i++) {
        if (runningChildren[i].pid != pid) continue;
        runningChildren.erase(runningChildren.begin() + static_cast<long>(i));
        return;
    }
}

void Process::endChildrenForShutdown() {
    std::lock_guard<std::mutex> guard(runningLock);
    for (const RunningChild& child : runningChildren) {
        MessageText line = temp.append(child.stopHarmsDisc ? "left running: " : "stopped: ")
                               .append("pid ")
                               .append(child.pid)
                               .append(" ")
                               .append(child.what.c_str());
        const WriterLockSource* locks = writerLockSource.load();
        if (child.writer >= 0 && locks) {
            std::string label = locks->writerLabel(child.writer);
            line.append(" (writer ").append(label.c_str()).append(")");
        }
        if (child.stopHarmsDisc) {
            line.append(", it keeps the writer locked until it ends");
        } else {
            kill(child.pid, SIGTERM);
        }
        theLog().print(1, line);
    }
}

int Process::terminate() {
    if (!running()) return result;
    kill(pid, SIGTERM);
    // A tool that ignores the request (one stuck in its own wait, or busy with a drive that
    // no longer answers) must not hold the job and its writer for good: after a grace time it
    // is killed.
    ClockStopwatch watch;
    while (watch.elapsedMillis() < terminateGraceSeconds * 1000LL) {
        if (reapIfEnded()) return result;
        usleep(reapPollMicros);
    }
    if (kill(pid, SIGKILL) != 0) createCancelFile(pid);
    return getResult();
}

bool Process::reapIfEnded() {
    int status = 0;
    pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == 0 || (waited < 0 && errno == EINTR)) return false;
    inStream.reset();
    result = waited < 0 ? resultWaitFailed : resultOf(status);
    if (result != 0) countToolFailure(args[0]);
    forgetChild();
    return true;
}

void Process::countToolFailure(const char* program) {
    const char* slash = std::strrchr(program, '/');
    theCounters().toolFailed(slash != nullptr ? slash + 1 : program);
}

int Process::resultOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return resultSignalBase + WTERMSIG(status);
    return resultStopped;
}

void Process::cancel() {
    if (!running()) return;
    theLog().print(5, temp.append("kill ").append(pid));
    int sent = kill(pid, SIGTERM);
    int error = errno;
    theLog().print(5, temp.append("kill ").append(pid).append(" = ").append(sent));
    if (sent != 0) {
        logErrno("kill ", error);
        createCancelFile(pid);
    }
}

String* Process::cancelFileName(int pid) {
    return new String(temp.append("/tmp/TUKcancel-").append(pid));
}

// --- Raw access ---

int Process::waitForOutput(struct pollfd* fds, int count, int timeoutSeconds) {
    ClockStopwatch watch;
    const long long limit = timeoutSeconds > 0 ? timeoutSeconds * 1000LL : -1;
    for (;;) {
        int wait = waitSliceMillis;
        if (limit > 0) {
            long long left = limit - watch.elapsedMillis();
            if (left <= 0) return 0;
            if (left < wait) wait = static_cast<int>(left);
        } else {
            wait = -1;
        }
        int ready = ::poll(fds, static_cast<nfds_t>(count), wait);
        if (ready > 0) return ready;
        if (ready < 0 && errno != EINTR) return ready;
    }
}

bool Process::hasLine() const {
    return inStream && inStream->hasLine();
}

int Process::writeInput(const void* data, int length) {
    if (outPipe[1] < 0) {
        errno = EBADF;
        return -1;
    }
    fcntl(outPipe[1], F_SETFL, fcntl(outPipe[1], F_GETFL) | O_NONBLOCK);
    return static_cast<int>(write(outPipe[1], data, length));
}

int Process::readOutput(void* data, int length) {
    if (inPipe[0] < 0) {
        errno = EBADF;
        return -1;
    }
    fcntl(inPipe[0], F_SETFL, fcntl(inPipe[0], F_GETFL) | O_NONBLOCK);
    return static_cast<int>(read(inPipe[0], data, length));
}

void Process::waitIO() {
    struct pollfd entries[2];
    int n = 0;
    if (inPipe[0] >= 0) entries[n++] = {inPipe[0], POLLIN, 0};
    if (outPipe[1] >= 0) entries[n++] = {outPipe[1], POLLOUT, 0};
    if (n == 0) return;  // nothing left to wait for
    poll(entries, n, -1);
}

void Process::closeInput() {
    closeFd(&outPipe[1]);
}

void Process::closeFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// --- Helpers shared with other parts ---

void Process::makeParentDirs(const char* path) {
    if (!path) return;
    char buffer[pathBufferSize];
    size_t length = copyBounded(buffer, path, sizeof buffer);
    for (size_t i = 1; i < length; i++) {
        if (buffer[i] != '/') continue;
        buffer[i] = 0;
        mkdir(buffer, 0700);
        buffer[i] = '/';
    }
}

// Signal handling: the waited signals (HUP, PIPE, TERM) through a signal descriptor read by the
// main thread, the fault signals (ABRT, BUS, SEGV) through handlers that only write and _exit.
// Untrusted input: none. Failures: a signal descriptor that cannot be made is an Exception for
// start-up; a fault line that cannot be written is lost.
#include "daemon/Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "protocol/ServerContext.h"

#if defined(__SANITIZE_ADDRESS__)
#define RIZ_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define RIZ_LEAK_CHECK 1
#endif
#endif
#ifdef RIZ_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

int signalDescriptor = -1;
[[maybe_unused]] const int leakExitStatus = 23;  // the leak checker's own exit status

// Where fault lines go: a descriptor of the log file of our own (opened for appending, so the
// line lands at the end whatever the log's stream does), or standard output. Swapped on SIGHUP.
std::atomic<int> faultDescriptor{-1};
bool faultToStdout = false;
// Local time = UTC + this, captured at install; localtime() is not usable in a handler.
std::atomic<long> utcOffsetSeconds{0};
thread_local int faultThreadNumber = 0;

void fillWaitedSet(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGPIPE);
    sigaddset(set, SIGTERM);
}

// The same path the log writes to: logDir + "/log" without trailing "/" characters.
std::string logFilePath(const ServerContext& server) {
    std::string path = server.settings()->text("logDir");
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    path += "/log";
    return path;
}

void openFaultDescriptor(const ServerContext& server) {
    int fd = 1;
    if (!faultToStdout) {
        fd = -1;
        try {
            fd = ::open(logFilePath(server).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                        0600);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
        }
    }
    int old = faultDescriptor.exchange(fd);
    if (old > 2) ::close(old);
}

void captureUtcOffset() {
    time_t now = std::time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) utcOffsetSeconds.store(local.tm_gmtoff);
}

// Async-signal-safe: time(), the write and exit_group system calls and plain memory only. The
// calls go to the kernel directly: a fault may come while the thread is inside a runtime that
// wraps write() and _exit() with locks of its own (the thread sanitizer's), which would then wait
// for ever on the lock the interrupted code holds.
void writeFaultLineAndExit(const char* text) {
    int fd = faultDescriptor.load();
    if (fd >= 0) {
        char line[160];
        long long seconds = static_cast<long long>(time(nullptr)) + utcOffsetSeconds.load();
        int n = Signals::formatFaultLine(line, sizeof line, seconds, faultThreadNumber, text);
        ::syscall(SYS_write, fd, line, static_cast<size_t>(n));
    }
    ::syscall(SYS_exit_group, 0);
    _exit(0);  // not reached
}

void sigAbrtHandler(int) {
    writeFaultLineAndExit("sigAbrtHandler: preparing for termination");
}
void sigBusHandler(int) {
    writeFaultLineAndExit("sigBusHandler: preparing for termination");
}
void sigSegvHandler(int) {
    writeFaultLineAndExit("sigSegvHandler: preparing for termination");
}

void installFaultHandler(int signo, void (*handler)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // The alternate stack lets the main thread report a stack overflow.
    action.sa_flags = SA_ONSTACK;
    sigaction(signo, &action, nullptr);
}

void installAlternateStack() {
    static char stackMemory[64 * 1024];
    stack_t stack;
    stack.ss_sp = stackMemory;
    stack.ss_size = sizeof stackMemory;
    stack.ss_flags = 0;
    sigaltstack(&stack, nullptr);
}

void openSignalDescriptor() {
    sigset_t set;
    fillWaitedSet(&set);
    signalDescriptor = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalDescriptor < 0) throw new Exception("signalfd: %s", std::strerror(errno));
}

// The end on SIGTERM: buffered output is written, then the process ends with status 0. exit()
// is not used: its static destructors would run while connection threads still use the objects
// they destroy (the process-wide objects), and a thread that crashes then turns a clean stop
// into a fault. Nothing else is waited for: jobs and child processes are left as they are.
// A build with the leak checker runs the check a normal exit would run (_exit skips it), and
// ends with status 23 when it reports leaks, so the tests see them.
[[noreturn]] void endProcess() {
    std::fflush(nullptr);
#ifdef RIZ_LEAK_CHECK
    if (__lsan_do_recoverable_leak_check() != 0) _exit(leakExitStatus);
#endif
    _exit(0);
}

void putDigits(char*& p, long long value, int digits) {
    for (int i = digits - 1; i >= 0; i--) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    p += digits;
}

}  // namespace

void Signals::blockWaitedSignals() {
    sigset_t set;
    fillWaitedSet(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Signals::install(const ServerContext& server, bool toStdout) {
    faultToStdout = toStdout;
    captureUtcOffset();
    openFaultDescriptor(server);
    installAlternateStack();
    installFaultHandler(SIGABRT, sigAbrtHandler);
    installFaultHandler(SIGBUS, sigBusHandler);
    // SIGHUP and SIGPIPE are taken from the descriptor opened below (they are already blocked).
    installFaultHandler(SIGSEGV, sigSegvHandler);
    openSignalDescriptor();  // SIGHUP, SIGPIPE and SIGTERM
}

int Signals::descriptor() {
    return signalDescriptor;
}

void Signals::handlePending(const ServerContext& server) {
    if (signalDescriptor < 0) return;
    struct signalfd_siginfo info;
    while (::read(signalDescriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (info.ssi_signo) {
            case SIGHUP:
                server.log().print(1, "sigHupHandler: reopening the log file");
                server.log().reopen();
                captureUtcOffset();
                openFaultDescriptor(server);
                break;
            case SIGPIPE:
                server.log().print(5, "sigPipeHandler: broken pipe");
                break;
            case SIGTERM:
                server.log().print(1, "sigTermHandler: preparing for termination");
                Process::endChildrenForShutdown();
                endProcess();
            default:
                break;
        }
    }
}

void Signals::rememberThreadNumber(int number) {
    faultThreadNumber = number;
}

int Signals::formatFaultLine(char* out, int size, long long secondsOfDay, int threadNumber,
                             const char* text) {
    // "hhmmss T" + five digits + " L1 " + text + "\n"
    long long daySeconds = ((secondsOfDay % 86400) + 86400) % 86400;
    char* p = out;
    char* end = out + size - 1;
    putDigits(p, daySeconds / 3600, 2);
    putDigits(p, daySeconds / 60 % 60, 2);
    putDigits(p, daySeconds % 60, 2);
    *p++ = ' ';
    *p++ = 'T';
    int number = threadNumber < 0 ? 0 : threadNumber;
    int digits = 5;
    for (int rest = number / 100000; rest > 0; rest /= 10) digits++;
    putDigits(p, number, digits);
    const char* middle = " L1 ";
    while (*middle) *p++ = *middle++;
    while (*text && p < end) *p++ = *text++;
    *p++ = '\n';
    return static_cast<int>(p - out);
}

// Login, account creation and password change for a connection; the PAM check through the
// root gate; generated passwords and the mail that delivers them. Untrusted input: the user
// id, password and e-mail address a client sends (decoded, so they may hold any byte but NUL,
// up to 2 KiB each), and the gate's output lines. Nothing a client sends reaches a shell or a
// program's options: the mail program gets the address after "--" as one argument, the gate
// gets the id and password on its standard input. The clear password is never logged. Errors
// are Exceptions whose texts are the protocol's error replies.
#include "protocol/Login.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/ConfigSnapshot.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/WriteAll.h"
#include "protocol/Accounts.h"
#include "protocol/PasswordHash.h"
#include "protocol/PasswordThrottle.h"

extern char** environ;

const char loginCompleted[] = "LOGIN completed";
const char newAccountAdded[] = "added";
const char passwordChangedText[] = "";

namespace {

const char notLoggedInHash[] = "unknown";  // passwordHash of a connection before its login
const char pamFailed[] = "Could not authenticate with PAM";
const int gateLineTimeout = 30;  // seconds of silence the gate is allowed per output line
const int generatedPasswordLength = 8;

bool hasControlCharacter(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (*p < 32 || *p == 127) return true;
    }
    return false;
}

// Blocks SIGPIPE in the calling thread while it writes to a child's pipe, so a child that
// exits early makes the write fail with EPIPE instead of ending the process; a SIGPIPE raised
// meanwhile is consumed before the old mask returns.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
    }
    ~SigpipeBlock() {
        if (!wasPending) {
            struct timespec zero = {0, 0};
            while (sigtimedwait(&pipeOnly, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipeOnly;
    sigset_t saved;
    bool wasPending;
};

class FdGuard {
public:
    explicit FdGuard(int fd = -1) : fd(fd) {}
    ~FdGuard() { reset(); }
    int get() const { return fd; }
    void reset(int newFd = -1) {
        if (fd >= 0) ::close(fd);
        fd = newFd;
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;

private:
    int fd;
};

// Writes all bytes to a (blocking) descriptor with SIGPIPE blocked; false on any error, EPIPE
// included.
bool writeAllBlockingSigpipe(int fd, const char* data, size_t length) {
    SigpipeBlock block;
    return writeAll(fd, data, length) == 0;
}

// The executable a program name stands for: the name itself when it holds a "/", otherwise
// the first executable regular file of that name in PATH. Empty when there is none. Done
// before fork, so the child only has to exec.
std::string findProgram(const char* program) {
    if (std::strchr(program, '/')) return program;
    const char* pathVariable = std::getenv("PATH");
    std::string path = pathVariable && *pathVariable ? pathVariable : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t colon = path.find(':', start);
        if (colon == std::string::npos) colon = path.size();
        std::string dir = path.substr(start, colon - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = colon + 1;
    }
    return std::string();
}

int waitForChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Writes the whole text to the gate's standard input, waiting (at most the line time-out per
// wait) until the pipe accepts it.
void feedGate(Process& gate, const std::string& input) {
    SigpipeBlock block;
    size_t done = 0;
    while (done < input.size()) {
        int n = gate.writeInput(input.data() + done, static_cast<int>(input.size() - done));
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw new Exception(pamFailed);
        struct pollfd writable = {gate.getInputFd(), POLLOUT, 0};
        int ready = ::poll(&writable, 1, gateLineTimeout * 1000);
        if (ready == 0) throw new TimeOut("timeout");
        if (ready < 0 && errno != EINTR) throw new Exception(pamFailed);
    }
}

}  // namespace

LoginSettings LoginSettings::fromSettings(const ConfigSnapshot& active) {
    LoginSettings settings;
    settings.pam = active.flag("PAM");
    settings.managedAccounts = active.flag("managedAccounts");
    settings.rootGatePath = active.text("rootGatePath").c_str();
    return settings;
}

void checkPAM(const char* gatePath, const char* id, const char* password) {
    // A line end inside the id would let the client write the gate's password line itself
    // (and forge a line of the log).
    if (*id == '\0' || hasControlCharacter(id) || hasControlCharacter(password)) {
        throw new Exception(pamFailed);
    }
    theLog().debug("PAM4RIZedezuv", temp.append("<").append(id).append(">"));
    Process gate(gatePath);
    gate.addArg("%s", "-pam");
    gate.start(nullptr, false);

    std::string input;
    input.reserve(std::strlen(id) + std::strlen(password) + 2);
    input.append(id).append("\n").append(password).append("\n");
    feedGate(gate, input);
    // Wipe the copy of the password as soon as the pipe has it.
    volatile char* wipe = &input[0];
    for (size_t i = 0; i < input.size(); i++) wipe[i] = 0;
    gate.closeInput();

    bool authenticated = false;
    while (const char* line = gate.readLine(gateLineTimeout)) {
        theLog().print(3, line);
        if (std::strstr(line, "authenticated")) authenticated = true;
    }
    if (gate.getResult() != 0 || !authenticated) throw new Exception(pamFailed);
}

void loginCommand(Accounts& accounts, const LoginSettings& settings, int protocolVersion,
                  const char* id, const char* password, const std::string& peer, String& userId,
                  String& passwordHash) {
    // The oldest clients cannot log in; they are served anonymously.
    if (protocolVersion == 1 || protocolVersion == 2) return;
    PasswordThrottle& throttle = thePasswordThrottle();
    throttle.awaitTurn(peer);
    String hash;
    try {
        if (settings.pam) {
            checkPAM(settings.rootGatePath.cStr(), id, password);
            hash = hashAccountPassword(password);
        } else {
            // Stored ids never hold control characters; mapping them to "_" as the file does
            // would log a client in under a name it did not type.
            if (hasControlCharacter(id)) throw new Exception("Unknown user.");
            hash = accounts.check(id, password);
        }
    } catch (Exception* e) {
        throttle.failed(peer, std::string("login ") + id, e->getMessage());
        throw;
    }
    userId.assign(id);
    passwordHash.assign(hash);
}

void checkNewAccountId(const char* id) {
    static const char* const reserved[] = {"CDinfos",  "archive",  "bin", "config",
                                           "connects", "lineStr",  "log", "projects",
                                           "root",     "sessions", "vlog"};
    for (const char* name : reserved) {
        if (std::strcmp(id, name) == 0) throw new Exception("reserved user name");
    }
    if (std::strstr(id, ".log") || std::strstr(id, ".vlog")) {
        throw new Exception("reserved user name");
    }
    static const char* const forbidden[] = {"-", ":", "/", "\\", ".."};
    for (const char* part : forbidden) {
        if (std::strstr(id, part)) throw new Exception("invalid user name");
    }
    // The id names a directory and appears in the mail body: no line ends, no empty name.
    if (*id == '\0' || hasControlCharacter(id)) throw new Exception("invalid user name");
}

String generateAccountPassword() {
    char letters[generatedPasswordLength + 1];
    int filled = 0;
    while (filled < generatedPasswordLength) {
        unsigned char bytes[32];
        ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw new Exception("cannot read the secure random source");
        for (ssize_t i = 0; i < n && filled < generatedPasswordLength; i++) {
            // 234 = 9 * 26: bytes from there up would favour the first letters.
            if (bytes[i] >= 234) continue;
            letters[filled++] = static_cast<char>('A' + bytes[i] % 26);
        }
    }
    letters[filled] = '\0';
    return String(letters);
}

bool sendMail(const char* program, const char* subject, const char* address, const char* body) {
    std::string executable = findProgram(program);
    if (executable.empty()) return false;
    const char* argv[] = {program, "-s", subject, "--", address, nullptr};

    int bodyPipe[2];
    if (::pipe2(bodyPipe, O_CLOEXEC) != 0) return false;
    FdGuard readEnd(bodyPipe[0]);
    FdGuard writeEnd(bodyPipe[1]);
    FdGuard devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (devNull.get() < 0) return false;
    sigset_t none;
    sigemptyset(&none);

    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // An ignored SIGPIPE would be inherited across exec.
        struct sigaction standard;
        std::memset(&standard, 0, sizeof standard);
        standard.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &standard, nullptr);
        if (::dup2(readEnd.get(), 0) < 0 || ::dup2(devNull.get(), 1) < 0 ||
            ::dup2(devNull.get(), 2) < 0) {
            ::_exit(127);
        }
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::execve(executable.c_str(), const_cast<char* const*>(argv), environ);
        ::_exit(127);
    }
    readEnd.reset();
    devNull.reset();
    bool fed = writeAllBlockingSigpipe(writeEnd.get(), body, std::strlen(body));
    writeEnd.reset();
    int status = waitForChild(pid);
    return fed && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void newAccountCommand(Accounts& accounts, const LoginSettings& settings, const char* id,
                       const char* address) {
    if (settings.managedAccounts) throw new Exception("Ask the admin for an account!");
    checkNewAccountId(id);
    // The address becomes a mail header and a field of the accounts file.
    if (*address == '\0' || hasControlCharacter(address)) {
        throw new Exception("invalid e-mail address");
    }
    String password = generateAccountPassword();
    accounts.add(id, hashAccountPassword(password.cStr()).cStr(), address);

    std::string body;
    body.reserve(std::strlen(id) + 40);
    body.append("User: ").append(id).append(", Password: ").append(password.cStr()).append("\n");
    bool mailed = sendMail(settings.mailProgram.cStr(), "quillomat Account", address, body.c_str());
    volatile char* wipe = &body[0];
    for (size_t i = 0; i < body.size(); i++) wipe[i] = 0;
    if (mailed) {
        theLog().print(3, temp.append("newAccount: ").append(id).append(" added"));
        return;
    }
    try {
        accounts.remove(id);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog().print(1, temp.append("newAccount: cannot remove ")
                              .append(id)
                              .append(": ")
                              .append(e->getMessage()));
    }
    throw new Exception(temp.append("Sending an eMail to ").append(address).append(" failed."));
}

void changePasswordCommand(Accounts& accounts, const LoginSettings& settings, const String& userId,
                           const String& passwordHash, const char* newPassword) {
    if (passwordHash.equals(notLoggedInHash)) throw new Exception("Not logged in.");
    accounts.changePassword(userId.cStr(), hashAccountPassword(newPassword).cStr());
}

// End-to-end test harness: private tree, daemon process, clients, log access.
#include "tests/integration/Harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "protocol/PasswordHash.h"
#include "tests/support/TestCertificate.h"

namespace riz_test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The status a sanitizer build of the daemon ends with when its leak check at SIGTERM reports.
const int leakExitStatus = 23;

// The steady clock is not moved by changes of the system time, so a deadline measured with it can
// neither stretch nor shrink. Fractions are cut off: 1.9 ms counts as 1.
long long millisecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
        .count();
}

// Makes a single level; the parent must exist. The result is ignored because a directory that is
// already there is the normal case for makeParents.
void makeDirectory(const std::string& path) {
    ::mkdir(path.c_str(), 0755);
}

// Makes each directory above the last component, which itself is left to the caller. The search
// starts at 1 to skip the leading slash: "/tmp/x/etc/config" makes "/tmp", "/tmp/x" and
// "/tmp/x/etc" in turn.
void makeParents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        makeDirectory(path.substr(0, slash));
}

void removeTree(const std::string& path) {
    struct stat info;
    // lstat, not stat: the tool directory holds links to the built programs, and a link must be
    // unlinked itself. Following one would delete what it points to.
    if (lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            while (struct dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") removeTree(path + "/" + name);
            }
            closedir(dir);
        }
        // rmdir takes only an empty directory, so this has to come after the loop has removed the
        // entries.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void writeWhole(const std::string& path, const std::string& content, int mode) {
    makeParents(path);
    // Replace a link, never write through it: the tool directory holds links to the built
    // programs. A plain file is rewritten in place and keeps the owner a test gave it.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
    // The mode given here counts only when the file is created, and the umask reduces it. The
    // chmod at the end sets the exact mode for new and existing files alike, which scripts (0755)
    // and account files (0600) rely on.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return;
    size_t done = 0;
    while (done < content.size()) {
        // write may take fewer bytes than offered, so the loop goes on from where the last call
        // stopped.
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

// Waits for a child, at most timeoutMs; fills status and returns true when it ended.
bool waitForChild(pid_t pid, int timeoutMs, int& status) {
    SteadyClock::time_point start = SteadyClock::now();
    for (;;) {
        // waitpid has no timeout of its own, so the child is polled every 10 ms. The poll comes
        // before the deadline check, so a child that has already ended is reaped even with a
        // timeout of 0.
        pid_t result = waitpid(pid, &status, WNOHANG);
        if (result == pid) return true;
        // Any error but an interruption, such as no child with this pid, cannot improve by
        // waiting. The caller gets false, just as for a timeout.
        if (result < 0 && errno != EINTR) return false;
        if (millisecondsSince(start) >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The effective user, as written to the root configuration. A uid without a passwd entry, which
// containers often have, is given as its number.
std::string currentUserName() {
    struct passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : std::to_string(geteuid());
}

std::string currentGroupName() {
    struct group* entry = getgrgid(getegid());
    return entry ? entry->gr_name : std::to_string(getegid());
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string slurp(const std::string& path) {
    // A missing file and an empty one both give "". The polling loops depend on this, as they read
    // logs and output files that the daemon may not have created yet.
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeTestCertificate(const std::string& path) {
    writeSelfSignedPem(path, PemOrder::certificateFirst);
}

// Returns a bare descriptor that the caller must close, or -1. A receiveBuffer of 0 or less keeps
// the system's default size.
int connectLoopback(int port, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before the connect, so that the window the peer is offered is the small one.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Each line gets a newline, the last one too, so an empty list gives "" and a list holding one
// empty line gives "\n".
std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// A newline ends a line and does not start another, so "a\n\nb\n" gives "a", "" and "b" with no
// empty line at the end. Text after the last newline still counts as a line: end becomes the
// text's size and start passes it, which ends the loop.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

// Finds the direct children by reading the parent pid from each process's stat file in /proc;
// grandchildren are not listed. A child that has ended but was not reaped still has its entry and
// is listed as well.
std::vector<std::string> childProcesses(pid_t parent) {
    std::vector<std::string> children;
    DIR* dir = opendir("/proc");
    if (!dir) return children;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string text = slurp(std::string("/proc/") + entry->d_name + "/stat");
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are counted from the last ")". For "42 (a) b) S 7 ..." the rest is "S 7 ...", the
        // parent is 7 and the entry returned is "42 (a) b)".
        size_t close = text.rfind(')');
        // A process can end between the directory read and this one; its text is then empty and it
        // is skipped.
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long parentPid = 0;
        rest >> state >> parentPid;
        if (parentPid == parent) children.push_back(text.substr(0, close + 1));
    }
    closedir(dir);
    return children;
}

// Children have to be reaped by the parent, not merely ended, before this returns true, because
// childProcesses still lists a zombie.
bool waitForNoChildren(pid_t parent, int timeoutMs) {
    SteadyClock::time_point start = SteadyClock::now();
    while (!childProcesses(parent).empty()) {
        if (millisecondsSince(start) >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void reportFigures(const std::string& text) {
    std::printf("[ figures  ] %s\n", text.c_str());
    const char* path = std::getenv("RIZ_RELIABILITY_REPORT");
    if (!path || !*path) return;
    // Opened for appending, so the figures of several tests and runs collect in one file. With the
    // variable unset or empty they are only printed.
    std::ofstream out(path, std::ios::app);
    out << text << "\n";
}

// ---------------------------------------------------------------- Client

Client::Client(int port, const char* address) : descriptor(-1), ended(false) {
    // A constructor has no result to return, so each failure leaves descriptor at -1. sendRaw and
    // fill then return false, and openCommandConnection asks connected() first.
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
    std::memset(&v4, 0, sizeof v4);
    std::memset(&v6, 0, sizeof v6);
    // The address is tried as IPv4 first and as IPv6 only if that does not parse. Text that is
    // neither leaves the client unconnected; host names are not looked up.
    bool ipv6 = ::inet_pton(AF_INET, address, &v4.sin_addr) != 1;
    if (ipv6 && ::inet_pton(AF_INET6, address, &v6.sin6_addr) != 1) return;
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const struct sockaddr* target = ipv6 ? reinterpret_cast<const struct sockaddr*>(&v6)
                                         : reinterpret_cast<const struct sockaddr*>(&v4);
    // The length must belong to the family chosen, as the two address structures differ in size.
    if (::connect(fd, target, ipv6 ? sizeof v6 : sizeof v4) != 0) {
        ::close(fd);
        return;
    }
    descriptor = fd;
}

Client::~Client() {
    close();
}

// May be called repeatedly: the -1 keeps the destructor from closing the same number again, which
// might by then belong to another descriptor. Lines already in the buffer can still be read
// afterwards.
void Client::close() {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
}

// True means that the kernel took all the bytes, not that the daemon has read them.
bool Client::sendRaw(const std::string& bytes) {
    if (descriptor < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL, sending to a connection the daemon has closed would raise SIGPIPE
        // and end the whole test program. With it the call fails and the test sees false.
        ssize_t n = ::send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Client::sendLine(const std::string& text) {
    return sendRaw(text + "\n");
}

// Waits for input once and appends at most one chunk to the buffer. False covers a timeout, an
// error and the end of the connection; only the last two, when seen by recv, set ended, and
// waitForClose uses that to tell them apart.
bool Client::fill(int timeoutMs) {
    if (descriptor < 0 || ended) return false;
    struct pollfd watched;
    watched.fd = descriptor;
    watched.events = POLLIN;
    int ready;
    do {
        ready = ::poll(&watched, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    char chunk[8192];
    ssize_t n;
    do {
        n = ::recv(descriptor, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // Set for good: later calls return false at once, while the bytes received before stay in
        // the buffer for readLine.
        ended = true;
        return false;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

bool Client::readLine(std::string& line, int timeoutMs) {
    SteadyClock::time_point start = SteadyClock::now();
    for (;;) {
        // The buffer is searched before the deadline is checked, so a line that has already
        // arrived is returned even with a timeout of 0. A line without its newline stays in the
        // buffer and is completed by a later call.
        size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return true;
        }
        // The timeout covers the whole call, not each chunk: with 5000 ms given and 1200 ms gone,
        // the next wait lasts at most 3800 ms.
        int left = timeoutMs - static_cast<int>(millisecondsSince(start));
        if (left <= 0 || !fill(left)) return false;
    }
}

// The space belongs to the pattern: "OK " and "ERR no disc" are final, a bare "OK" is not. HINT
// and progress lines do not end a reply.
bool Client::isFinal(const std::string& line) {
    return line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0;
}

// One deadline covers the whole reply. On a timeout or a closed connection the lines so far are
// returned without a final one, so callers must look at the last line and expect an empty list
// too.
std::vector<std::string> Client::readUntilFinal(int timeoutMs) {
    std::vector<std::string> lines;
    SteadyClock::time_point start = SteadyClock::now();
    std::string line;
    for (;;) {
        int left = timeoutMs - static_cast<int>(millisecondsSince(start));
        if (left <= 0 || !readLine(line, left)) break;
        lines.push_back(line);
        if (isFinal(line)) break;
    }
    return lines;
}

// Pairs a command with its reply only by order. If an earlier reply was left unread, for instance
// after a timeout, its lines are taken for the answer to this command.
std::vector<std::string> Client::command(const std::string& text, int timeoutMs) {
    if (!sendLine(text)) return {};
    return readUntilFinal(timeoutMs);
}

bool Client::waitForClose(int timeoutMs, std::vector<std::string>* discarded) {
    SteadyClock::time_point start = SteadyClock::now();
    for (;;) {
        std::string line;
        // Complete lines are taken out before ended is checked, so those that came with the last
        // chunk still reach discarded.
        while (true) {
            size_t end = buffer.find('\n');
            if (end == std::string::npos) break;
            if (discarded) discarded->push_back(buffer.substr(0, end));
            buffer.erase(0, end + 1);
        }
        if (ended) return true;
        int left = timeoutMs - static_cast<int>(millisecondsSince(start));
        if (left <= 0) return false;
        // When fill fails because the connection ended, the loop goes round once more to empty the
        // buffer and then returns true. A failure without ended is a timeout, or a client that was
        // never connected.
        if (!fill(left) && !ended) return false;
    }
}

// ---------------------------------------------------------------- Harness

std::string Harness::binDir() {
    return RIZ_BIN_DIR;
}

std::string Harness::daemonPath() {
    return binDir() + "/RIZedezuv";
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed again because the daemon has to bind the number itself. Returns 0 on failure.
int Harness::freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

Harness::Harness() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/riz-it-XXXXXX";
    const char* made = mkdtemp(pattern);
    root = made ? made : "/tmp/riz-it-failed";
    configDir = root + "/etc";
    spoolDir = root + "/spool";
    logDir = root + "/log";
    projectsDir = root + "/projects";
    httpDir = root + "/http";
    exportDir = root + "/export";
    runDir = root + "/run";
    toolDir = root + "/bin";
    pidFile = runDir + "/RIZedezuv.pid";
    configFile = configDir + "/config";
    for (const std::string* dir :
         {&configDir, &spoolDir, &logDir, &projectsDir, &httpDir, &exportDir, &runDir, &toolDir})
        makeDirectory(*dir);
    // Chosen once for each harness, so a daemon that is stopped and started again listens on the
    // same port.
    port = freePort();

    // The environment is built from nothing instead of inherited, so the tester's own settings
    // reach the daemon only where they are copied below. The tool directory leads PATH, which lets
    // a program added with addTool hide the system's one of the same name.
    env["PATH"] = toolDir + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    env["HOME"] = root;
    env["LANG"] = "C";
    if (const char* tz = std::getenv("TZ")) env["TZ"] = tz;
    // A sanitizer build's daemon reports (and fails) as the test's own settings say.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    // A run of the suite with smaller thread stacks shows what the deepest paths need.
    if (const char* stack = std::getenv("RIZEDEZUV_THREAD_STACK_KB"))
        env["RIZEDEZUV_THREAD_STACK_KB"] = stack;
    env["CONFIGDIR"] = configDir;
    env["SPOOLDIR"] = spoolDir;
    env["LOGDIR"] = logDir;
    env["PROJECTSDIR"] = projectsDir;
    env["HTTPDIR"] = httpDir;
    env["EXPORTDIR"] = exportDir;
    env["pidFile"] = pidFile;
    env["BINDIR"] = binDir();
    env["TOOLSDIR"] = toolDir;
    env["SIMDRIVE_STATE"] = root + "/sim";
    env["SIMDRIVE_TICK"] = "0";
    // The simulated operator swaps discs at once (tests that read a disc back set no operator).
    env["SIMDRIVE_OPERATOR_DELAY"] = "0";
    // The internal tool directory of a simulated installation: mkisofs and readcd go through
    // the simulated drives' shims, which run the real genisoimage and read the virtual discs.
    for (const char* tool : {"mkisofs", "readcd"})
        ::symlink((binDir() + "/" + tool + "-dummy").c_str(), (toolDir + "/" + tool).c_str());
}

Harness::~Harness() {
    if (daemonPid > 0) {
        ::kill(daemonPid, SIGTERM);
        int status;
        // Ends a daemon that is still running, for instance when the test did not stop it. The
        // leak status can be seen only if SIGTERM ended it in time; after SIGKILL there is none to
        // examine.
        if (!waitForChild(daemonPid, 10000, status)) {
            ::kill(daemonPid, SIGKILL);
            waitForChild(daemonPid, 10000, status);
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == leakExitStatus) {
            ADD_FAILURE() << "the daemon reported leaks at its end: "
                          << slurp(root + "/daemon.err");
        }
        daemonPid = -1;
        // Reads daemon.err, so it has to run before the tree is removed.
        expectNoRaceReports();
    }
    // The variable only has to exist: even an empty value keeps the tree for inspection.
    if (!std::getenv("RIZ_KEEP_TREE")) removeTree(root);
}

// Lines are only collected here. writeConfiguration puts them into the file at the next start, so
// a running daemon does not see them.
void Harness::addConfigLine(const std::string& line) {
    configLines.push_back(line);
}

void Harness::addRootConfigLine(const std::string& line) {
    rootConfigLines.push_back(line);
}

void Harness::setGreeting(const std::string& text) {
    greeting = text;
    // Kept apart from the text so that an empty greeting is still written as a file, unlike no
    // greeting at all.
    haveGreeting = true;
}

void Harness::setEnv(const std::string& name, const std::string& value) {
    // Takes effect with the next process spawned; one that is already running keeps the
    // environment it was given.
    env[name] = value;
}

void Harness::unsetEnv(const std::string& name) {
    env.erase(name);
}

std::string Harness::writeAccount(const std::string& user, const std::string& password) {
    std::string hash = hashAccountPassword(password.c_str()).cStr();
    // The whole file is rewritten, so a second call replaces the first account instead of adding
    // one.
    return writeFile("etc/accounts", user + ":" + hash + ":\n", 0600);
}

bool Harness::simulateDrives() {
    addConfigLine("simulation = on");
    setEnv("SIMDRIVE_STATE", root + "/sim");
    setEnv("SIMDRIVE_TICK", "0");
    // Has to follow the setEnv calls, because the control program gets its environment from the
    // same map when it is spawned.
    return runProgram(binDir() + "/simdrive-ctl", {"init"}).exitStatus == 0;
}

std::string Harness::addTool(const std::string& name, const std::string& content) {
    // A name such as "mkisofs" replaces the link made by the constructor; writeWhole removes the
    // link first, so the built program behind it is not overwritten.
    return writeFile("bin/" + name, content, 0755);
}

std::string Harness::writeFile(const std::string& relativePath, const std::string& content,
                               int mode) {
    std::string path = root + "/" + relativePath;
    writeWhole(path, content, mode);
    return path;
}

// The key of a configuration line, lower-cased (keys ignore case), as the parser splits it.
static std::string configKeyOf(const std::string& line) {
    // The key runs from the first character that is not blank up to a blank or "=". For "\tVerify
    // = 2" begin is 1 and end is 7, which gives "verify". A blank line gives "" and so matches no
    // real key.
    size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = line.find_first_of(" \t=", begin);
    std::string key =
        line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 127 can have.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// The key must be passed in lower case, as only the keys from the lines are lowered.
bool Harness::testSetsKey(const std::string& key) const {
    for (const std::string& line : configLines)
        if (configKeyOf(line) == key) return true;
    return false;
}

// Runs at each start, so lines added between a stop and the next start are included and the files
// never hold lines from an earlier set.
void Harness::writeConfiguration() {
    std::string main = "portNo = " + std::to_string(port) + "\n";
    main += "logLevel = " + std::to_string(logLevel) + "\n";
    // A machine without drives: the simulated writers stand in, and nothing is verified unless
    // a test asks for it. A test's own line for these keys replaces the default.
    if (!testSetsKey("simulation")) main += "simulation = on\n";
    if (!testSetsKey("verify")) main += "verify = 0\n";
    for (const std::string& line : configLines) main += line + "\n";
    writeWhole(configFile, main, 0600);

    std::string rootFile = "user = " + currentUserName() + "\n";
    rootFile += "group = " + currentGroupName() + "\n";
    for (const std::string& line : rootConfigLines) rootFile += line + "\n";
    writeWhole(configFile + "-root", rootFile, 0600);

    if (haveGreeting) writeWhole(configDir + "/greeting", greeting, 0644);
    // Written only if absent, so that a mime.types which the test made with writeFile survives.
    if (!fileExists("etc/mime.types"))
        writeWhole(configDir + "/mime.types", "text/html html htm\ntext/plain txt\n", 0644);
}

std::vector<std::string> Harness::environment() const {
    std::vector<std::string> entries;
    for (const auto& entry : env) entries.push_back(entry.first + "=" + entry.second);
    return entries;
}

pid_t Harness::spawn(const std::string& path, const std::string& argv0,
                     const std::vector<std::string>& arguments, const std::string& inPath,
                     const std::string& outPath, const std::string& errPath) {
    // Everything the child needs is prepared before fork.
    std::vector<std::string> envStrings = environment();
    // These arrays hold pointers into arguments and envStrings, which must stay unchanged until
    // execve. Both end with a null pointer, as execve requires.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(argv0.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : envStrings) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const char* input = inPath.empty() ? "/dev/null" : inPath.c_str();

    // If another thread held the allocator's lock at the fork, allocating in the child could hang,
    // so from here the child makes only plain system calls. The parent returns at once with the
    // pid, or with -1 if the fork failed.
    pid_t child = fork();
    if (child != 0) return child;
    int in = ::open(input, O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit and not exit, so that the child neither flushes copies of the test's output buffers
    // nor runs its exit handlers. As in a shell, 126 stands for a failed preparation and 127 for a
    // failed exec.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    closefrom(3);  // no test socket or file reaches the daemon
    // A signal mask survives execve. If the test had SIGTERM blocked, the daemon would inherit
    // that and stop would have to wait for its SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(root.c_str()) != 0) _exit(126);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
}

bool Harness::start(const std::vector<std::string>& extraArguments, int timeoutMs) {
    std::vector<std::string> arguments = {"--fg"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    return startWithArguments(arguments, timeoutMs);
}

bool Harness::startWithArguments(const std::vector<std::string>& arguments, int timeoutMs) {
    error.clear();
    if (daemonPid > 0) {
        error = "the daemon is already running";
        return false;
    }
    writeConfiguration();
    std::string path = daemonPath();
    daemonPid = spawn(path, path, arguments, "", root + "/daemon.out", root + "/daemon.err");
    if (daemonPid < 0) {
        error = "fork failed";
        return false;
    }
    // The log is not emptied between runs, though daemon.out is truncated by spawn. Before a
    // second start in the same tree the old log must be moved away, as FaultTest does after its
    // SIGKILL, or the first run's line would be taken for the new one.
    const std::string ready = "listening on port " + std::to_string(port);
    SteadyClock::time_point begin = SteadyClock::now();
    for (;;) {
        if (readLog().find(ready) != std::string::npos ||
            slurp(root + "/daemon.out").find(ready) != std::string::npos)
            return true;
        if (hasEnded()) {
            error = "the daemon ended during start-up (status " + std::to_string(lastExitStatus) +
                    "); stderr: " + slurp(root + "/daemon.err") +
                    "; stdout: " + slurp(root + "/daemon.out");
            return false;
        }
        // The daemon is left running here and daemonPid stays set, so the destructor can still end
        // it.
        if (millisecondsSince(begin) >= timeoutMs) {
            error = "the daemon did not start listening; log:\n" + readLog();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Harness::hasEnded() {
    if (daemonPid <= 0) return true;
    int status;
    // This reaps the daemon, so its status can be fetched only once. It is kept in lastExitStatus
    // and the pid is cleared, after which each further call returns true at once.
    pid_t result = waitpid(daemonPid, &status, WNOHANG);
    if (result != daemonPid) return false;
    // A daemon ended by a signal has no exit status and is recorded as -1.
    lastExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    daemonPid = -1;
    return true;
}

void Harness::signal(int signo) {
    // Only sends the signal. After one that ends the daemon, hasEnded must be called until it
    // returns true, because start refuses while daemonPid is set.
    if (daemonPid > 0) ::kill(daemonPid, signo);
}

int Harness::stop(int timeoutMs) {
    // Nothing is left to stop, so the status recorded at the earlier end is returned and a
    // repeated call does no harm.
    if (daemonPid <= 0) return lastExitStatus;
    ::kill(daemonPid, SIGTERM);
    int status = 0;
    // -1 comes back both when the time ran out and SIGKILL was needed and when a signal ended the
    // daemon by itself.
    if (!waitForChild(daemonPid, timeoutMs, status)) {
        ::kill(daemonPid, SIGKILL);
        waitForChild(daemonPid, 10000, status);
        daemonPid = -1;
        lastExitStatus = -1;
        return -1;
    }
    daemonPid = -1;
    lastExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Must happen before another start, since spawn truncates daemon.err.
    expectNoRaceReports();
    return lastExitStatus;
}

// A ThreadSanitizer build's daemon reports a race and goes on (its _exit at SIGTERM skips the
// sanitizer's own exit status): the report in its standard error fails the test.
void Harness::expectNoRaceReports() const {
    std::string errors = slurp(root + "/daemon.err");
    size_t at = errors.find("WARNING: ThreadSanitizer");
    if (at != std::string::npos) ADD_FAILURE() << "the daemon reported:\n" << errors.substr(at);
}

std::unique_ptr<Client> Harness::connect() {
    // Never null, but the client may be unconnected if the daemon did not accept it.
    return std::make_unique<Client>(port);
}

std::unique_ptr<Client> Harness::openCommandConnection(std::vector<std::string>* greetingOut) {
    std::unique_ptr<Client> client = connect();
    if (!client->connected() || !client->sendLine("TUKP")) return nullptr;
    std::vector<std::string> lines = client->readUntilFinal();
    // Filled before the reply is judged, so a test can examine a refusal although it gets no
    // client.
    if (greetingOut) *greetingOut = lines;
    if (lines.empty() || lines.back() != "OK connected") return nullptr;
    return client;
}

namespace {
std::string unzipped(const std::string& path) {
    std::string text;
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return text;
    char buffer[65536];
    int n;
    // gzread returns 0 at the end and -1 on an error; both end the loop, and the text unpacked so
    // far is returned.
    while ((n = gzread(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    gzclose(file);
    return text;
}
}  // namespace

std::string Harness::readLog() const {
    std::vector<std::string> archives;
    if (DIR* dir = opendir(logDir.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // The prefix leaves out the current file "log", which is added last, and other files
            // in the directory such as "sessions".
            if (name.rfind("log-", 0) == 0) archives.push_back(name);
        }
        closedir(dir);
    }
    // readdir gives names in no particular order; sorting makes the joined text the same at each
    // call.
    std::sort(archives.begin(), archives.end());
    std::string text;
    for (const std::string& name : archives) {
        std::string path = logDir + "/" + name;
        // The daemon compresses its archives soon after it made them.
        text += name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0 ? unzipped(path)
                                                                                : slurp(path);
    }
    text += slurp(logDir + "/log");
    return text;
}

std::vector<std::string> Harness::logLines() const {
    return splitLines(readLog());
}

// Searches the whole log, including what was written before the call, so a text that an earlier
// job already logged is found immediately.
bool Harness::waitForLog(const std::string& text, int timeoutMs) const {
    SteadyClock::time_point start = SteadyClock::now();
    for (;;) {
        if (readLog().find(text) != std::string::npos) return true;
        if (millisecondsSince(start) >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string Harness::readFile(const std::string& relativePath) const {
    return slurp(root + "/" + relativePath);
}

bool Harness::fileExists(const std::string& relativePath) const {
    struct stat info;
    // stat follows links, so a link whose target is missing counts as not existing.
    return ::stat((root + "/" + relativePath).c_str(), &info) == 0;
}

ProgramResult Harness::runProgram(const std::string& path,
                                  const std::vector<std::string>& arguments,
                                  const std::string& input, const std::string& argv0,
                                  int timeoutMs) {
    // Shared by all harnesses of the process and counted up at each run, so no run overwrites the
    // input or output files of an earlier one in the same tree.
    static int runs = 0;
    std::string base = root + "/run/program" + std::to_string(++runs);
    writeWhole(base + ".in", input, 0600);
    ProgramResult result;
    pid_t child = spawn(path, argv0.empty() ? path : argv0, arguments, base + ".in", base + ".out",
                        base + ".err");
    int status = 0;
    if (child < 0) return result;
    if (!waitForChild(child, timeoutMs, status)) {
        ::kill(child, SIGKILL);
        waitForChild(child, 10000, status);
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    // A program stopped for running too long shows up here with SIGKILL, while exitStatus keeps
    // its initial value.
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = slurp(base + ".out");
    result.err = slurp(base + ".err");
    return result;
}

// ---------------------------------------------------------------- DaemonTest

void DaemonTest::TearDown() {
    // Runs while the harness still exists, so the daemon's end is checked here and the harness
    // destructor normally finds nothing left to stop. A daemon that hasEnded already reaped is not
    // judged.
    if (harness.running()) {
        int status = harness.stop();
        EXPECT_EQ(status, 0) << "the daemon did not end with status 0 on SIGTERM; stderr: "
                             << harness.readFile("daemon.err");
    }
}

}  // namespace riz_test

// tukp: command-line client of the CD/DVD writing server. Connects (plain or TLS), logs in or
// works anonymously, uploads files, sets the job's options and runs one job, showing its
// progress. Untrusted input: the server's replies (shown as text) and the image bytes of
// "createImage" (written only to the file named with -o). Exit status: 0 success, 1 the server
// refused or the job failed (its error text on standard error), 2 usage, 3 connection or local
// file error.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client/Connection.h"
#include "client/NameEncoding.h"
#include "client/Progress.h"
#include "client/Protocol.h"
#include "client/StatusView.h"
#include "client/Uploader.h"

using namespace tukp;

namespace {

const char* usageText =
    "usage: tukp [-h HOST] [-p PORT] [--tls [--ca FILE | --insecure]] [--user U [--password P]]\n"
    "            [-v] COMMAND [ARGUMENTS] [OPTIONS]\n"
    "commands:\n"
    "  writers                      list the server's writers\n"
    "  sessions                     list your sessions kept on the server\n"
    "  burn PATH...                 upload directories, an ISO image or audio files and burn them\n"
    "  burn --open NAME             burn a session kept on the server\n"
    "  image PATH... -o FILE        build an ISO image of the files and save it\n"
    "  blank [--fast]               blank a rewritable disc\n"
    "  copy                         copy a disc\n"
    "  read [--session NAME]        read a disc into a session on the server\n"
    "  status [--json] [--watch]    show what the writers do and which jobs wait\n"
    "options: --medium M  --speed N  --copies N  --verify  --volume-id V  --key K\n"
    "         --accept-key K  --multi  --no-joliet  --no-rock-ridge  --writer LABEL\n"
    "         --accept-medium  --session NAME  --dummy  --dao\n"
    "The password may also come from the environment variable TUKP_PASSWORD.\n";

struct Options {
    ConnectionOptions connection;
    std::string user, password;
    bool verbose = false;
    std::string command;
    std::vector<std::string> paths;
    std::map<std::string, std::string> values;  // option name -> value ("" for flags)
};

// Options that take a value; every other "--name" is a flag.
bool takesValue(const std::string& name) {
    for (const char* option : {"medium", "speed", "copies", "volume-id", "key", "accept-key",
                               "writer", "session", "open", "output"}) {
        if (name == option) return true;
    }
    return false;
}

bool isFlag(const std::string& name) {
    for (const char* option : {"verify", "multi", "no-joliet", "no-rock-ridge", "accept-medium",
                               "dummy", "dao", "fast", "all", "json", "watch"}) {
        if (name == option) return true;
    }
    return false;
}

struct UsageError {
    std::string text;
};

bool isNumber(const std::string& text) {
    return !text.empty() && text.size() < 10 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

Options parseArguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError{word + " needs a value"};
            return argv[++i];
        };
        if (word == "--help") throw UsageError{""};
        if (word == "-h" || word == "--host") {
            options.connection.host = value();
        } else if (word == "-p" || word == "--port") {
            std::string port = value();
            if (!isNumber(port) || std::atoi(port.c_str()) > 65535) {
                throw UsageError{"invalid port " + port};
            }
            options.connection.port = std::atoi(port.c_str());
        } else if (word == "--tls") {
            options.connection.tls = true;
        } else if (word == "--ca") {
            options.connection.caFile = value();
        } else if (word == "--insecure") {
            options.connection.insecure = true;
        } else if (word == "-u" || word == "--user") {
            options.user = value();
        } else if (word == "--password") {
            options.password = value();
        } else if (word == "-v" || word == "--verbose") {
            options.verbose = true;
        } else if (word == "-o") {
            options.values["output"] = value();
        } else if (word.compare(0, 2, "--") == 0 && takesValue(word.substr(2))) {
            options.values[word.substr(2)] = value();
        } else if (word.compare(0, 2, "--") == 0 && isFlag(word.substr(2))) {
            options.values[word.substr(2)] = "";
        } else if (word.size() > 1 && word[0] == '-') {
            throw UsageError{"unknown option " + word};
        } else if (options.command.empty()) {
            options.command = word;
        } else {
            options.paths.push_back(word);
        }
    }
    if (options.command.empty()) throw UsageError{"no command given"};
    for (const char* number : {"speed", "copies"}) {
        auto found = options.values.find(number);
        if (found != options.values.end() && !isNumber(found->second)) {
            throw UsageError{std::string("--") + number + " needs a number"};
        }
    }
    return options;
}

// A failed step of the job: the server's text (exit status 1).
struct JobFailure {
    std::string text;
};

class Client {
public:
    Client(const Options& options)
        : options(options), progress(stdout, isatty(STDOUT_FILENO) == 1, options.verbose) {}

    int run();

private:
    bool has(const char* name) const { return options.values.count(name) > 0; }
    std::string value(const char* name) const {
        auto found = options.values.find(name);
        return found == options.values.end() ? "" : found->second;
    }
    // Runs a command that must succeed; its error text ends the run.
    Reply require(const std::string& line) {
        Reply reply = protocol->command(line);
        if (!reply.ok) throw JobFailure{reply.text};
        return reply;
    }
    void connect();
    void openSession();
    void setFileSystemOptions();
    void setWritingOptions();
    int finishJob(const Reply& reply);

    int listing(const char* command);
    int burn();
    int image();
    int blank();
    int copy();
    int read();

    const Options& options;
    Progress progress;
    std::unique_ptr<Protocol> protocol;
};

void Client::connect() {
    protocol.reset(new Protocol(options.connection, progress));
    Reply greeting = protocol->greet();
    if (!greeting.ok) throw JobFailure{greeting.text};
    // Version 6: arguments in percent form, lines of every writer of a job with their "W" prefix.
    require("setProtocol 6");
    if (!options.user.empty()) {
        std::string password = options.password;
        if (password.empty()) {
            const char* fromEnvironment = std::getenv("TUKP_PASSWORD");
            if (fromEnvironment) password = fromEnvironment;
        }
        if (password.empty() && isatty(STDIN_FILENO)) {
            const char* typed = getpass("password: ");
            if (typed) password = typed;
        }
        if (password.empty()) throw UsageError{"no password for " + options.user};
        require("login " + encodeArgument(options.user) + " " + encodeArgument(password));
    }
    protocol->setAcceptMedium(has("accept-medium"));
}

// A named session stays on the server (logged-in users only); without a name it is removed when
// the connection ends.
void Client::openSession() {
    std::string name = value("session");
    require(name.empty() ? "newSession" : "newSession " + encodeArgument(name));
}

void Client::setFileSystemOptions() {
    if (!has("no-joliet")) require("setJoliet");
    if (!has("no-rock-ridge")) require("setRockRidge");
    if (has("volume-id")) require("setVolumeID " + encodeArgument(value("volume-id")));
    if (has("key")) require("setWriteProtection " + encodeArgument(value("key")));
}

void Client::setWritingOptions() {
    if (has("medium")) require("setMedium " + encodeArgument(value("medium")));
    if (has("speed")) require("setSpeed " + value("speed"));
    if (has("copies")) require("setCopies " + value("copies"));
    if (has("verify")) require("setVerify");
    if (has("writer")) require("setWriter " + encodeArgument(value("writer")));
    if (has("accept-key")) require("setAcceptKey " + encodeArgument(value("accept-key")));
    if (has("dummy")) require("setLaserOff");
    if (has("dao")) require("setDAO");
}

int Client::finishJob(const Reply& reply) {
    progress.finish();
    if (!reply.ok) throw JobFailure{reply.text};
    std::printf("%s\n", reply.text.empty() ? "done" : reply.text.c_str());
    return 0;
}

int Client::listing(const char* command) {
    std::vector<std::string> lines;
    Reply reply = protocol->command(command, &lines);
    if (!reply.ok) throw JobFailure{reply.text};
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return 0;
}

int Client::burn() {
    if (has("open")) {
        if (!options.paths.empty()) throw UsageError{"burn --open takes no paths"};
        require("openSession " + encodeArgument(value("open")));
    } else {
        if (options.paths.empty()) throw UsageError{"burn needs a directory or files"};
        openSession();
        Uploader(*protocol, progress).upload(options.paths);
    }
    setFileSystemOptions();
    setWritingOptions();
    if (!has("multi")) require("setCloseCD");
    return finishJob(protocol->command("burnSession"));
}

// The image arrives as "701 sector N" lines, each followed by the sector's 2048 bytes; sectors
// of server-side placeholders (702) are left out and stay holes in the file.
int Client::image() {
    std::string output = value("output");
    if (output.empty()) throw UsageError{"image needs -o FILE"};
    if (options.paths.empty()) throw UsageError{"image needs a directory or files"};
    openSession();
    Uploader(*protocol, progress).upload(options.paths);
    setFileSystemOptions();

    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw UploadError("cannot write " + output + ": " + std::strerror(errno));
    struct FdGuard {
        int fd;
        ~FdGuard() { ::close(fd); }
    } guard{fd};
    long long sectors = 0;
    std::string failure;
    protocol->setLineHook([&](const std::string& line) {
        if (line.compare(0, 11, "701 sector ") != 0) return false;
        long long number = std::atoll(line.c_str() + 11);
        char data[2048];
        if (!protocol->connection().readBytes(data, sizeof data, 120000)) {
            throw ConnectionError("the image stream ended inside a sector");
        }
        if (number < 1) throw ConnectionError("invalid sector number in: " + line);
        if (failure.empty() &&
            ::pwrite(fd, data, sizeof data, static_cast<off_t>(number - 1) * 2048) != 2048) {
            failure = "cannot write " + output + ": " + std::strerror(errno);
        }
        if (number > sectors) sectors = number;
        if (number % 512 == 0 && options.verbose) progress.note(line);
        return true;
    });
    Reply reply = protocol->command("createImage");
    protocol->setLineHook(nullptr);
    if (reply.ok && failure.empty() && ::ftruncate(fd, static_cast<off_t>(sectors) * 2048) != 0) {
        failure = "cannot write " + output + ": " + std::strerror(errno);
    }
    if (!reply.ok || !failure.empty()) ::unlink(output.c_str());
    if (!failure.empty()) throw UploadError(failure);
    if (!reply.ok) return finishJob(reply);
    progress.finish();
    std::printf("%s: %lld sectors (%lld bytes)\n", output.c_str(), sectors, sectors * 2048);
    return 0;
}

int Client::blank() {
    setWritingOptions();
    std::string mode = has("fast") ? "fast" : "all";
    return finishJob(protocol->command("blank " + mode));
}

int Client::copy() {
    setWritingOptions();
    return finishJob(protocol->command("burnCopy"));
}

int Client::read() {
    openSession();
    setWritingOptions();
    int status = finishJob(protocol->command("readImage"));
    if (has("session")) {
        std::printf("the image is kept in the session %s on the server\n",
                    value("session").c_str());
    }
    return status;
}

int Client::run() {
    const std::string& command = options.command;
    if (command != "writers" && command != "sessions" && command != "burn" && command != "image" &&
        command != "blank" && command != "copy" && command != "read" && command != "status") {
        throw UsageError{"unknown command " + command};
    }
    // The status comes from the web side of the port, without a command connection.
    if (command == "status") {
        return showStatus(options.connection, has("json"), has("watch"),
                          [] { return interruptCount > 0; });
    }
    connect();
    int status = 0;
    if (command == "writers") status = listing("listWriters");
    if (command == "sessions") status = listing("listSessions");
    if (command == "burn") status = burn();
    if (command == "image") status = image();
    if (command == "blank") status = blank();
    if (command == "copy") status = copy();
    if (command == "read") status = read();
    protocol->command("quit");
    return status;
}

void onInterrupt(int) {
    // The first Ctrl-C asks the server to cancel the wait; a second one gives up at once.
    if (interruptCount > 0) _exit(130);
    interruptCount = interruptCount + 1;
}

void installInterruptHandler() {
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a waiting poll returns and the loop sends "cancel"
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseArguments(argc, argv);
    } catch (const UsageError& error) {
        if (!error.text.empty()) std::fprintf(stderr, "tukp: %s\n", error.text.c_str());
        std::fputs(usageText, error.text.empty() ? stdout : stderr);
        return error.text.empty() ? 0 : 2;
    }
    installInterruptHandler();
    try {
        Client client(options);
        return client.run();
    } catch (const UsageError& error) {
        std::fprintf(stderr, "tukp: %s\n", error.text.c_str());
        return 2;
    } catch (const JobFailure& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "tukp: %s\n", failure.text.c_str());
        return 1;
    } catch (const UploadRefused& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "tukp: %s\n", error.what());
        return 1;
    } catch (const UploadError& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "tukp: %s\n", error.what());
        return 3;
    } catch (const ConnectionError& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "tukp: %s\n", error.what());
        return 3;
    }
}

// tukp: command-line client of the CD/DVD writing server. Connects (plain or TLS), logs in or
// works anonymously, checks the job's options with the server, uploads files and runs one job,
// showing its progress. Untrusted input: the server's replies (shown as text) and the image
// bytes of "createImage" (written only to the file named with -o). Exit status: 0 success, 1
// the server refused or the job failed (its error text on standard error), 2 usage, 3
// connection or local file error, 130 interrupted (Ctrl-C).
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/Arguments.h"
#include "client/Connection.h"
#include "client/ImageOutput.h"
#include "client/NameEncoding.h"
#include "client/Progress.h"
#include "client/Protocol.h"
#include "client/StatusView.h"
#include "client/Uploader.h"

using namespace tukp;

namespace {

const char* const versionText = "tukp 2.7.3d (RIZedezuv)\n";
// The server cuts a writer's label (number, blank, name) to this many characters.
const size_t maxLabelLength = 27;

// A failed step of the job: the server's text (exit status 1).
struct JobFailure {
    std::string text;
};

std::string trimmed(const std::string& text) {
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

class Client {
public:
    Client(const Options& options, FILE* status)
        : options(options),
          progress(status, isatty(fileno(status)) == 1, options.verbose, options.quiet) {}

    int run();

private:
    bool has(const char* name) const { return options.has(name); }
    std::string value(const char* name) const { return options.value(name); }
    // Runs a command that must succeed; its error text ends the run.
    Reply require(const std::string& line) {
        Reply reply = protocol->command(line);
        if (!reply.ok) throw JobFailure{reply.text};
        return reply;
    }
    void connect();
    void checkOptions();
    std::string resolveWriter(const std::string& typed);
    void openSession();
    void setFileSystemOptions();
    void setWritingOptions();
    int runJob(const std::string& command);

    int listWriters();
    int listing(const char* command);
    int burn();
    int upload();
    int image();

    const Options& options;
    Progress progress;
    std::unique_ptr<Protocol> protocol;
    std::string writerLabel;  // the server's label of --writer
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

// What needs the server to judge, judged before anything is uploaded: the writer named and the
// number of copies it allows. The medium and the other options follow with the session.
void Client::checkOptions() {
    if (has("writer")) writerLabel = resolveWriter(value("writer"));
    if (has("copies")) {
        int maxCopies = 1;
        for (const std::string& hint : protocol->capabilities()) {
            if (hint.compare(0, 10, "maxCopies ") == 0) maxCopies = std::atoi(hint.c_str() + 10);
        }
        int copies = std::atoi(value("copies").c_str());
        if (copies > maxCopies) {
            throw UsageError{"--copies " + value("copies") + ": this server makes at most " +
                             std::to_string(maxCopies) + (maxCopies == 1 ? " copy" : " copies") +
                             " of a job"};
        }
    }
}

// --writer takes the number, the label as "tukp writers" shows it, the server's own label
// (which may end in blanks) or the writer's whole name that the label cut short; case does not
// matter.
std::string Client::resolveWriter(const std::string& typed) {
    std::vector<std::string> labels;
    Reply reply = protocol->command("listWriters", &labels);
    if (!reply.ok) throw JobFailure{reply.text};
    std::string wanted = trimmed(typed);
    for (const std::string& label : labels) {
        std::string number = label.substr(0, label.find(' '));
        bool cutShort = label.size() >= maxLabelLength && wanted.size() > label.size() &&
                        strncasecmp(wanted.c_str(), label.c_str(), label.size()) == 0;
        if (wanted == number || label == typed || cutShort ||
            strcasecmp(trimmed(label).c_str(), wanted.c_str()) == 0) {
            return label;
        }
    }
    std::string known;
    for (const std::string& label : labels) {
        known += (known.empty() ? "" : ", ") + std::string("\"") + trimmed(label) + "\"";
    }
    throw UsageError{"no writer \"" + typed + "\" on this server (" +
                     (known.empty() ? std::string("it has none") : "writers: " + known) +
                     "; give the number or the label)"};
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
    if (!writerLabel.empty()) require("setWriter " + encodeArgument(writerLabel));
    // A disc written with --key K carries K: the same key lets a later session onto it.
    if (has("accept-key")) {
        require("setAcceptKey " + encodeArgument(value("accept-key")));
    } else if (has("key")) {
        require("setAcceptKey " + encodeArgument(value("key")));
    }
    if (has("dummy")) require("setLaserOff");
    if (has("dao")) require("setDAO");
}

// A job that waits for a writer and a medium: Ctrl-C cancels it until the writer takes the disc.
int Client::runJob(const std::string& command) {
    protocol->setStage(Stage::Cancellable);
    Reply reply = protocol->command(command);
    progress.finish();
    if (!reply.ok && protocol->cancelRequested()) throw Interrupted(reply.text);
    if (!reply.ok) throw JobFailure{reply.text};
    progress.result(reply.text.empty() ? "done" : reply.text);
    return 0;
}

int Client::listWriters() {
    std::vector<std::string> labels;
    Reply reply = protocol->command("listWriters", &labels);
    if (!reply.ok) throw JobFailure{reply.text};
    for (const std::string& label : labels) std::printf("%s\n", trimmed(label).c_str());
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
        require("openSession " + encodeArgument(value("open")));
    } else {
        openSession();
    }
    // The options first: one the server refuses stops the run before the upload.
    setFileSystemOptions();
    setWritingOptions();
    if (!has("multi")) require("setCloseCD");
    if (!has("open")) Uploader(*protocol, progress).upload(options.paths);
    return runJob("burnSession");
}

int Client::upload() {
    openSession();
    Uploader(*protocol, progress).upload(options.paths);
    progress.finish();
    if (has("session") && !options.user.empty()) {
        progress.result("kept in the session " + value("session") +
                        " on the server; write it with: tukp burn --open " + value("session"));
    }
    return 0;
}

// The image arrives as "701 sector N" lines, each followed by the sector's 2048 bytes; sectors
// of server-side placeholders (702) are left out and stay holes in the file.
int Client::image() {
    ImageOutput output(value("output"));
    openSession();
    setFileSystemOptions();
    Uploader(*protocol, progress).upload(options.paths);

    long long sectors = 0;
    protocol->setLineHook([&](const std::string& line) {
        if (line.compare(0, 11, "701 sector ") != 0) return false;
        long long number = std::atoll(line.c_str() + 11);
        char data[ImageOutput::sectorSize];
        if (!protocol->connection().readBytes(data, sizeof data, 120000)) {
            throw ConnectionError("the image stream ended inside a sector");
        }
        if (number < 1) throw ConnectionError("invalid sector number in: " + line);
        output.write(number, data);
        if (number > sectors) sectors = number;
        if (number % 512 == 0 && options.verbose) progress.note(line);
        return true;
    });
    protocol->setStage(Stage::Streaming);
    Reply reply = protocol->command("createImage");
    protocol->setLineHook(nullptr);
    progress.finish();
    if (!reply.ok) throw JobFailure{reply.text};
    output.commit(sectors);
    progress.result(output.name() + ": " + std::to_string(sectors) + " sectors (" +
                    std::to_string(sectors * ImageOutput::sectorSize) + " bytes)");
    return 0;
}

int Client::run() {
    const std::string& command = options.command;
    // The status comes from the web side of the port, without a command connection.
    if (command == "status") {
        return showStatus(options.connection, has("json"), has("watch"),
                          [] { return interruptCount > 0; });
    }
    connect();
    checkOptions();
    int status = 0;
    if (command == "writers") status = listWriters();
    if (command == "sessions") status = listing("listSessions");
    if (command == "burn") status = burn();
    if (command == "upload") status = upload();
    if (command == "image") status = image();
    if (command == "blank") {
        setWritingOptions();
        status = runJob(has("fast") ? "blank fast" : "blank all");
    }
    if (command == "copy") {
        setWritingOptions();
        status = runJob("burnCopy");
    }
    if (command == "read") {
        openSession();
        setWritingOptions();
        status = runJob("readImage");
        if (has("session")) {
            progress.result("the image is kept in the session " + value("session") +
                            " on the server");
        }
    }
    protocol->setStage(Stage::Plain);
    protocol->command("quit");
    return status;
}

void onInterrupt(int) {
    // The run acts on the first two (see Stage); a third gives up at once.
    if (interruptCount >= 2) _exit(130);
    interruptCount = interruptCount + 1;
}

void installInterruptHandler() {
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a waiting poll returns and the run looks at the count
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int fail(FILE* status, const char* text, int code) {
    std::fflush(status);
    std::fprintf(stderr, "tukp: %s\n", text);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseArguments(argc, argv);
    } catch (const UsageError& error) {
        if (!error.text.empty()) {
            std::fprintf(stderr, "tukp: %s\n(tukp --help shows the usage)\n", error.text.c_str());
            return 2;
        }
        std::fputs(usageText, stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(versionText, stdout);
        return 0;
    }
    // With the image on standard output, everything else goes to standard error.
    FILE* status = options.value("output") == "-" ? stderr : stdout;
    installInterruptHandler();
    try {
        Client client(options, status);
        int result = client.run();
        // A run that was interrupted never ends as a plain success, even when the disc it
        // let the server finish came out well: a script must see that somebody stopped it.
        if (result == 0 && interruptCount > 0) {
            return fail(status, "interrupted (Ctrl-C); the server finished the job", 130);
        }
        return result;
    } catch (const UsageError& error) {
        return fail(status, error.text.c_str(), 2);
    } catch (const JobFailure& failure) {
        return fail(status, failure.text.c_str(), 1);
    } catch (const UploadRefused& error) {
        return fail(status, error.what(), 1);
    } catch (const Interrupted& error) {
        return fail(status, error.what(), 130);
    } catch (const UploadError& error) {
        return fail(status, error.what(), 3);
    } catch (const ConnectionError& error) {
        return fail(status, error.what(), 3);
    }
}

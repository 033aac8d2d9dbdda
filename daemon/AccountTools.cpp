// Account tools: password change and account creation from the command line.
// Untrusted input: argv[1] (user id) and one line of standard input (the password), both handed
// to the accounts code; the password is never echoed to a terminal, printed or logged.
// Failures: any Exception is printed with a newline on standard output; exit status 1.
#include "daemon/AccountTools.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/String.h"
#include "protocol/Accounts.h"
#include "protocol/PasswordHash.h"

namespace {

// Every character of a password counts (the stored hash takes them all), so the line is read
// whole; a longer one is refused rather than cut.
const int passwordBufferSize = 1024;

bool endsWith(const char* text, const char* suffix) {
    size_t length = std::strlen(text);
    size_t suffixLength = std::strlen(suffix);
    return length >= suffixLength && std::strcmp(text + length - suffixLength, suffix) == 0;
}

// Switches terminal echo off for the life of the object when the stream is a terminal.
class EchoOff {
public:
    explicit EchoOff(FILE* in) : descriptor(fileno(in)), active(false) {
        if (descriptor < 0 || !isatty(descriptor) || tcgetattr(descriptor, &saved) != 0) return;
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active = tcsetattr(descriptor, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active) tcsetattr(descriptor, TCSAFLUSH, &saved);
    }
    bool wasActive() const { return active; }

    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int descriptor;
    bool active;
    struct termios saved;
};

// Clears the password buffer however the tool ends.
class Wipe {
public:
    Wipe(char* buffer, int size) : buffer(buffer), size(size) {}
    ~Wipe() {
        volatile char* p = buffer;
        for (int i = 0; i < size; i++) p[i] = 0;
    }

private:
    char* buffer;
    int size;
};

void storeHash(const char* accountsFile, AccountTool tool, const char* userId, const String& hash) {
    Accounts accounts(accountsFile);
    if (tool == AccountTool::changePassword)
        accounts.changePassword(userId, hash.cStr());
    else
        accounts.add(userId, hash.cStr(), "");
}

}  // namespace

AccountTool accountToolForProgramName(const char* programName) {
    if (!programName) return AccountTool::none;
    if (endsWith(programName, "REVozorir")) return AccountTool::changePassword;
    if (endsWith(programName, "ZUVoraredo")) return AccountTool::add;
    return AccountTool::none;
}

bool readPasswordLine(FILE* in, char* buffer, int size) {
    buffer[0] = 0;
    if (!std::fgets(buffer, size, in)) return false;
    size_t length = std::strlen(buffer);
    if (length > 0 && buffer[length - 1] == '\n') {
        buffer[length - 1] = 0;
        return true;
    }
    // No line end: the last line of the input, or a line longer than the buffer.
    int next = std::fgetc(in);
    if (next != EOF) throw new Exception("The password is too long.");
    return true;
}

int runAccountTool(AccountTool tool, int argc, char** argv, FILE* in, FILE* out) {
    if (argc < 2) {
        std::fprintf(out, "Usage: %s <userid>\n", argv[0]);
        return 1;
    }
    const char* userId = argv[1];
    char password[passwordBufferSize];
    Wipe wipe(password, sizeof password);
    try {
        // The tool runs without a server: it only needs to know where the accounts file is.
        Config files;
        files.locateFiles(nullptr);
        std::fprintf(out,
                     tool == AccountTool::changePassword ? "Enter new password for %s: "
                                                         : "Enter password for %s: ",
                     userId);
        std::fflush(out);
        bool read;
        {
            EchoOff echoOff(in);
            read = readPasswordLine(in, password, sizeof password);
            if (echoOff.wasActive()) std::fprintf(out, "\n");
        }
        if (!read) throw new Exception("No password given.");
        storeHash(files.accountsFile.cStr(), tool, userId, hashAccountPassword(password));
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        std::fprintf(out, "%s\n", e->getMessage());
        return 1;
    }
    return 0;
}

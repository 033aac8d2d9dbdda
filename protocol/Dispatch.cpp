// Execution of one command line: count it, split it into the command word and up to five
// arguments, decode the arguments, log the line (passwords never), and run the command after
// the checks that precede every command. Untrusted input: the whole line; words are bounded by
// the line buffer (1023 bytes) and copied into buffers of twice that size.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "net/InputStream.h"
#include "protocol/ByteCount.h"
#include "protocol/Commands.h"
#include "protocol/SavedLineBudget.h"
#include "protocol/Server.h"

namespace {

// Numbers the files written by saveLineStr, across all connections.
std::atomic<int> savedLineCounter{0};

bool isWord(const char* word, const char* name) {
    return strcasecmp(word, name) == 0;
}

bool isOneOf(const char* word, const char* const* names) {
    for (; *names; names++) {
        if (isWord(word, *names)) return true;
    }
    return false;
}

// Commands that a project recording stores instead of running.
const char* const recordedCommands[] = {"add", "boot", "medium", "mkdir",
                                        "mv",  "rm",   "type",   nullptr};
// Commands that a client may send before it logs in when anonymous use is off.
const char* const beforeLoginCommands[] = {"client", "login", "newAccount", "setProtocol",
                                           "system", "user",  "vm",         nullptr};

}  // namespace

void Server::dispatchCommand() {
    openCommands += 1;
    splitLine();
    for (int i = 1; i < maxWords; i++) decodeArgument(words[i]);
    logCommandLine();
    noteAnnouncedBytes();

    const char* word = words[0];
    if (projectFile != nullptr) {
        if (isOneOf(word, recordedCommands)) {
            std::fprintf(projectFile, "%s\n", lineStr);
            std::fflush(projectFile);
            ok("%s", "");
            return;
        }
        if (isWord(word, "list")) {
            std::fclose(projectFile);
            projectFile = nullptr;
        }
    }
    if (!isLoggedIn() && !isOneOf(word, beforeLoginCommands) && !settings()->flag("anonymousUse")) {
        throw new Exception("Anonymous use is not permitted.");
    }
    if (word[0] == '\0') throw new Exception("empty command");
    const CommandEntry* entry = findCommand(word);
    if (entry == nullptr) entry = jobHooks.commands.find(word);
    if (entry != nullptr) {
        entry->handler(*this);
        return;
    }
    // Answers to a wait that came too late, and writer-addressed lines, are dropped silently.
    if (word[0] == 'W') {
        commandUnanswered(*this);
        return;
    }
    saveLineStr();
    throw new Exception("unknown command");
}

void Server::splitLine() {
    std::memset(words, 0, sizeof words);
    const char* p = lineStr;
    int count = 0;
    while (count < maxWords) {
        while (*p && std::isspace(static_cast<unsigned char>(*p))) p++;
        if (*p == '\0') break;
        int length = 0;
        while (p[length] && !std::isspace(static_cast<unsigned char>(p[length]))) length++;
        // A word is part of a line of at most 1023 bytes, so it always fits.
        if (length >= wordSize) length = wordSize - 1;
        std::memcpy(words[count], p, length);
        p += length;
        count++;
    }
    argCount = count > 0 ? count - 1 : 0;
}

void Server::logCommandLine() {
    const char* word = words[0];
    // The password stays as typed: a stored hash is salted, so the check hashes it with the
    // stored entry's salt (Accounts::check). It never reaches the log.
    if (isWord(word, "login")) {
        theLog().print(2, temp.append("login ").append(words[1]).append(" xxxx"));
        return;
    }
    if (isWord(word, "changePassword")) {
        theLog().print(2, "changePassword xxxx");
        return;
    }
    int level = std::strncmp(word, "putFile", 7) == 0 || isWord(word, "mkdir") ? 4 : 3;
    theLog().print(level, temp.append("command: <").append(lineStr).append(">"));
}

void Server::noteAnnouncedBytes() {
    announcedUnread = 0;
    int position = announcedCountPosition(words[0]);
    // Without a count word the line announced nothing; the command refuses it as usual.
    if (position == 0 || argCount < position) return;
    int count = 0;
    if (!parseByteCount(words[position], &count)) {
        // Whatever follows may be data or commands: the stream cannot be put back in step.
        terminate = true;
        throw new Exception("invalid byte count %s; the connection is closed", words[position]);
    }
    announcedUnread = count;
    bytesAnnounced += static_cast<uint32_t>(count);
    // The client may not keep the connection waiting for them longer than for a command.
    if (count > 0 && inStream != nullptr) inStream->setIdleLimit(idleLimitSeconds());
}

int Server::takeAnnouncedBytes() {
    int count = static_cast<int>(announcedUnread);
    announcedUnread = 0;
    return count;
}

void Server::discardAnnouncedBytes() {
    if (announcedUnread > 0 && inStream != nullptr) inStream->skip(announcedUnread);
    announcedUnread = 0;
}

void Server::saveLineStr() {
    ConfigSnapshotPtr settings = this->settings();
    std::string directory = settings->text("logDir");
    directory += "/lineStr";
    if (!SavedLineBudget::allow(*settings, directory, lineSize)) return;
    char path[1024];
    int counter = savedLineCounter.fetch_add(1);
    std::snprintf(path, sizeof path, "%s/pid%04d.%03d", directory.c_str(),
                  static_cast<int>(getpid()), counter);
    Process::makeParentDirs(path);
    // The line up to its end, then zeros: nothing of an earlier, longer line is kept.
    char copy[lineSize] = {};
    std::snprintf(copy, sizeof copy, "%s", lineStr);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        theLog().print(3, "saveLineStr(): cannot save lineStr");
        return;
    }
    ssize_t n = ::write(fd, copy, sizeof copy);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof copy))
        theLog().print(3, "saveLineStr(): n != sizeof lineStr");
}

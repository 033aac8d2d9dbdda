// The session commands: opening, closing and listing sessions, uploading files and tracks into
// the open session, making and removing directories, and linking files and tracks from the
// server's export tree. Untrusted input: every argument (names, sizes, modes, times) and the
// announced bytes that follow an upload command. Names pass checkClientPath before they reach
// the session; whatever fails, the bytes an upload announced are consumed, so the next thing
// read from the client is a command line again. Without a store every command here fails
// cleanly with "no spool store" and nothing is read from a store that does not exist.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "net/InputStream.h"
#include "protocol/ArgumentCodec.h"
#include "protocol/ByteCount.h"
#include "protocol/Commands.h"
#include "protocol/Server.h"
#include "spool/Session.h"
#include "spool/Store.h"

namespace {

constexpr int maxListedSessions = 100;
constexpr int md5Block = 65536;
constexpr int md5ReportBlocks = 1024;
constexpr int md5MaxDepth = 32;

// A number as "%d" (base 10) or "%o" (base 8) reads it: optional blanks and sign, digits, and
// anything after them ignored. False when there are no digits or the value leaves an int.
bool parseNumber(const char* text, int base, int* value) {
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(text, &end, base);
    if (end == text || errno != 0 || number < INT_MIN || number > INT_MAX) return false;
    *value = static_cast<int>(number);
    return true;
}

int requireNumber(const char* text, int base) {
    int value = 0;
    if (!parseNumber(text, base, &value)) throw new Exception("error in command");
    return value;
}

void requireArguments(const Server& connection, int count) {
    if (connection.argCount != count) throw new Exception("error in command");
}

Store& requireStore(const Server& connection) {
    Store* store = connection.context.store();
    if (store == nullptr) throw new Exception("no spool store (see the server log)");
    return *store;
}

// The owner part of the connection's session IDs: the account, or ":" + the user id of an
// anonymous client.
String sessionOwner(const Server& connection) {
    if (connection.isLoggedIn()) return connection.userId;
    String owner(":");
    owner.append(connection.userId);
    return owner;
}

void closeOpenSession(Server& connection) {
    delete connection.session;
    connection.session = nullptr;
}

char* copyText(const char* text) {
    size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return copy;
}

void openSession(Server& connection, bool replace) {
    if (connection.argCount > 1) throw new Exception("error in command");
    Store& store = requireStore(connection);
    char number[16];
    std::snprintf(number, sizeof number, "%04d", connection.connectionId);
    bool named = connection.argCount == 1;
    // An anonymous client cannot choose a name.
    const char* name = named && connection.isLoggedIn() ? connection.argument(1) : number;
    String owner = sessionOwner(connection);

    closeOpenSession(connection);
    Store::Requester requester{connection.connectionId, [&connection](Queue& queue, int maxRank) {
                                   return connection.waitForService(queue, maxRank) != 0;
                               }};
    Session* session = store.createSession(requester, owner.cStr(), name, replace);
    connection.session = session;

    const char* registered = connection.registeredSessionName;
    if (registered != nullptr && !session->getID().equals(registered)) {
        try {
            store.removeSession(registered);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            theLog().print(3, temp.append("removeSession: ").append(e->text));
        }
        delete[] connection.registeredSessionName;
        connection.registeredSessionName = nullptr;
    }
    if ((!connection.isLoggedIn() || !named) && connection.registeredSessionName == nullptr)
        connection.registeredSessionName = copyText(session->getID().cStr());

    Server::ReplyBatch batch(connection);
    if (!replace) {
        connection.message("HINT", "files %d", session->getFiles());
        connection.message("HINT", "tracks %d", session->getTracks());
    }
    connection.options.reset();
    if (named) connection.options.volumeID.assign(connection.argument(1));
    connection.ok("%s", "");
    connection.sessionStartTime = Clock::now();
}

// ---------------------------------------------------------------------------------------------
// MD5 report of linkFile

class Md5Reporter {
public:
    explicit Md5Reporter(Server& connection) : connection(connection) {}

    // Reports every file below source (or source itself); sessionName is its name in the session.
    void walk(const std::string& source, const std::string& sessionName, int depth) {
        struct stat info;
        if (::stat(source.c_str(), &info) != 0) return;
        if (!S_ISDIR(info.st_mode)) {
            reportFile(source, sessionName);
            return;
        }
        if (depth >= md5MaxDepth) return;  // a loop of links in the export tree ends here
        std::vector<std::string> names;
        DIR* dir = ::opendir(source.c_str());
        if (dir == nullptr)
            throw new Exception(temp.append("Cannot read the directory ")
                                    .append(source.c_str())
                                    .append(" on the server"));
        while (struct dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
        for (const std::string& name : names)
            walk(source + "/" + name, sessionName + "/" + name, depth + 1);
    }

private:
    void reportFile(const std::string& path, const std::string& sessionName) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
        std::unique_ptr<char[]> block(new char[md5Block]);
        EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
        long long bytes = 0;
        long long blocks = 0;
        for (;;) {
            ssize_t n = ::read(fd, block.get(), md5Block);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            EVP_DigestUpdate(context.get(), block.get(), static_cast<size_t>(n));
            bytes += n;
            if (++blocks % md5ReportBlocks == 0) reportProgress(bytes);
        }
        ::close(fd);
        reportProgress(bytes);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context.get(), digest, &length);
        String line;
        char hex[3];
        for (unsigned int i = 0; i < length; i++) {
            std::snprintf(hex, sizeof hex, "%02x", digest[i]);
            line.append(hex);
        }
        line.append("  ").append(encodeName(sessionName.c_str()));
        connection.codeMessage(710, line, 10);
    }

    void reportProgress(long long bytes) {
        connection.codeMessage(711, temp.append(bytes / 1024).append(" KB"), 10);
    }

    Server& connection;
};

// The source of linkFile: the export path, with the fallbacks of the verification program.
String linkSource(const Server& connection, const char* argument) {
    ConfigSnapshotPtr settings = connection.settings();
    String source = exportPath(*settings, argument);
    struct stat info;
    if (::stat(source.cStr(), &info) == 0) return source;
    std::string text(argument);
    size_t slash = text.rfind('/');
    std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    if (last != "MD5Verify.jar")
        throw new Exception(
            temp.append("The file ").append(argument).append(" does not exist on the server"));
    std::string tried(connection.context.config().getDefaultValue("exportDir").cStr());
    tried.append("/").append(argument[0] == '/' ? argument + 1 : argument);
    if (::stat(tried.c_str(), &info) == 0) return String(tried.c_str());
    tried = settings->text("binDir") + "/MD5Verify.jar";
    if (::stat(tried.c_str(), &info) == 0) return String(tried.c_str());
    throw new Exception(
        temp.append("The file ").append(tried.c_str()).append(" does not exist on the server"));
}

void requireAudioSupport(const Server& connection, const char* type) {
    bool audio = strcasecmp(type, "wav") == 0 || strcasecmp(type, "mp3") == 0 ||
                 strcasecmp(type, "ogg") == 0;
    if (!audio) return;
    ConfigSnapshotPtr settings = connection.settings();
    if (!settings->flag("audioCDSupport")) throw new Exception("no audio CD support");
    if (strcasecmp(type, "mp3") == 0 && !settings->flag("MP3decoding"))
        throw new Exception("no MP3 decoding");
    if (strcasecmp(type, "ogg") == 0 && !settings->flag("oggDecoding"))
        throw new Exception("no ogg decoding");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening and closing

void commandNewSession(Server& connection) {
    openSession(connection, true);
}

void commandOpenSession(Server& connection) {
    openSession(connection, false);
}

void commandCloseSession(Server& connection) {
    closeOpenSession(connection);
    connection.ok("%s", "");
}

void commandListSessions(Server& connection) {
    Store& store = requireStore(connection);
    String owner = sessionOwner(connection);
    Server::ReplyBatch batch(connection);
    for (const String& name : store.listSessions(owner.cStr(), maxListedSessions))
        connection.message("HINT", "%s", name.cStr());
    connection.ok("%s", "");
}

void commandGetSessionInfo(Server& connection) {
    if (connection.argCount != 1) throw new Exception("in command %s", connection.commandWord());
    Store& store = requireStore(connection);
    String owner = sessionOwner(connection);
    SessionCounts counts = store.getSessionInfo(owner.cStr(), connection.argument(1));
    Server::ReplyBatch batch(connection);
    connection.message("HINT", "files %d", counts.files);
    connection.message("HINT", "tracks %d", counts.tracks);
    connection.ok("%s", "");
}

// ---------------------------------------------------------------------------------------------
// Uploads

// The upload commands below announce their byte count in the line; the frame has noted it
// (and consumes the bytes when a check refuses the command) until a handler takes them over.

void commandPutFile(Server& connection) {
    requireArguments(connection, 4);
    int mode = requireNumber(connection.argument(3), 8);
    int time = requireNumber(connection.argument(4), 10);
    const char* name = connection.argument(1);
    connection.requireSession();
    checkClientPath(name);
    connection.session->putFile(name, connection.inStream, connection.takeAnnouncedBytes(), mode,
                                time);
    connection.ok("file stored");
}

void commandPutFileStart(Server& connection) {
    if (connection.argCount < 1 || connection.argCount > 2) throw new Exception("error in command");
    connection.requireSession();
    checkClientPath(connection.argument(1));
    connection.putFileStart(connection.argument(1), connection.argument(2));
    connection.ok("file created");
}

void commandPutFileContinue(Server& connection) {
    requireArguments(connection, 1);
    connection.requireSession();
    // The connection replies "file continued" itself.
    connection.putFileContinue(connection.inStream, connection.takeAnnouncedBytes());
}

void commandPutFileEnd(Server& connection) {
    requireArguments(connection, 2);
    int mode = requireNumber(connection.argument(1), 8);
    int time = requireNumber(connection.argument(2), 10);
    connection.requireSession();
    connection.putFileEnd(mode, time);
    connection.ok("file closed");
}

// No bytes follow a placeholder's line; its size is read by the rule of the announced counts.
void commandPutDummy(Server& connection) {
    requireArguments(connection, 5);
    int size = 0;
    if (!parseByteCount(connection.argument(2), &size)) throw new Exception("error in command");
    int mode = requireNumber(connection.argument(3), 8);
    int time = requireNumber(connection.argument(4), 10);
    const char* source = connection.argument(5);
    long long sourceLength = static_cast<long long>(std::strlen(source));
    if (sourceLength + 20 > size || sourceLength > 1024) throw new Exception("error in command");
    connection.requireSession();
    checkClientPath(connection.argument(1));
    String content("///... ");
    content.append(size).append(" ").append(encodeName(source)).append(" *");
    // The encoded name may be longer than the name: the header must still fit the size it
    // announces, or the placeholder would be larger than the file it stands for.
    if (content.length() > size) throw new Exception("error in command");
    connection.session->putDummy(connection.argument(1), content.cStr(), size, mode, time);
    connection.ok("dummy created");
}

void commandPutTrack(Server& connection) {
    requireArguments(connection, 2);
    const char* type = connection.argument(1);
    connection.requireSession();
    requireAudioSupport(connection, type);
    if (std::strcmp(type, "continue") != 0) connection.session->newTrack(type, false);
    if (std::strcmp(type, "inf") == 0) connection.trackInfoPresent = true;
    connection.session->storeTrack(connection.inStream, connection.takeAnnouncedBytes());
    connection.ok("file stored");
}

// ---------------------------------------------------------------------------------------------
// Directories and links

void commandMkdir(Server& connection) {
    requireArguments(connection, 3);
    requireNumber(connection.argument(2), 8);  // the mode is not applied: directories are 0700
    int time = requireNumber(connection.argument(3), 10);
    connection.requireSession();
    checkClientPath(connection.argument(1));
    connection.session->makeDir(connection.argument(1), time);
    connection.ok("directory created");
}

void commandRemove(Server& connection) {
    requireArguments(connection, 1);
    connection.requireSession();
    checkClientPath(connection.argument(1));
    connection.session->removeFile(connection.argument(1));
    connection.ok("file removed");
}

void commandLinkFile(Server& connection) {
    if (connection.argCount < 2 || connection.argCount > 3) throw new Exception("error in command");
    connection.requireSession();
    checkClientPath(connection.argument(1));
    checkClientPath(connection.argument(2));
    String source = linkSource(connection, connection.argument(1));
    connection.session->linkFile(source.cStr(), connection.argument(2));
    if (connection.argCount == 3 && strcasecmp(connection.argument(3), "md5") == 0) {
        Md5Reporter reporter(connection);
        std::string name(connection.argument(2));
        while (!name.empty() && name.front() == '/') name.erase(0, 1);
        reporter.walk(source.cStr(), name, 0);
    }
    connection.ok("file linked");
}

void commandLinkTrack(Server& connection) {
    requireArguments(connection, 2);
    connection.requireSession();
    checkClientPath(connection.argument(1));
    String source = exportPath(*connection.settings(), connection.argument(1));
    struct stat info;
    if (::stat(source.cStr(), &info) != 0)
        throw new Exception(temp.append("Track ")
                                .append(connection.argument(1))
                                .append(" does not exist on the server"));
    connection.session->linkTrack(source.cStr(), connection.argument(2));
    connection.ok("track linked");
}

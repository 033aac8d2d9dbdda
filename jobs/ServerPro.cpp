// The concrete connection class. Untrusted input: the keys a client set (put into the disc
// label as text), the local path a client names for an upload and the uploaded bytes (compared
// with that file). Failures throw Exception; a mismatch is no failure (the upload is stored).
#include "jobs/ServerPro.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "jobs/ConnectionOwner.h"
#include "jobs/JobCommands.h"
#include "jobs/WriterTray.h"
#include "net/InputStream.h"
#include "net/Socket.h"
#include "protocol/WriterSlots.h"
#include "spool/Session.h"

namespace {

// Opens the local file for the comparison when user may read it, or returns null.
FILE* openLocalFile(const char* localPath, const UserIdentity& user, String& resolvedOut) {
    // realpath refuses a regular file named with a trailing slash, so "/data/a.iso//" is cut to
    // "/data/a.iso" first; a lone "/" stays.
    std::string path(localPath);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return nullptr;
    // The path was resolved a moment ago, so O_NOFOLLOW makes the open fail if its last component
    // has become a link since.
    int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat file;
    // fstat asks the open descriptor, not the path, so type, owner and mode belong to the very
    // file that will be read.
    if (fstat(fd, &file) != 0 || !userMayRead(user, resolved, file)) {
        ::close(fd);
        return nullptr;
    }
    // On success the stream owns fd and fclose closes both; a failed fdopen leaves fd to be closed
    // by hand.
    FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        ::close(fd);
        return nullptr;
    }
    // The checked file is the one linked, whatever happens to the named path afterwards.
    resolvedOut.assign(resolved);
    return stream;
}

// Reads up to length bytes of file; returns how many came.
int readFully(FILE* file, char* data, int length) {
    size_t n = std::fread(data, 1, static_cast<size_t>(length), file);
    return static_cast<int>(n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LocalFileLink

LocalFileLink::LocalFileLink()
    : compareFile(nullptr), compareFill(0), compareBufferCapacity(compareBufferSize), linked(0) {}

LocalFileLink::~LocalFileLink() {
    close();
}

// Ends only the comparing state. linked and copiedIn are left alone because finish still needs
// them after takeLocalFile has called this.
void LocalFileLink::close() {
    if (compareFile != nullptr) {
        std::fclose(compareFile);
        compareFile = nullptr;
    }
    compareBuffer.reset();
    compareFill = 0;
}

bool LocalFileLink::begin(const char* name, const char* localPath, const UserIdentity* localUser) {
    close();
    linked = 0;
    if (localPath == nullptr || localPath[0] == '\0' || localUser == nullptr) return false;
    compareFile = openLocalFile(localPath, *localUser, linkPath);
    if (compareFile == nullptr) return false;
    linkName.assign(name);
    compareBuffer.reset(new char[compareBufferCapacity]);
    compareFill = 0;
    return true;
}

// Gives up comparing: creates the file in the session, replays the bytes held back in
// compareBuffer, then passes on the rest bytes of the current block that are still unread. finish
// has no stream left and passes null and 0.
void LocalFileLink::storeUpload(UploadTarget& target, InputStream* stream, int rest) {
    try {
        target.start(linkName.cStr());
        target.write(compareBuffer.get(), compareFill);
    } catch (Exception* e) {
        // Keep the client's byte stream in step before the failure is reported.
        if (stream != nullptr && rest > 0) stream->skip(rest);
        close();
        throw e;
    }
    // Comparing ends before the transfer, so even if that throws, isComparing() is false and later
    // blocks go to the base class.
    close();
    if (stream != nullptr && rest > 0) target.transfer(stream, rest);
}

// Nothing reaches the session while the blocks agree. With 1000000 bytes held and a block of
// 100000, the loop reads and compares 48576; if they match, the buffer is full, the other 51424
// are skipped and the local file is taken.
const char* LocalFileLink::proceed(UploadTarget& target, InputStream* stream, int length) {
    std::vector<char> local;
    while (length > 0 && compareFill < compareBufferCapacity) {
        int wanted = std::min(length, compareBufferCapacity - compareFill);
        int n = stream->read(compareBuffer.get(), compareFill, wanted);
        if (n <= 0) throw new Exception("unexpected end of inStream");
        local.resize(static_cast<size_t>(n));
        // The stream may deliver less than wanted, so exactly n bytes are read from the file to
        // keep both positions equal. A local file that ends early gives fromFile < n, which counts
        // as a mismatch.
        int fromFile = readFully(compareFile, local.data(), n);
        bool same =
            fromFile == n && std::memcmp(local.data(), compareBuffer.get() + compareFill, n) == 0;
        // Counted before a mismatch is handled, so storeUpload also writes the bytes that
        // differed, and length is what is still unread.
        compareFill += n;
        length -= n;
        if (!same) {
            theLog().print(3, temp.append(linkPath).append(" does not match"));
            storeUpload(target, stream, length);
            return "file continued";
        }
    }
    // The block is used up without a decision; its bytes stay held back until the next block or
    // finish.
    if (compareFill < compareBufferCapacity) return "file continued";
    // The block leaves the stream before the session is touched, so a failure in takeLocalFile
    // cannot leave part of it unread.
    stream->skip(length);
    takeLocalFile(target);
    return "file linked";
}

void LocalFileLink::takeLocalFile(UploadTarget& target) {
    // The path may name another file by now (the client can swap it for a link to a file only
    // the server may read): the session gets the file that was opened and checked.
    int fd = fileno(compareFile);
    copiedIn = false;
    if (!target.link(fd, linkName.cStr())) {
        theLog().print(3, temp.append(linkPath).append(" cannot be linked: copied"));
        target.start(linkName.cStr());
        // The session file is now started but not ended: its mode and time arrive only with
        // putFileEnd, so finish has to close it.
        copiedIn = true;
        std::unique_ptr<char[]> chunk(new char[compareBufferCapacity]);
        off_t at = 0;
        for (;;) {
            // The comparison has already moved the descriptor's read position, so pread is given
            // its own offset, starting at 0. An interrupted read is repeated at the same offset.
            ssize_t n = ::pread(fd, chunk.get(), compareBufferCapacity, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                close();
                throw new Exception("cannot read the local file");
            }
            if (n == 0) break;
            target.write(chunk.get(), static_cast<int>(n));
            at += n;
        }
    }
    close();
    // Set only once the link or copy is complete. It holds until the next begin, and meanwhile
    // further blocks of this upload are skipped.
    linked = 1;
}

void LocalFileLink::finish(UploadTarget& target, int mode, int time) {
    if (linked) {
        // A link needs no end, a copy does. Clearing copiedIn keeps a second call from ending the
        // file again.
        if (copiedIn) target.end(mode, time);
        copiedIn = false;
        return;
    }
    if (compareFile == nullptr) {
        target.end(mode, time);
        return;
    }
    // Linking a longer local file would put other contents on the disc than were uploaded.
    bool wholeFile = std::fgetc(compareFile) == EOF;
    // The file's read position is just behind the compareFill bytes that matched, so one more byte
    // means it is longer: 500 uploaded bytes against a file of 600 are stored as uploaded. An
    // empty upload is replaced only by an empty file.
    if (!wholeFile) {
        storeUpload(target, nullptr, 0);
        target.end(mode, time);
        return;
    }
    takeLocalFile(target);
    if (copiedIn) target.end(mode, time);
    copiedIn = false;
}

// ---------------------------------------------------------------------------------------------
// ServerPro

// The open session of the connection as the target of a compared upload.
class ServerPro::SessionTarget : public UploadTarget {
public:
    explicit SessionTarget(ServerPro& connection) : connection(connection) {}
    void start(const char* name) override { session().putFileStart(name); }
    void write(const char* data, int length) override { session().putFileContinue(data, length); }
    void transfer(InputStream* stream, int length) override {
        // Without a session the announced bytes are taken off the stream before session() checks
        // for one, so they are not left in front of the client's next command.
        if (connection.session == nullptr) stream->skip(length);
        session().putFileContinue(stream, length);
    }
    void end(int mode, int time) override { session().putFileEnd(mode, time); }
    bool link(int fd, const char* name) override { return session().linkOpenFile(fd, name); }

private:
    // Looked up again for each operation, so the target never holds on to a session pointer of its
    // own.
    Session& session() {
        connection.requireSession();
        return *connection.session;
    }

    ServerPro& connection;
};

ServerPro::ServerPro(Socket* socket, ServerContext& context) : DVDplusRW(socket, context) {
    jobHooks.commands = jobCommandTable();
    jobHooks.loadMedium = loadAnsweringWriter;
}

ServerPro::~ServerPro() = default;

// The write protection key wins over the accept key. Key "abc" and text "Disc" give "Key: abc,
// Disc". Either way the result is a new String that the caller must free.
String* ServerPro::decorateLabel(const char* text) {
    const String& key =
        options.writeProtectionKey.length() > 0 ? options.writeProtectionKey : options.acceptKey;
    if (key.length() == 0) return new String(text);
    String* label = new String("Key: ");
    label->append(key).append(", ").append(text);
    return label;
}

void ServerPro::putFileStart(const char* name, const char* localPath) {
    UserIdentity user;
    // user is filled only when isLocalClient succeeds; otherwise begin gets null, refuses, and the
    // upload is stored normally.
    bool local = localPath != nullptr && localPath[0] != '\0' && isLocalClient(user);
    if (localLink.begin(name, localPath, local ? &user : nullptr)) return;
    DVDplusRW::putFileStart(name, "");
}

bool ServerPro::isLocalClient(UserIdentity& user) {
    uid_t owner;
    // The order matters: the socket must be known to exist before its descriptor is asked for, and
    // owner has a value only after a successful lookup.
    if (!peerName.equals("127.0.0.1") || socket == nullptr ||
        !findConnectionOwner(socket->getDescriptor(), owner)) {
        return false;
    }
    user = identityOf(owner);
    return true;
}

void ServerPro::putFileContinue(InputStream* stream, int length) {
    if (localLink.isLinked()) {
        stream->skip(length);
        ok("file linked");
        return;
    }
    if (!localLink.isComparing()) {
        DVDplusRW::putFileContinue(stream, length);
        return;
    }
    SessionTarget target(*this);
    ok("%s", localLink.proceed(target, stream, length));
}

void ServerPro::putFileEnd(int mode, int time) {
    // After a mismatch the upload is neither comparing nor linked, so the base class closes the
    // file that storeUpload started.
    if (!localLink.isComparing() && !localLink.isLinked()) {
        DVDplusRW::putFileEnd(mode, time);
        return;
    }
    SessionTarget target(*this);
    localLink.finish(target, mode, time);
}

void ServerPro::sendOptions() {
    Server::sendOptions();
    // One snapshot serves all the lines, so they describe the same configuration.
    ConfigSnapshotPtr config = settings();
    if (config->flag("importImageSupport")) message("HINT", "%s", "importImageSupport");
    if (config->flag("DVDSupport")) {
        String media = getSupportedMedia(*config);
        if (media.length() > 0) {
            std::unique_ptr<String> shown(media.replace('_', ' '));
            message("HINT", "media %s", shown->cStr());
        }
    }
    if (config->flag("managedAccounts")) message("HINT", "%s", "managedAccounts");
    if (config->flag("saveImageAs")) message("HINT", "%s", "saveImageAs");
    if (config->flag("writeProtection")) message("HINT", "%s", "writeProtection");
    message("HINT", "%s", "DnD, writerSelection");
}

namespace {

// The state text of one writer slot for the 199 lines; a reservation names its owner when
// showUsers.
String writerStateText(WriterSlot& slot, bool showUsers) {
    // Indexed by state - stateBlanking, so the texts must keep the order of the states from
    // stateBlanking to stateReading.
    static const char* const steps[] = {"blanking", "creating image", "writing",
                                        "fixating", "verifying",      "reading"};
    // Read once, so the range check and the index below use the same value even if a job changes
    // the state meanwhile.
    int state = slot.state.load();
    String text;
    if (state == WriterSlot::stateFree) {
        text.assign("free");
    } else if (state == WriterSlot::stateReserved) {
        text.assign("reserved");
        WriterSlot::OwnerTexts owner = slot.ownerTexts();
        if (owner.present && showUsers) {
            text.append(" by ")
                .append(owner.clientUserName.c_str())
                .append("@")
                .append(owner.peerName.c_str());
        }
        // timeMark is the end of the reservation; one already past shows as 00:00:00. With 3725
        // seconds left the text is " 01:02:05".
        long long left = slot.timeMark.load() - static_cast<long long>(Clock::now());
        if (left < 0) left = 0;
        char clock[48];
        std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", static_cast<int>(left / 3600),
                      static_cast<int>(left / 60 % 60), static_cast<int>(left % 60));
        text.append(clock);
    } else if (state >= WriterSlot::stateBlanking && state <= WriterSlot::stateReading) {
        text.assign(steps[state - WriterSlot::stateBlanking]);
        text.append(" ").append(slot.percentDone.load()).append("%");
    }
    return text;
}

}  // namespace

void ServerPro::sendWriterStates() {
    ConfigSnapshotPtr config = settings();
    bool showUsers = config->flag("showUsers");
    int count = static_cast<int>(config->writers.size());
    // Writers are numbered from 1 for the client, slots from 0; writers beyond maxWriterSlots have
    // no slot and get no line.
    for (int i = 0; i < count && i < maxWriterSlots; i++) {
        String state = writerStateText(writerSlot(i), showUsers);
        codeMessage(199,
                    temp.append(i + 1)
                        .append(" ")
                        .append(config->writers[i].inquiry)
                        .append(" ")
                        .append(state),
                    10);
    }
}

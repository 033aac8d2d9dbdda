// The kind of a session from its first track. Untrusted input: the track name, only given to
// stat(). Failures throw Exception "empty session".
#include "jobs/SessionKind.h"

#include <sys/stat.h>

#include <mutex>

#include "foundation/Exception.h"
#include "protocol/Server.h"
#include "spool/Session.h"

SessionKind sessionKindOf(Server& connection) {
    if (connection.session == nullptr) throw new Exception("empty session");
    SessionKind kind;
    {
        std::lock_guard<std::mutex> guard(connection.copiesLock);
        kind.path = connection.session->firstTrack().cStr();
    }
    if (kind.path.empty()) throw new Exception("empty session");
    struct stat info;
    bool directory = stat(kind.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (directory) {
        kind.letter = 'S';
    } else if (kind.path.find(".wav") != std::string::npos) {
        kind.letter = 'A';
    } else {
        kind.letter = 'I';
    }
    return kind;
}

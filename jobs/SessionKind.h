// What a session to be written is: a directory (data, 'S'), a ".wav" file (audio, 'A') or
// another file (an image, 'I'), found from its first track.
#pragma once

#include <string>

class Server;

struct SessionKind {
    char letter = 'S';
    std::string path;  // the first track
};

// The kind of the connection's session; throws "empty session" when it has no track. The
// session's track walk is taken under the connection's copiesLock (the workers of a job share it).
SessionKind sessionKindOf(Server& connection);

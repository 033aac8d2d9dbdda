// Fuzz target: arbitrary bytes as the command lines of one client. A connection object serves
// them over a socketpair (greeting, command loop, replies, saved unknown lines) until end of
// input; it must never crash, hang or leak, whatever the bytes.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "config/Config.h"
#include "foundation/Log.h"
#include "jobs/ServerPro.h"
#include "net/Socket.h"
#include "protocol/PasswordThrottle.h"
#include "protocol/ServerContext.h"

namespace {

// Larger inputs add nothing but time: lines are at most 1023 bytes anyway.
const size_t maxInput = 65536;

// The server the connections run in: the process's own context, whose configuration the log
// and the process runner read too, loaded once per process from a private configuration and log
// directory.
ServerContext& fuzzServer() {
    return ServerContext::standard();
}

const std::string& fuzzRoot() {
    static std::string root = [] {
        char pattern[] = "/tmp/riz-fuzz-XXXXXX";
        std::string dir = mkdtemp(pattern) ? pattern : "/tmp";
        mkdir((dir + "/config").c_str(), 0700);
        mkdir((dir + "/log").c_str(), 0700);
        setenv("CONFIGDIR", (dir + "/config").c_str(), 1);
        setenv("LOGDIR", (dir + "/log").c_str(), 1);
        fuzzServer().config().load("");
        fuzzServer().config().clearError();
        // Each input is one guesser; the brake's pauses would only stall the search.
        thePasswordThrottle().setPausing(false);
        return dir;
    }();
    return root;
}

// Unknown commands save their line; keep the directory from growing across inputs.
void removeSavedLines() {
    std::string dir = fuzzRoot() + "/log/lineStr";
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
    if (!listing) return;
    while (dirent* entry = readdir(listing.get())) {
        if (entry->d_name[0] != '.') unlink((dir + "/" + entry->d_name).c_str());
    }
}

// Reads and discards the server's replies until the server side closes.
void drain(int fd) {
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzRoot();
    if (size > maxInput) size = maxInput;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    std::thread reader(drain, fds[1]);
    std::thread writer([&] {
        size_t done = 0;
        while (done < size) {
            ssize_t n = write(fds[1], data + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        shutdown(fds[1], SHUT_WR);
    });
    {
        Socket socket(fds[0]);
        {
            ServerPro connection(&socket, fuzzServer());
            connection.run();
        }
        // The client stops reading only when the socket has shut down its side.
    }
    writer.join();
    reader.join();
    close(fds[1]);
    removeSavedLines();
    return 0;
}

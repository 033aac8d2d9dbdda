// mkisofs-dummy: a thin shim in front of the real image builder. A previous session named with
// -M as a simulated drive ("0,0,0", "/dev/sr0", ...) is replaced by that drive's disc file; every
// other argument reaches the real program unchanged (it is executed directly, without a shell).
// Untrusted input: the command line, passed on as it is. Fails with exit status 127 when the
// real program cannot be started.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "DriveState.h"
#include "Faults.h"
#include "Settings.h"
#include "Tools.h"
#include "Util.h"

namespace sim {

int mkisofsMain(int argc, char** argv) {
    state::ensureInitialised();
    std::vector<std::string> args;
    int drive = -1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        args.push_back(a);
        bool previous = a == "-M" || a == "-prev-session" || a == "--prev-session";
        if (previous && i + 1 < argc) {
            std::string target = argv[++i];
            int d = startsWith(target, "/dev/fd/") ? -1 : state::resolve(target);
            if (d >= 0) {
                Drive drv;
                state::load(d, &drv);
                target = drv.discPath();
                drive = d;
            }
            args.push_back(target);
        }
    }
    state::recordRun(drive, argc, argv);
    if (drive >= 0 && faults::atRunStart(drive, "mkisofs")) {
        err("%s: No such file or directory. Unable to open disc image file '%s'.\n",
            progName.c_str(), argv[argc - 1]);
        return 1;
    }
    const std::string& real = Settings::get().genisoimage;
    // Started as "mkisofs", as the distribution's mkisofs link starts it, genisoimage answers
    // -version in the form the server's tool check knows from a real installation.
    std::string shownName = "mkisofs";
    std::vector<char*> execArgs;
    execArgs.push_back(&shownName[0]);
    for (std::string& a : args) execArgs.push_back(&a[0]);
    execArgs.push_back(nullptr);
    execv(real.c_str(), execArgs.data());
    err("%s: cannot run %s: %s\n", progName.c_str(), real.c_str(), strerror(errno));
    return 127;
}

}  // namespace sim

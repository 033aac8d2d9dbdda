// The simulated drives' multi-call program: it behaves as the tool named by the name it was
// started under (argv[0]'s last component, with or without the "-dummy" suffix), or as the one
// named by its first argument.
// Untrusted input: argv; an unknown name prints the list of names and exits 2.
#include <signal.h>

#include <cstring>
#include <string>

#include "Settings.h"
#include "Tools.h"
#include "Util.h"

namespace {

struct Entry {
    const char* name;
    int (*main)(int, char**);
};

const Entry entries[] = {
    {"cdrecord-dummy", sim::cdrecordMain},
    {"mkisofs-dummy", sim::mkisofsMain},
    {"dvd+rw-mediainfo-dummy", sim::mediainfoMain},
    {"readcd-dummy", sim::readcdMain},
    {"growisofs-dummy", sim::growisofsMain},
    {"dvd+rw-format-dummy", sim::dvdFormatMain},
    {"cdrdao-dummy", sim::cdrdaoMain},
    {"simdrive-ctl", sim::ctlMain},
};

const Entry* find(const std::string& name) {
    for (const Entry& e : entries) {
        if (name == e.name) return &e;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away must end the tool quietly, as it ends the real ones.
    signal(SIGPIPE, SIG_DFL);
    std::string name = sim::basenameOf(argc > 0 ? argv[0] : "");
    const Entry* e = find(name);
    // Linked under the real tool's own name (an internal tool directory of a simulated
    // installation holds "mkisofs" and "readcd"), it acts as that tool's stand-in.
    if (!e) e = find(name + "-dummy");
    if (!e && argc > 1) {
        e = find(argv[1]);
        if (e) {
            argv++;
            argc--;
        }
    }
    if (!e) {
        fprintf(stderr, "simdrive: start me as one of:");
        for (const Entry& x : entries) fprintf(stderr, " %s", x.name);
        fprintf(stderr, "\n");
        return 2;
    }
    sim::progName = argv[0];
    if (!sim::Settings::becomeStateOwner()) {
        fprintf(stderr, "simdrive: cannot become the owner of %s\n",
                sim::Settings::get().stateDir.c_str());
        return 2;
    }
    return e->main(argc, argv);
}

// Entry point of the RIZedezuv executable: the daemon, or one of the account tools when started
// under their names.
#include "daemon/AccountTools.h"
#include "daemon/Daemon.h"

int main(int argc, char** argv) {
    AccountTool tool = accountToolForProgramName(argv[0]);
    if (tool != AccountTool::none) return runAccountTool(tool, argc, argv);
    return Daemon::run(argc, argv);
}

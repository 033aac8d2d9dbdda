// Placeholder until this simulated tool is written.
#include "Tools.h"
#include "Util.h"

namespace sim {

int growisofsMain(int argc, char** argv) {
    err("%s: not simulated yet\n", progName.c_str());
    return 1;
}

}  // namespace sim

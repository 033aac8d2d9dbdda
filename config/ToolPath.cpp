// Which executable runs for a tool, honouring the simulation setting.
// Untrusted input: none. Failure: the configuration's lookup errors reach the caller.
#include "config/ToolPath.h"

#include <memory>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/String.h"

namespace {
bool itemExists(const Config& config, const char* name) {
    try {
        config.indexOf(name);
        return true;
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        return false;
    }
}
}  // namespace

const char* toolPath(const Config& config, const char* tool) {
    String key(tool);
    bool simulation = config.getActiveBoolean("simulation");
    // In simulation every tool with a substitute runs it: a real tool never meets a simulated
    // device (mkisofs imports a simulated writer's session, readcd reads a simulated disc).
    if (simulation) {
        String simulated(tool);
        simulated.append("SimulationPath");
        if (itemExists(config, simulated.cStr()))
            return config.getActiveValue(simulated.cStr()).cStr();
    }
    bool internal = key.equals("mkisofs") || key.equals("readcd") ||
                    (!simulation && (key.equals("cdrecord") || key.equals("cdrdao")));
    key.append(internal ? "InternalPath" : "Path");
    return config.getActiveValue(key.cStr()).cStr();
}

const char* toolPath(const char* tool) {
    return toolPath(theConfig(), tool);
}

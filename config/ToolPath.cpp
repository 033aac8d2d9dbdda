// Which executable runs for a tool, honouring the simulation setting.
// Untrusted input: none. Failure: the configuration's lookup errors reach the caller.
#include "config/ToolPath.h"

#include <cstring>
#include <memory>
#include <string>

#include "config/Config.h"
#include "config/ConfigSnapshot.h"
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

// The item that names tool's executable. In simulation every tool with a substitute runs it:
// a real tool never meets a simulated device (mkisofs imports a simulated writer's session,
// readcd reads a simulated disc).
template <typename Exists>
std::string pathItem(const char* tool, bool simulation, Exists exists) {
    std::string simulated = std::string(tool) + "SimulationPath";
    if (simulation && exists(simulated.c_str())) return simulated;
    bool cdWriter = std::strcmp(tool, "cdrecord") == 0 || std::strcmp(tool, "cdrdao") == 0;
    bool internal = std::strcmp(tool, "mkisofs") == 0 || std::strcmp(tool, "readcd") == 0 ||
                    (!simulation && cdWriter);
    return std::string(tool) + (internal ? "InternalPath" : "Path");
}

}  // namespace

const char* toolPath(const Config& config, const char* tool) {
    std::string item = pathItem(tool, config.getActiveBoolean("simulation"),
                                [&](const char* name) { return itemExists(config, name); });
    return config.getActiveValue(item.c_str()).cStr();
}

const char* toolPath(const ConfigSnapshot& settings, const char* tool) {
    std::string item = pathItem(tool, settings.flag("simulation"),
                                [&](const char* name) { return settings.has(name); });
    return settings.text(item.c_str()).c_str();
}

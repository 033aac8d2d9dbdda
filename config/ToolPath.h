// Which executable runs for a tool: the configured path, or the simulated writer's stand-in when
// the `simulation` setting is on. Untrusted input: none (tool names are the server's own).
// Failure: the configuration's lookup errors are thrown to the caller.
#pragma once

class Config;
class ConfigSnapshot;

// The executable config has configured for a tool ("cdrecord", "cdrdao", "mkisofs", "readcd",
// "growisofs", "dvd+rw-format", "dvd+rw-mediainfo", "verify"), honouring the simulation
// setting. The text is owned by config. Throws the configuration's lookup errors.
const char* toolPath(const Config& config, const char* tool);
// The same in the settings of one snapshot (a job's), whose text it is: it lives as long as
// settings. Throws the snapshot's lookup errors.
const char* toolPath(const ConfigSnapshot& settings, const char* tool);

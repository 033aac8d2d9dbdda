// Which executable runs for a tool: the configured path, or the simulated writer's stand-in when
// the `simulation` setting is on. Untrusted input: none (tool names are the server's own).
// Failure: the configuration's lookup errors are thrown to the caller.
#pragma once

class Config;

// The executable config has configured for a tool ("cdrecord", "cdrdao", "mkisofs", "readcd",
// "growisofs", "dvd+rw-format", "dvd+rw-mediainfo", "verify"), honouring the simulation
// setting. The text is owned by config. Throws the configuration's lookup errors.
const char* toolPath(const Config& config, const char* tool);
// The same for the process's configuration, for the job code that reads it directly.
const char* toolPath(const char* tool);

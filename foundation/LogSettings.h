// What the log needs to know from the configuration: the active level, whether the support
// excerpt is kept, the debug categories and the log directory. The configuration installs its
// own source (Log::useSettings) when it is created, so the log reads the live values without
// depending on the configuration; with no source installed the log uses the defaults below.
// Untrusted input: none. Failure: a missing log directory is answered with false.
#pragma once

#include <string>

class LogSettings {
public:
    static constexpr int defaultLevel = 1;
    static constexpr bool defaultSupportForm = true;

    virtual ~LogSettings() = default;
    // The `logLevel` setting.
    virtual int level() const = 0;
    // The `supportForm` setting.
    virtual bool supportForm() const = 0;
    // Whether the `debug` setting contains name as a substring.
    virtual bool debugNames(const char* name) const = 0;
    // The `logDir` setting into dir; false (dir untouched) when it is missing or mistyped.
    virtual bool logDir(std::string& dir) const = 0;
};

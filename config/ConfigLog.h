// Logging from the configuration code, which also runs before the daemon has set up its log
// (Config::load): messages are dropped while logPointer is null.
#pragma once

#include "foundation/Log.h"
#include "foundation/String.h"

inline void configLog(int level, const String& text) {
    if (logPointer) logPointer->print(level, text);
}

inline void configLog(int level, const char* text) {
    if (logPointer) logPointer->print(level, text);
}

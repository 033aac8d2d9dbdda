// The socket layer's route into the server log. Untrusted input: none.
#include "net/NetLog.h"

#include "foundation/String.h"

void netLog(int level, const char* text) {}

void netLog(int level, String& text) {
    String::release(&text);
}

void netDebug(const char* category, const char* format, ...) {}

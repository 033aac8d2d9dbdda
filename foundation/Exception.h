// Errors travel as exceptions thrown by pointer: `throw new Exception(...)`, caught as Exception*,
// reported by text and deleted by the catcher (hold it in a std::unique_ptr at once).
#pragma once

#include "foundation/String.h"

class Exception {
public:
    // printf form; texts longer than 4095 characters are cut.
    explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Copies the text and releases it when it is a temporary chain.
    explicit Exception(String& text);
    // Message and help (a page path beginning with "/" or an HTML fragment); both released when
    // temporary.
    Exception(String& text, String& help);
    virtual ~Exception() = default;

    const char* getMessage() const { return text.cStr(); }
    const char* getHelp() const { return help.cStr(); }

    String text;
    String help;
};

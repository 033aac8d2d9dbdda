// Errors travel as exceptions thrown by pointer: `throw new Exception(...)`, caught as Exception*,
// reported by text and deleted by the catcher (hold it in a std::unique_ptr at once).
// Code that decides what to do after a failure asks its kind (or catches a subclass), never its
// text: the text is what the client and the log are shown, and only that.
#pragma once

#include <cstdarg>

#include "foundation/MessageText.h"  // the chains thrown as texts
#include "foundation/String.h"

// What went wrong, as far as the code that catches it needs to know.
enum class FailureKind {
    clientError,  // the request cannot be done as asked (the default)
    toolFailure,  // an external tool, a device or the system failed
    timeOut,      // a wait ran out: a silent tool or peer, a reservation nobody served
    cancelled,    // the client (or the operator) cancelled
    internal,     // a broken invariant of the server itself
};

class Exception {
public:
    // printf form; texts longer than 4095 characters are cut.
    explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The text as it is (a MessageText chain or any String).
    explicit Exception(const String& text);
    // A new Exception with message and help (a page path beginning with "/" or an HTML
    // fragment): `throw Exception::withHelp(text, help)`. (No constructor of two Strings: it
    // would compete with the printf form for `Exception("%s", text)`.)
    static Exception* withHelp(const String& text, const String& help);
    virtual ~Exception() = default;

    const char* getMessage() const { return text.cStr(); }
    const char* getHelp() const { return help.cStr(); }
    FailureKind getKind() const { return kind; }
    bool is(FailureKind wanted) const { return kind == wanted; }

    String text;
    String help;

protected:
    explicit Exception(FailureKind failureKind) : kind(failureKind) {}
    Exception(FailureKind failureKind, const String& text);
    // The printf form's text, cut at 4095 characters.
    void formatText(const char* format, va_list args);

private:
    FailureKind kind = FailureKind::clientError;
};

// A failure of one kind under its own name, thrown like the base:
// `throw new TimeOut("timeout")`, `throw new ToolFailure(temp.append(...))`.
template <FailureKind failureKind>
class FailureOf : public Exception {
public:
    explicit FailureOf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    explicit FailureOf(const String& text) : Exception(failureKind, text) {}
};

template <FailureKind failureKind>
FailureOf<failureKind>::FailureOf(const char* format, ...) : Exception(failureKind) {
    va_list args;
    va_start(args, format);
    formatText(format, args);
    va_end(args);
}

using ToolFailure = FailureOf<FailureKind::toolFailure>;
using TimeOut = FailureOf<FailureKind::timeOut>;
using Cancelled = FailureOf<FailureKind::cancelled>;
using InternalError = FailureOf<FailureKind::internal>;

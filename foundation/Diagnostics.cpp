// Diagnostic sink of the foundation types. Untrusted input: none.
#include "foundation/Diagnostics.h"

#include <atomic>

namespace {
std::atomic<DiagnosticSink> currentSink{nullptr};
}

void setDiagnosticSink(DiagnosticSink sink) { currentSink.store(sink); }

void reportDiagnostic(int level, const char* text) {
    DiagnosticSink sink = currentSink.load();
    if (sink) sink(level, text);
}

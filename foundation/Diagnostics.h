// How the foundation types report misuse (an invalid String freed, the buffer monitor)
// without depending on the log: the daemon installs a sink once the log exists; until then such
// reports are dropped.
#pragma once

using DiagnosticSink = void (*)(int level, const char* text);

void setDiagnosticSink(DiagnosticSink sink);
void reportDiagnostic(int level, const char* text);

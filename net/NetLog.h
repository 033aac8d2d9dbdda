// The socket layer's route into the server log, kept in one place.
#pragma once

class String;

// Logs text at level.
void netLog(int level, const char* text);
// Logs and consumes a temporary chain.
void netLog(int level, String& text);
// Writes a debug line of category.
void netDebug(const char* category, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The byte count that an upload command line announces. Untrusted input: the client's word.
// Only plain decimal digits are a count (no sign, blanks, base prefix or exponent); a count
// must fit the command's 32-bit size. Nothing here can fail but by returning false.
#pragma once

// The upload command word that announces bytes after its line ("putFile", "putFileContinue",
// "putTrack", any case): the argument position of its count, 0 for other words.
int announcedCountPosition(const char* commandWord);

// Reads text as a byte count from 0 to 2^31 - 1; false when it is none.
bool parseByteCount(const char* text, int* count);

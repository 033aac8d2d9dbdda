// Decoding of the arguments a client sends and encoding of the names the server sends back.
// Both directions work on arbitrary client bytes; neither can fail: a malformed escape decodes to
// "_" and any byte can be encoded.
#pragma once

#include "foundation/String.h"

// Decodes one argument in place. Protocol versions 1 to 3 use the backslash form ("\_" is a
// blank, "\x" is x), versions 4 and above the percent form ("%XX" a byte, "%uXXXX" a character
// code). With utf8Names, character codes from 128 up become their UTF-8 bytes; otherwise codes up
// to 255 become that byte and higher ones "_". The result is never longer than the input.
void decodeArgument(char* text, int protocolVersion, bool utf8Names);

// Encodes a name for the client: characters 33..126 except "%" stay, every other character is
// "%XX" (code up to 255) or "%uXXXX". The text is read as UTF-8 where it is valid (two- and
// three-byte sequences); any other byte stands for itself.
String encodeName(const char* text);

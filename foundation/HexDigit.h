// Reading one hexadecimal digit, the one way the server does it (history words, protocol
// arguments). Untrusted input: the character (any byte). Failure: none; a non-digit is -1.
#pragma once

// The value 0..15 of the hexadecimal digit c (either case), or -1 when c is not one.
int hexValue(char c);

// Percent form of names and arguments sent to the server (protocol version 4 and later): every
// character outside 33..126, and "%" itself, becomes "%XX" (codes up to 255) or "%uXXXX" (above),
// reading the text as UTF-8 where it is valid. Pure functions; they cannot fail.
#pragma once

#include <string>

namespace tukp {

// The percent form of text (an empty text stays empty; callers never send empty words).
std::string encodeArgument(const std::string& text);

}  // namespace tukp

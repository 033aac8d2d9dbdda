// Path helpers of the configuration: paths are joined with one "/" and lose trailing "/"
// characters, but never shrink below one character (a lone "/" stays).
#pragma once

#include "foundation/String.h"

// The path without trailing "/" characters.
String withoutTrailingSlashes(const char* path);
// dir + "/" + name, then without trailing "/".
String joinPath(const char* dir, const char* name);

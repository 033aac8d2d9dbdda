// Turns a client-controlled word into a name that is safe as one component of a path.
#pragma once

#include "foundation/String.h"

// Every "/" becomes "_"; a name that would not name a child of its directory ("", "." or "..")
// becomes the same number of underscores (at least one). The result can never leave the
// directory it is joined to.
String safePathComponent(const char* name);

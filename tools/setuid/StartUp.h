// The first steps of a set-user-id helper, before it looks at any argument: standard
// descriptors that cannot be mistaken for files it opens, and an environment of its own.
#pragma once

// Descriptors 0 to 2 that the caller closed would be taken by the next open and could send
// output into a file (or device) the helper opened: each closed one is opened on /dev/null.
// False when that fails (the helper must stop).
bool ensureStandardDescriptors();

// Nothing the caller sets (library paths, locale files, module variables) reaches the
// helper's work: the environment is emptied and holds only a fixed PATH.
void replaceEnvironment();

// Deletion of a directory tree in the spool. Symbolic links are removed, never followed, so a
// link inside a session can never make the server delete anything outside it.
#pragma once

// Removes path and, when it is a directory, everything below it. Before each path is looked at,
// pause() is called when given (the store passes its wait for writers short of data). A path
// that cannot be lstat'ed ends the walk there; failures of unlink and rmdir are ignored.
void removeTree(const char* path, void (*pause)() = nullptr);

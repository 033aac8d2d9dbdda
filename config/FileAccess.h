// Permission and owner checks of files and directory trees, as the reload uses them to tell the
// administrator that the server's user cannot work in its own directories. The checks are made
// for a given user and group (the ones the server runs as), not with access(2), so they also
// give the right answer when run by root before or after the switch of identity.
#pragma once

// 0 when the user uid (or the group gid, or others, whichever class applies to the file) has
// read and write permission on path and, for a directory with depth >= 1, on every entry below
// it down to depth levels; -1 otherwise or when a file cannot be examined. Links are followed.
int canReadWrite(const char* path, int uid, int gid, int depth);

// 0 when path and everything below it is owned by uid; -1 otherwise. At levels 0 and 1 a link is
// followed; deeper ones are examined themselves (lstat), so a link below the top is not left.
int isOwnedBy(const char* path, int uid, int level);

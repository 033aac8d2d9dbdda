// The few sysfs files the set-user-id helpers look at or write: a device's attribute, the
// numbered entries of a class folder, and a control file written with the borrowed privilege.
#pragma once

#include <string>
#include <vector>

// The first word of the small text file at path (an attribute such as ".../device/type"), read
// with the caller's rights; "" when it cannot be read.
std::string sysfsWord(const std::string& path);

// The names in folder dir made of prefix and one or more decimal digits ("host0", "host12"), in
// the order the folder lists them; none when dir cannot be read.
std::vector<std::string> sysfsNumberedEntries(const char* dir, const char* prefix);

// Writes text whole into the existing file at path (not following a symbolic link) with the
// privileged uid borrowed for the open and the write. Returns 0, or the errno of the failing step
// (EPERM when the privilege cannot be borrowed).
int writeSysfs(const std::string& path, const char* text);

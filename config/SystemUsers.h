// Name/number lookups of users and groups, read directly from /etc/passwd and /etc/group (the
// server resolves the configured user and group before it gives up root rights).
#pragma once

#include "foundation/String.h"

class SystemUsers {
public:
    // The group id of the named group; throws Exception "Unknown group: " + name.
    static int groupId(const char* name);
    // The name of the group id, or the number's text when no group has it.
    static String groupName(int id);
    // The user id of the named user; throws Exception "Unknown user: " + name.
    static int userId(const char* name);
    // The name of the user id, or the number's text when no user has it.
    static String userName(int id);
};

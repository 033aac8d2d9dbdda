// Start-up of the set-user-id helpers. Untrusted input: the descriptors and the environment
// the caller left (replaced here, never read). Failures are returned to the caller.
#include "tools/setuid/StartUp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

bool ensureStandardDescriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        if (open("/dev/null", O_RDWR) != fd) return false;
    }
    return true;
}

void replaceEnvironment() {
    clearenv();
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
}

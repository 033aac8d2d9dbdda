// Writing a whole buffer to a descriptor. Untrusted input: none. Failure: the errno is returned.
#include "foundation/WriteAll.h"

#include <unistd.h>

#include <cerrno>

int writeAll(int fd, const void* data, size_t length, size_t* written) {
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    int error = 0;
    while (done < length) {
        ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (written) *written = done;
    return error;
}

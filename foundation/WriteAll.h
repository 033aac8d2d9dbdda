// Writing a whole buffer to a descriptor: the write is repeated after a short write or an
// interruption (EINTR) until every byte is out or an error stops it.
// Untrusted input: none. Failure: the errno of the failing write is returned, nothing thrown.
#pragma once

#include <cstddef>

// Writes length bytes of data to fd; 0 when all are written, else the errno of the write that
// failed. With written, the bytes that went out (all of them, or those before the failure), so a
// caller can resume after mending the cause.
int writeAll(int fd, const void* data, size_t length, size_t* written = nullptr);

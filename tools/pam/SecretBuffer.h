// A buffer for a password: kept out of swap where the system allows it, wiped on every way out.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstring>

template <size_t Size>
class SecretBuffer {
public:
    // Zeroed, and locked in memory when mlock allows it (a failure to lock is no error).
    SecretBuffer() : data{} { locked = mlock(data, sizeof data) == 0; }
    // Wipes the bytes (in a way the compiler cannot leave out) and unlocks them.
    ~SecretBuffer() {
        wipe();
        if (locked) munlock(data, sizeof data);
    }
    // Wipes the bytes now; the buffer may be used again.
    void wipe() { explicit_bzero(data, sizeof data); }

    char data[Size];  // the secret, as its user writes it there

    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

private:
    bool locked;
};

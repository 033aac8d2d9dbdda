// Stand-ins for the helper programs the daemon runs, as scripts the end-to-end tests install
// in the test tree with Harness::addTool, and the test data they write to discs.
#pragma once

#include <cstddef>
#include <string>

namespace riz_test {

// A root gate that knows one PAM user, "pamuser" with the password "pamsecret".
inline const char pamGateScript[] =
    "#!/bin/sh\n"
    "[ \"$1\" = -pam ] || exit 2\n"
    "read id\n"
    "read password\n"
    "if [ \"$id\" = pamuser ] && [ \"$password\" = pamsecret ]; then\n"
    "  echo \"user $id authenticated\"; exit 0\n"
    "fi\n"
    "echo \"user $id refused\"; exit 1\n";

// A verify program that answers only -readISOHeader: the preparer ID of the session at the
// given sector of a simulated disc, read through simdrive-ctl in binDir.
inline std::string preparerVerifyScript(const std::string& binDir) {
    return "#!/bin/sh\n[ \"$1\" = -readISOHeader ] || exit 2\n"
           "p=$(" +
           binDir +
           "/simdrive-ctl read \"$3\" $(( $2 + 16 )) 1 |"
           " dd bs=1 skip=446 count=128 2>/dev/null | sed 's/ *$//')\n"
           "echo \"preparer ID = $p\"\n";
}

// Some bytes that differ from sector to sector, the same for the same size and seed.
inline std::string pattern(size_t size, int seed) {
    std::string bytes(size, '\0');
    unsigned value = static_cast<unsigned>(seed) * 2654435761u;
    for (size_t i = 0; i < size; i++) {
        value = value * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(value >> 16);
    }
    return bytes;
}

}  // namespace riz_test

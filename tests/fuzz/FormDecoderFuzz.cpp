// Fuzz target for the form body decoder of configuration forms and web-start arguments:
// arbitrary bytes as the body. Decoding never fails, never grows the text, and leaves a body
// without special characters as it is.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/HTTPRequest.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    int count = static_cast<int>(size);
    bool plain = true;
    for (size_t i = 0; i < size; i++) {
        char c = bytes[i];
        if (c == '%' || c == '+' || c == '&' || c == '\r') plain = false;
    }
    for (bool webStart : {false, true}) {
        String decoded = HTTPRequest::decodeForm(bytes, count, webStart);
        require(decoded.length() <= count);
        if (plain)
            require(std::string(decoded.cStr(), decoded.length()) == std::string(bytes, size));
    }
    return 0;
}

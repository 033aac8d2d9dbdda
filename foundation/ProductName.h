// The product's name and version as every page, reply and start-up line shows them.
// Untrusted input: none. Failure: none.
#pragma once

namespace product {
inline constexpr const char* name = "RIZedezuv";
inline constexpr const char* nameSuffix = " Pro";
inline constexpr const char* version = "2.7.3d";
}  // namespace product

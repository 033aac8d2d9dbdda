// Joining a directory and a name into a path, the one way the whole server does it.
// Untrusted input: none here (callers check names before they join them). Failure: none.
#pragma once

#include <string>
#include <string_view>

namespace paths {
// dir + "/" + name, with the trailing "/" of dir removed first (a lone "/" gives "/" + name).
std::string join(std::string_view dir, std::string_view name);
}  // namespace paths

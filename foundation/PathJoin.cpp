// Joining a directory and a name. Untrusted input: none. Failure: none.
#include "foundation/PathJoin.h"

namespace paths {

std::string join(std::string_view dir, std::string_view name) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    std::string path(dir);
    if (path != "/") path.push_back('/');
    path.append(name);
    return path;
}

}  // namespace paths

// Running programs as another user for the reliability tests (see ProgramRun.h). Failures to
// start or to switch ids show as status 120/121 in the result.
#include "tests/reliability/ProgramRun.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/RunAsUser.h"

extern char** environ;

namespace riz_reliability {

ProgramRun runAs(const std::string& program, const std::vector<std::string>& args, int asUid) {
    return riz_test::runAsUser(program, args, "", asUid);
}

bool setUserIdRootCopy(const std::string& built, const std::string& dir, std::string& copy) {
    if (getuid() != 0) return false;
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID)) return false;
    size_t slash = built.rfind('/');
    copy = dir + "/" + built.substr(slash == std::string::npos ? 0 : slash + 1);
    {
        std::ifstream from(built, std::ios::binary);
        std::ofstream to(copy, std::ios::binary);
        to << from.rdbuf();
        if (!from || !to) return false;
    }
    if (chown(copy.c_str(), 0, 0) != 0 || chmod(copy.c_str(), 04755) != 0) {
        unlink(copy.c_str());
        return false;
    }
    return true;
}

}  // namespace riz_reliability

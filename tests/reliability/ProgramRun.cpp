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

extern char** environ;

namespace riz_reliability {

ProgramRun runAs(const std::string& program, const std::vector<std::string>& args, int asUid) {
    ProgramRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        if (asUid >= 0) {
            gid_t only[1] = {static_cast<gid_t>(asUid)};
            if (setgroups(1, only) != 0 || setresgid(asUid, asUid, asUid) != 0 ||
                setresuid(asUid, asUid, asUid) != 0)
                _exit(120);
        }
        execve(program.c_str(), argv.data(), environ);
        _exit(121);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return run;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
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

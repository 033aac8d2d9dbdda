// Running a built program the way its callers do, for the tests of the set-user-id helpers:
// fork, optionally give up every id for one user's (uid = gid, no supplementary groups), exec
// without a shell, feed the input and collect standard output and standard error together.
// Failing to switch ids shows as status 120, failing to exec as 121.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace riz_test {

struct UserRun {
    int status = -1;     // exit status; -1 when the program did not exit normally or start
    std::string output;  // standard output and standard error
};

// Runs program with args and input on its standard input, as user asUid (only possible for a
// root test; -1 keeps the test's own ids).
inline UserRun runAsUser(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "", int asUid = -1) {
    UserRun run;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return run;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return run;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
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
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return run;
    }
    if (!input.empty()) {
        // A program that ends without reading its input must not end the test.
        signal(SIGPIPE, SIG_IGN);
        (void)!write(in[1], input.data(), input.size());
    }
    close(in[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

}  // namespace riz_test

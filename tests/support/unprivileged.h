// Cases about permissions cannot be seen as root, who may write any file and
// signal any process: such a case runs in a child process as the user nobody
// instead, so that a run as root (CI) still exercises it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testsupport {

struct unprivileged_user {
    uid_t uid = 65534;
    gid_t gid = 65534;
    unprivileged_user() {
        if (const passwd* pw = getpwnam("nobody")) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        }
    }
};

// The user a case runs as: nobody for root, else the user running the tests.
inline uid_t case_uid() { return geteuid() == 0 ? unprivileged_user().uid : geteuid(); }
inline gid_t case_gid() { return geteuid() == 0 ? unprivileged_user().gid : getegid(); }

// Switches this process to nobody when it is root. False when that failed.
inline bool drop_root() {
    if (geteuid() != 0) return true;
    unprivileged_user user;
    return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0;
}

// Runs body (returning an int of 0 to 125) in a forked child that has dropped
// root, with its standard error in err_file (made by the parent, so that the
// case's user may write it). Returns the body's result, 126 when the user
// could not be switched, or -1 when the child did not end normally.
template <class Body>
int run_unprivileged(const std::string& err_file, Body body) {
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (err < 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err, 2);
        if (!drop_root()) _exit(126);
        _exit(body());
    }
    close(err);
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace testsupport

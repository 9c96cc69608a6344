#include "support/AsNobody.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Debian's nobody and nogroup.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

} // namespace

bool BecomeNobodyInChild()
{
    if (geteuid() != 0) {
        return true;
    }
    return setgroups(0, nullptr) == 0 && setgid(kNoGroup) == 0 && setuid(kNobody) == 0;
}

unsigned NobodyUserId()
{
    return geteuid() == 0 ? kNobody : geteuid();
}

std::string RunAsNobody(const std::function<std::string()> &work)
{
    int channel[2];
    if (pipe(channel) != 0) {
        return "child failed: no pipe";
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(channel[0]);
        close(channel[1]);
        return "child failed: no fork";
    }
    if (pid == 0) {
        close(channel[0]);
        std::string result = BecomeNobodyInChild() ? work() : "child failed: could not become nobody";
        const char *data = result.data();
        size_t left = result.size();
        while (left > 0) {
            ssize_t written = write(channel[1], data, left);
            if (written <= 0) {
                break;
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
        _exit(0); // no destructors, no test framework tear-down in the child
    }
    close(channel[1]);
    std::string result;
    char buffer[4096];
    for (;;) {
        ssize_t count = read(channel[0], buffer, sizeof buffer);
        if (count > 0) {
            result.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed: ended abnormally";
    }
    return result;
}

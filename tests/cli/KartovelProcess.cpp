#include "KartovelProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/AsNobody.h"

extern char **environ;

namespace {

// Starts the program with its standard streams on the given descriptors (-1: /dev/null). Every
// descriptor the parent holds is close-on-exec, and the child calls only async-signal-safe
// functions before exec.
pid_t Spawn(const std::vector<std::string> &arguments, int output, int error, bool asNobody)
{
    std::vector<char *> argv;
    std::string program = KARTOVEL_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string &argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || dup2(null, 0) < 0 || dup2(output >= 0 ? output : null, 1) < 0 ||
            dup2(error >= 0 ? error : null, 2) < 0 || (asNobody && !BecomeNobodyInChild())) {
            _exit(127);
        }
        execve(program.c_str(), argv.data(), environ);
        _exit(127);
    }
    if (pid < 0) {
        throw std::runtime_error("could not start " + program);
    }
    return pid;
}

} // namespace

KartovelResult RunKartovel(const std::vector<std::string> &arguments, bool asNobody)
{
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = Spawn(arguments, outPipe[1], errPipe[1], asNobody);
    close(outPipe[1]);
    close(errPipe[1]);

    // Read both pipes as the data comes, so that neither can fill up and block the child.
    KartovelResult result{};
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    for (pollfd &fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    result.exitStatus = WaitForKartovel(pid);
    return result;
}

int StartKartovel(const std::vector<std::string> &arguments)
{
    return Spawn(arguments, -1, -1, false);
}

int WaitForKartovel(int pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TemporaryDirectory::TemporaryDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kartovel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    _path = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
}

std::string ReplaceAll(std::string text, const std::string &marker, const std::string &value)
{
    for (std::string::size_type at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        text.replace(at, marker.size(), value);
        at += value.size();
    }
    return text;
}

bool FileExists(const std::string &path)
{
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

std::string ReadFileBytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void WriteFileBytes(const std::string &path, const std::string &bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

// Shows control characters, so that a difference in carriage returns is visible in a failure.
static std::string Visible(const std::string &text)
{
    std::string shown;
    for (char c : text) {
        if (c == '\r') {
            shown += "\\r";
        } else if (c == '\n') {
            shown += "\\n";
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string CompareWithProgress(const std::string &actual, const std::string &expected)
{
    std::string::size_type marker = expected.find(kProgressMarker);
    if (marker == std::string::npos) {
        return actual == expected ? "" : "expected \"" + Visible(expected) + "\", got \"" + Visible(actual) + "\"";
    }
    std::string head = expected.substr(0, marker);
    std::string tail = expected.substr(marker + std::string(kProgressMarker).size());
    std::string mismatch = "expected \"" + Visible(expected) + "\", got \"" + Visible(actual) + "\"";
    if (actual.size() < head.size() + tail.size() || actual.compare(0, head.size(), head) != 0 ||
        actual.compare(actual.size() - tail.size(), tail.size(), tail) != 0) {
        return mismatch;
    }
    std::string progress = actual.substr(head.size(), actual.size() - head.size() - tail.size());
    long last = 0;
    std::string::size_type position = 0;
    if (progress.empty()) {
        return "no progress updates in \"" + Visible(actual) + "\"";
    }
    while (position < progress.size()) {
        if (progress[position] != '\r') {
            return "progress update does not start with \\r in \"" + Visible(progress) + "\"";
        }
        std::string::size_type end = progress.find(" %", position);
        if (end == std::string::npos) {
            return "progress update without \" %\" in \"" + Visible(progress) + "\"";
        }
        std::string digits = progress.substr(position + 1, end - position - 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
            return "progress value \"" + digits + "\" is not a number";
        }
        long value = std::stol(digits);
        if (value <= last || value > 100) {
            return "progress not strictly increasing within 1..100 in \"" + Visible(progress) + "\"";
        }
        last = value;
        position = end + 2;
    }
    if (last != 100) {
        return "progress ends at " + std::to_string(last) + ", not 100";
    }
    return "";
}

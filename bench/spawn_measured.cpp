// Runs a program and writes what it cost: bench_spawn_measured RESULT_FILE PROGRAM [ARGS...]
// RESULT_FILE gets one line: exit code, wall microseconds, CPU microseconds (user + system), peak RSS KiB,
// then user and system CPU microseconds apart.
//
// A small process of its own does the fork, so the child's peak RSS is its own: a child forked (or
// vforked) from a big parent such as the Python runner would inherit the parent's high-water mark.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long long nowUs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_spawn_measured RESULT_FILE PROGRAM [ARGS...]\n");
        return 2;
    }
    const long long t0 = nowUs();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        ::execv(argv[2], argv + 2);
        std::fprintf(stderr, "bench_spawn_measured: %s: %s\n", argv[2], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    while (::wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 2;
        }
    }
    const long long wall = nowUs() - t0;
    const long long user = static_cast<long long>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec;
    const long long sys = static_cast<long long>(ru.ru_stime.tv_sec) * 1000000 + ru.ru_stime.tv_usec;
    const long long cpu = user + sys;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 2;
    }
    std::fprintf(out, "%d %lld %lld %ld %lld %lld\n", code, wall, cpu, ru.ru_maxrss, user, sys);
    std::fclose(out);
    return code;
}

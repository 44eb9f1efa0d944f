// How exactly qb47ldx-devsim keeps its --frame-delay, with many devices in one process: starts the
// simulator, opens a load session on every device, then streams full frames to all of them at once, stop
// and wait, and measures for each frame the time from its send to the arrival of its "OK" (the kernel's
// receive timestamp, so this program's own turn does not count) minus the asked delay.
//
// bench_sim_delay DEVSIM [--devices N] [--delay MS] [--frames K]
// Prints a table and one JSON line: the offset distribution in microseconds, the share of answers within
// 100 us of the asked delay, and the simulator's CPU time, resident memory and open files.

#include "protocol/Codecs.h"

#include <QByteArray>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Appends the text of errno only when errno is non-zero, then exits with status 1.
[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "bench_sim_delay: %s%s%s\n", what, errno ? ": " : "",
                 errno ? std::strerror(errno) : "");
    std::exit(1);
}

// Uses the realtime clock because SO_TIMESTAMPNS stamps arrivals on that clock, so send times and
// kernel receive times can be subtracted.
long long realtimeNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Loops until exactly n bytes are in; a closed connection or any error ends the program.
void readExact(int fd, char* buf, int n)
{
    for (int got = 0; got < n;) {
        const ssize_t k = ::recv(fd, buf + got, size_t(n - got), 0);
        if (k <= 0)
            die("recv during the set-up");
        got += int(k);
    }
}

// One send must take all n bytes; a partial write is treated as failure, not resumed.
void sendAll(int fd, const char* data, size_t n)
{
    if (::send(fd, data, n, MSG_NOSIGNAL) != ssize_t(n))
        die("send");
}

int connectLoad(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        die("connect");
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* f = std::fopen(path, "r");
    if (!f)
        return 0;
    char buf[2048] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Searches for the last ')', because the command name inside the parentheses may itself
    // contain spaces or ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p)
        return 0;
    unsigned long utime = 0;
    unsigned long stime = 0;
    // Fields after the command: state(3) ... utime(14) stime(15).
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    // Converts clock ticks to seconds. An unreadable stat file gives 0.
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Reads the first "VmRSS:" line of the status file; returns 0 if there is none.
long rssKiB(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE* f = std::fopen(path, "r");
    if (!f)
        return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "VmRSS: %ld", &kib) == 1)
            break;
    }
    std::fclose(f);
    return kib;
}

// Counts the descriptors in /proc/PID/fd. Descriptor names are digits, so skipping names that
// start with '.' drops only "." and "..".
int openFiles(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", int(pid));
    DIR* d = ::opendir(path);
    if (!d)
        return 0;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// Per-connection state. frame counts frames sent, starting at 1. sentNs is the realtime stamp of
// the last send. got collects the bytes of the current reply.
struct Device
{
    int fd = -1;
    int frame = 0;
    long long sentNs = 0;
    int got = 0; // bytes of the "OK" so far
};

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2)
        die("usage: bench_sim_delay DEVSIM [--devices N] [--delay MS] [--frames K]");
    const char* devsim = argv[1];
    int devices = 1;
    int delayMs = 1;
    int frames = 200;
    // Options are read in pairs, so a trailing option without a value is ignored. atoi turns text
    // into 0 before clamping, so "--devices abc" becomes 1.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (opt == "--devices")
            devices = std::clamp(v, 1, 1024);
        else if (opt == "--delay")
            delayMs = std::clamp(v, 0, 1000);
        else if (opt == "--frames")
            frames = std::clamp(v, 1, 1000000);
        else
            die("unknown option");
    }
    ::signal(SIGPIPE, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Raises the soft descriptor limit to devices + 64, capped at the hard limit. A failure here
    // is ignored.
    if (lim.rlim_cur < rlim_t(devices) + 64) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, rlim_t(devices) + 64);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }

    // The pipe carries the simulator's stdout, where it prints one "ready" line per device.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        die("pipe");
    const std::string n = std::to_string(devices);
    const std::string d = std::to_string(delayMs);
    const pid_t sim = ::fork();
    // In the child, stdout is redirected into the pipe and ports 0 are passed to the simulator.
    // Status 127 reports a failed exec.
    if (sim == 0) {
        ::dup2(out[1], 1);
        ::execl(devsim, devsim, "--utility-port", "0", "--load-port", "0", "--devices", n.c_str(),
                "--frame-delay", d.c_str(), "--no-frame-log", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    std::vector<int> ports;
    char line[128];
    // Other lines are skipped; only the load port of each ready line is kept. End of file before
    // one line per device ends the run.
    while (int(ports.size()) < devices && std::fgets(line, sizeof line, lines)) {
        unsigned u = 0;
        unsigned l = 0;
        if (std::sscanf(line, "ready utility=%u load=%u", &u, &l) == 2)
            ports.push_back(int(l));
    }
    if (int(ports.size()) != devices)
        die("the simulator did not start");

    // Set-up, one device after another: load session, start command.
    std::vector<Device> devs(static_cast<std::size_t>(devices));
    char buf[1024];
    for (int i = 0; i < devices; ++i) {
        Device& dev = devs[std::size_t(i)];
        dev.fd = connectLoad(ports[std::size_t(i)]);
        readExact(dev.fd, buf, LoadPort::kChallengeSize);
        const QByteArray digest = LoadPort::digest(QByteArrayView(buf, LoadPort::kChallengeSize));
        sendAll(dev.fd, digest.constData(), size_t(digest.size()));
        // The record is read as kFiveAreaRecord bytes, and every session starts with area 1's
        // start code.
        readExact(dev.fd, buf, LoadPort::kFiveAreaRecord);
        const QByteArray start = LoadPort::startCommand(LoadPort::startCode(1));
        sendAll(dev.fd, start.constData(), size_t(start.size()));
        // Consumes the start command's two-byte reply. Timestamping is enabled only after set-up,
        // so only the measured replies carry kernel receive times.
        readExact(dev.fd, buf, 2);
        const int on = 1;
        ::setsockopt(dev.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }

    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    QByteArray frame;
    // Every frame carries the same kFrameData bytes of 'x', so each one is a full frame.
    const QByteArray data(LoadPort::kFrameData, 'x');
    // Numbers frames from 1 and clears the reply count. The send time is taken just before send,
    // so the send call itself counts toward the offset.
    const auto sendFrame = [&](Device& dev) {
        LoadPort::buildFrame(std::uint32_t(++dev.frame), data, &frame);
        dev.got = 0;
        dev.sentNs = realtimeNs();
        sendAll(dev.fd, frame.constData(), size_t(frame.size()));
    };
    for (int i = 0; i < devices; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = std::uint32_t(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, devs[std::size_t(i)].fd, &ev);
    }

    // The CPU baseline is taken after set-up, so only the simulator's work during the transfer is
    // counted.
    const double cpu0 = cpuSeconds(sim);
    const long long wall0 = realtimeNs();
    std::vector<long long> offsets; // ns, answer time minus send time minus the asked delay
    offsets.reserve(std::size_t(devices) * std::size_t(frames));
    for (Device& dev : devs)
        sendFrame(dev);
    int running = devices;
    std::vector<epoll_event> ready(256);
    while (running > 0) {
        // If no device answers within 10 s, or the wait fails, the run ends.
        const int k = ::epoll_wait(ep, ready.data(), int(ready.size()), 10000);
        if (k <= 0)
            die("no answer within 10 s");
        for (int r = 0; r < k; ++r) {
            Device& dev = devs[ready[std::size_t(r)].data.u32];
            // The control buffer has room for one timespec message.
            char cbuf[CMSG_SPACE(sizeof(timespec))];
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = cbuf;
            msg.msg_controllen = sizeof cbuf;
            const ssize_t got = ::recvmsg(dev.fd, &msg, MSG_DONTWAIT);
            if (got <= 0)
                die("connection ended");
            // Falls back to this program's own clock when no timestamp message arrives.
            long long arrivedNs = realtimeNs();
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    arrivedNs = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
                }
            }
            // buf is overwritten by each receive, so buf[0] is the reply's first byte only when
            // the whole reply came in this one receive. For "O" then "K", the second receive has
            // got 1 and dev.got 2, so the check is skipped.
            dev.got += int(got);
            if (dev.got < 2)
                continue;
            if (buf[0] != 'O' && dev.got == int(got))
                die("an answer other than OK");
            // Example: a frame sent at 0 that is answered at 1,050,000 ns with a 1 ms delay gives
            // 50,000 ns, which is 50 us late.
            offsets.push_back(arrivedNs - dev.sentNs - (long long)delayMs * 1000000LL);
            // A device keeps sending until it has sent exactly frames frames, then leaves the
            // count of running devices.
            if (dev.frame < frames)
                sendFrame(dev);
            else
                --running;
        }
    }
    const double wall = double(realtimeNs() - wall0) / 1e9;
    const double cpu = cpuSeconds(sim) - cpu0;
    // The simulator is measured before the sockets close and before it gets SIGTERM.
    const long rss = rssKiB(sim);
    const int fds = openFiles(sim);
    for (Device& dev : devs)
        ::close(dev.fd);
    ::kill(sim, SIGTERM);
    ::waitpid(sim, nullptr, 0);

    std::sort(offsets.begin(), offsets.end());
    // Nearest rank on the sorted offsets. With 200 offsets, p50 is index 100, and p99.9 gives
    // 199.8, which truncates to 199, the clamped maximum.
    const auto pct = [&](double p) {
        const std::size_t i = std::min(offsets.size() - 1, std::size_t(p / 100.0 * double(offsets.size())));
        return double(offsets[i]) / 1000.0;
    };
    // Plus or minus 100,000 ns is plus or minus 100 us.
    const auto within = std::count_if(offsets.begin(), offsets.end(),
                                      [](long long o) { return o >= -100000 && o <= 100000; });
    const double share = 100.0 * double(within) / double(offsets.size());
    std::printf("devices %d, delay %d ms, %zu answers in %.2f s\n", devices, delayMs, offsets.size(), wall);
    std::printf("offset us: min %.1f  p50 %.1f  p90 %.1f  p99 %.1f  p99.9 %.1f  max %.1f\n", pct(0), pct(50),
                pct(90), pct(99), pct(99.9), double(offsets.back()) / 1000.0);
    std::printf("within 100 us: %.2f %%\n", share);
    // CPU per frame is the simulator's CPU time divided by the number of answers received.
    std::printf("simulator: CPU %.2f s (%.1f us per frame), RSS %ld KiB, %d open files\n", cpu,
                cpu * 1e6 / double(offsets.size()), rss, fds);
    std::printf(
        "{\"devices\":%d,\"delay_ms\":%d,\"answers\":%zu,\"wall_s\":%.3f,\"p50_us\":%.1f,\"p90_us\":%.1f,"
        "\"p99_us\":%.1f,\"p999_us\":%.1f,\"max_us\":%.1f,\"within_100us_pct\":%.2f,\"sim_cpu_s\":%.3f,"
        "\"sim_rss_kib\":%ld,\"sim_fds\":%d}\n",
        devices, delayMs, offsets.size(), wall, pct(50), pct(90), pct(99), pct(99.9),
        double(offsets.back()) / 1000.0, share, cpu, rss, fds);
    return 0;
}

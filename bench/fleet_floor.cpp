// The protocol's floor for a fleet: the loader's exchange with every device, and nothing else. Each device
// is logged in one after another with blocking sockets (utility port, then load port: challenge, digest,
// record), then one epoll loop pushes the image to all of them: per readiness one receive and at most one
// send. After the end marker's record the program area is designated as the version-up does (area
// change to 1, its record), then the CPU reset, and the device's close ends it. The benchmark compares
// qb47ldx-cli's CPU for the same fleet against this.
//
// bench_fleet_floor DEVICES IMAGE
// DEVICES: one device a line, "HOST UTILITY_PORT LOAD_PORT" or the simulator's own
// "ready utility=U load=L" (host 127.0.0.1); loopback hosts only. The image's last character names its
// area, as for the loader. Password from QB47LDX_PASSWORD ("password"), user from QB47LDX_USER ("admin").
// Prints one JSON line: devices, frames, user and system CPU seconds (getrusage), wall seconds.

#include "protocol/Codecs.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxDevices = 100000;
constexpr long long kMaxImage = 1LL << 30;
constexpr int kReplyTimeoutMs = 30000;

[[noreturn]] void die(const char* what, long device = -1)
{
    const int e = errno;
    if (device >= 0)
        std::fprintf(stderr, "bench_fleet_floor: device %ld: %s%s%s\n", device, what, e ? ": " : "",
                     e ? std::strerror(e) : "");
    else
        std::fprintf(stderr, "bench_fleet_floor: %s%s%s\n", what, e ? ": " : "", e ? std::strerror(e) : "");
    std::exit(1);
}

double seconds(const timeval& tv)
{
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

struct Target
{
    sockaddr_in addr{};
    int utilityPort = 0;
    int loadPort = 0;
};

bool loopbackAddress(const char* text, in_addr* out)
{
    return ::inet_pton(AF_INET, text, out) == 1 && (ntohl(out->s_addr) >> 24) == 127;
}

bool portValue(long v)
{
    return v > 0 && v <= 65535;
}

std::vector<Target> readDevices(const char* path)
{
    FILE* f = std::fopen(path, "r");
    if (!f)
        die("cannot open the device list");
    std::vector<Target> out;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (!std::strchr(line, '\n') && !std::feof(f))
            die("device list: line too long");
        if (line[0] == '#' || line[0] == '\n')
            continue;
        Target t;
        char host[64] = "127.0.0.1";
        long u = 0;
        long l = 0;
        if (std::sscanf(line, "ready utility=%ld load=%ld", &u, &l) != 2 &&
            std::sscanf(line, "%63s %ld %ld", host, &u, &l) != 3)
            die("device list: expected \"HOST UTILITY LOAD\" or \"ready utility=U load=L\"");
        if (!loopbackAddress(host, &t.addr.sin_addr))
            die("device list: only loopback hosts (127.0.0.0/8)");
        if (!portValue(u) || !portValue(l))
            die("device list: port out of range");
        if (out.size() >= kMaxDevices)
            die("device list: too many devices");
        t.addr.sin_family = AF_INET;
        t.utilityPort = int(u);
        t.loadPort = int(l);
        out.push_back(t);
    }
    std::fclose(f);
    if (out.empty())
        die("device list: no device");
    return out;
}

int connectTo(const Target& t, int port, long device)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket", device);
    sockaddr_in a = t.addr;
    a.sin_port = htons(std::uint16_t(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        die("connect", device);
    return fd;
}

void sendAll(int fd, const char* p, qsizetype n, long device)
{
    while (n > 0) {
        const ssize_t k = ::send(fd, p, size_t(n), MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            die("send", device);
        }
        p += k;
        n -= k;
    }
}

void sendAll(int fd, const QByteArray& b, long device)
{
    sendAll(fd, b.constData(), b.size(), device);
}

// Blocking: at least `want` bytes, at most `cap`.
qsizetype recvAtLeast(int fd, char* buf, qsizetype want, qsizetype cap, long device)
{
    qsizetype got = 0;
    while (got < want) {
        const ssize_t k = ::recv(fd, buf + got, size_t(cap - got), 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            die(k == 0 ? "connection closed during the login" : "recv", device);
        got += k;
    }
    return got;
}

// The login's record: four-area at 130 bytes, five-area at 180, sent in one piece by the device.
qsizetype recvRecord(int fd, char* buf, qsizetype cap, long device)
{
    qsizetype got = recvAtLeast(fd, buf, LoadPort::kFourAreaRecord, cap, device);
    pollfd p{fd, POLLIN, 0};
    while (got<LoadPort::kFiveAreaRecord&& ::poll(&p, 1, 20)> 0) {
        const ssize_t k = ::recv(fd, buf + got, size_t(cap - got), 0);
        if (k <= 0)
            break;
        got += k;
    }
    return got;
}

// Utility login, then the load port up to its record. Returns the load connection.
int login(const Target& t, const QByteArray& credential, long device, int* recordSize)
{
    char rx[512];
    {
        const int fd = connectTo(t, t.utilityPort, device);
        const qsizetype n = recvAtLeast(fd, rx, Login::kChallengeSize, sizeof rx, device);
        const auto challenge = Login::checkChallenge(QByteArrayView(rx, n));
        if (!challenge)
            die("bad utility challenge", device);
        if (challenge->keyModeBits() != 0)
            die("key modes are not part of the benchmark", device);
        Login::RandomGenerator rng;
        const Login::Bytes16 random = Login::drawLoginRandom(rng, challenge->nonce[3]);
        QByteArray password;
        QByteArray userId;
        Login::splitCredential(credential, challenge->sendUserId(), &password, &userId);
        QByteArray record;
        const std::optional<QByteArray> uid =
            challenge->sendUserId() ? std::optional<QByteArray>(userId) : std::nullopt;
        if (Login::buildRecord(challenge->nonce, password, uid, random, &record) != Login::RecordError::None)
            die("credential too long", device);
        sendAll(fd, record, device);
        const qsizetype r = recvAtLeast(fd, rx, 8, sizeof rx, device);
        if (Login::readResult(QByteArrayView(rx, r)) != Login::Result::Accepted)
            die("login refused", device);
        ::close(fd);
    }
    const int fd = connectTo(t, t.loadPort, device);
    const qsizetype n = recvAtLeast(fd, rx, LoadPort::kChallengeSize, sizeof rx, device);
    if (!LoadPort::checkChallenge(QByteArrayView(rx, n)))
        die("bad load challenge", device);
    sendAll(fd, LoadPort::digest(QByteArrayView(rx, LoadPort::kChallengeSize)), device);
    *recordSize = int(recvRecord(fd, rx, sizeof rx, device));
    if (*recordSize != LoadPort::kFourAreaRecord && *recordSize != LoadPort::kFiveAreaRecord)
        die("the load port's record has an unexpected size", device);
    return fd;
}

enum class Stage : std::uint8_t
{
    Start, // start command out, "OK" awaited
    Frame, // a frame out, "OK" awaited
    End,   // end marker out, record awaited
    Area,  // area change out, record awaited
    Reset, // CPU reset out, the device's close awaited
    Done,
};

struct Device
{
    int fd = -1;
    Stage stage = Stage::Start;
    std::uint32_t block = 0; // frames sent
    std::uint16_t got = 0;   // bytes of the awaited reply so far
    std::uint16_t want = 0;  // its size
    char rx[LoadPort::kFiveAreaRecord + 16];
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_fleet_floor DEVICES IMAGE\n");
        return 2;
    }
    const auto t0 = Clock::now();
    const std::vector<Target> targets = readDevices(argv[1]);
    const char* path = argv[2];
    const int area = LoadPort::targetArea(QByteArrayView(path, qsizetype(std::strlen(path))));
    if (area == 0)
        die("the image's last character names no area");
    const char* pw = std::getenv("QB47LDX_PASSWORD");
    const char* user = std::getenv("QB47LDX_USER");
    const QByteArray credential = QByteArray(pw ? pw : "password") + '@' + QByteArray(user ? user : "admin");

    // The whole image in memory: every device reads the same bytes.
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st
    {
    };
    if (file < 0 || ::fstat(file, &st) != 0)
        die("open image");
    if (st.st_size < 0 || st.st_size > kMaxImage)
        die("image larger than 1 GiB");
    const long long size = st.st_size;
    QByteArray image(qsizetype(size), Qt::Uninitialized);
    for (long long off = 0; off < size;) {
        const ssize_t k = ::read(file, image.data() + off, size_t(size - off));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            die("read image");
        off += k;
    }
    ::close(file);
    const auto frames = std::uint32_t((size + LoadPort::kFrameData - 1) / LoadPort::kFrameData);

    // One load connection per device stays open through the transfer.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t need = rlim_t(targets.size()) + 32;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need)
            die("the hard open-file limit is below one descriptor per device");
        lim.rlim_cur = need;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            die("cannot raise the open-file limit");
    }

    std::vector<Device> devs(targets.size());
    int recordSize = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        int n = 0;
        devs[i].fd = login(targets[i], credential, long(i), &n);
        if (recordSize != 0 && n != recordSize)
            die("devices answer with records of different sizes", long(i));
        recordSize = n;
    }
    const auto t1 = Clock::now();

    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        die("epoll_create1");
    const QByteArray start = LoadPort::startCommand(LoadPort::startCode(area));
    const QByteArray end = LoadPort::endMarker();
    const QByteArray designate = LoadPort::areaChange(1);
    const QByteArray reset = LoadPort::cpuReset();
    for (std::size_t i = 0; i < devs.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = std::uint32_t(i);
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, devs[i].fd, &ev) != 0)
            die("epoll_ctl", long(i));
        devs[i].want = 2;
        sendAll(devs[i].fd, start, long(i));
    }

    QByteArray frame;
    frame.reserve(4 + LoadPort::kFrameData);
    std::uint64_t sentFrames = 0;
    std::size_t running = devs.size();
    std::vector<epoll_event> ready(1024);
    while (running > 0) {
        const int k = ::epoll_wait(ep, ready.data(), int(ready.size()), kReplyTimeoutMs);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            die(k == 0 ? "no answer from any device within 30 s" : "epoll_wait");
        for (int r = 0; r < k; ++r) {
            const std::uint32_t i = ready[std::size_t(r)].data.u32;
            Device& d = devs[i];
            const ssize_t n = ::recv(d.fd, d.rx + d.got, sizeof d.rx - d.got, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (d.stage == Stage::Reset) {
                // The device restarts and closes; anything it says before is of no interest.
                if (n > 0)
                    continue;
                ::close(d.fd); // also leaves the epoll set
                d.fd = -1;
                d.stage = Stage::Done;
                --running;
                continue;
            }
            if (n <= 0)
                die(n == 0 ? "connection closed" : "recv", long(i));
            d.got = std::uint16_t(d.got + n);
            if (d.got < d.want) {
                // A refusal instead of a record: no use waiting for the rest.
                if (d.got >= 2 && d.want > 2 && d.rx[0] == 'N' && d.rx[1] == 'G')
                    die("the device answered NG", long(i));
                continue;
            }
            if (d.got > d.want)
                die("a longer reply than expected", long(i));
            const QByteArrayView reply(d.rx, d.got);
            d.got = 0;
            switch (d.stage) {
            case Stage::Start:
            case Stage::Frame:
                if (!LoadPort::isOk(reply))
                    die(d.stage == Stage::Start ? "load start refused" : "frame refused", long(i));
                if (d.block < frames) {
                    const long long off = (long long)d.block * LoadPort::kFrameData;
                    const qsizetype len = qsizetype(std::min<long long>(LoadPort::kFrameData, size - off));
                    LoadPort::buildFrame(++d.block, QByteArrayView(image.constData() + off, len), &frame);
                    sendAll(d.fd, frame, long(i));
                    ++sentFrames;
                    d.stage = Stage::Frame;
                } else {
                    d.want = std::uint16_t(recordSize);
                    sendAll(d.fd, end, long(i));
                    d.stage = Stage::End;
                }
                break;
            case Stage::End:
                d.stage = Stage::Area;
                sendAll(d.fd, designate, long(i));
                break;
            case Stage::Area:
                if (LoadPort::readDeviceRecord(reply, int(reply.size())).activeArea != 1)
                    die("the device did not designate program area 1", long(i));
                d.stage = Stage::Reset;
                sendAll(d.fd, reset, long(i));
                break;
            case Stage::Reset:
            case Stage::Done:
                break;
            }
        }
    }
    ::close(ep);
    const auto t2 = Clock::now();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::printf("{\"devices\":%zu,\"frames\":%llu,\"frames_per_device\":%u,\"user_s\":%.6f,\"system_s\":%.6f,"
                "\"wall_s\":%.6f,\"login_s\":%.6f,\"transfer_s\":%.6f,\"max_rss_kib\":%ld}\n",
                devs.size(), (unsigned long long)sentFrames, frames, seconds(ru.ru_utime),
                seconds(ru.ru_stime), secs(t2 - t0), secs(t1 - t0), secs(t2 - t1), ru.ru_maxrss);
    return 0;
}

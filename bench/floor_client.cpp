// The protocol's floor: the same login, digest and frame exchange as the loader, with plain blocking
// sockets and nothing else — one round trip per frame. The benchmark compares the loader against it.
//
// bench_floor_client [--epoll] HOST UTILITY_PORT LOAD_PORT FILE
// --epoll: during the transfer each reply is awaited with epoll_wait and then read without blocking,
// as an event loop does; the rest is unchanged. The difference to the plain floor is what waiting for
// readiness costs, before any event loop or loader code runs.
// The password comes from QB47LDX_PASSWORD (default "password"), the user from QB47LDX_USER ("admin").
// Prints one JSON line: {"frames":N,"bytes":N,"login_us":N,"transfer_us":N,"total_us":N}.

#include "protocol/Codecs.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The transfer's replies: with an epoll descriptor, wait for readiness first.
int g_epoll = -1;

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "bench_floor_client: %s%s%s\n", what, errno ? ": " : "",
                 errno ? std::strerror(errno) : "");
    std::exit(1);
}

long long usSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

int connectTo(const char* host, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host, &a.sin_addr) != 1)
        die("bad address");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        die("connect");
    return fd;
}

void sendAll(int fd, const char* p, qsizetype n)
{
    while (n > 0) {
        const ssize_t k = ::send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            die("send");
        }
        p += k;
        n -= k;
    }
}

void sendAll(int fd, const QByteArray& b)
{
    sendAll(fd, b.constData(), b.size());
}

// One receive into `buf`; 0 means the peer closed.
qsizetype recvSome(int fd, char* buf, qsizetype cap)
{
    if (g_epoll >= 0) {
        epoll_event ev{};
        while (::epoll_wait(g_epoll, &ev, 1, -1) < 0) {
            if (errno != EINTR)
                die("epoll_wait");
        }
    }
    for (;;) {
        const ssize_t k = ::recv(fd, buf, static_cast<size_t>(cap), 0);
        if (k >= 0)
            return k;
        if (errno != EINTR)
            die("recv");
    }
}

// At least `want` bytes (more if they came in the same receipts), at most `cap`.
qsizetype recvAtLeast(int fd, char* buf, qsizetype want, qsizetype cap)
{
    qsizetype got = 0;
    while (got < want) {
        const qsizetype k = recvSome(fd, buf + got, cap - got);
        if (k == 0)
            die("connection closed early");
        got += k;
    }
    return got;
}

// A device record: a four-area record is complete at 130 bytes, a five-area one at 180; the device sends
// it in one piece, so after 130 bytes wait only briefly for the rest.
qsizetype recvRecord(int fd, char* buf, qsizetype cap)
{
    qsizetype got = recvAtLeast(fd, buf, LoadPort::kFourAreaRecord, cap);
    pollfd p{fd, POLLIN, 0};
    while (got<LoadPort::kFiveAreaRecord&& ::poll(&p, 1, 20)> 0) {
        const qsizetype k = recvSome(fd, buf + got, cap - got);
        if (k == 0)
            break;
        got += k;
    }
    return got;
}

} // namespace

int main(int argc, char** argv)
{
    const bool useEpoll = argc > 1 && std::strcmp(argv[1], "--epoll") == 0;
    if (useEpoll) {
        --argc;
        ++argv;
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_floor_client [--epoll] HOST UTILITY_PORT LOAD_PORT FILE\n");
        return 2;
    }
    const char* host = argv[1];
    const int utilityPort = std::atoi(argv[2]);
    const int loadPort = std::atoi(argv[3]);
    const char* path = argv[4];
    const char* pw = std::getenv("QB47LDX_PASSWORD");
    const char* user = std::getenv("QB47LDX_USER");
    const QByteArray credential = QByteArray(pw ? pw : "password") + '@' + QByteArray(user ? user : "admin");

    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        die("open file");
    const int targetArea = LoadPort::targetArea(QByteArrayView(path, qsizetype(std::strlen(path))));
    if (targetArea == 0)
        die("the file's last character names no area");

    const auto t0 = Clock::now();
    char rx[2048];

    // Utility port: challenge, password record, result.
    {
        const int fd = connectTo(host, utilityPort);
        const qsizetype n = recvAtLeast(fd, rx, Login::kChallengeSize, sizeof rx);
        const auto challenge = Login::checkChallenge(QByteArrayView(rx, n));
        if (!challenge)
            die("bad utility challenge");
        if (challenge->keyModeBits() != 0)
            die("key modes are not part of the benchmark");
        Login::RandomGenerator rng;
        const Login::Bytes16 random = Login::drawLoginRandom(rng, challenge->nonce[3]);
        QByteArray password, userId;
        Login::splitCredential(credential, challenge->sendUserId(), &password, &userId);
        QByteArray record;
        const std::optional<QByteArray> uid =
            challenge->sendUserId() ? std::optional<QByteArray>(userId) : std::nullopt;
        if (Login::buildRecord(challenge->nonce, password, uid, random, &record) != Login::RecordError::None)
            die("credential too long");
        sendAll(fd, record);
        const qsizetype r = recvAtLeast(fd, rx, 8, sizeof rx);
        if (Login::readResult(QByteArrayView(rx, r)) != Login::Result::Accepted)
            die("login refused");
        ::close(fd);
    }

    // Load port: challenge, digest, device record.
    const int fd = connectTo(host, loadPort);
    {
        const qsizetype n = recvAtLeast(fd, rx, LoadPort::kChallengeSize, sizeof rx);
        if (!LoadPort::checkChallenge(QByteArrayView(rx, n)))
            die("bad load challenge");
        sendAll(fd, LoadPort::digest(QByteArrayView(rx, LoadPort::kChallengeSize)));
        recvRecord(fd, rx, sizeof rx);
    }
    const long long loginUs = usSince(t0);
    if (useEpoll) {
        g_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (g_epoll < 0 || ::epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev) != 0 ||
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
            die("epoll");
    }

    // Transfer: start command, one frame per "OK", end marker, record; then the CPU reset.
    const auto t1 = Clock::now();
    sendAll(fd, LoadPort::startCommand(LoadPort::startCode(targetArea)));
    if (!LoadPort::isOk(QByteArrayView(rx, recvAtLeast(fd, rx, 2, sizeof rx))))
        die("load start refused");
    static char chunk[64 * 1024];
    QByteArray frame;
    frame.reserve(4 + LoadPort::kFrameData);
    std::uint32_t block = 0;
    long long bytes = 0;
    for (;;) {
        ssize_t got = ::read(file, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            die("read");
        }
        if (got == 0)
            break;
        for (ssize_t off = 0; off < got; off += LoadPort::kFrameData) {
            const qsizetype n = std::min<qsizetype>(LoadPort::kFrameData, got - off);
            LoadPort::buildFrame(++block, QByteArrayView(chunk + off, n), &frame);
            sendAll(fd, frame);
            if (!LoadPort::isOk(QByteArrayView(rx, recvAtLeast(fd, rx, 2, sizeof rx))))
                die("frame refused");
            bytes += n;
        }
    }
    sendAll(fd, LoadPort::endMarker());
    recvRecord(fd, rx, sizeof rx);
    const long long transferUs = usSince(t1);
    sendAll(fd, LoadPort::cpuReset());
    // The device restarts and closes the connection.
    while (recvSome(fd, rx, sizeof rx) > 0) {
    }
    ::close(fd);
    ::close(file);
    std::printf("{\"frames\":%u,\"bytes\":%lld,\"login_us\":%lld,\"transfer_us\":%lld,\"total_us\":%lld}\n",
                block, bytes, loginUs, transferUs, usSince(t0));
    return 0;
}

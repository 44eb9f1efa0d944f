#include "SimSocket.h"

#include <QHostAddress>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr qsizetype kReadChunk = 4096;
constexpr qsizetype kReadPerTurn = 65536; // a flood is read over several turns, never all at once

qint64 clockNs(clockid_t clock)
{
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
} // namespace

SimSocket::SimSocket(int fd, QObject* parent) : QObject(parent), m_fd(fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        m_peerAddress = QHostAddress(ntohl(peer.sin_addr.s_addr)).toString();
        m_peerPort = ntohs(peer.sin_port);
    }
    m_readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &SimSocket::onReadable);
}

SimSocket::~SimSocket()
{
    m_readNotifier.reset();
    m_writeNotifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

void SimSocket::takeInput(QByteArray* out)
{
    if (out->isEmpty())
        out->swap(m_in); // no copy; the buffers trade their storage
    else
        out->append(m_in);
    m_in.truncate(0);
}

void SimSocket::onReadable()
{
    bool ended = false;
    bool got = false;
    // Read into one buffer for all connections, so each keeps only the bytes it holds.
    static char scratch[kReadChunk];
    while (m_in.size() < kReadPerTurn) {
        iovec iov{scratch, sizeof scratch};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(m_fd, &msg, MSG_DONTWAIT);
        if (n > 0)
            m_in.append(scratch, n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            ended = true; // end of stream or a reset: the peer is gone
            break;
        }
        got = true;
        // The kernel's receive time, on the wall clock; moved to the monotonic clock the timers run on.
        // The wall clock is read between two monotonic readings, so a preemption between them does not
        // shift the result.
        const qint64 before = clockNs(CLOCK_MONOTONIC);
        const qint64 realNow = clockNs(CLOCK_REALTIME);
        const qint64 after = clockNs(CLOCK_MONOTONIC);
        qint64 arrival = after;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                const qint64 real = qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                arrival = qMin(after, real - (realNow - before / 2 - after / 2));
            }
        }
        m_arrivalNs = arrival;
        if (n < kReadChunk)
            break;
    }
    if (got && !m_closing)
        emit readyRead();
    if (ended && m_fd >= 0) {
        m_out.clear(); // nobody left to take it
        finish();
    }
}

void SimSocket::write(const char* data, qsizetype size)
{
    if (m_fd < 0 || size <= 0)
        return;
    if (m_out.isEmpty()) {
        const ssize_t n = ::send(m_fd, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == size)
            return;
        if (n > 0) {
            data += n;
            size -= n;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return; // the connection is broken; the read side reports its end
        }
    }
    m_out.append(data, size);
    if (!m_writeNotifier) {
        m_writeNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
        connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &SimSocket::onWritable);
    }
    m_writeNotifier->setEnabled(true);
}

void SimSocket::onWritable()
{
    const ssize_t n = ::send(m_fd, m_out.constData(), size_t(m_out.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
        m_out.remove(0, n);
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        m_out.clear();
    if (!m_out.isEmpty())
        return;
    m_writeNotifier->setEnabled(false);
    if (m_closing)
        finish();
}

void SimSocket::quickAck()
{
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void SimSocket::close()
{
    if (m_fd < 0 || m_closing)
        return;
    m_closing = true;
    m_readNotifier->setEnabled(false);
    if (m_out.isEmpty())
        finish();
}

void SimSocket::finish()
{
    if (m_fd < 0)
        return;
    // Possibly inside one of the notifiers' own signals: they go once it has returned.
    for (auto* n : {&m_readNotifier, &m_writeNotifier}) {
        if (*n) {
            (*n)->setEnabled(false);
            n->release()->deleteLater();
        }
    }
    ::close(m_fd);
    m_fd = -1;
    emit disconnected();
}

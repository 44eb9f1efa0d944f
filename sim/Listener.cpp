#include "Listener.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kBacklog = 16;
}

Listener::Listener(Accept onAccept)
    : m_onAccept(std::move(onAccept)), m_retry([this] {
          if (m_notifier)
              m_notifier->setEnabled(m_accepting);
      })
{
}

Listener::~Listener()
{
    close();
}

bool Listener::open(const QHostAddress& address, quint16 port, QString* error)
{
    close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // The port comes back after a reboot while its last connections are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address.toIPv4Address());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, kBacklog) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_fd = fd;
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    m_notifier->setEnabled(m_accepting);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { onReadable(); });
    return true;
}

void Listener::close()
{
    if (m_fd < 0)
        return;
    m_notifier.reset();
    m_retry.stop();
    // Connections waiting in the backlog are reset by the kernel: refused, as by a device that went away.
    ::close(m_fd);
    m_fd = -1;
}

void Listener::setAccepting(bool on)
{
    m_accepting = on;
    if (m_notifier)
        m_notifier->setEnabled(on);
}

void Listener::onReadable()
{
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            // Level-triggered: without a descriptor to spare the same readiness would come back at once.
            m_notifier->setEnabled(false);
            m_retry.startMs(100);
        }
        return;
    }
    m_onAccept(fd);
}

#include "cli/Interrupts.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The handler can reach nothing but these.
int g_pipe[2] = {-1, -1};

void onSignal(int sig)
{
    const int saved = errno;
    const char byte = char(sig);
    // A full pipe already holds more signals than we act on.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

void setHandler(void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

} // namespace

Interrupts::Interrupts(QObject* parent) : QObject(parent) {}

Interrupts::~Interrupts()
{
    if (g_pipe[0] < 0)
        return;
    setHandler(SIG_DFL);
    m_notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

bool Interrupts::install(QString* error)
{
    if (g_pipe[0] >= 0)
        return true;
    if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        *error = QStringLiteral("signal pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &Interrupts::onReadable);
    setHandler(onSignal);
    return true;
}

void Interrupts::onReadable()
{
    char bytes[16];
    ssize_t n = 0;
    while ((n = ::read(g_pipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n && m_count < 2; ++i) {
            ++m_count;
            if (m_count == 2)
                setHandler(SIG_DFL);
            emit interrupted(m_count);
        }
    }
}

#include "cli/Interrupts.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace {

// The handler can reach nothing but these.
int g_pipe[2] = {-1, -1};

// Wrappers pass one interrupt on more than once (timeout(1) signals the child and then its whole
// process group): signals this close together are one.
constexpr qint64 kSameInterruptMs = 250;

qint64 monotonicMs()
{
    struct timespec ts = {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void onSignal(int)
{
    const int saved = errno;
    // When it arrived, as one write (atomic on a pipe); a full pipe already holds more than we act on.
    const qint64 ms = monotonicMs();
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &ms, sizeof ms);
    errno = saved;
}

// A hang-up (the terminal went away, the session ended) is an interrupt like the other two.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// What each signal did before install(): restored on destruction.
struct sigaction g_before[std::size(kSignals)];
// A hang-up ignored at start (nohup) stays ignored: the one who started the run asked for that.
bool g_ignored[std::size(kSignals)] = {};

void setHandler(void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        if (!g_ignored[i])
            ::sigaction(kSignals[i], &sa, nullptr);
    }
}

} // namespace

Interrupts::Interrupts(QObject* parent) : QObject(parent) {}

Interrupts::~Interrupts()
{
    if (g_pipe[0] < 0)
        return;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &g_before[i], nullptr);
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
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], nullptr, &g_before[i]);
        g_ignored[i] = kSignals[i] == SIGHUP && (g_before[i].sa_flags & SA_SIGINFO) == 0 &&
                       g_before[i].sa_handler == SIG_IGN;
    }
    setHandler(onSignal);
    return true;
}

void Interrupts::onReadable()
{
    qint64 times[16];
    ssize_t n = 0;
    // Whole records only: each was written at once and the buffer is a multiple of their size.
    while ((n = ::read(g_pipe[0], times, sizeof times)) > 0) {
        for (ssize_t i = 0; i < n / ssize_t(sizeof(qint64)) && m_count < 2; ++i) {
            if (m_count > 0 && times[i] - m_lastMs < kSameInterruptMs)
                continue;
            m_lastMs = times[i];
            ++m_count;
            if (m_count == 2)
                setHandler(SIG_DFL);
            emit interrupted(m_count);
        }
    }
}

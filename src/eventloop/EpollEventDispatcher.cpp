#include "eventloop/EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Every ready socket of a fleet of a thousand devices in one wake-up.
constexpr int kMaxEvents = 1024;
// Timers due in one turn that are sorted without an allocation (a loop holds a few timers).
constexpr int kFewTimers = 16;
constexpr qint64 kNsPerMs = 1000000;

// Which notifier types an epoll report wakes (as Qt's UNIX dispatcher maps poll's bits).
constexpr std::uint32_t kReadBits = EPOLLIN | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kWriteBits = EPOLLOUT | EPOLLERR;
constexpr std::uint32_t kExceptionBits = EPOLLPRI;

std::uint32_t typeBit(QSocketNotifier::Type type)
{
    return 1u << static_cast<int>(type);
}

} // namespace

// One turn's ready descriptors, on the stack of processEvents.
struct EpollEventDispatcher::Turn
{
    Ready items[kMaxEvents];
    int count = 0;
};

EpollEventDispatcher::EpollEventDispatcher(QObject* parent) : QAbstractEventDispatcher(parent)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wakeFd < 0)
        qFatal("EpollEventDispatcher: cannot create the epoll or event descriptor");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_wakeFd;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &ev) != 0)
        qFatal("EpollEventDispatcher: cannot watch the event descriptor");
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    ::close(m_wakeFd);
    ::close(m_epoll);
}

qint64 EpollEventDispatcher::nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// --- socket notifiers -------------------------------------------------------------------------------

QSocketNotifier** EpollEventDispatcher::slotFor(FdEntry& entry, QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return &entry.read;
    case QSocketNotifier::Write:
        return &entry.write;
    case QSocketNotifier::Exception:
        return &entry.exception;
    }
    return &entry.read;
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    if (fd < 0)
        return;
    if (static_cast<std::size_t>(fd) >= m_fds.size())
        m_fds.resize(static_cast<std::size_t>(fd) + 1);
    QSocketNotifier** slot = slotFor(m_fds[static_cast<std::size_t>(fd)], notifier->type());
    if (*slot && *slot != notifier)
        qWarning("EpollEventDispatcher: a second notifier of one type for socket %d replaces the first", fd);
    *slot = notifier;
    updateEpoll(fd);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    if (fd < 0 || static_cast<std::size_t>(fd) >= m_fds.size())
        return;
    QSocketNotifier** slot = slotFor(m_fds[static_cast<std::size_t>(fd)], notifier->type());
    if (*slot != notifier)
        return;
    *slot = nullptr;
    updateEpoll(fd);
    // No event of a turn in progress reaches it any more (its descriptor may even be reused by then).
    const std::uint32_t bit = typeBit(notifier->type());
    for (Turn* turn : m_turns) {
        for (int i = 0; i < turn->count; ++i) {
            if (turn->items[i].fd == fd)
                turn->items[i].types &= ~bit;
        }
    }
}

void EpollEventDispatcher::updateEpoll(int fd)
{
    FdEntry& e = m_fds[static_cast<std::size_t>(fd)];
    const std::uint32_t want =
        (e.read ? EPOLLIN : 0u) | (e.write ? EPOLLOUT : 0u) | (e.exception ? EPOLLPRI : 0u);
    if (want == e.registered)
        return;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = fd;
    if (want == 0) {
        // Fails harmlessly when the descriptor was closed first: the kernel has dropped it already.
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &ev);
    } else if (e.registered == 0) {
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
            ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
    } else if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
        // Closed and opened again under the same number: the kernel forgot the old one.
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    e.registered = want;
}

int EpollEventDispatcher::activateNotifiers(Turn& turn)
{
    int activated = 0;
    for (int i = 0; i < turn.count; ++i) {
        for (QSocketNotifier::Type type :
             {QSocketNotifier::Read, QSocketNotifier::Write, QSocketNotifier::Exception}) {
            // Read each time: an earlier handler of this turn may have changed the registrations.
            const Ready& r = turn.items[i];
            if ((r.types & typeBit(type)) == 0)
                continue;
            QSocketNotifier* notifier = *slotFor(m_fds[static_cast<std::size_t>(r.fd)], type);
            if (!notifier)
                continue;
            turn.items[i].types &= ~typeBit(type);
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent(notifier, &event);
            ++activated;
        }
    }
    return activated;
}

// --- timers -----------------------------------------------------------------------------------------

EpollEventDispatcher::Timer* EpollEventDispatcher::findTimer(int timerId)
{
    for (Timer& t : m_timers) {
        if (t.id == timerId)
            return &t;
    }
    return nullptr;
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject* object)
{
    Timer t;
    t.id = timerId;
    t.intervalMs = std::max<qint64>(interval, 0);
    t.type = timerType;
    t.object = object;
    t.deadlineNs = nowNs() + t.intervalMs * kNsPerMs;
    m_timers.push_back(t);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto it =
        std::find_if(m_timers.begin(), m_timers.end(), [&](const Timer& t) { return t.id == timerId; });
    if (it == m_timers.end())
        return false;
    m_timers.erase(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object)
{
    const auto before = m_timers.size();
    m_timers.erase(
        std::remove_if(m_timers.begin(), m_timers.end(), [&](const Timer& t) { return t.object == object; }),
        m_timers.end());
    return m_timers.size() != before;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> list;
    for (const Timer& t : m_timers) {
        if (t.object == object)
            list.append(TimerInfo(t.id, static_cast<int>(t.intervalMs), t.type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const Timer* t = findTimer(timerId);
    if (!t)
        return -1;
    const qint64 left = std::max<qint64>(t->deadlineNs - nowNs(), 0);
    return static_cast<int>(std::min<qint64>((left + kNsPerMs / 2) / kNsPerMs, INT_MAX));
}

int EpollEventDispatcher::timeoutMs(bool canWait) const
{
    if (!canWait)
        return 0;
    qint64 first = -1;
    for (const Timer& t : m_timers) {
        // A timer whose handler is still running (a nested loop) does not wake that loop.
        if (!t.inHandler && (first < 0 || t.deadlineNs < first))
            first = t.deadlineNs;
    }
    if (first < 0)
        return -1;
    const qint64 left = first - nowNs();
    if (left <= 0)
        return 0;
    // Rounded up: waking before the deadline would only wait again.
    return static_cast<int>(std::min<qint64>((left + kNsPerMs - 1) / kNsPerMs, INT_MAX));
}

int EpollEventDispatcher::activateTimers()
{
    if (m_timers.empty())
        return 0;
    const qint64 now = nowNs();
    std::pair<qint64, int> few[kFewTimers];
    std::vector<std::pair<qint64, int>> many;
    int count = 0;
    for (const Timer& t : m_timers) {
        if (t.inHandler || t.deadlineNs > now)
            continue;
        if (count < kFewTimers) {
            few[count++] = {t.deadlineNs, t.id};
            continue;
        }
        if (many.empty())
            many.assign(few, few + count);
        many.emplace_back(t.deadlineNs, t.id);
    }
    std::pair<qint64, int>* first = many.empty() ? few : many.data();
    std::pair<qint64, int>* last = many.empty() ? few + count : many.data() + many.size();
    std::sort(first, last);
    int activated = 0;
    for (auto* it = first; it != last; ++it) {
        const int id = it->second;
        Timer* t = findTimer(id);
        if (!t || t->inHandler)
            continue; // stopped, or started again, by an earlier handler of this turn
        // The next deadline first, so the handler sees it; a late timer skips what it missed.
        t->deadlineNs += t->intervalMs * kNsPerMs;
        if (t->deadlineNs < now)
            t->deadlineNs = now + t->intervalMs * kNsPerMs;
        t->inHandler = true;
        QObject* object = t->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        if ((t = findTimer(id)))
            t->inHandler = false;
        ++activated;
    }
    return activated;
}

// --- the turn of the loop ---------------------------------------------------------------------------

void EpollEventDispatcher::connectNotify(const QMetaMethod& signal)
{
    // awake and aboutToBlock go out once anybody has listened: an emission nobody hears still costs,
    // on every turn. (Never reset: a later disconnect only costs.)
    if (signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::awake) ||
        signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::aboutToBlock))
        m_signalsHeard = true;
    QAbstractEventDispatcher::connectNotify(signal);
}

void EpollEventDispatcher::wakeUp()
{
    if (!m_wakePending.exchange(true, std::memory_order_acq_rel))
        ::eventfd_write(m_wakeFd, 1);
}

void EpollEventDispatcher::interrupt()
{
    m_interrupted.store(true, std::memory_order_release);
    wakeUp();
}

// Waits for readiness and records every ready socket of this wake-up in the turn, with the notifier
// types each is ready for. True when the wake-up descriptor was among them.
bool EpollEventDispatcher::waitReady(int timeout, Turn* turn)
{
    epoll_event ready[kMaxEvents];
    int n;
    do {
        n = ::epoll_wait(m_epoll, ready, kMaxEvents, timeout);
    } while (n < 0 && errno == EINTR && (timeout = 0, true));
    bool wakeSeen = false;
    for (int i = 0; i < n; ++i) {
        const int fd = ready[i].data.fd;
        const std::uint32_t bits = ready[i].events;
        if (fd == m_wakeFd) {
            wakeSeen = true;
            continue;
        }
        std::uint32_t types = 0;
        if (bits & kReadBits)
            types |= typeBit(QSocketNotifier::Read);
        if (bits & kWriteBits)
            types |= typeBit(QSocketNotifier::Write);
        if (bits & kExceptionBits)
            types |= typeBit(QSocketNotifier::Exception);
        // A hang-up with only a write notifier goes to it: left unanswered it would be reported on every
        // turn.
        const FdEntry& e = m_fds[static_cast<std::size_t>(fd)];
        if ((bits & EPOLLHUP) && !e.read && e.write)
            types |= typeBit(QSocketNotifier::Write);
        turn->items[turn->count++] = Ready{fd, types};
    }
    return wakeSeen;
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false, std::memory_order_relaxed);
    if (m_signalsHeard)
        emit awake();
    QCoreApplication::sendPostedEvents();

    const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool includeNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool canWait =
        (flags & QEventLoop::WaitForMoreEvents) && !m_interrupted.load(std::memory_order_acquire);
    if (canWait && m_signalsHeard)
        emit aboutToBlock();
    if (m_interrupted.load(std::memory_order_acquire))
        return false;

    const int timeout = includeTimers ? timeoutMs(canWait) : (canWait ? -1 : 0);
    Turn turn;
    int events = 0;
    bool wakeSeen = false;
    if (includeNotifiers) {
        wakeSeen = waitReady(timeout, &turn);
    } else {
        // Only the wake-up counts: socket readiness would end every wait and then be left alone.
        pollfd p{m_wakeFd, POLLIN, 0};
        wakeSeen = ::poll(&p, 1, timeout) > 0;
    }
    if (wakeSeen) {
        // Read the wake-up before the flag goes down: an event posted in between is sent at the start of
        // the next turn.
        eventfd_t value = 0;
        ::eventfd_read(m_wakeFd, &value);
        m_wakePending.store(false, std::memory_order_release);
        ++events;
    }

    m_turns.push_back(&turn);
    struct PopTurn
    {
        std::vector<Turn*>& turns;
        ~PopTurn() { turns.pop_back(); }
    } pop{m_turns};
    if (includeTimers)
        events += activateTimers();
    if (includeNotifiers)
        events += activateNotifiers(turn);
    return events > 0;
}

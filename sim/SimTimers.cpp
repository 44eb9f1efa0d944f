/*
 * Keeps every active SimTimer in a binary min-heap ordered by deadline, then by start order, and
 * each timer records its heap slot so it can be removed from any position. One timerfd is armed
 * m_spinNs before the earliest deadline. onExpired spins on the clock for the rest of the wait,
 * then runs what is due. SimTimer reaches the heap through the static instance, so a start made
 * before one exists does nothing.
 */
#include "SimTimers.h"

#include <QSocketNotifier>

#include <cerrno>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

SimTimers* SimTimers::s_instance = nullptr;

SimTimers::SimTimers(qint64 spinNs) : m_spinNs(qMax<qint64>(spinNs, 0))
{
    m_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd >= 0) {
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { onExpired(); });
    }
    s_instance = this;
}

SimTimers::~SimTimers()
{
    // Marks the timers still pending as stopped, so a SimTimer outliving this object does not try
    // to remove itself from a heap that is gone.
    for (SimTimer* t : m_heap)
        t->m_index = SimTimer::kNone;
    m_heap.clear();
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    if (s_instance == this)
        s_instance = nullptr;
}

qint64 SimTimers::nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool SimTimers::earlier(const SimTimer* a, const SimTimer* b) const
{
    // Ties go to the lower sequence: two timers due at 5000 ns with sequences 3 and 7 fire 3
    // first.
    return a->m_deadline != b->m_deadline ? a->m_deadline < b->m_deadline : a->m_sequence < b->m_sequence;
}

void SimTimers::place(std::size_t i, SimTimer* timer)
{
    m_heap[i] = timer;
    timer->m_index = i;
}

void SimTimers::siftUp(std::size_t i)
{
    SimTimer* t = m_heap[i];
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (!earlier(t, m_heap[parent]))
            break;
        place(i, m_heap[parent]);
        i = parent;
    }
    place(i, t);
}

void SimTimers::siftDown(std::size_t i)
{
    SimTimer* t = m_heap[i];
    const std::size_t n = m_heap.size();
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= n)
            break;
        if (child + 1 < n && earlier(m_heap[child + 1], m_heap[child]))
            ++child;
        if (!earlier(m_heap[child], t))
            break;
        place(i, m_heap[child]);
        i = child;
    }
    place(i, t);
}

void SimTimers::add(SimTimer* timer)
{
    timer->m_sequence = ++m_sequence;
    m_heap.push_back(timer);
    siftUp(m_heap.size() - 1);
    // Re-armed only when the new deadline comes first; a later one is found when the earlier fires.
    if (m_armedFor == 0 || timer->m_deadline - m_spinNs < m_armedFor)
        arm(timer->m_deadline - m_spinNs);
}

void SimTimers::remove(SimTimer* timer)
{
    // The timerfd stays armed: an early wake-up finds nothing due and arms for the next.
    const std::size_t i = timer->m_index;
    timer->m_index = SimTimer::kNone;
    // The last entry fills the freed slot. It sifts up if it now comes before its parent,
    // otherwise down.
    SimTimer* last = m_heap.back();
    m_heap.pop_back();
    if (last == timer)
        return;
    place(i, last);
    if (i > 0 && earlier(last, m_heap[(i - 1) / 2]))
        siftUp(i);
    else
        siftDown(i);
}

void SimTimers::arm(qint64 deadlineNs)
{
    if (m_fd < 0)
        return;
    itimerspec spec{};
    const qint64 at = qMax<qint64>(deadlineNs, 1); // zero would disarm
    // The time is absolute on CLOCK_MONOTONIC, the same clock nowNs reads.
    spec.it_value.tv_sec = time_t(at / 1000000000);
    spec.it_value.tv_nsec = long(at % 1000000000);
    if (::timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0)
        m_armedFor = at;
}

void SimTimers::onExpired()
{
    std::uint64_t expirations = 0;
    // The read clears the descriptor's readiness, so the notifier does not fire again at once.
    [[maybe_unused]] const ssize_t n = ::read(m_fd, &expirations, sizeof expirations);
    // A fired one-shot timerfd is disarmed, so the next add must arm it.
    m_armedFor = 0;
    if (m_heap.empty())
        return;
    qint64 now = nowNs();
    const qint64 first = m_heap.front()->m_deadline;
    if (first > now) {
        // With a 100 µs spin, a timer due in 300 µs re-arms for 200 µs from now, while one due in
        // 50 µs is waited out here.
        if (first - now > m_spinNs) {
            arm(first - m_spinNs); // armed for a timer since stopped
            return;
        }
        while (now < first)
            now = nowNs();
    }
    // Only what is due now: a timer set again from its own handler waits for the next wake-up.
    while (!m_heap.empty() && m_heap.front()->m_deadline <= now) {
        SimTimer* t = m_heap.front();
        remove(t);
        // The front is read again on each pass because the handler may change the heap.
        t->m_onTimeout(); // may delete t, start or stop any timer
    }
    if (!m_heap.empty() && (m_armedFor == 0 || m_heap.front()->m_deadline - m_spinNs < m_armedFor))
        arm(m_heap.front()->m_deadline - m_spinNs);
}

void SimTimer::startAtNs(qint64 deadlineNs)
{
    SimTimers* timers = SimTimers::instance();
    if (!timers)
        return;
    // A restart takes the timer out first, so it sits in the heap once and gets a new sequence.
    if (isActive())
        timers->remove(this);
    m_deadline = deadlineNs;
    timers->add(this);
}

void SimTimer::stop()
{
    if (isActive() && SimTimers::instance())
        SimTimers::instance()->remove(this);
    m_index = kNone;
}

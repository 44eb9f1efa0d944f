#pragma once

// Timers of the simulated devices, precise to microseconds: one timerfd for the whole process, armed for
// the earliest deadline of a heap of one-shot timers, and read through the process's epoll loop like any
// socket. Qt's timers count whole milliseconds and may wake a millisecond late; a device that answers
// "1 ms later" has to answer 1 ms later.

#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
class SimTimer;

class SimTimers
{
public:
    // `spinNs`: how long before a deadline the process wakes, to wait out the rest on the CPU. A wake-up
    // from epoll takes some tens of microseconds, more on a busy machine; the spin takes that out of
    // the answer's time. 0: wake at the deadline.
    explicit SimTimers(qint64 spinNs = 0);
    ~SimTimers();
    SimTimers(const SimTimers&) = delete;
    SimTimers& operator=(const SimTimers&) = delete;

    // The process's one instance (made by main after the application object); nullptr before.
    static SimTimers* instance() { return s_instance; }
    static qint64 nowNs(); // CLOCK_MONOTONIC
    bool isValid() const { return m_fd >= 0; }
    std::size_t pending() const { return m_heap.size(); }

private:
    friend class SimTimer;
    void add(SimTimer* timer);
    void remove(SimTimer* timer);
    void onExpired();
    void arm(qint64 deadlineNs);
    bool earlier(const SimTimer* a, const SimTimer* b) const;
    void place(std::size_t i, SimTimer* timer);
    void siftUp(std::size_t i);
    void siftDown(std::size_t i);

    static SimTimers* s_instance;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::vector<SimTimer*> m_heap; // each timer knows its index, so stop() is O(log n)
    qint64 m_spinNs = 0;
    qint64 m_armedFor = 0;        // wake-up time the timerfd holds; 0: not armed
    std::uint64_t m_sequence = 0; // equal deadlines fire in the order they were set
};

// A one-shot timer on SimTimers. Cheap to hold: no QObject, nothing registered while it is stopped.
class SimTimer
{
public:
    explicit SimTimer(std::function<void()> onTimeout) : m_onTimeout(std::move(onTimeout)) {}
    ~SimTimer() { stop(); }
    SimTimer(const SimTimer&) = delete;
    SimTimer& operator=(const SimTimer&) = delete;

    void startAtNs(qint64 deadlineNs);
    void startNs(qint64 delayNs) { startAtNs(SimTimers::nowNs() + delayNs); }
    void startMs(qint64 delayMs) { startNs(delayMs * 1000000); }
    void stop();
    bool isActive() const { return m_index != kNone; }
    qint64 deadlineNs() const { return m_deadline; }

private:
    friend class SimTimers;
    static constexpr std::size_t kNone = ~std::size_t(0);
    std::function<void()> m_onTimeout;
    qint64 m_deadline = 0;
    std::uint64_t m_sequence = 0;
    std::size_t m_index = kNone;
};

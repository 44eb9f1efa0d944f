#pragma once

#include <QAbstractEventDispatcher>
#include <QList>
#include <QSocketNotifier>

#include <atomic>
#include <cstdint>
#include <vector>

// Event dispatcher for the programs without a window (qb47ldx-cli, qb47ldx-devsim) on Linux's epoll.
// Qt's own dispatchers rebuild and poll the whole list of socket notifiers on every turn of the loop,
// which costs per turn in proportion to the sockets a process holds; epoll keeps the list in the kernel
// and reports only what is ready. A device transfer is one turn per frame and a fleet holds hundreds of
// sockets, so the turn's own cost is what limits both.
//
// Semantics follow Qt's UNIX dispatcher: level-triggered notifiers (read on input, hang-up or error;
// write on output or error; exception on priority data), a notifier disabled or deleted during a turn
// gets no event of that turn, timers fire in deadline order at most once per turn and never inside
// their own handler, posted events are sent at the start of each turn. Install it before the
// application object: QCoreApplication::setEventDispatcher(new EpollEventDispatcher).
class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit EpollEventDispatcher(QObject* parent = nullptr);
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    struct FdEntry
    {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
        QSocketNotifier* exception = nullptr;
        std::uint32_t registered = 0; // the epoll mask the kernel holds for this descriptor
    };
    struct Timer
    {
        int id = 0;
        qint64 intervalMs = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject* object = nullptr;
        qint64 deadlineNs = 0;
        bool inHandler = false;
    };
    // A descriptor the kernel reported in this turn and the notifier types still to be told; a notifier
    // that goes away during the turn clears its bit.
    struct Ready
    {
        int fd;
        std::uint32_t types;
    };
    struct Turn;

    static qint64 nowNs();
    static QSocketNotifier** slotFor(FdEntry& entry, QSocketNotifier::Type type);
    void updateEpoll(int fd);
    int timeoutMs(bool canWait) const;
    int activateTimers();
    int activateNotifiers(Turn& turn);
    bool waitReady(int timeout, Turn* turn);
    Timer* findTimer(int timerId);

    int m_epoll = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_interrupted{false};
    bool m_signalsHeard = false; // awake or aboutToBlock has had a listener
    std::vector<FdEntry> m_fds;
    std::vector<Timer> m_timers;
    // The ready lists of the turns in progress (a handler may run a nested event loop).
    std::vector<Turn*> m_turns;
};

// The epoll event dispatcher under a real application: timers, posted events, socket notifiers and the
// changes handlers make to them in the middle of a turn.
#include "eventloop/EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWait = 5000;

// A connected pair of stream sockets, closed at the end.
struct Pair
{
    int fd[2] = {-1, -1};
    Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
    ~Pair()
    {
        for (int f : fd) {
            if (f >= 0)
                ::close(f);
        }
    }
    void send(const char* bytes) const { QVERIFY(::write(fd[1], bytes, std::strlen(bytes)) > 0); }
    QByteArray drain() const
    {
        char buf[256];
        const ssize_t n = ::read(fd[0], buf, sizeof buf);
        return n > 0 ? QByteArray(buf, n) : QByteArray();
    }
};

} // namespace

class TestEpollEventDispatcher : public QObject
{
    Q_OBJECT
private slots:
    void isInstalled() { QVERIFY(qobject_cast<EpollEventDispatcher*>(QAbstractEventDispatcher::instance())); }

    // Emitted once somebody listens (the dispatcher leaves them out while nobody does).
    void awakeAndAboutToBlockReachListeners()
    {
        auto* d = QAbstractEventDispatcher::instance();
        int awake = 0;
        int aboutToBlock = 0;
        QObject context; // its end disconnects both
        connect(d, &QAbstractEventDispatcher::awake, &context, [&] { ++awake; });
        connect(d, &QAbstractEventDispatcher::aboutToBlock, &context, [&] { ++aboutToBlock; });
        QEventLoop loop; // a loop that waits, unlike qWait
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
        QVERIFY(awake > 0);
        QVERIFY(aboutToBlock > 0);
    }

    void timersFireOnTimeAndStop()
    {
        QElapsedTimer clock;
        clock.start();
        qint64 singleAt = -1;
        QTimer::singleShot(60, this, [&] { singleAt = clock.elapsed(); });
        int ticks = 0;
        QTimer repeating;
        repeating.setTimerType(Qt::PreciseTimer);
        connect(&repeating, &QTimer::timeout, this, [&] {
            if (++ticks == 3)
                repeating.stop();
        });
        repeating.start(20);
        const int id = repeating.timerId();
        QVERIFY(QAbstractEventDispatcher::instance()->remainingTime(id) <= 20);
        const auto timers = QAbstractEventDispatcher::instance()->registeredTimers(&repeating);
        QCOMPARE(timers.size(), 1);
        QCOMPARE(timers.first().interval, 20);
        QTRY_VERIFY_WITH_TIMEOUT(singleAt >= 0 && ticks == 3, kWait);
        QVERIFY2(singleAt >= 60, qPrintable(QString::number(singleAt)));
        QCOMPARE(QAbstractEventDispatcher::instance()->remainingTime(id), -1);
        QTest::qWait(80);
        QCOMPARE(ticks, 3);
    }

    // A zero timer fires once per turn and leaves room for sockets.
    void zeroTimerDoesNotStarveSockets()
    {
        Pair p;
        int turns = 0;
        QTimer zero;
        connect(&zero, &QTimer::timeout, this, [&] { ++turns; });
        zero.start(0);
        QByteArray got;
        QSocketNotifier reader(p.fd[0], QSocketNotifier::Read);
        connect(&reader, &QSocketNotifier::activated, this, [&] { got += p.drain(); });
        p.send("ping");
        QTRY_COMPARE_WITH_TIMEOUT(got, QByteArray("ping"), kWait);
        QVERIFY(turns > 0);
    }

    void postedEventsWakeTheLoop()
    {
        // From this thread, and from another one while the loop waits with nothing else to do.
        QEventLoop loop;
        bool local = false;
        QMetaObject::invokeMethod(
            this, [&] { local = true; }, Qt::QueuedConnection);
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            QMetaObject::invokeMethod(
                &loop, [&] { loop.quit(); }, Qt::QueuedConnection);
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        bool timedOut = false;
        connect(&watchdog, &QTimer::timeout, this, [&] {
            timedOut = true;
            loop.quit();
        });
        watchdog.start(kWait);
        loop.exec();
        other.join();
        QVERIFY(local);
        QVERIFY(!timedOut);
    }

    void interruptEndsAWait()
    {
        std::thread other([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread())->interrupt();
        });
        QElapsedTimer clock;
        clock.start();
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::WaitForMoreEvents);
        other.join();
        QVERIFY(clock.elapsed() < kWait);
    }

    // Timers due together fire in deadline order, once each, also more of them than the turn sorts
    // without allocating.
    void dueTimersFireInDeadlineOrder_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("few") << 5;
        QTest::newRow("many") << 40;
    }
    void dueTimersFireInDeadlineOrder()
    {
        QFETCH(int, count);
        QList<int> fired;
        std::vector<std::unique_ptr<QTimer>> timers;
        // Started latest deadline first, so the order of starting is not the order of firing.
        for (int i = count - 1; i >= 0; --i) {
            auto t = std::make_unique<QTimer>();
            t->setSingleShot(true);
            t->setTimerType(Qt::PreciseTimer);
            connect(t.get(), &QTimer::timeout, this, [&fired, i] { fired.append(i); });
            t->start(i);
            timers.push_back(std::move(t));
        }
        QThread::msleep(count + 5); // every one due before the loop turns
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
        QList<int> expected;
        for (int i = 0; i < count; ++i)
            expected.append(i);
        QCOMPARE(fired, expected);
    }

    // Every socket that is ready is served in one turn, also a fleet's worth of them.
    void everyReadySocketInOneTurn()
    {
        constexpr int kSockets = 400; // more than a turn used to take, within 1,024 open files
        std::vector<std::unique_ptr<Pair>> pairs;
        std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
        int served = 0;
        for (int i = 0; i < kSockets; ++i) {
            pairs.push_back(std::make_unique<Pair>());
            Pair* p = pairs.back().get();
            QVERIFY(p->fd[0] >= 0);
            notifiers.push_back(std::make_unique<QSocketNotifier>(p->fd[0], QSocketNotifier::Read));
            connect(notifiers.back().get(), &QSocketNotifier::activated, this, [&served, p] {
                ++served;
                p->drain();
            });
            p->send("x");
        }
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
        QCOMPARE(served, kSockets);
    }

    // Read on data and on the peer's close; write while there is room; nothing while disabled.
    void notifiersFollowReadiness()
    {
        Pair p;
        int reads = 0;
        QSocketNotifier reader(p.fd[0], QSocketNotifier::Read);
        connect(&reader, &QSocketNotifier::activated, this, [&] {
            ++reads;
            p.drain();
        });
        int writes = 0;
        QSocketNotifier writer(p.fd[0], QSocketNotifier::Write);
        connect(&writer, &QSocketNotifier::activated, this, [&] {
            ++writes;
            writer.setEnabled(false);
        });
        QTRY_COMPARE_WITH_TIMEOUT(writes, 1, kWait);
        p.send("a");
        QTRY_COMPARE_WITH_TIMEOUT(reads, 1, kWait);
        reader.setEnabled(false);
        p.send("b");
        QTest::qWait(30);
        QCOMPARE(reads, 1);
        reader.setEnabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(reads, 2, kWait);
        ::close(p.fd[1]);
        p.fd[1] = -1;
        QTRY_VERIFY_WITH_TIMEOUT(reads >= 3, kWait); // the hang-up
        reader.setEnabled(false);
    }

    // Two sockets ready in one turn: the first handler disables, or deletes, the second's notifier,
    // which then hears nothing of that turn.
    void changesWithinATurn_data()
    {
        QTest::addColumn<bool>("deleteIt");
        QTest::newRow("disabled") << false;
        QTest::newRow("deleted") << true;
    }
    void changesWithinATurn()
    {
        QFETCH(bool, deleteIt);
        Pair a;
        Pair b;
        auto second = std::make_unique<QSocketNotifier>(b.fd[0], QSocketNotifier::Read);
        auto first = std::make_unique<QSocketNotifier>(a.fd[0], QSocketNotifier::Read);
        int firstCalls = 0;
        int secondCalls = 0;
        const auto onFirst = [&] {
            ++firstCalls;
            a.drain();
            if (second && secondCalls == 0) {
                if (deleteIt)
                    second.reset();
                else
                    second->setEnabled(false);
            }
        };
        const auto onSecond = [&] {
            ++secondCalls;
            b.drain();
            first->setEnabled(false);
        };
        connect(first.get(), &QSocketNotifier::activated, this, onFirst);
        connect(second.get(), &QSocketNotifier::activated, this, onSecond);
        a.send("x");
        b.send("y");
        // Both ready before the loop turns; whichever runs first silences the other for that turn.
        QTRY_VERIFY_WITH_TIMEOUT(firstCalls + secondCalls >= 1, kWait);
        QTest::qWait(30);
        QCOMPARE(firstCalls + secondCalls, 1);
    }

    // The first handler closes the second socket and opens another one under the same number, with a
    // notifier of its own: the closed socket's readiness of this turn must not reach the new one.
    void descriptorReusedWithinATurn()
    {
        Pair a;
        Pair b;
        Pair c;
        auto second = std::make_unique<QSocketNotifier>(b.fd[0], QSocketNotifier::Read);
        QSocketNotifier first(a.fd[0], QSocketNotifier::Read);
        std::unique_ptr<QSocketNotifier> reused;
        int secondCalls = 0;
        int reusedCalls = 0;
        connect(second.get(), &QSocketNotifier::activated, this, [&] { ++secondCalls; });
        connect(&first, &QSocketNotifier::activated, this, [&] {
            a.drain();
            first.setEnabled(false);
            if (!second)
                return;
            const int number = b.fd[0];
            second.reset();
            ::close(number);
            QCOMPARE(::dup2(c.fd[0], number), number); // c's quiet end, under b's number
            reused = std::make_unique<QSocketNotifier>(number, QSocketNotifier::Read);
            connect(reused.get(), &QSocketNotifier::activated, this, [&] { ++reusedCalls; });
        });
        a.send("x");
        b.send("y");
        QTRY_VERIFY_WITH_TIMEOUT(reused || secondCalls > 0, kWait);
        QTest::qWait(30);
        if (secondCalls > 0)
            QSKIP("the second socket's handler ran first; nothing was reused");
        QCOMPARE(reusedCalls, 0);
    }

    // A timer whose handler runs a nested loop is not fired again inside it.
    void timerNotReenteredFromNestedLoop()
    {
        int depth = 0;
        int maxDepth = 0;
        int calls = 0;
        QTimer t;
        connect(&t, &QTimer::timeout, this, [&] {
            ++calls;
            maxDepth = std::max(maxDepth, ++depth);
            if (calls == 1) {
                QEventLoop nested;
                QTimer::singleShot(60, &nested, &QEventLoop::quit);
                nested.exec();
            }
            --depth;
        });
        t.start(5);
        QTRY_VERIFY_WITH_TIMEOUT(calls >= 3, kWait);
        t.stop();
        QCOMPARE(maxDepth, 1);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    TestEpollEventDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_epolleventdispatcher.moc"

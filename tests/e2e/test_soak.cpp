// Resource soak: 500 sessions in a row in one process, as a window left open all day would run them:
// one session controller with the real socket and DNS clients, against the simulator over loopback.
// Each session connects, logs in, takes the automatic version-up of a small file, and disconnects.
// Afterwards the process holds no more file descriptors than after the first sessions, and (outside
// the sanitizer build, whose allocator keeps freed memory on purpose) its resident memory has not grown
// beyond noise.
#include "FakeSocket.h"
#include "SimProcess.h"
#include "app/Cp932.h"
#include "net/TAsyncSocket.h"
#include "net/TDnsQuery.h"
#include "protocol/DisplayModel.h"
#include "protocol/SessionController.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <functional>

namespace {

// QB47LDX_SOAK_SESSIONS raises the count for a longer local run.
const int kSessions = qEnvironmentVariableIsSet("QB47LDX_SOAK_SESSIONS")
                          ? qEnvironmentVariableIntValue("QB47LDX_SOAK_SESSIONS")
                          : 500;
constexpr int kWait = 15000;
// Resident memory may move by allocator noise, not by a leak of a few hundred bytes per session.
constexpr qint64 kRssNoiseKiB = 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Valgrind's allocator, like the sanitizer's, holds on to freed memory: resident memory says nothing there.
bool allocatorKeepsMemory()
{
    return kSanitized || qgetenv("LD_PRELOAD").contains("vgpreload");
}

int openFds()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

qint64 rssKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Runs the event loop until `done` holds or the time is up. The session's own 100 ms timer keeps
// events coming, so the wait never blocks past the deadline for long.
bool waitUntil(const std::function<bool()>& done, int ms = kWait)
{
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT
private slots:
    void manySessions();
};

void TestSoak::manySessions()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Two whole blocks: no short last frame, so the device never waits for a quiet pause.
    {
        QFile f(dir.filePath("FILE3.A02"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(1024, 's'));
    }
    const QString settings = dir.filePath("qb47ldx.Ini");
    {
        QFile f(settings);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[SYSTEM]\nPASS=password\nCHECK=QB47\nFILE2=" + QFile::encodeName(dir.filePath("FILE2.A01")) +
                "\nFILE3=" + QFile::encodeName(dir.filePath("FILE3.A02")) + "\n");
    }
    // No boot time: each session connects right after the previous one's CPU reset.
    SimProcess device;
    QVERIFY(device.start(qEnvironmentVariable("QB47LDX_BUILD_DIR") + "/sim/qb47ldx-devsim",
                         {"--state", dir.filePath("device"), "--no-frame-log", "--boot-time", "0"}));

    DisplayModel model;
    TAsyncSocket uty;
    TAsyncSocket deboot;
    TDnsQuery dns;
    FakePrompts prompts;
    SessionOptions options;
    options.deferFrames = false; // no frame waits for a tick: the soak is about resources, not pacing
    SessionController session(model, uty, deboot, dns, prompts, options);
    session.FormCreate(settings, dir.path());
    model.setText(El::CallAddrEdit, QStringLiteral("127.0.0.1:%1").arg(device.utility()));
    model.setText(El::PortEdit, QString::number(device.load()));
    // Counters, not signal spies: a spy keeps every emission and would grow by itself.
    int shown = 0;
    int completed = 0;
    QObject::connect(&session, &SessionController::deviceInfoShown, [&shown] { ++shown; });
    QObject::connect(&session, &SessionController::loadCompleted, [&completed] { ++completed; });

    const int warmUp = std::clamp(kSessions / 10, 1, 50);
    int fdsAfterWarmUp = 0;
    qint64 rssAfterWarmUp = 0;
    for (int i = 1; i <= kSessions; ++i) {
        const int shownBefore = shown;
        const int completedBefore = completed;
        session.ConnectButtonClick();
        // The record: the version-up designates only once its load is whole.
        QVERIFY2(waitUntil([&] { return shown >= shownBefore + 1; }),
                 qPrintable(QStringLiteral("session %1: %2").arg(i).arg(model.captionText(El::MsgLabel))));
        QCOMPARE(session.sessionState(), SessionState::Ready);
        QVERIFY(model[El::LoadButton].enabled);
        session.LoadButtonClick();
        QVERIFY2(waitUntil([&] { return completed > completedBefore; }),
                 qPrintable(QStringLiteral("session %1: %2").arg(i).arg(model.captionText(El::MsgLabel))));
        // The device reboots on the CPU reset and closes the load connection; a connection made before
        // that would end with the reboot, as on a real device. Then the operator's disconnect.
        QVERIFY(waitUntil([&] { return session.sessionState() == SessionState::Idle; }));
        session.DisconnectButtonClick();
        QCOMPARE(session.sessionState(), SessionState::Idle);
        QVERIFY(!session.loadFileOpen());
        // Let the closes settle (notifiers deleted later, the device's side of the close).
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (i == warmUp) {
            fdsAfterWarmUp = openFds();
            rssAfterWarmUp = rssKiB();
        }
        if (i % (kSessions / 5) == 0)
            qInfo("after %d sessions: %d open file descriptors, VmRSS %lld KiB", i, openFds(), rssKiB());
    }
    QCOMPARE(completed, kSessions);
    QCOMPARE(openFds(), fdsAfterWarmUp);
    const qint64 growth = rssKiB() - rssAfterWarmUp;
    qInfo("VmRSS growth over the last %d sessions: %lld KiB", kSessions - warmUp, growth);
    if (!allocatorKeepsMemory())
        QVERIFY2(growth < kRssNoiseKiB, qPrintable(QString::number(growth)));
    QVERIFY(device.stop());
}

QTEST_GUILESS_MAIN(TestSoak)
#include "test_soak.moc"

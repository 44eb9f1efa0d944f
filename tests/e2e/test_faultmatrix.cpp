// A hostile device at every step of a version-up: for each phase (utility challenge, login result,
// load challenge, device record, start command, mid-transfer, end marker, the answer to the area change
// that designates the area written, after completion) the device
// closes, goes silent, sends garbage, or sends more than the 1,030 bytes the receive buffer keeps.
// Each cell must end in the state and with the message the system prescribes, with the load file
// released, 接続 or the disconnect button usable, and the settings file as it should be.
//
// controller(): the session controller with scripted sockets and a clock the test moves (the 30-second
// bound is reached without waiting). commandLine(): qb47ldx-cli against the simulator's fault flags.
#include "CliHarness.h"
#include "MessageFault.h"
#include "SessionRig.h"
#include "protocol/Messages.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

enum class Phase
{
    UtilityChallenge,
    LoginResult,
    LoadChallenge,
    DeviceRecord,
    StartCommand,
    MidTransfer,
    EndMarker,
    Designation,
    AfterCompletion,
};

enum class Fault
{
    Close,
    Silent,
    Garbage,
    Long,
};

// What is left for the operator once the fault has played out.
enum class Recovery
{
    Connect,    // Idle: 接続 starts a new session
    Disconnect, // the session waits (the system sets no bound from Ready on): the disconnect button ends it
};

const char* const kPhaseNames[] = {"utility challenge", "login result",  "load challenge",
                                   "device record",     "start command", "mid-transfer",
                                   "end marker",        "area change",   "after completion"};
const char* const kFaultNames[] = {"device closes", "device goes silent", "device sends garbage",
                                   "device sends 1,100 bytes"};

constexpr int kLongReceipt = 1100;
constexpr qint64 kBoundMs = 30000;

// The load file the automatic version-up picks (program area 1 runs, so FILE3): three frames, the
// second of which is the mid-transfer phase.
QByteArray image()
{
    QByteArray b(1100, '\0');
    for (int i = 0; i < b.size(); ++i)
        b[i] = char(i * 7 + 3);
    return b;
}

// Comments, another section with a key of the same name, CR LF line ends: a save may change the value
// of IP (the address typed) and nothing else.
const QByteArray kSettings = "; QB47LDX settings\r\n[SYSTEM]\r\nIP=192.168.10.1\r\nDNS=\r\nPORT=9100\r\n"
                             "FILE2=%DIR%/FILE2.A01\r\nFILE3=%DIR%/FILE3.A02\r\nF1MEMO=QMB-FW 2.00 2026\r\n"
                             "CHECK=QMB\r\nID=admin\r\nPASS=tulip\r\n\r\n[OTHER]\r\nIP=10.0.0.9\r\n";

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray padded(QByteArray message)
{
    message.append(QByteArray(kLongReceipt - message.size(), '\0'));
    return message;
}

// The device side of a version-up over the rig's scripted sockets, with one fault at one phase. The
// device is well-behaved everywhere else; after a long message it carries on as usual.
class Road
{
public:
    Road(SessionRig& rig, Phase phase, Fault fault) : m_rig(rig), m_phase(phase), m_fault(fault) {}

    void run()
    {
        SessionRig& r = m_rig;
        r.connect(QStringLiteral("127.0.0.1"));
        r.uty.accept();
        if (!say(Phase::UtilityChallenge, r.uty, SessionRig::challenge(0x80)) ||
            r.state() != SessionState::UtyAwaitResult)
            return;
        if (!say(Phase::LoginResult, r.uty, SessionRig::accepted()) ||
            r.state() != SessionState::LoadConnecting)
            return;
        r.deboot.accept();
        if (!say(Phase::LoadChallenge, r.deboot, SessionRig::loadChallenge()) ||
            r.state() != SessionState::LoadAwaitInfo)
            return;
        if (!say(Phase::DeviceRecord, r.deboot, SessionRig::record(1, 1)) || r.state() != SessionState::Ready)
            return;
        if (!r.model[El::LoadButton].enabled)
            return;
        r.session->LoadButtonClick();
        if (!say(Phase::StartCommand, r.deboot, "OK") || r.state() != SessionState::Transferring)
            return;
        int frames = 0;
        while (r.state() == SessionState::Transferring) {
            if (r.session->sendOnTick())
                r.session->Timer1Timer();
            if (r.deboot.sent.isEmpty() || !r.deboot.sent.last().startsWith("\xAA\xAA"))
                return;
            ++frames;
            if (!say(frames == 2 ? Phase::MidTransfer : Phase(-1), r.deboot, "OK"))
                return;
        }
        if (r.state() != SessionState::Finishing ||
            !say(Phase::EndMarker, r.deboot, SessionRig::record(1, 1)) ||
            r.state() != SessionState::Finishing)
            return;
        // The image is whole: the version-up asks for program area 1, and the device answers its record.
        if (r.deboot.sent.last() != LoadPort::areaChange(1) ||
            !say(Phase::Designation, r.deboot, SessionRig::record(1, 1)) || r.state() != SessionState::Ready)
            return;
        // The CPU reset is out. A real device restarts and closes; this one stays, unless the cell says.
        if (m_phase == Phase::AfterCompletion)
            fault(r.deboot, SessionRig::record(1, 1));
    }

    bool cpuResetSent() const { return m_rig.deboot.sent.contains(LoadPort::cpuReset()); }
    // A silent device: nothing happened before the bound ran out.
    bool waitedTheBound() const { return m_waitedTheBound; }
    bool keptFirst1030() const { return m_keptFirst1030; }

private:
    // The device's message at `at`: sent as it is, or the fault. False when the road ends here.
    bool say(Phase at, FakeSocket& socket, const QByteArray& message)
    {
        if (at != m_phase) {
            socket.deliver(message);
            return true;
        }
        return fault(socket, message);
    }

    bool fault(FakeSocket& socket, const QByteArray& message)
    {
        switch (m_fault) {
        case Fault::Close:
            socket.peerClose();
            return false;
        case Fault::Silent: {
            // Just inside the bound nothing happens; just past it the wait ends if it is bounded.
            const SessionState before = m_rig.state();
            m_rig.now += kBoundMs - 1;
            m_rig.session->Timer1Timer();
            m_waitedTheBound = m_rig.state() == before;
            m_rig.now += 2;
            m_rig.session->Timer1Timer();
            m_rig.now += 10 * kBoundMs; // and much later still
            m_rig.session->Timer1Timer();
            return false;
        }
        case Fault::Garbage:
            // Then nothing more: garbage shorter than the message awaited waits as a piece would.
            socket.deliver(MessageFault::garbage());
            m_rig.now += 2 * kBoundMs;
            m_rig.session->Timer1Timer();
            return false;
        case Fault::Long: {
            // The receive buffer keeps the first 1,030 bytes and its zero byte; nothing goes past it.
            const QByteArray bytes = padded(message);
            socket.deliver(bytes);
            const QByteArrayView rx = m_rig.session->rxBuf();
            m_keptFirst1030 =
                rx.size() == SessionController::kRxBufSize &&
                rx.first(SessionController::kMaxReceipt) == bytes.first(SessionController::kMaxReceipt) &&
                rx[SessionController::kMaxReceipt] == '\0';
            return true;
        }
        }
        return false;
    }

    SessionRig& m_rig;
    Phase m_phase;
    Fault m_fault;
    bool m_waitedTheBound = true;
    bool m_keptFirst1030 = true;
};

} // namespace

Q_DECLARE_METATYPE(Phase)
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Recovery)
Q_DECLARE_METATYPE(SessionState)

class TestFaultMatrix : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void controller_data() { addRows(); }
    void controller();
    void commandLine_data() { addRows(); }
    void commandLine();

private:
    static void addRows();
    QByteArray m_garbage;
};

// One row per cell. The controller's columns: the state and message it ends with, whether the load
// completed (the CPU reset goes out only then), how the operator goes on, and whether the settings were
// saved (they are, once per session, when the device record is accepted). The command line's columns:
// the simulator's flags for the fault, whether the run succeeds, and where and with what text it fails.
void TestFaultMatrix::addRows()
{
    QTest::addColumn<Phase>("phase");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<SessionState>("state");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("completed");
    QTest::addColumn<Recovery>("recovery");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<bool>("cliOk");
    QTest::addColumn<QString>("cliPhase");
    QTest::addColumn<QString>("cliMessage");

    using S = SessionState;
    using R = Recovery;
    const QString disconnected = QString::fromUtf8(Msg::kDisconnected);
    const QString noResponse = QString::fromUtf8(Msg::kNoResponse);
    const QString loadError = QString::fromUtf8(Msg::kLoadError);
    const QString done = QString::fromUtf8(Msg::kVersionUpDone);
    const QString starting = QString::fromUtf8(Msg::kStartingLoad);
    const QString at100 = QString::fromUtf8(Msg::kLoading) + "100%";
    // A long message is the right message with zero bytes behind it: the first 1,030 bytes are read as
    // usual and the version-up completes.
    auto row = [](Phase p, Fault f, S state, const QString& message, bool completed, R recovery, bool saved,
                  const QStringList& sim, bool cliOk, const QString& cliPhase, const QString& cliMessage) {
        QTest::addRow("%s / %s", kPhaseNames[int(p)], kFaultNames[int(f)])
            << p << f << state << message << completed << recovery << saved << sim << cliOk << cliPhase
            << cliMessage;
    };
    using P = Phase;
    using F = Fault;

    // Before Ready every wait is bounded: silence ends after 30 s with 応答がありません。
    row(P::UtilityChallenge, F::Close, S::Idle, disconnected, false, R::Connect, false,
        {"--fault", "challenge=close"}, false, "login", disconnected);
    row(P::UtilityChallenge, F::Silent, S::Idle, noResponse, false, R::Connect, false,
        {"--fault", "challenge=silent"}, false, "login", noResponse);
    row(P::UtilityChallenge, F::Garbage, S::Idle, QString::fromUtf8(Msg::kWrongPeer), false, R::Connect,
        false, {"--broken-utility-challenge", "complement"}, false, "login",
        QString::fromUtf8(Msg::kWrongPeer));
    row(P::UtilityChallenge, F::Long, S::Idle, QString::fromUtf8(Msg::kWrongPeer), false, R::Connect, false,
        {"--fault", "challenge=long"}, false, "login", QString::fromUtf8(Msg::kWrongPeer));

    row(P::LoginResult, F::Close, S::Idle, disconnected, false, R::Connect, false,
        {"--fault", "result=close"}, false, "login", disconnected);
    row(P::LoginResult, F::Silent, S::Idle, noResponse, false, R::Connect, false,
        {"--fault", "result=silent"}, false, "login", noResponse);
    // The result has no check of its own: the garbage's first eight bytes read as "no access right".
    row(P::LoginResult, F::Garbage, S::Idle, QString::fromUtf8(Msg::kNoAccess), false, R::Connect, false,
        {"--fault", "result=garbage"}, false, "login", QString::fromUtf8(Msg::kNoAccess));
    row(P::LoginResult, F::Long, S::Ready, done, true, R::Disconnect, true, {"--fault", "result=long"}, true,
        {}, {});

    row(P::LoadChallenge, F::Close, S::Idle, disconnected, false, R::Connect, false,
        {"--fault", "load-challenge=close"}, false, "authenticate", disconnected);
    row(P::LoadChallenge, F::Silent, S::Idle, noResponse, false, R::Connect, false,
        {"--fault", "load-challenge=silent"}, false, "authenticate", noResponse);
    row(P::LoadChallenge, F::Garbage, S::Idle, QString::fromUtf8(Msg::kWrongPeer0), false, R::Connect, false,
        {"--broken-load-challenge", "complement"}, false, "authenticate",
        QString::fromUtf8(Msg::kWrongPeer0));
    row(P::LoadChallenge, F::Long, S::Ready, done, true, R::Disconnect, true,
        {"--fault", "load-challenge=long"}, true, {}, {});

    row(P::DeviceRecord, F::Close, S::Idle, disconnected, false, R::Connect, false,
        {"--fault", "record=close"}, false, "authenticate", disconnected);
    row(P::DeviceRecord, F::Silent, S::Idle, noResponse, false, R::Connect, false,
        {"--fault", "record=silent"}, false, "authenticate", noResponse);
    // Garbage shorter than a record, then quiet: shown as it came, it fails the target check.
    row(P::DeviceRecord, F::Garbage, S::Idle, QString::fromUtf8(Msg::kNotTarget), false, R::Connect, true,
        {"--garbage-record", "--record-fault-on", "info"}, false, "info", QString::fromUtf8(Msg::kNotTarget));
    row(P::DeviceRecord, F::Long, S::Ready, done, true, R::Disconnect, true,
        {"--pad-record", "1100", "--record-fault-on", "info"}, true, {}, {});

    // From Ready on the session waits for the device without a bound; the disconnect button ends it.
    row(P::StartCommand, F::Close, S::Idle, disconnected, false, R::Connect, true, {"--close-at", "0"}, false,
        "transfer", disconnected);
    row(P::StartCommand, F::Silent, S::Transferring, starting, false, R::Disconnect, true,
        {"--silent-at", "0"}, false, "transfer", noResponse);
    row(P::StartCommand, F::Garbage, S::Transferring, loadError, false, R::Disconnect, true, {"--ng-at", "0"},
        false, "transfer", loadError);
    row(P::StartCommand, F::Long, S::Ready, done, true, R::Disconnect, true, {"--fault", "start=long"}, true,
        {}, {});

    row(P::MidTransfer, F::Close, S::Idle, disconnected, false, R::Connect, true, {"--close-at", "2"}, false,
        "transfer", disconnected);
    row(P::MidTransfer, F::Silent, S::Transferring, at100, false, R::Disconnect, true, {"--silent-at", "2"},
        false, "transfer", noResponse);
    row(P::MidTransfer, F::Garbage, S::Transferring, loadError, false, R::Disconnect, true, {"--ng-at", "2"},
        false, "transfer", loadError);
    row(P::MidTransfer, F::Long, S::Ready, done, true, R::Disconnect, true, {"--fault", "frame:2=long"}, true,
        {}, {});

    // The answer to the end marker must be a record: garbage shorter than one is a load error once the
    // device falls quiet, and the CPU is not reset.
    row(P::EndMarker, F::Close, S::Idle, disconnected, false, R::Connect, true, {"--fault", "end=close"},
        false, "finish", disconnected);
    row(P::EndMarker, F::Silent, S::Finishing, at100, false, R::Disconnect, true, {"--fault", "end=silent"},
        false, "finish", noResponse);
    row(P::EndMarker, F::Garbage, S::Transferring, loadError, false, R::Disconnect, true,
        {"--garbage-record", "--record-fault-on", "load"}, false, "finish", loadError);
    row(P::EndMarker, F::Long, S::Ready, done, true, R::Disconnect, true,
        {"--pad-record", "1100", "--record-fault-on", "load"}, true, {}, {});

    // The area change goes out only once the image is whole; the CPU reset only once the device has
    // designated the area asked for. Without that answer the device keeps its designation.
    const QString loadDone = QString::fromUtf8(Msg::kLoadDone);
    row(P::Designation, F::Close, S::Idle, disconnected, false, R::Connect, true, {"--fault", "area=close"},
        false, "designate", disconnected);
    row(P::Designation, F::Silent, S::Finishing, loadDone, false, R::Disconnect, true,
        {"--fault", "area=silent"}, false, "designate", noResponse);
    row(P::Designation, F::Garbage, S::Ready, QString::fromUtf8(Msg::kNotDesignated1), false, R::Disconnect,
        true, {"--fault", "area=garbage"}, false, "designate", QString::fromUtf8(Msg::kNotDesignated1));
    row(P::Designation, F::Long, S::Ready, done, true, R::Disconnect, true, {"--fault", "area=long"}, true,
        {}, {});

    // After the CPU reset a real device restarts and closes; whatever it does, the load has completed.
    row(P::AfterCompletion, F::Close, S::Idle, disconnected, true, R::Connect, true, {}, true, {}, {});
    row(P::AfterCompletion, F::Silent, S::Ready, done, true, R::Disconnect, true, {"--fault", "reset=silent"},
        true, {}, {});
    row(P::AfterCompletion, F::Garbage, S::Ready, done, true, R::Disconnect, true,
        {"--fault", "reset=garbage"}, true, {}, {});
    row(P::AfterCompletion, F::Long, S::Ready, done, true, R::Disconnect, true, {"--fault", "reset=long"},
        true, {}, {});
}

void TestFaultMatrix::initTestCase()
{
    m_garbage = MessageFault::garbage();
    // The garbage is nothing the loader could take for a message of its own.
    QVERIFY(!Login::checkChallenge(m_garbage));
    QVERIFY(!LoadPort::checkChallenge(m_garbage));
    QVERIFY(!LoadPort::isOk(m_garbage));
    QVERIFY(m_garbage.size() < LoadPort::kFourAreaRecord);
}

void TestFaultMatrix::controller()
{
    QFETCH(Phase, phase);
    QFETCH(Fault, fault);
    QFETCH(SessionState, state);
    QFETCH(QString, message);
    QFETCH(bool, completed);
    QFETCH(Recovery, recovery);
    QFETCH(bool, saved);

    SessionRig rig(kSettings);
    const QString file = rig.writeFile(QStringLiteral("FILE3.A02"), image());
    rig.writeFile(QStringLiteral("FILE2.A01"), image());
    const QByteArray settingsBefore = readFile(rig.settingsPath);
    QVERIFY(settingsBefore.contains("IP=192.168.10.1\r\n"));
    QSignalSpy completions(rig.session.get(), &SessionController::loadCompleted);

    Road road(rig, phase, fault);
    road.run();
    QVERIFY(road.waitedTheBound());
    QVERIFY(road.keptFirst1030());

    QCOMPARE(sessionStateName(rig.state()), sessionStateName(state));
    QCOMPARE(Cp932::decode(rig.msg()), message);
    QCOMPARE(completions.size(), completed ? 1 : 0);
    // The CPU is reset after a completed load only, never into a half-written area.
    QCOMPARE(road.cpuResetSent(), completed);

    // Saved once, at the acceptance of the record: the typed address replaces IP, all else stays.
    QByteArray expected = settingsBefore;
    if (saved)
        expected.replace("IP=192.168.10.1\r\n", "IP=127.0.0.1\r\n");
    QCOMPARE(readFile(rig.settingsPath), expected);

    switch (recovery) {
    case Recovery::Connect: {
        QCOMPARE(rig.state(), SessionState::Idle);
        QVERIFY(rig.model[El::ConnectButton].enabled);
        QVERIFY(!rig.model[El::DisconnectButton].enabled);
        QVERIFY(!rig.model[El::LoadButton].enabled);
        const int connects = rig.uty.connects;
        rig.session->ConnectButtonClick();
        QCOMPARE(rig.uty.connects, connects + 1);
        QCOMPARE(Cp932::decode(rig.msg()), QString::fromUtf8(Msg::kConnecting));
        break;
    }
    case Recovery::Disconnect:
        QVERIFY(rig.model[El::DisconnectButton].enabled);
        rig.session->DisconnectButtonClick();
        QCOMPARE(rig.state(), SessionState::Idle);
        QCOMPARE(Cp932::decode(rig.msg()), QString::fromUtf8(Msg::kDisconnected));
        QVERIFY(rig.model[El::ConnectButton].enabled);
        break;
    }
    // The load file is released: another exclusive holder can take it.
    QVERIFY(!rig.session->loadFileOpen());
    LoadFile other;
    QString reason;
    QVERIFY2(other.open(file, &reason), qPrintable(reason));
    QCOMPARE(readFile(file), image());
}

void TestFaultMatrix::commandLine()
{
    QFETCH(QStringList, simArgs);
    QFETCH(bool, cliOk);
    QFETCH(QString, cliPhase);
    QFETCH(QString, cliMessage);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString settings = dir.filePath(QStringLiteral("qb47ldx.Ini"));
    const QByteArray settingsBody =
        "; settings\r\n[SYSTEM]\r\nCHECK=QB47\r\nFILE2=FILE2.A01\r\nFILE3=FILE3.A02\r\n"
        "F1MEMO=QB47 V2.00\r\nID=admin\r\n[OTHER]\r\nIP=10.0.0.9\r\n";
    QVERIFY(CliHarness::writeFile(settings, settingsBody));
    QVERIFY(CliHarness::writeFile(dir.filePath(QStringLiteral("FILE2.A01")), image()));
    QVERIFY(CliHarness::writeFile(dir.filePath(QStringLiteral("FILE3.A02")), image()));

    CliHarness::Sim sim;
    QVERIFY(sim.start(simArgs));
    // Short bounds for the silent cells; each wait ends by the command line's own time-out.
    const CliHarness::Run r =
        CliHarness::runCli({"versionup", "--json", sim.host(), "--settings", settings, "--load-port",
                            QString::number(sim.load()), "--connect-timeout", "2", "--reply-timeout", "1",
                            "--erase-timeout", "1"},
                           dir.path(), 60000);
    QVERIFY2(!r.crashed, r.err.constData());
    QCOMPARE(r.exitCode, cliOk ? 0 : 1);
    QJsonObject result;
    for (const QJsonObject& o : r.jsonLines()) {
        if (o.value("event").toString() == "result")
            result = o;
    }
    QVERIFY2(!result.isEmpty(), r.out.constData());
    QCOMPARE(result.value("ok").toBool(), cliOk);
    if (!cliOk) {
        QCOMPARE(result.value("phase").toString(), cliPhase);
        QCOMPARE(result.value("message").toString(), cliMessage);
    }
    // The command line never writes the settings file, and never a load file.
    QCOMPARE(CliHarness::readFile(settings), settingsBody);
    QCOMPARE(CliHarness::readFile(dir.filePath(QStringLiteral("FILE3.A02"))), image());
    QVERIFY(sim.stop());
}

QTEST_GUILESS_MAIN(TestFaultMatrix)
#include "test_faultmatrix.moc"

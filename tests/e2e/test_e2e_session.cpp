// The session controller with the real socket and DNS clients against the simulated device: every
// login option, every refusal, the name-server path, and a whole version-up. No window.
#include "FakeSocket.h"
#include "SimProcess.h"
#include "app/Cp932.h"
#include "net/TAsyncSocket.h"
#include "net/TDnsQuery.h"
#include "protocol/DisplayModel.h"
#include "protocol/Messages.h"
#include "protocol/SessionController.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Timeout in milliseconds for every QTRY wait and signal wait below except the transfer, which
// allows 60000; 15000 gives each step up to 15 seconds.
constexpr int kWait = 15000;

// Builds a loader from the real socket and DNS clients plus a fake prompt object. Members are
// declared before session, so they are constructed before the controller that takes them and
// destroyed after it.
struct Loader
{
    explicit Loader(const QString& dir, const QByteArray& settings)
    {
        // The settings file must exist on disk before FormCreate is given its path, so it is
        // written here first.
        QFile f(dir + "/qb47ldx.Ini");
        f.open(QIODevice::WriteOnly);
        f.write(settings);
        f.close();
        session = std::make_unique<SessionController>(model, uty, deboot, dns, prompts, SessionOptions{});
        session->FormCreate(dir + "/qb47ldx.Ini", dir);
    }
    // The address field carries host and utility port as "host:port"; the load port goes in its
    // own field. The click then starts the whole login sequence.
    void connect(const QString& address, quint16 loadPort)
    {
        model.setText(El::CallAddrEdit, address);
        model.setText(El::PortEdit, QString::number(loadPort));
        session->ConnectButtonClick();
    }
    // The label caption is held as CP932 bytes, so it is decoded before it is compared with the
    // UTF-8 message constants.
    QString msg() const { return Cp932::decode(model[El::MsgLabel].caption); }

    DisplayModel model;
    TAsyncSocket uty;
    TAsyncSocket deboot;
    TDnsQuery dns;
    FakePrompts prompts;
    std::unique_ptr<SessionController> session;
};

QString sim()
{
    return qEnvironmentVariable("QB47LDX_BUILD_DIR") + "/sim/qb47ldx-devsim";
}

// FILE2 and FILE3 point into the same temporary directory, so a test that writes FILE3.A02 there
// supplies the image the loader reads.
QByteArray settingsFor(const QString& dir)
{
    return "[SYSTEM]\nPASS=password\nCHECK=QB47\nFILE2=" + QFile::encodeName(dir) +
           "/FILE2.A01\nFILE3=" + QFile::encodeName(dir) + "/FILE3.A02\nF1MEMO=QB47 V2.00 2026.12.01\n";
}

// A key file whose bytes unchain (from 0x3C) to the letters-friendly values of `unchained`.
QString writeKeyFile(const QString& dir)
{
    // Each output byte is the letter XORed with the previous letter, and the first letter with
    // 0x3C. For example 'k' (0x6B) ^ 0x3C gives 0x57, then 'q' (0x71) ^ 'k' gives 0x1A. XORing
    // each byte with the previous recovered letter gives the letters back.
    const QByteArray unchained = "kqzmnopqrstuvwxy";
    QByteArray file;
    char previous = 0x3C;
    for (char c : unchained) {
        file.append(static_cast<char>(c ^ previous));
        previous = c;
    }
    QFile key(dir + "/keyfile.KYF");
    key.open(QIODevice::WriteOnly);
    key.write(file);
    // The full path is handed to the simulator through --key-file, so both sides read the same
    // bytes.
    return key.fileName();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
}

// Hex digests keep the comparison of a 300 KiB image short and readable if it fails.
QByteArray sha256(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace

class TestE2eSession : public QObject
{
    Q_OBJECT
private slots:
    void acceptedLogins_data();
    void acceptedLogins();
    void keepModeAfterKeyFileLogin();
    void refusals_data();
    void refusals();
    void hostNameThroughDnsmasq();
    void versionUpEndToEnd();
    void disconnectMidTransferReleasesTheFile();
};

// Each value is passed straight to the simulator's --options, which chooses what the device asks
// for at login.
void TestE2eSession::acceptedLogins_data()
{
    QTest::addColumn<QString>("options");
    QTest::newRow("0x00 password only") << "0x00";
    QTest::newRow("0x80 user ID") << "0x80";
    QTest::newRow("0x01 key file") << "0x01";
    QTest::newRow("0x02 key code") << "0x02";
    QTest::newRow("0x81 user ID and key file") << "0x81";
}

void TestE2eSession::acceptedLogins()
{
    QFETCH(QString, options);
    QTemporaryDir dir;
    // The key file and FILE3.A02 are written for every row, including rows whose options never ask
    // for a key.
    const QString key = writeKeyFile(dir.path());
    writeFile(dir.filePath("FILE3.A02"), "image");
    SimProcess device;
    QVERIFY(device.start(sim(), {"--options", options, "--key-file", key}));
    Loader loader(dir.path(), settingsFor(dir.path()));
    // The spy is attached before connect, so it records every state the controller passes through
    // and not only the last one.
    QSignalSpy states(loader.session.get(), &SessionController::stateChanged);
    loader.connect(QStringLiteral("127.0.0.1:%1").arg(device.utility()), device.load());
    // If Ready never comes, the failure prints the message label, which holds the refusal or error
    // text.
    QTRY_VERIFY2_WITH_TIMEOUT(loader.session->sessionState() == SessionState::Ready, qPrintable(loader.msg()),
                              kWait);
    QList<SessionState> seen;
    for (const auto& args : states)
        seen.append(args.first().value<SessionState>());
    // Only the presence of each intermediate state is checked, not the order in which the states
    // came.
    for (SessionState s :
         {SessionState::UtyAwaitChallenge, SessionState::UtyAwaitResult, SessionState::UtyClosing,
          SessionState::LoadConnecting, SessionState::LoadAwaitChallenge, SessionState::LoadAwaitInfo})
        QVERIFY2(seen.contains(s), sessionStateName(s));
    QCOMPARE(loader.msg(), QString::fromUtf8(Msg::kWriteFw2)); // program area 1 runs on a new device
    QVERIFY(loader.model[El::PanelStep2].visible);
    QCOMPARE(loader.model.captionText(El::Ver1Label), QStringLiteral("QB47 V1.00 2024.01.10"));
}

void TestE2eSession::keepModeAfterKeyFileLogin()
{
    // The device asks for the key file, then for "the previous login's mode": the loader's second login
    // carries the key part again.
    QTemporaryDir dir;
    const QString key = writeKeyFile(dir.path());
    Loader loader(dir.path(), settingsFor(dir.path()));
    SimProcess device;
    const QString log = dir.filePath("device.log");
    QVERIFY(device.start(sim(), {"--options", "0x01,0x03", "--key-file", key, "--log", log}));
    // The same loader and the same device process are used for both logins. After a disconnect the
    // state is Idle at once, with no wait.
    for (int i = 0; i < 2; ++i) {
        loader.connect(QStringLiteral("127.0.0.1:%1").arg(device.utility()), device.load());
        QTRY_COMPARE_WITH_TIMEOUT(loader.session->sessionState(), SessionState::Ready, kWait);
        loader.session->DisconnectButtonClick();
        QCOMPARE(loader.session->sessionState(), SessionState::Idle);
    }
    QVERIFY(device.stop());
    QList<int> lengths;
    // The simulator writes one JSON object per event. Both logins must deliver a record of the
    // same length, 48.
    for (const QJsonObject& e : SimProcess::readLog(log)) {
        if (e["event"].toString() == "record_received")
            lengths.append(e["length"].toInt());
    }
    QCOMPARE(lengths, (QList<int>{48, 48}));
}

void TestE2eSession::refusals_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    // Each row pairs the simulator arguments that provoke one refusal with the message the loader
    // must show for it.
    QTest::newRow("password wrong") << QStringList{"--password", "other"}
                                    << QString::fromUtf8(Msg::kPasswordWrong);
    QTest::newRow("key wrong") << QStringList{"--refuse", "key"} << QString::fromUtf8(Msg::kKeyWrong);
    QTest::newRow("no access") << QStringList{"--refuse", "noaccess"} << QString::fromUtf8(Msg::kNoAccess);
    QTest::newRow("broken challenge")
        << QStringList{"--broken-utility-challenge", "complement"} << QString::fromUtf8(Msg::kWrongPeer);
    QTest::newRow("broken load challenge")
        << QStringList{"--broken-load-challenge", "complement"} << QString::fromUtf8(Msg::kWrongPeer0);
    QTest::newRow("no key file") << QStringList{"--options", "0x01"} << QString::fromUtf8(Msg::kNoKeyFile);
    QTest::newRow("no key code") << QStringList{"--options", "0x02"} << QString::fromUtf8(Msg::kNoKeyCode);
    QTest::newRow("not a target device")
        << QStringList{"--set-text", "1=OTHER 1.0|x"} << QString::fromUtf8(Msg::kNotTarget);
}

void TestE2eSession::refusals()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QTemporaryDir dir;
    SimProcess device;
    QVERIFY(device.start(sim(), args));
    Loader loader(dir.path(), settingsFor(dir.path()));
    loader.connect(QStringLiteral("127.0.0.1:%1").arg(device.utility()), device.load());
    QTRY_COMPARE_WITH_TIMEOUT(loader.msg(), message, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(loader.session->sessionState(), SessionState::Idle, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(loader.model[El::ConnectButton].enabled, kWait);
    // Both connections, utility and load, must be closed after any refusal, whichever stage
    // refused.
    QCOMPARE(loader.uty.State(), wsClosed);
    QCOMPARE(loader.deboot.State(), wsClosed);
    QCOMPARE(loader.msg(), message); // no "切断しました。" after a refusal
}

void TestE2eSession::hostNameThroughDnsmasq()
{
    const QString dnsmasq = QStringLiteral("/usr/sbin/dnsmasq");
    if (!QFile::exists(dnsmasq))
        QSKIP("dnsmasq is not installed");
    // A free UDP port for the name server.
    QTcpServer probe;
    // Listening on port 0 makes the system pick a free port number. The probe is closed so dnsmasq
    // can bind that number for UDP.
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    QProcess ns;
    ns.setProcessChannelMode(QProcess::MergedChannels);
    ns.start(dnsmasq,
             {"--keep-in-foreground", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
              "--listen-address=127.0.0.1", QStringLiteral("--port=%1").arg(port),
              "--address=/qb47-device.test/127.0.0.1", "--pid-file=", "--user=root", "--log-facility=-"});
    QVERIFY(ns.waitForStarted());
    // It says "started" once its socket is bound.
    QByteArray said;
    // readAll drains what has arrived so far, so the output is accumulated across polls until
    // "started" appears.
    QTRY_VERIFY_WITH_TIMEOUT((said += ns.readAll()).contains("started"), kWait);
    QTemporaryDir dir;
    SimProcess device;
    QVERIFY(device.start(sim(), {}));
    Loader loader(dir.path(), settingsFor(dir.path()));
    // The DNS client queries dnsmasq's port on the server named in the DNS field, instead of the
    // standard port.
    loader.dns.setPort(QString::number(port));
    loader.model.setText(El::DnsEdit, QStringLiteral("127.0.0.1"));
    // A host name in place of an address sends the connect through the DNS query before any socket
    // opens.
    loader.connect(QStringLiteral("qb47-device.test:%1").arg(device.utility()), device.load());
    QVERIFY(loader.uty.State() == wsClosed); // nothing is connected before the answer
    QTRY_COMPARE_WITH_TIMEOUT(loader.session->sessionState(), SessionState::Ready, kWait);
    QCOMPARE(loader.session->sessionState(), SessionState::Ready);
    QVERIFY(!loader.session->sessionActive()); // the name path never sets it
    ns.terminate();
    ns.waitForFinished();
}

void TestE2eSession::versionUpEndToEnd()
{
    QTemporaryDir dir;
    // The image is a header line followed by filler up to 300*1024+77 = 307277 bytes. The size is
    // not a multiple of 1024, and (i >> 9) shifts the byte pattern every 512 bytes.
    QByteArray image = "QB47VER:QB47 V2.00|2026.12.01\n";
    for (int i = 0; image.size() < 300 * 1024 + 77; ++i)
        image.append(static_cast<char>(i * 31 + (i >> 9)));
    QFile f3(dir.filePath("FILE3.A02"));
    QVERIFY(f3.open(QIODevice::WriteOnly));
    f3.write(image);
    f3.close();
    const QString state = dir.filePath("device");
    const QString log = dir.filePath("device.log");
    SimProcess device;
    QVERIFY(device.start(sim(), {"--state", state, "--log", log}));
    Loader loader(dir.path(), settingsFor(dir.path()));
    // Both spies are attached before connect, so a deviceInfoShown during login is counted.
    QSignalSpy completed(loader.session.get(), &SessionController::loadCompleted);
    QSignalSpy shown(loader.session.get(), &SessionController::deviceInfoShown);
    loader.connect(QStringLiteral("127.0.0.1:%1").arg(device.utility()), device.load());
    QTRY_COMPARE_WITH_TIMEOUT(loader.session->sessionState(), SessionState::Ready, kWait);
    QCOMPARE(shown.count(), 1); // the record; nothing is designated before the load
    QVERIFY(loader.model[El::LoadButton].enabled);
    loader.session->LoadButtonClick();
    // This spy only records messages emitted after LoadButtonClick returns.
    QSignalSpy messages(loader.session.get(), &SessionController::messageShown);
    // A real event loop while the transfer runs (the QTRY macros sleep between polls).
    QVERIFY(completed.count() == 1 || completed.wait(60000));
    QVERIFY(loader.model[El::PanelStep3].visible);
    QStringList texts;
    for (const auto& args : messages)
        texts.append(Cp932::decode(args.first().toByteArray()));
    QVERIFY(texts.contains(QString::fromUtf8(Msg::kLoadDone)));
    QVERIFY(texts.contains(QString::fromUtf8(Msg::kVersionUpDone)));
    QCOMPARE(loader.model.captionText(El::Label3), QStringLiteral("QB47 V2.00 2026.12.01"));
    // The device reboots on the CPU reset and closes the connection; the final panel stays.
    QTRY_COMPARE_WITH_TIMEOUT(loader.session->sessionState(), SessionState::Idle, kWait);
    QVERIFY(loader.model[El::PanelStep3].visible);
    QVERIFY(device.stop());

    // The simulator keeps program area 2 under its --state directory. Its hash must match the file
    // the loader sent.
    QFile stored(state + "/area2.bin");
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(sha256(stored.readAll()), sha256(image));
    // The device saw the load, then the area change to program area 1 once the image was stored whole,
    // then the CPU reset.
    QStringList order;
    for (const QJsonObject& e : SimProcess::readLog(log)) {
        const QString ev = e["event"].toString();
        // area_change events get their area number appended, so a change to area 1 reads
        // "area_change1" in the expected order.
        if (ev == "area_change" || ev == "start_command" || ev == "image_stored" || ev == "cpu_reset")
            order.append(ev == "area_change" ? ev + QString::number(e["area"].toInt()) : ev);
    }
    QCOMPARE(order, (QStringList{"start_command", "image_stored", "area_change1", "cpu_reset"}));
}

void TestE2eSession::disconnectMidTransferReleasesTheFile()
{
    QTemporaryDir dir;
    QFile f3(dir.filePath("FILE3.A02"));
    QVERIFY(f3.open(QIODevice::WriteOnly));
    // 200 blocks of 512 bytes, 102400 bytes of 'd', so the transfer is still under way when the
    // device goes silent.
    f3.write(QByteArray(200 * 512, 'd'));
    f3.close();
    SimProcess device;
    // --silent-at makes the simulator stop answering partway through the transfer.
    QVERIFY(device.start(sim(), {"--silent-at", "3"}));
    Loader loader(dir.path(), settingsFor(dir.path()));
    QSignalSpy shown(loader.session.get(), &SessionController::deviceInfoShown);
    loader.connect(QStringLiteral("127.0.0.1:%1").arg(device.utility()), device.load());
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, kWait);
    loader.session->LoadButtonClick();
    QTRY_VERIFY_WITH_TIMEOUT(loader.msg().startsWith(QString::fromUtf8(Msg::kLoading)), kWait);
    QTest::qWait(300); // the device stays silent: the loader waits, as it must
    QCOMPARE(loader.session->sessionState(), SessionState::Transferring);
    loader.session->DisconnectButtonClick();
    QCOMPARE(loader.session->sessionState(), SessionState::Idle);
    // Disconnecting mid-transfer must close the load file as well as the sockets.
    QVERIFY(!loader.session->loadFileOpen());
    LoadFile again;
    QVERIFY(again.open(f3.fileName(), nullptr)); // nobody holds it any more
}

// QTEST_MAIN generates main, which runs each private slot in turn. The moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestE2eSession)
#include "test_e2e_session.moc"

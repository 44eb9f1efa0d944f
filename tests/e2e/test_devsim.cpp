// qb47ldx-devsim run as a separate process and driven by a small scripted client that builds its
// messages with the protocol codecs.

#include "../support/SimProcess.h"
#include "protocol/Codecs.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int kWait = 5000;

// The simulator as a child process of this test.
class Sim : public SimProcess
{
public:
    bool start(const QStringList& args, int devices = 1)
    {
        return SimProcess::start(QB_DEVSIM_PATH, args, devices);
    }
};

// A blocking client: fine in a test, never in the loader.
class Client
{
public:
    bool connectTo(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return m_socket.waitForConnected(kWait);
    }

    // Exactly n bytes, or what arrived before the time ran out.
    QByteArray take(int n, int timeoutMs = kWait)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (m_buffer.size() < n) {
            m_buffer += m_socket.readAll();
            if (m_buffer.size() >= n || !m_socket.waitForReadyRead(int(deadline.remainingTime())))
                break;
        }
        m_buffer += m_socket.readAll();
        const QByteArray out = m_buffer.left(n);
        m_buffer.remove(0, out.size());
        return out;
    }

    void send(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        m_socket.waitForBytesWritten(kWait);
    }

    bool closedByPeer()
    {
        return m_socket.state() == QAbstractSocket::UnconnectedState || m_socket.waitForDisconnected(kWait);
    }

    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    qsizetype pending() { return m_buffer.size() + m_socket.bytesAvailable(); }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

struct Credentials
{
    QByteArray password = "password";
    QByteArray user = "admin";
    std::optional<Login::Bytes16> keyFile;
    int keepMode = 0; // the key mode a challenge with mode bits 3 repeats
};

Login::Bytes16 keyOf(const QByteArray& file)
{
    Login::Bytes16 k{};
    for (int i = 0; i < 16 && i < file.size(); ++i)
        k[std::size_t(i)] = std::uint8_t(file[i]);
    return k;
}

// The loader's half of the utility login, built with the codecs.
std::optional<Login::Result> login(quint16 port, const Credentials& c, QByteArray* challengeOut = nullptr)
{
    static Login::RandomGenerator rng;
    Client client;
    if (!client.connectTo(port))
        return std::nullopt;
    const QByteArray challenge = client.take(Login::kChallengeSize + 1, 200); // one more shows a long one
    if (challengeOut)
        *challengeOut = challenge;
    const auto ch = Login::checkChallenge(challenge);
    if (!ch)
        return std::nullopt;
    const Login::Bytes16 random = Login::drawLoginRandom(rng, ch->nonce[3]);
    QByteArray p;
    QByteArray u;
    Login::splitCredential(c.password + '@' + c.user, ch->sendUserId(), &p, &u);
    QByteArray record;
    if (Login::buildRecord(ch->nonce, p, ch->sendUserId() ? std::optional(u) : std::nullopt, random,
                           &record) != Login::RecordError::None)
        return std::nullopt;
    const int mode = ch->keyModeBits() == 3 ? c.keepMode : ch->keyModeBits();
    if (mode != 0) {
        if (!c.keyFile)
            return std::nullopt;
        const Login::Bytes16 unchained = Login::unchainKey(*c.keyFile);
        Login::Bytes16 letters{};
        if (mode == 1 && !Login::keyLetters(unchained, &letters))
            return std::nullopt;
        record += mode == 1 ? Login::keyPartMode1(ch->nonce, letters) : Login::keyPartMode2(unchained);
    }
    client.send(record);
    return Login::readResult(client.take(8));
}

// Load port up to the device record.
QByteArray openLoad(Client& client, quint16 port, int recordSize = LoadPort::kFiveAreaRecord)
{
    if (!client.connectTo(port))
        return {};
    const QByteArray challenge = client.take(LoadPort::kChallengeSize);
    if (!LoadPort::checkChallenge(challenge))
        return {};
    client.send(LoadPort::digest(challenge));
    return client.take(recordSize);
}

// A whole load; returns the record that answers the end marker.
QByteArray loadFile(Client& client, int area, const QByteArray& data)
{
    client.send(LoadPort::startCommand(LoadPort::startCode(area)));
    if (client.take(2) != "OK")
        return {};
    QByteArray frame;
    std::uint32_t counter = 0;
    for (qsizetype pos = 0; pos < data.size(); pos += LoadPort::kFrameData) {
        LoadPort::buildFrame(
            ++counter, QByteArrayView(data).sliced(pos, qMin<qsizetype>(512, data.size() - pos)), &frame);
        client.send(frame);
        if (!LoadPort::isOk(client.take(2)))
            return {};
    }
    client.send(LoadPort::endMarker());
    return client.take(LoadPort::kFiveAreaRecord);
}

QList<QJsonObject> events(const QString& path, const QString& name = {})
{
    QList<QJsonObject> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    while (!f.atEnd()) {
        const QJsonObject o = QJsonDocument::fromJson(f.readLine()).object();
        if (name.isEmpty() || o.value("event").toString() == name)
            out.append(o);
    }
    return out;
}

bool hasEvent(const QString& path, const QString& name, const QString& key, const QJsonValue& value)
{
    for (const QJsonObject& o : events(path, name)) {
        if (key.isEmpty() || o.value(key) == value)
            return true;
    }
    return false;
}

QByteArray patterned(qsizetype size, const QByteArray& head = {})
{
    QByteArray data = head;
    data.reserve(size);
    for (qsizetype i = data.size(); i < size; ++i)
        data.append(char((i * 7 + i / 512) & 0xFF));
    return data;
}

} // namespace

class TestDevSim : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_log = m_dir.filePath(QString("%1.log").arg(QTest::currentTestFunction()));
        if (QTest::currentDataTag())
            m_log =
                m_dir
                    .filePath(QString("%1-%2.log").arg(QTest::currentTestFunction(), QTest::currentDataTag()))
                    .replace(' ', '_');
        QFile::remove(m_log);
    }

    void loginAccepted_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("keepMode");
        QTest::newRow("mode 0, user id") << QStringList{} << 0;
        QTest::newRow("mode 0, no user id") << QStringList{"--no-user-id"} << 0;
        QTest::newRow("mode 1 key file") << QStringList{"--key-mode", "1"} << 0;
        QTest::newRow("mode 2 key code") << QStringList{"--key-mode", "2", "--no-user-id"} << 0;
        QTest::newRow("mode 3 keeping 1") << QStringList{"--options", "0x83"} << 1;
        QTest::newRow("mode 3 keeping 2") << QStringList{"--options", "0x83"} << 2;
        QTest::newRow("mode 3 keeping 0") << QStringList{"--options", "3"} << 0;
        QTest::newRow("@ in password") << QStringList{"--password", "p@ss"} << 0;
    }
    void loginAccepted()
    {
        QFETCH(QStringList, args);
        QFETCH(int, keepMode);
        const QByteArray keyFile = QByteArray::fromHex("5E01070 30D950207 7A103010 70103010 EXTRA");
        const QString keyPath = m_dir.filePath("key.KYF");
        QFile kf(keyPath);
        QVERIFY(kf.open(QIODevice::WriteOnly));
        kf.write(keyFile + "more than sixteen bytes");
        kf.close();

        Sim sim;
        QVERIFY(sim.start(args + QStringList{"--key-file", keyPath, "--log", m_log}));
        Credentials c;
        c.password = args.contains("p@ss") ? "p@ss" : "password";
        c.keyFile = keyOf(keyFile);
        c.keepMode = keepMode;
        const auto r = login(sim.utility(), c);
        QVERIFY(r.has_value());
        QCOMPARE(int(*r), int(Login::Result::Accepted));
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "result_sent", "result", "accepted"), kWait);
        QVERIFY(hasEvent(m_log, "record_checked", "password", true));
        QVERIFY(sim.stop());
    }

    void loginRefused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("keyFile");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("logged");
        const QByteArray key = QByteArray::fromHex("5E0107030D9502077A10301070103010");
        const QByteArray otherKey = QByteArray::fromHex("5E0107030D9502077A10301070103011");
        const int pw = int(Login::Result::PasswordWrong);
        const int kw = int(Login::Result::KeyWrong);
        const int na = int(Login::Result::NoAccess);
        QTest::newRow("refuse password")
            << QStringList{"--refuse", "password"} << QByteArray("password") << key << pw << "password_wrong";
        QTest::newRow("refuse key") << QStringList{"--refuse", "key"} << QByteArray("password") << key << kw
                                    << "key_wrong";
        QTest::newRow("refuse noaccess")
            << QStringList{"--refuse", "noaccess"} << QByteArray("password") << key << na << "no_access";
        QTest::newRow("wrong password")
            << QStringList{} << QByteArray("Password") << key << pw << "password_wrong";
        QTest::newRow("wrong password, no user id")
            << QStringList{"--no-user-id"} << QByteArray("passw0rd") << key << pw << "password_wrong";
        QTest::newRow("wrong key file, mode 1")
            << QStringList{"--key-mode", "1"} << QByteArray("password") << otherKey << kw << "key_wrong";
        QTest::newRow("wrong key code, mode 2")
            << QStringList{"--key-mode", "2"} << QByteArray("password") << otherKey << kw << "key_wrong";
    }
    void loginRefused()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, keyFile);
        QFETCH(int, result);
        QFETCH(QString, logged);
        const QString keyPath = m_dir.filePath("device.KYF");
        QFile kf(keyPath);
        QVERIFY(kf.open(QIODevice::WriteOnly));
        kf.write(QByteArray::fromHex("5E0107030D9502077A10301070103010"));
        kf.close();

        Sim sim;
        QVERIFY(sim.start(args + QStringList{"--key-file", keyPath, "--log", m_log}));
        Credentials c;
        c.password = password;
        c.keyFile = keyOf(keyFile);
        const auto r = login(sim.utility(), c);
        QVERIFY(r.has_value());
        QCOMPARE(int(*r), result);
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "result_sent", "result", logged), kWait);
    }

    void brokenChallenges_data()
    {
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("kind");
        QTest::newRow("utility complement") << "--broken-utility-challenge"
                                            << "complement";
        QTest::newRow("utility short") << "--broken-utility-challenge"
                                       << "short";
        QTest::newRow("utility long") << "--broken-utility-challenge"
                                      << "long";
        QTest::newRow("load complement") << "--broken-load-challenge"
                                         << "complement";
        QTest::newRow("load short") << "--broken-load-challenge"
                                    << "short";
    }
    void brokenChallenges()
    {
        QFETCH(QString, flag);
        QFETCH(QString, kind);
        Sim sim;
        QVERIFY(sim.start({flag, kind, "--log", m_log}));
        if (flag.contains("utility")) {
            QByteArray challenge;
            QVERIFY(!login(sim.utility(), Credentials{}, &challenge).has_value());
            QCOMPARE(challenge.size(), kind == "short" ? 8 : kind == "long" ? 10 : 9);
        } else {
            Client client;
            QVERIFY(client.connectTo(sim.load()));
            const QByteArray challenge = client.take(8, 200);
            QVERIFY(!LoadPort::checkChallenge(challenge));
        }
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "challenge_sent", "fault", kind), kWait);
    }

    void loadStoredAndSurvivesRestart()
    {
        const QString state = m_dir.filePath("state-load");
        // 1,000 whole blocks and 100 bytes; the first line brings the new texts.
        const QByteArray image = patterned(1000 * 512 + 100, "QB47VER:QB47 V2.00|2024.05.01\n");
        QByteArray after;
        {
            Sim sim;
            QVERIFY(sim.start({"--state", state, "--log", m_log}));
            QCOMPARE(*login(sim.utility(), Credentials{}), Login::Result::Accepted);
            Client client;
            const QByteArray before = openLoad(client, sim.load());
            QCOMPARE(before.size(), 180);
            QCOMPARE(*LoadPort::readDeviceRecord(before, 180).texts[1], QByteArray("QB47 V1.00 2024.01.10"));
            after = loadFile(client, 2, image);
            QCOMPARE(after.size(), 180);
            const LoadPort::DeviceRecord rec = LoadPort::readDeviceRecord(after, int(after.size()));
            QCOMPARE(*rec.texts[1], QByteArray("QB47 V2.00 2024.05.01"));
            QCOMPARE(*rec.texts[0], QByteArray("QB47 V1.00 2024.01.10"));
            QVERIFY(sim.stop());
        }
        QFile stored(state + "/area2.bin");
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == image);
        QVERIFY(!QFile::exists(state + "/incoming.part"));

        const QList<QJsonObject> frames = events(m_log, "frame");
        QCOMPARE(frames.size(), 1001);
        QCOMPARE(frames.last().value("block").toInt(), 1001);
        QCOMPARE(frames.last().value("length").toInt(), 100);
        const QList<QJsonObject> stores = events(m_log, "image_stored");
        QCOMPARE(stores.size(), 1);
        QCOMPARE(stores[0].value("area").toInt(), 2);
        QCOMPARE(stores[0].value("size").toInteger(), image.size());
        QCOMPARE(stores[0].value("sha256").toString().toLatin1(),
                 QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());

        // The device keeps its state across a restart.
        Sim again;
        QVERIFY(again.start({"--state", state}));
        Client client;
        QCOMPARE(openLoad(client, again.load()), after);
        QVERIFY(again.stop());
        QVERIFY(stored.seek(0));
        QVERIFY(stored.readAll() == image);
    }

    void loadWithoutVersionLineMarksTextB()
    {
        Sim sim;
        QVERIFY(sim.start({"--log", m_log}));
        Client client;
        QVERIFY(!openLoad(client, sim.load()).isEmpty());
        // Exactly two blocks: the end marker follows the last full frame.
        const QByteArray rec = loadFile(client, 5, patterned(1024));
        QCOMPARE(*LoadPort::readDeviceRecord(rec, int(rec.size())).texts[4], QByteArray("HTML V1.00 loaded"));
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "image_stored", "texts", "loaded"), kWait);
    }

    void splitFrameIsNotCut()
    {
        // TCP may deliver a frame in pieces; the device waits for all 516 bytes.
        Sim sim;
        QVERIFY(sim.start({"--log", m_log}));
        Client client;
        QVERIFY(!openLoad(client, sim.load()).isEmpty());
        client.send(LoadPort::startCommand(LoadPort::startCode(1)));
        QCOMPARE(client.take(2), QByteArray("OK"));
        QByteArray frame;
        LoadPort::buildFrame(1, patterned(512), &frame);
        client.send(frame.left(100));
        client.send(frame.mid(100));
        QCOMPARE(client.take(2), QByteArray("OK"));
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "frame", "length", 512), kWait);
        QVERIFY(!hasEvent(m_log, "protocol_error", {}, {}));
    }

    void areaChangeAndReset()
    {
        const QString state = m_dir.filePath("state-area");
        Sim sim;
        QVERIFY(sim.start({"--state", state, "--log", m_log}));
        {
            Client client;
            const QByteArray first = openLoad(client, sim.load());
            QCOMPARE(LoadPort::readDeviceRecord(first, 180).activeArea, std::uint8_t(1));
            QCOMPARE(LoadPort::readDeviceRecord(first, 180).runningArea, std::uint8_t(1));
            client.send(LoadPort::areaChange(2));
            const LoadPort::DeviceRecord changed = LoadPort::readDeviceRecord(client.take(180), 180);
            QCOMPARE(changed.activeArea, std::uint8_t(2));
            QCOMPARE(changed.runningArea, std::uint8_t(1));
            client.send(LoadPort::cpuReset());
            QVERIFY(client.closedByPeer()); // a reboot ends the connection
        }
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "cpu_reset", "running", 2), kWait);
        QVERIFY(hasEvent(m_log, "area_change", "active", 2));
        {
            // The next connection (one session after another) sees the device running area 2.
            Client client;
            const LoadPort::DeviceRecord rec = LoadPort::readDeviceRecord(openLoad(client, sim.load()), 180);
            QCOMPARE(rec.activeArea, std::uint8_t(2));
            QCOMPARE(rec.runningArea, std::uint8_t(2));
        }
        QVERIFY(sim.stop());
        Sim again;
        QVERIFY(again.start({"--state", state}));
        Client client;
        QCOMPARE(LoadPort::readDeviceRecord(openLoad(client, again.load()), 180).runningArea,
                 std::uint8_t(2));
    }

    void frameFaults_data()
    {
        QTest::addColumn<QString>("flag");
        QTest::addColumn<int>("k");
        QTest::addColumn<QString>("fault");
        QTest::newRow("NG at 3") << "--ng-at" << 3 << "ng";
        QTest::newRow("close at 3") << "--close-at" << 3 << "close";
        QTest::newRow("silent at 3") << "--silent-at" << 3 << "silent";
        QTest::newRow("NG at start") << "--ng-at" << 0 << "ng";
        QTest::newRow("close at start") << "--close-at" << 0 << "close";
    }
    void frameFaults()
    {
        QFETCH(QString, flag);
        QFETCH(int, k);
        QFETCH(QString, fault);
        Sim sim;
        QVERIFY(sim.start({flag, QString::number(k), "--log", m_log}));
        Client client;
        QVERIFY(!openLoad(client, sim.load()).isEmpty());
        client.send(LoadPort::startCommand(LoadPort::startCode(1)));
        // Every message before frame k is answered "OK"; frame k (0: the start command) gets the fault.
        const auto replyTo = [&](int n) { return n < k || fault == "ng" ? client.take(2) : QByteArray(); };
        QByteArray reply = replyTo(0);
        QByteArray frame;
        for (int n = 1; n <= k; ++n) {
            QCOMPARE(reply, QByteArray("OK"));
            LoadPort::buildFrame(std::uint32_t(n), patterned(512), &frame);
            client.send(frame);
            reply = replyTo(n);
        }
        if (fault == "ng") {
            QCOMPARE(reply, QByteArray("NG"));
            QVERIFY(client.connected());
        } else if (fault == "close") {
            QVERIFY(client.closedByPeer());
            QVERIFY(reply.isEmpty());
        }
        const QString event = k == 0 ? "start_command" : "frame";
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, event, "fault", fault), kWait);
        if (fault == "silent") {
            // The device logged that it keeps silent; nothing has come, and the connection stays.
            QVERIFY(client.connected());
            QCOMPARE(client.take(2, 200), QByteArray());
        }
        if (k > 0)
            QCOMPARE(events(m_log, "frame").last().value("frame").toInt(), k);
    }

    void ngFaultOnceLetsTheRetryThrough()
    {
        const QString state = m_dir.filePath("state-retry");
        Sim sim;
        QVERIFY(sim.start({"--ng-at", "2", "--fault-once", "--state", state, "--log", m_log}));
        Client client;
        QVERIFY(!openLoad(client, sim.load()).isEmpty());
        const QByteArray image = patterned(3 * 512 + 1);
        QVERIFY(loadFile(client, 1, image).isEmpty()); // NG at frame 2
        QVERIFY(hasEvent(m_log, "transfer_aborted", "reason", "answered NG"));
        QCOMPARE(loadFile(client, 1, image).size(), 180); // the operator's retry: the whole load anew
        QFile stored(state + "/area1.bin");
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == image);
    }

    void protocolErrorsCloseAndAreLogged_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("afterDigest");
        QTest::addColumn<QString>("reason");
        QTest::newRow("wrong digest") << QByteArray(16, 'x') << false << "digest wrong";
        QTest::newRow("wrong block number") << QByteArray::fromHex("CC0101"
                                                                   "AAAA0002") +
                                                   QByteArray(512, 'd')
                                            << true << "block number 2, expected 1";
        QTest::newRow("frame without start")
            << QByteArray::fromHex("AAAA0001") + QByteArray(512, 'd') << true << "frame without a load start";
        QTest::newRow("end without start") << QByteArray::fromHex("FFFF") << true << "end marker without";
        QTest::newRow("unknown message") << QByteArray::fromHex("1234") << true << "unknown message";
        QTest::newRow("truncated command") << QByteArray::fromHex("CC") << true << "incomplete message";
    }
    void protocolErrorsCloseAndAreLogged()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, afterDigest);
        QFETCH(QString, reason);
        Sim sim;
        QVERIFY(sim.start({"--log", m_log}));
        Client client;
        if (afterDigest) {
            QVERIFY(!openLoad(client, sim.load()).isEmpty());
        } else {
            QVERIFY(client.connectTo(sim.load()));
            QCOMPARE(client.take(8).size(), 8);
        }
        // A start command's "OK" may come first; then the connection must end.
        client.send(bytes);
        QVERIFY(client.closedByPeer());
        QTRY_VERIFY_WITH_TIMEOUT(!events(m_log, "protocol_error").isEmpty(), kWait);
        QVERIFY2(events(m_log, "protocol_error").first().value("reason").toString().contains(reason),
                 qPrintable(events(m_log, "protocol_error").first().value("reason").toString()));
    }

    void recordForms_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("size");
        QTest::newRow("four-area") << QStringList{"--four-area"} << 130;
        QTest::newRow("padded past 1030") << QStringList{"--pad-record", "1100"} << 1100;
        QTest::newRow("garbage") << QStringList{"--garbage-record"} << 97;
    }
    void recordForms()
    {
        QFETCH(QStringList, args);
        QFETCH(int, size);
        Sim sim;
        QVERIFY(sim.start(args + QStringList{"--log", m_log, "--set-text", "1=CHECK-ME|x"}));
        Client client;
        const QByteArray rec = openLoad(client, sim.load(), size);
        QCOMPARE(rec.size(), size);
        QCOMPARE(client.take(1, 200).size(), 0); // nothing behind it
        if (args.contains("--garbage-record")) {
            QVERIFY(!rec.contains("CHECK-ME"));
        } else {
            const LoadPort::DeviceRecord d = LoadPort::readDeviceRecord(rec, size);
            QCOMPARE(*d.texts[0], QByteArray("CHECK-ME x"));
            QCOMPARE(d.fiveArea, size != 130);
        }
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "record_sent", "size", size), kWait);
    }

    void slowFlashStillAnswersEveryFrame()
    {
        Sim sim;
        QVERIFY(sim.start({"--frame-delay", "30", "--log", m_log}));
        Client client;
        QVERIFY(!openLoad(client, sim.load()).isEmpty());
        QCOMPARE(loadFile(client, 3, patterned(3 * 512 + 5)).size(), 180);
        QVERIFY(hasEvent(m_log, "image_stored", "area", 3));
    }

    void manyDevicesOnePortPairEach()
    {
        const QString state = m_dir.filePath("state-many");
        Sim sim;
        QVERIFY(sim.start({"--devices", "3", "--state", state, "--log", m_log}, 3));
        QSet<quint16> ports;
        for (int i = 0; i < 3; ++i)
            ports << sim.utility(i) << sim.load(i);
        QCOMPARE(ports.size(), 6);
        QCOMPARE(*login(sim.utility(2), Credentials{}), Login::Result::Accepted);
        Client client;
        QVERIFY(!openLoad(client, sim.load(1)).isEmpty());
        QCOMPARE(loadFile(client, 1, patterned(700)).size(), 180);
        QVERIFY(QFile::exists(state + "/dev1/area1.bin"));
        QVERIFY(!QFile::exists(state + "/dev0/area1.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "result_sent", "dev", 2), kWait);
        QVERIFY(hasEvent(m_log, "image_stored", "dev", 1));
    }

    void refusesNonLoopbackAddress()
    {
        QProcess p;
        p.start(QB_DEVSIM_PATH, {"--address", "0.0.0.0"});
        QVERIFY(p.waitForFinished(kWait));
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(p.readAllStandardError().contains("loopback"));
    }

private:
    QTemporaryDir m_dir;
    QString m_log;
};

QTEST_GUILESS_MAIN(TestDevSim)
#include "test_devsim.moc"

// qb47ldx-devsim run as a separate process and driven by a small scripted client that builds its
// messages with the protocol codecs.

#include "CliHarness.h"
#include "SimProcess.h"
#include "protocol/Codecs.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Every blocking wait in this file gives up after kWait ms, and the QTRY checks poll the log for
// as long, so a stuck exchange fails after about five seconds instead of stalling the run.
constexpr int kWait = 5000;

// The simulator as a child process of this test.
class Sim : public SimProcess
{
public:
    // QB_DEVSIM_PATH is the simulator binary's path from the build; devices tells SimProcess how
    // many devices the child runs and must match any --devices argument.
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
        // Bytes beyond n stay in m_buffer for the next take, so a reply that came along with
        // another is not lost. Each round takes what is ready before waiting, and the wait ends at
        // the deadline or when the socket closes: take(2, 200) on a silent device returns empty
        // after about 200 ms, which tests use to prove silence.
        QDeadlineTimer deadline(timeoutMs);
        while (m_buffer.size() < n) {
            m_buffer += m_socket.readAll();
            if (m_buffer.size() >= n || !m_socket.waitForReadyRead(int(deadline.remainingTime())))
                break;
        }
        // One last read collects what came with the final readyRead before the result is cut at n.
        m_buffer += m_socket.readAll();
        const QByteArray out = m_buffer.left(n);
        m_buffer.remove(0, out.size());
        return out;
    }

    void send(const QByteArray& bytes)
    {
        // write only queues the bytes; waiting until they are written keeps sends and replies in
        // strict order in these blocking tests.
        m_socket.write(bytes);
        m_socket.waitForBytesWritten(kWait);
    }

    bool closedByPeer()
    {
        // True at once when the socket is already closed; otherwise it waits up to kWait ms for
        // the peer to close.
        return m_socket.state() == QAbstractSocket::UnconnectedState || m_socket.waitForDisconnected(kWait);
    }

    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    qsizetype pending() { return m_buffer.size() + m_socket.bytesAvailable(); }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

// A raw socket that sees how what arrives is cut into reads.
class RawClient
{
public:
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool connectTo(quint16 port)
    {
        // SOCK_CLOEXEC keeps the descriptor out of simulator processes the same test starts later.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket() leaves m_fd at -1, and the call returns false without connecting.
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }

    // The next n bytes, each read's size appended to *sizes; fewer when they did not come in time.
    QByteArray take(qsizetype n, QList<int>* sizes)
    {
        QByteArray out;
        QDeadlineTimer deadline(kWait);
        // Stops at the deadline, on a poll error or timeout, or when recv reports close or error;
        // the caller compares what came with what it expected.
        while (out.size() < n && !deadline.hasExpired()) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(deadline.remainingTime())) <= 0)
                break;
            char buf[1024];
            // Never past this message: a read's size is then what had arrived of it.
            const ssize_t got = ::recv(m_fd, buf, size_t(qMin<qsizetype>(n - out.size(), sizeof buf)), 0);
            if (got <= 0)
                break;
            out.append(buf, got);
            sizes->append(int(got));
        }
        return out;
    }

    bool send(const QByteArray& bytes)
    {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would
        // end the test; true only when the whole message went in one call.
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

private:
    int m_fd = -1;
};

// The loader's side of a utility login. Credentials{} is what the simulator accepts when started
// without --password, and keepMode carries the key mode from one login to the next while the same
// object is reused.
struct Credentials
{
    QByteArray password = "password";
    QByteArray user = "admin";
    std::optional<Login::Bytes16> keyFile;
    int keepMode = 0; // the loader's key mode: a challenge with mode bits 3 repeats it, others set it
};

// Takes at most the first 16 bytes of the key file; a shorter file leaves the rest of the key
// zero.
Login::Bytes16 keyOf(const QByteArray& file)
{
    Login::Bytes16 k{};
    for (int i = 0; i < 16 && i < file.size(); ++i)
        k[std::size_t(i)] = std::uint8_t(file[i]);
    return k;
}

// The loader's half of the utility login, built with the codecs: the record that answers `challenge`.
// `noKeyPart`: a faulty loader that leaves the key part out.
std::optional<QByteArray> loginRecord(const QByteArray& challenge, Credentials& c, bool noKeyPart = false)
{
    // One generator serves every login in the test process; each draw is also passed the challenge
    // nonce's fourth byte.
    static Login::RandomGenerator rng;
    const auto ch = Login::checkChallenge(challenge);
    // A challenge of the wrong size or content yields no record, so login() returns nothing and
    // brokenChallenges sees the failure.
    if (!ch)
        return std::nullopt;
    const Login::Bytes16 random = Login::drawLoginRandom(rng, ch->nonce[3]);
    QByteArray p;
    QByteArray u;
    // The loader holds password and user as one "password@user" credential; splitCredential cuts
    // it back into two parts, and the challenge decides whether the user part is sent at all.
    Login::splitCredential(c.password + '@' + c.user, ch->sendUserId(), &p, &u);
    QByteArray record;
    if (Login::buildRecord(ch->nonce, p, ch->sendUserId() ? std::optional(u) : std::nullopt, random,
                           &record) != Login::RecordError::None)
        return std::nullopt;
    // Key-mode bits 3 reuse the mode kept from the previous login; any other value is used and
    // kept. Row "mode 1, 3, 0, 3" traces as 1, then 1 kept, then 0, then 0 kept; a fresh
    // Credentials has keepMode 0, so bits 3 on a first login send no key part.
    const int mode = ch->keyModeBits() == 3 ? c.keepMode : ch->keyModeBits();
    c.keepMode = mode;
    if (mode != 0 && !noKeyPart) {
        // A login that needs a key part fails when no key file was given.
        if (!c.keyFile)
            return std::nullopt;
        const Login::Bytes16 unchained = Login::unchainKey(*c.keyFile);
        Login::Bytes16 letters{};
        // Mode 1 appends a part made from the nonce and the unchained key's letters, and fails
        // when keyLetters cannot make them; mode 2 appends a part from the unchained key alone.
        if (mode == 1 && !Login::keyLetters(unchained, &letters))
            return std::nullopt;
        record += mode == 1 ? Login::keyPartMode1(ch->nonce, letters) : Login::keyPartMode2(unchained);
    }
    return record;
}

std::optional<Login::Result> login(quint16 port, Credentials& c, QByteArray* challengeOut = nullptr,
                                   bool noKeyPart = false)
{
    Client client;
    if (!client.connectTo(port))
        return std::nullopt;
    const QByteArray challenge = client.take(Login::kChallengeSize + 1, 200); // one more shows a long one
    // The challenge is handed back before it is checked, so brokenChallenges can measure one the
    // login refused.
    if (challengeOut)
        *challengeOut = challenge;
    const std::optional<QByteArray> record = loginRecord(challenge, c, noKeyPart);
    if (!record)
        return std::nullopt;
    client.send(*record);
    // The device answers with an 8-byte result, which readResult turns into a Login::Result or
    // nothing.
    return Login::readResult(client.take(8));
}

// Lets a temporary Credentials{} be passed; the key mode it keeps is lost after the call.
std::optional<Login::Result> login(quint16 port, Credentials&& c, QByteArray* challengeOut = nullptr)
{
    return login(port, c, challengeOut);
}

// Load port up to the device record.
QByteArray openLoad(Client& client, quint16 port, int recordSize = LoadPort::kFiveAreaRecord)
{
    // Runs the load port's opening: take the challenge, check it, answer with its digest and read
    // the device record. Returns empty on a failed connect or a refused challenge, and a short
    // record when fewer than recordSize bytes came within kWait.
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
    // The start command names the target area through its start code and must be answered "OK"
    // before any frame goes.
    client.send(LoadPort::startCommand(LoadPort::startCode(area)));
    if (client.take(2) != "OK")
        return {};
    QByteArray frame;
    std::uint32_t counter = 0;
    // Frames carry consecutive block numbers from 1, each waits for its answer, and any non-OK
    // answer abandons the load with an empty result. 1000 × 512 + 100 bytes make 1001 frames, the
    // last holding 100; 1024 bytes make two full frames, with the end marker right after.
    for (qsizetype pos = 0; pos < data.size(); pos += LoadPort::kFrameData) {
        LoadPort::buildFrame(
            ++counter, QByteArrayView(data).sliced(pos, qMin<qsizetype>(512, data.size() - pos)), &frame);
        client.send(frame);
        if (!LoadPort::isOk(client.take(2)))
            return {};
    }
    // The device answers the end marker with its device record, read here at five-area size.
    client.send(LoadPort::endMarker());
    return client.take(LoadPort::kFiveAreaRecord);
}

// Reads the simulator's log, one JSON object per line, keeping those whose "event" equals name, or
// all when name is empty. A log not yet written gives an empty list, so QTRY checks simply poll
// again; a line that does not parse becomes an empty object, which a named filter drops.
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

// An empty key matches any event of that name; otherwise the event's value for key must equal
// value.
bool hasEvent(const QString& path, const QString& name, const QString& key, const QJsonValue& value)
{
    for (const QJsonObject& o : events(path, name)) {
        if (key.isEmpty() || o.value(key) == value)
            return true;
    }
    return false;
}

// The device's own record of its areas: state.json in its state directory.
QJsonObject deviceState(const QString& dir)
{
    // A missing or unreadable state file gives an empty object, whose fields then read as 0.
    QFile f(dir + "/state.json");
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.read(1 << 20)).object();
}

// Fills up to size bytes after head with (i * 7 + i / 512) & 0xFF, i being the byte's index in the
// whole buffer; the i / 512 term shifts the pattern in each 512-byte block, so a frame stored in
// the wrong place changes the image. For i = 513: 3591 + 1 = 3592, and & 0xFF gives 8.
QByteArray patterned(qsizetype size, const QByteArray& head = {})
{
    QByteArray data = head;
    data.reserve(size);
    for (qsizetype i = data.size(); i < size; ++i)
        data.append(char((i * 7 + i / 512) & 0xFF));
    return data;
}

} // namespace

// Each test starts its own simulator child and reads its JSON log; logs and state directories live
// in one temporary directory for the whole run, named per test and data row.
class TestDevSim : public QObject
{
    Q_OBJECT

private slots:
    // Names the log after the test function and, in data-driven tests, the row tag with blanks as
    // underscores; removing any old file lets events() see only this run's lines.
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

    // logins is how many logins one simulator gets in a row with the same Credentials, so the key
    // mode kept by one login feeds the next.
    void loginAccepted_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("logins");
        QTest::newRow("mode 0, user id") << QStringList{} << 1;
        QTest::newRow("mode 0, no user id") << QStringList{"--no-user-id"} << 1;
        QTest::newRow("mode 1 key file") << QStringList{"--key-mode", "1"} << 1;
        QTest::newRow("mode 2 key code") << QStringList{"--key-mode", "2", "--no-user-id"} << 1;
        // Mode bits 3 hold a login to the previous login's mode: none before the first.
        QTest::newRow("mode 3 first: no key part") << QStringList{"--options", "0x83"} << 2;
        QTest::newRow("mode 1 then 3") << QStringList{"--options", "0x81,0x83"} << 3;
        QTest::newRow("mode 2 then 3") << QStringList{"--key-mode", "2,3"} << 2;
        QTest::newRow("mode 1, 3, 0, 3") << QStringList{"--key-mode", "1,3,0,3"} << 4;
        QTest::newRow("@ in password, no user id") << QStringList{"--password", "p@ss", "--no-user-id"} << 1;
    }
    void loginAccepted()
    {
        QFETCH(QStringList, args);
        QFETCH(int, logins);
        const QByteArray keyFile = QByteArray::fromHex("5E01070 30D950207 7A103010 70103010 EXTRA");
        const QString keyPath = m_dir.filePath("key.KYF");
        QFile kf(keyPath);
        QVERIFY(kf.open(QIODevice::WriteOnly));
        // The file on disk runs past 16 bytes, while the loader's key is keyOf(keyFile), the first
        // 16 bytes of keyFile.
        kf.write(keyFile + "more than sixteen bytes");
        kf.close();

        Sim sim;
        QVERIFY(sim.start(args + QStringList{"--key-file", keyPath, "--log", m_log}));
        Credentials c;
        // Only the p@ss row changes the password, so both sides use the same one.
        c.password = args.contains("p@ss") ? "p@ss" : "password";
        c.keyFile = keyOf(keyFile);
        for (int i = 0; i < logins; ++i) {
            const auto r = login(sim.utility(), c);
            QVERIFY(r.has_value());
            QCOMPARE(int(*r), int(Login::Result::Accepted));
        }
        // The child writes its log on its own time, so the count is polled; after that every
        // record_checked line must show an accepted login with a matching password.
        QTRY_COMPARE_WITH_TIMEOUT(events(m_log, "result_sent").size(), logins, kWait);
        for (const QJsonObject& e : events(m_log, "record_checked")) {
            QCOMPARE(e.value("result").toString(), QString("accepted"));
            QCOMPARE(e.value("password").toBool(), true);
        }
        QVERIFY(sim.stop());
    }

    // loaderKeyMode seeds the loader's kept key mode, and -1 makes the loader leave the key part
    // out. otherKey differs from the device key only in its last byte.
    void loginRefused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("keyFile");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<int>("loaderKeyMode");
        const QByteArray key = QByteArray::fromHex("5E0107030D9502077A10301070103010");
        const QByteArray otherKey = QByteArray::fromHex("5E0107030D9502077A10301070103011");
        const int pw = int(Login::Result::PasswordWrong);
        const int kw = int(Login::Result::KeyWrong);
        const int na = int(Login::Result::NoAccess);
        QTest::newRow("refuse password") << QStringList{"--refuse", "password"} << QByteArray("password")
                                         << key << pw << "password_wrong" << 0;
        QTest::newRow("refuse key") << QStringList{"--refuse", "key"} << QByteArray("password") << key << kw
                                    << "key_wrong" << 0;
        QTest::newRow("refuse noaccess")
            << QStringList{"--refuse", "noaccess"} << QByteArray("password") << key << na << "no_access" << 0;
        QTest::newRow("fault result=key-wrong") << QStringList{"--fault", "result=key-wrong"}
                                                << QByteArray("password") << key << kw << "key_wrong" << 0;
        QTest::newRow("fault result=no-access") << QStringList{"--fault", "result=no-access"}
                                                << QByteArray("password") << key << na << "no_access" << 0;
        QTest::newRow("wrong password")
            << QStringList{} << QByteArray("Password") << key << pw << "password_wrong" << 0;
        QTest::newRow("wrong password, no user id")
            << QStringList{"--no-user-id"} << QByteArray("passw0rd") << key << pw << "password_wrong" << 0;
        QTest::newRow("wrong key file, mode 1")
            << QStringList{"--key-mode", "1"} << QByteArray("password") << otherKey << kw << "key_wrong" << 0;
        QTest::newRow("wrong key code, mode 2")
            << QStringList{"--key-mode", "2"} << QByteArray("password") << otherKey << kw << "key_wrong" << 0;
        // A loader that keeps a mode from an earlier run: the device's first login asked for none.
        QTest::newRow("mode 3 first login with a key part")
            << QStringList{"--options", "0x83"} << QByteArray("password") << key << kw << "key_wrong" << 1;
        // With the user-ID flag the device's user is "admin" and its password "p@ss"; a loader that cuts
        // the credential at its first "@" sends "p" and "ss@admin".
        QTest::newRow("@ in password split at the first @")
            << QStringList{"--password", "p@ss"} << QByteArray("p@ss") << key << pw << "password_wrong" << 0;
        QTest::newRow("key part missing, mode 1")
            << QStringList{"--key-mode", "1"} << QByteArray("password") << key << kw << "key_wrong" << -1;
    }
    void loginRefused()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, keyFile);
        QFETCH(int, result);
        QFETCH(QString, logged);
        QFETCH(int, loaderKeyMode);
        // The device's key file holds the same 16 bytes in every row; each row's keyFile is what
        // the loader uses.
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
        c.keepMode = loaderKeyMode;
        // A negative loaderKeyMode asks for no key part and is then replaced by the challenge's
        // mode, so only the missing part matters.
        const auto r = login(sim.utility(), c, nullptr, loaderKeyMode < 0);
        QVERIFY(r.has_value());
        QCOMPARE(int(*r), result);
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "result_sent", "result", logged), kWait);
    }

    // Runs the real command-line loader's info command against the simulator, with the password
    // handed over in QB47LDX_PASSWORD; exit code 0 means the login went through, 1 that it was
    // refused.
    void realLoaderAgainstTheDevice_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("user id") << QStringList{} << "password" << true;
        QTest::newRow("no user id, @ in password")
            << QStringList{"--no-user-id", "--password", "p@ss"} << "p@ss" << true;
        QTest::newRow("key file") << QStringList{"--key-mode", "1"} << "password" << true;
        QTest::newRow("key code") << QStringList{"--key-mode", "2"} << "password" << true;
        QTest::newRow("mode 3 first login") << QStringList{"--key-mode", "3"} << "password" << true;
        // With the user ID the first "@" ends the password: the loader refuses to send "p@ss" cut in two.
        QTest::newRow("user id, @ in password") << QStringList{"--password", "p@ss"} << "p@ss" << false;
    }
    void realLoaderAgainstTheDevice()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        const QString key = m_dir.filePath("device.KYF");
        QVERIFY(CliHarness::writeFile(key, QByteArray::fromHex("5E0107030D9502077A10301070103010")));
        const QString settings = m_dir.filePath("qb47ldx.Ini");
        QVERIFY(CliHarness::writeFile(settings, "[SYSTEM]\r\nCHECK=QB47\r\nID=admin\r\n"));
        Sim sim;
        QVERIFY(sim.start(args + QStringList{"--key-file", key, "--log", m_log}));
        // --load-port carries the simulator's load port, which the address argument alone does not
        // give.
        const CliHarness::Run r =
            CliHarness::runCli({"info", QString("127.0.0.1:%1").arg(sim.utility()), "--settings", settings,
                                "--load-port", QString::number(sim.load()), "--keyfile", key},
                               m_dir.path(), CliHarness::kWait, {"QB47LDX_PASSWORD=" + password});
        QVERIFY(!r.crashed);
        QVERIFY2(r.exitCode == (accepted ? 0 : 1), qPrintable(r.outText() + r.errText()));
        // A refused run must print the loader's own message about characters it cannot use, and no
        // password record may have reached the device.
        if (!accepted) {
            QVERIFY2(r.outText().contains(QString::fromUtf8("使用できない文字が含まれています。")),
                     qPrintable(r.outText()));
            QVERIFY(!hasEvent(m_log, "record_received", {}, {}));
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "result_sent", "result", "accepted"), kWait);
    }

    // Each old option beside the --fault spelling it stands for.
    void brokenChallenges_data()
    {
        // utility picks the port whose challenge is broken; size is how many bytes arrived.
        // Complement rows keep the normal length, so only the content check can refuse them; each
        // short row is one byte under it and each long row one byte over.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("utility");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("logged");
        QTest::newRow("utility complement")
            << QStringList{"--broken-utility-challenge", "complement"} << true << 9 << "complement";
        QTest::newRow("utility short")
            << QStringList{"--broken-utility-challenge", "short"} << true << 8 << "short";
        QTest::newRow("utility long")
            << QStringList{"--broken-utility-challenge", "long"} << true << 10 << "long";
        QTest::newRow("load complement")
            << QStringList{"--broken-load-challenge", "complement"} << false << 8 << "complement";
        QTest::newRow("load short") << QStringList{"--broken-load-challenge", "short"} << false << 7
                                    << "short";
        QTest::newRow("fault challenge=complement")
            << QStringList{"--fault", "challenge=complement"} << true << 9 << "complement";
        QTest::newRow("fault challenge=extra")
            << QStringList{"--fault", "challenge=extra"} << true << 10 << "long";
        QTest::newRow("fault load-challenge=short")
            << QStringList{"--fault", "load-challenge=short"} << false << 7 << "short";
        QTest::newRow("fault load-challenge=extra")
            << QStringList{"--fault", "load-challenge=extra"} << false << 9 << "long";
    }
    void brokenChallenges()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, utility);
        QFETCH(int, size);
        QFETCH(QString, logged);
        Sim sim;
        QVERIFY(sim.start(args + QStringList{"--log", m_log}));
        if (utility) {
            QByteArray challenge;
            QVERIFY(!login(sim.utility(), Credentials{}, &challenge).has_value());
            QCOMPARE(challenge.size(), size);
        } else {
            Client client;
            QVERIFY(client.connectTo(sim.load()));
            // Asks for one byte more than a challenge and waits only 200 ms, so a long challenge
            // shows its extra byte and a short one ends after the wait.
            const QByteArray challenge = client.take(LoadPort::kChallengeSize + 1, 200);
            QCOMPARE(challenge.size(), size);
            if (size == LoadPort::kChallengeSize)
                QVERIFY(!LoadPort::checkChallenge(challenge));
        }
        // The old options and their --fault spellings must log the same fault name;
        // challenge=extra logs as "long".
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "challenge_sent", "fault", logged), kWait);
    }

    // Loads an image into area 2, checks the stored bytes, the frame and store log lines and the
    // new device texts, then restarts on the same state directory.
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
            // texts[1] is area 2's version text before the load.
            QCOMPARE(*LoadPort::readDeviceRecord(before, 180).texts[1], QByteArray("QB47 V1.00 2024.01.10"));
            after = loadFile(client, 2, image);
            QCOMPARE(after.size(), 180);
            const LoadPort::DeviceRecord rec = LoadPort::readDeviceRecord(after, int(after.size()));
            // The version line's "|" comes back as a blank, so "QB47 V2.00|2024.05.01" becomes
            // "QB47 V2.00 2024.05.01", while area 1's text stays as it was.
            QCOMPARE(*rec.texts[1], QByteArray("QB47 V2.00 2024.05.01"));
            QCOMPARE(*rec.texts[0], QByteArray("QB47 V1.00 2024.01.10"));
            QVERIFY(sim.stop());
        }
        QFile stored(state + "/area2.bin");
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == image);
        // A finished load leaves no incoming.part behind.
        QVERIFY(!QFile::exists(state + "/incoming.part"));

        const QList<QJsonObject> frames = events(m_log, "frame");
        QCOMPARE(frames.size(), 1001);
        QCOMPARE(frames.last().value("block").toInt(), 1001);
        QCOMPARE(frames.last().value("length").toInt(), 100);
        const QList<QJsonObject> stores = events(m_log, "image_stored");
        QCOMPARE(stores.size(), 1);
        QCOMPARE(stores[0].value("area").toInt(), 2);
        // The logged size and SHA-256 must match the image as sent, so the stored bytes are the
        // ones that came over the connection.
        QCOMPARE(stores[0].value("size").toInteger(), image.size());
        QCOMPARE(stores[0].value("sha256").toString().toLatin1(),
                 QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());

        // The device keeps its state across a restart.
        Sim again;
        QVERIFY(again.start({"--state", state}));
        Client client;
        // After a restart the device record equals the one sent after the load, and the stored
        // image is unchanged.
        QCOMPARE(openLoad(client, again.load()), after);
        QVERIFY(again.stop());
        QVERIFY(stored.seek(0));
        QVERIFY(stored.readAll() == image);
    }

    void loadWithoutVersionLineMarksTextB()
    {
        // An image without a version line: area 5's text ends in "loaded", and the image_stored
        // line reports its texts as "loaded".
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
        // 100 bytes, then the other 416 of the 516-byte frame: exactly one OK must come, for the
        // whole frame.
        client.send(frame.left(100));
        client.send(frame.mid(100));
        QCOMPARE(client.take(2), QByteArray("OK"));
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "frame", "length", 512), kWait);
        QVERIFY(!hasEvent(m_log, "protocol_error", {}, {}));
    }

    // With a boot time of 2000 ms the device stays down long enough after the reset to see both
    // ports refuse and the booted line still missing; then it runs area 2 and keeps that across a
    // restart.
    void areaChangeAndReboot()
    {
        const QString state = m_dir.filePath("state-area");
        Sim sim;
        QVERIFY(sim.start({"--state", state, "--log", m_log, "--boot-time", "2000"}));
        {
            Client client;
            const QByteArray first = openLoad(client, sim.load());
            QCOMPARE(LoadPort::readDeviceRecord(first, 180).activeArea, std::uint8_t(1));
            QCOMPARE(LoadPort::readDeviceRecord(first, 180).runningArea, std::uint8_t(1));
            // The area change designates area 2 at once, but area 1 keeps running until the reset.
            client.send(LoadPort::areaChange(2));
            const LoadPort::DeviceRecord changed = LoadPort::readDeviceRecord(client.take(180), 180);
            QCOMPARE(changed.activeArea, std::uint8_t(2));
            QCOMPARE(changed.runningArea, std::uint8_t(1));
            client.send(LoadPort::cpuReset());
            QVERIFY(client.closedByPeer()); // a reboot ends the connection
        }
        // While it boots, both ports refuse.
        for (quint16 port : {sim.load(), sim.utility()}) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            // A refused connection fails at once, well within the 2000 ms boot, so these checks
            // run while the device is still down.
            QVERIFY(!s.waitForConnected(kWait));
            QCOMPARE(s.error(), QAbstractSocket::ConnectionRefusedError);
        }
        QVERIFY(hasEvent(m_log, "reboot", "bootMs", 2000));
        QVERIFY(!hasEvent(m_log, "booted", {}, {}));
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "booted", "running", 2), kWait);
        QVERIFY(hasEvent(m_log, "area_change", "active", 2));
        {
            // Back up: it runs the designated area 2.
            Client client;
            const LoadPort::DeviceRecord rec = LoadPort::readDeviceRecord(openLoad(client, sim.load()), 180);
            QCOMPARE(rec.activeArea, std::uint8_t(2));
            QCOMPARE(rec.runningArea, std::uint8_t(2));
            QCOMPARE(*login(sim.utility(), Credentials{}), Login::Result::Accepted);
        }
        QVERIFY(sim.stop());
        Sim again;
        // A restart on the same state directory must still run area 2.
        QVERIFY(again.start({"--state", state}));
        Client client;
        QCOMPARE(LoadPort::readDeviceRecord(openLoad(client, again.load()), 180).runningArea,
                 std::uint8_t(2));
    }

    void rebootEndsTheUtilitySessionAndKeepsTheLoadedTexts()
    {
        // A load file's declared version is what the device reports after it has rebooted into it.
        Sim sim;
        // Boot time 0 brings the device back at once; the utility connection waits at its
        // challenge so the reboot can be seen to close it too.
        QVERIFY(sim.start({"--log", m_log, "--boot-time", "0"}));
        Client utility;
        QVERIFY(utility.connectTo(sim.utility()));
        QCOMPARE(utility.take(Login::kChallengeSize).size(), Login::kChallengeSize);
        Client client;
        QVERIFY(!openLoad(client, sim.load()).isEmpty());
        QVERIFY(!loadFile(client, 2, patterned(600, "QB47VER:QB47 V3.00|2025.01.01\n")).isEmpty());
        client.send(LoadPort::areaChange(2));
        QCOMPARE(client.take(180).size(), 180);
        client.send(LoadPort::cpuReset());
        QVERIFY(client.closedByPeer());
        QVERIFY(utility.closedByPeer());
        Client again;
        const LoadPort::DeviceRecord rec = LoadPort::readDeviceRecord(openLoad(again, sim.load()), 180);
        QCOMPARE(rec.runningArea, std::uint8_t(2));
        QCOMPARE(*rec.texts[1], QByteArray("QB47 V3.00 2025.01.01"));
    }

    // Designation 2 (by an area change) and area 1 or 2 running: after the reboot the device runs the
    // area --boot-runs names, and the designation stays 2.
    void bootRunsChoosesTheArea_data()
    {
        // before is the area running before the area change; running is the one expected after the
        // reboot.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("running");
        QTest::newRow("designated") << QStringList{"--boot-runs", "designated"} << 1 << 2;
        QTest::newRow("previous: the new image refused") << QStringList{"--boot-runs", "previous"} << 1 << 1;
        QTest::newRow("0: no program area") << QStringList{"--boot-runs", "0"} << 1 << 0;
        // Neither the designated nor the previous area: only a fixed choice gives 1.
        QTest::newRow("1 against designation 2")
            << QStringList{"--boot-runs", "1", "--set-running", "2"} << 2 << 1;
    }
    void bootRunsChoosesTheArea()
    {
        QFETCH(QStringList, args);
        QFETCH(int, before);
        QFETCH(int, running);
        // A state directory per row keeps each row's designation and running area apart.
        const QString state =
            m_dir.filePath("state-boot-" + QString(QTest::currentDataTag()).replace(' ', '_'));
        Sim sim;
        QVERIFY(sim.start(args + QStringList{"--state", state, "--log", m_log, "--boot-time", "0"}));
        {
            Client client;
            QCOMPARE(LoadPort::readDeviceRecord(openLoad(client, sim.load()), 180).runningArea,
                     std::uint8_t(before));
            client.send(LoadPort::areaChange(2));
            QCOMPARE(LoadPort::readDeviceRecord(client.take(180), 180).activeArea, std::uint8_t(2));
            client.send(LoadPort::cpuReset());
            QVERIFY(client.closedByPeer());
        }
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "booted", {}, {}), kWait);
        const QJsonObject booted = events(m_log, "booted").first();
        QCOMPARE(booted.value("running").toInt(), running);
        QCOMPARE(booted.value("active").toInt(), 2);
        QCOMPARE(booted.value("before").toInt(), before);
        // args[1] is the --boot-runs value, since every row starts with that option.
        QCOMPARE(booted.value("bootRuns").toString(), args[1]);
        // The state file must hold the same active and running areas the booted line reports, and
        // so must the next device record.
        const QJsonObject stored = deviceState(state);
        QCOMPARE(stored.value("active").toInt(), 2);
        QCOMPARE(stored.value("running").toInt(), running);
        Client again;
        const LoadPort::DeviceRecord rec = LoadPort::readDeviceRecord(openLoad(again, sim.load()), 180);
        QCOMPARE(rec.activeArea, std::uint8_t(2));
        QCOMPARE(rec.runningArea, std::uint8_t(running));
    }

    // A CPU reset the device takes without rebooting: the connection stays, the ports stay open.
    void resetWithoutReboot_data()
    {
        // running is the area in use after the reset; trickle rows expect dots instead of silence;
        // key and value name a field the cpu_reset log line must hold.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("running");
        QTest::addColumn<bool>("trickle");
        QTest::addColumn<QString>("key"); // in the cpu_reset event
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("ignore-reset")
            << QStringList{"--ignore-reset"} << 1 << false << "ignored" << QJsonValue(true);
        QTest::newRow("reset-trickle")
            << QStringList{"--reset-trickle", "20"} << 1 << true << "trickleMs" << QJsonValue(20);
        // The older no-reboot fault runs the area a boot would, at once: --boot-runs holds there too.
        QTest::newRow("fault reset=silent, boot-runs 0")
            << QStringList{"--fault", "reset=silent", "--boot-runs", "0"} << 0 << false << "runs"
            << QJsonValue(0);
    }
    void resetWithoutReboot()
    {
        QFETCH(QStringList, args);
        QFETCH(int, running);
        QFETCH(bool, trickle);
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        const QString state =
            m_dir.filePath("state-noreboot-" + QString(QTest::currentDataTag()).replace(' ', '_'));
        Sim sim;
        QVERIFY(sim.start(args + QStringList{"--state", state, "--log", m_log}));
        {
            Client client;
            QVERIFY(!openLoad(client, sim.load()).isEmpty());
            client.send(LoadPort::areaChange(2));
            QCOMPARE(client.take(180).size(), 180);
            client.send(LoadPort::cpuReset());
            // Three dots come first, then two more after the start command; at least five go out
            // in all, which the closed line confirms later.
            if (trickle) {
                QCOMPARE(client.take(3), QByteArray("..."));
                // Stuck in its reset: what the loader sends now is dropped, the trickle goes on.
                client.send(LoadPort::startCommand(LoadPort::startCode(1)));
                QCOMPARE(client.take(2), QByteArray(".."));
            } else {
                // Nothing within 300 ms: the reset is not answered, and the next area change on
                // the same connection is still served.
                QCOMPARE(client.take(1, 300), QByteArray());
                // Still at work on the same connection.
                client.send(LoadPort::areaChange(2));
                const LoadPort::DeviceRecord rec = LoadPort::readDeviceRecord(client.take(180), 180);
                QCOMPARE(rec.activeArea, std::uint8_t(2));
                QCOMPARE(rec.runningArea, std::uint8_t(running));
            }
            QVERIFY(client.connected());
            const QJsonObject stored = deviceState(state);
            QCOMPARE(stored.value("active").toInt(), 2);
            QCOMPARE(stored.value("running").toInt(), running);
        }
        // The log must show the reset without a reboot, no start command taken, and neither a
        // reboot nor a boot.
        QVERIFY(hasEvent(m_log, "cpu_reset", key, value));
        QVERIFY(hasEvent(m_log, "cpu_reset", "reboot", false));
        QVERIFY(!hasEvent(m_log, "start_command", {}, {}));
        QVERIFY(!hasEvent(m_log, "reboot", {}, {}));
        // Once the loader gives up, the next connection is served by the device that never rebooted.
        Client again;
        const LoadPort::DeviceRecord rec = LoadPort::readDeviceRecord(openLoad(again, sim.load()), 180);
        QCOMPARE(rec.activeArea, std::uint8_t(2));
        QCOMPARE(rec.runningArea, std::uint8_t(running));
        // The trickling connection ended when its Client left scope; its closed line counts the
        // dots sent.
        if (trickle) {
            QTRY_VERIFY_WITH_TIMEOUT(!events(m_log, "closed").isEmpty(), kWait);
            QVERIFY(events(m_log, "closed").first().value("trickled").toInteger() >= 5);
        }
        QVERIFY(!hasEvent(m_log, "booted", {}, {}));
    }

    // With --ignore-area-change the device answers the change as usual but keeps designation 1, in
    // the record, in its state file and through the reboot.
    void ignoredAreaChangeKeepsTheDesignation()
    {
        const QString state = m_dir.filePath("state-ignore-area");
        Sim sim;
        QVERIFY(sim.start({"--ignore-area-change", "--state", state, "--log", m_log, "--boot-time", "0"}));
        {
            Client client;
            QVERIFY(!openLoad(client, sim.load()).isEmpty());
            client.send(LoadPort::areaChange(2));
            // Answered as usual, with the designation it kept.
            const LoadPort::DeviceRecord rec = LoadPort::readDeviceRecord(client.take(180), 180);
            QCOMPARE(rec.activeArea, std::uint8_t(1));
            QCOMPARE(deviceState(state).value("active").toInt(), 1);
            client.send(LoadPort::cpuReset());
            QVERIFY(client.closedByPeer());
        }
        // The log names the option that made the device ignore the change.
        QVERIFY(hasEvent(m_log, "area_change", "reason", "--ignore-area-change"));
        QVERIFY(hasEvent(m_log, "area_change", "ignored", true));
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "booted", "running", 1), kWait);
        QCOMPARE(deviceState(state).value("running").toInt(), 1);
        QCOMPARE(deviceState(state).value("active").toInt(), 1);
    }

    // k is the message that gets the fault: 0 is the start command, n is frame n. With --ng-at 5
    // and a close at frame 2, the close comes first and ends the connection.
    void frameFaults_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("k");
        QTest::addColumn<QString>("fault");
        QTest::newRow("NG at 3") << QStringList{"--ng-at", "3"} << 3 << "ng";
        QTest::newRow("close at 3") << QStringList{"--close-at", "3"} << 3 << "close";
        QTest::newRow("silent at 3") << QStringList{"--silent-at", "3"} << 3 << "silent";
        QTest::newRow("NG at start") << QStringList{"--ng-at", "0"} << 0 << "ng";
        QTest::newRow("close at start") << QStringList{"--close-at", "0"} << 0 << "close";
        QTest::newRow("fault on-frame:3=ng") << QStringList{"--fault", "on-frame:3=ng"} << 3 << "ng";
        QTest::newRow("fault on-frame:3=silent")
            << QStringList{"--fault", "on-frame:3=silent"} << 3 << "silent";
        QTest::newRow("fault on-start=close") << QStringList{"--fault", "on-start=close"} << 0 << "close";
        // Two frame faults at once, each at its own frame.
        QTest::newRow("NG at 5 and close at 2")
            << QStringList{"--ng-at", "5", "--fault", "on-frame:2=close"} << 2 << "close";
    }
    void frameFaults()
    {
        QFETCH(QStringList, args);
        QFETCH(int, k);
        QFETCH(QString, fault);
        Sim sim;
        QVERIFY(sim.start(args + QStringList{"--log", m_log}));
        Client client;
        QVERIFY(!openLoad(client, sim.load()).isEmpty());
        client.send(LoadPort::startCommand(LoadPort::startCode(1)));
        // Every message before frame k is answered "OK"; frame k (0: the start command) gets the fault.
        const auto replyTo = [&](int n) { return n < k || fault == "ng" ? client.take(2) : QByteArray(); };
        // replyTo reads an answer only where one will come: before frame k, and at k only for ng;
        // a close or silent fault leaves reply empty without waiting.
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
        // The last frame the device logged is k, so it handled nothing past the faulted one.
        if (k > 0)
            QCOMPARE(events(m_log, "frame").last().value("frame").toInt(), k);
    }

    // --fault-once makes only the first NG happen: 3 × 512 + 1 bytes make four frames, the first
    // load is refused at frame 2 and aborted, and the whole load sent again on the same connection
    // is stored.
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

    // A wrong digest is refused before the device record, and the other two rows are sent after a
    // proper opening; each must close the connection and log a protocol error whose reason holds
    // the row's text.
    void protocolErrorsCloseAndAreLogged_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("afterDigest");
        QTest::addColumn<QString>("reason");
        QTest::newRow("wrong digest") << QByteArray(16, 'x') << false << "digest wrong";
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
            // The load challenge's 8 bytes arrive first; the wrong digest follows.
            QCOMPARE(client.take(8).size(), 8);
        }
        // A start command's "OK" may come first; then the connection must end.
        client.send(bytes);
        QVERIFY(client.closedByPeer());
        QTRY_VERIFY_WITH_TIMEOUT(!events(m_log, "protocol_error").isEmpty(), kWait);
        QVERIFY2(events(m_log, "protocol_error").first().value("reason").toString().contains(reason),
                 qPrintable(events(m_log, "protocol_error").first().value("reason").toString()));
    }

    // before holds messages that each draw OK first; mistake must draw NG while the connection and
    // the device carry on, with no protocol error.
    void loaderMistakesDrawNg_data()
    {
        QTest::addColumn<QByteArray>("before"); // sent and answered "OK" first
        QTest::addColumn<QByteArray>("mistake");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("reason");
        const QByteArray start = LoadPort::startCommand(LoadPort::startCode(1));
        QByteArray frame1;
        LoadPort::buildFrame(1, patterned(512), &frame1);
        QByteArray frame2;
        LoadPort::buildFrame(2, patterned(512), &frame2);
        QByteArray short1;
        LoadPort::buildFrame(1, patterned(100), &short1);
        QTest::newRow("wrong block number") << start << frame2 << "frame"
                                            << "block number 2, expected 1";
        QTest::newRow("block number repeated") << start + frame1 << frame1 << "frame"
                                               << "block number 1, expected 2";
        QTest::newRow("frame without start") << QByteArray() << frame1 << "frame"
                                             << "frame without a load start";
        // A frame under 512 bytes ends the load, so any frame after it is a mistake.
        QTest::newRow("frame after the last") << start + short1 << frame2 << "frame"
                                              << "frame after the last (short) frame";
        QTest::newRow("end without start") << QByteArray() << LoadPort::endMarker() << "end_marker"
                                           << "end marker without a load start";
    }
    void loaderMistakesDrawNg()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, mistake);
        QFETCH(QString, event);
        QFETCH(QString, reason);
        const QString state =
            m_dir.filePath("state-ng-" + QString(QTest::currentDataTag()).replace(' ', '_'));
        Sim sim;
        QVERIFY(sim.start({"--log", m_log, "--state", state}));
        Client client;
        QVERIFY(!openLoad(client, sim.load()).isEmpty());
        // The messages before the mistake, one at a time as a loader sends them.
        for (qsizetype at = 0; at < before.size();) {
            // A message whose first byte is 0xCC is taken as 3 bytes, anything else as a frame of
            // at most 516, so each goes and is answered alone.
            const qsizetype n = before.at(at) == char(0xCC) ? 3 : qMin<qsizetype>(516, before.size() - at);
            client.send(before.mid(at, n));
            QCOMPARE(client.take(2), QByteArray("OK"));
            at += n;
        }
        client.send(mistake);
        QCOMPARE(client.take(2), QByteArray("NG"));
        QVERIFY(client.connected());
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, event, "reason", reason), kWait);
        QVERIFY(!hasEvent(m_log, "protocol_error", {}, {}));
        // The device lives on: a whole load goes through on the same connection.
        const QByteArray image = patterned(1500);
        // A 1500-byte load on the same connection proves the mistake left no load state behind.
        QCOMPARE(loadFile(client, 1, image).size(), 180);
        QFile stored(state + "/area1.bin");
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == image);
    }

    // A loader that sends on without waiting for the answer: the message with more behind it in the same
    // read is answered "NG" in place of its answer, and the load is dropped; the connection stays.
    void pipelinedMessagesDrawNg_data()
    {
        QTest::addColumn<QByteArray>("before"); // sent and answered "OK" first, one at a time
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("cut"); // > 0: sent in two sends cut there, back to back
        QTest::addColumn<QStringList>("reason");
        const QByteArray start = LoadPort::startCommand(LoadPort::startCode(1));
        QByteArray frame1;
        LoadPort::buildFrame(1, patterned(512), &frame1);
        QByteArray frame2;
        LoadPort::buildFrame(2, patterned(512), &frame2);
        // Each row's reason pairs the message the device refused with the one it came behind.
        QTest::newRow("start command and frame 1")
            << QByteArray() << start + frame1 << 0
            << QStringList{"frame (516 bytes: aaaa0001", "came with the start command"};
        QTest::newRow("frame 1 and frame 2")
            << start << frame1 + frame2 << 0
            << QStringList{"frame (516 bytes: aaaa0002", "came with the frame"};
        QTest::newRow("last frame and end marker")
            << start << frame1 + LoadPort::endMarker() << 0
            << QStringList{"end marker (2 bytes: ffff)", "came with the frame"};
        QTest::newRow("end marker and area change")
            << start + frame1 << LoadPort::endMarker() + LoadPort::areaChange(2) << 0
            << QStringList{"area change (3 bytes: cc0202)", "came with the end marker"};
        QTest::newRow("area change and CPU reset")
            << QByteArray() << LoadPort::areaChange(2) + LoadPort::cpuReset() << 0
            << QStringList{"CPU reset (2 bytes: cc03)", "came with the area change"};
        // Split by TCP, but the frame's tail still brings the next message along.
        QTest::newRow("frame in two sends, the next behind its tail")
            << start << frame1 + frame2 << 300
            << QStringList{"frame (516 bytes: aaaa0002", "came with the frame"};
    }
    void pipelinedMessagesDrawNg()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, sent);
        QFETCH(int, cut);
        QFETCH(QStringList, reason);
        const QString state =
            m_dir.filePath("state-pipe-" + QString(QTest::currentDataTag()).replace(' ', '_'));
        Sim sim;
        QVERIFY(sim.start({"--log", m_log, "--state", state, "--boot-time", "0"}));
        Client client;
        QVERIFY(!openLoad(client, sim.load()).isEmpty());
        for (qsizetype at = 0; at < before.size();) {
            const qsizetype n = before.at(at) == char(0xCC) ? 3 : qMin<qsizetype>(516, before.size() - at);
            client.send(before.mid(at, n));
            QCOMPARE(client.take(2), QByteArray("OK"));
            at += n;
        }
        // With a cut at 300 the first send holds part of frame 1, and the second its last 216
        // bytes with frame 2, so frame 2 still arrives behind the frame's tail.
        if (cut > 0) {
            client.send(sent.left(cut));
            client.send(sent.mid(cut));
        } else {
            client.send(sent);
        }
        QCOMPARE(client.take(2), QByteArray("NG"));
        QCOMPARE(client.take(1, 300), QByteArray()); // what came along was not taken
        QVERIFY(client.connected());
        QTRY_VERIFY_WITH_TIMEOUT(!events(m_log, "protocol_error").isEmpty(), kWait);
        const QJsonObject error = events(m_log, "protocol_error").first();
        QCOMPARE(error.value("reply").toString(), QString("NG"));
        for (const QString& part : reason)
            QVERIFY2(error.value("reason").toString().contains(part),
                     qPrintable(error.value("reason").toString()));
        // Nothing of it was taken: no image, no new designation, no reboot.
        QVERIFY(!QFile::exists(state + "/area1.bin"));
        QVERIFY(!QFile::exists(state + "/incoming.part"));
        // Designation stays at 1 in every row, including the one whose area change came behind the
        // end marker.
        QCOMPARE(deviceState(state).value("active").toInt(), 1);
        QVERIFY(!hasEvent(m_log, "reboot", {}, {}));
        QVERIFY(!hasEvent(m_log, "image_stored", {}, {}));
        // A loader that waits is served on the same connection.
        const QByteArray image = patterned(1500);
        QCOMPARE(loadFile(client, 1, image).size(), 180);
        QFile stored(state + "/area1.bin");
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == image);
    }

    // The digest is 16 bytes and comes alone; anything else closes before the device record.
    void digestMustComeAlone_data()
    {
        // keep is how many digest bytes go, and behind goes in the same write, so 15, 16 + 1 and
        // 16 + 3 bytes give digests of 15, 17 and 19 bytes.
        QTest::addColumn<int>("keep");
        QTest::addColumn<QByteArray>("behind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("15 bytes") << 15 << QByteArray() << "digest of 15 bytes, not 16";
        QTest::newRow("17 bytes") << 16 << QByteArray(1, '\0') << "digest of 17 bytes, not 16";
        QTest::newRow("digest and start command in one send")
            << 16 << LoadPort::startCommand(LoadPort::startCode(1))
            << "digest of 19 bytes, not 16: start command (3 bytes: cc0101) came with it, before the device "
               "record";
    }
    void digestMustComeAlone()
    {
        QFETCH(int, keep);
        QFETCH(QByteArray, behind);
        QFETCH(QString, reason);
        Sim sim;
        QVERIFY(sim.start({"--log", m_log}));
        Client client;
        QVERIFY(client.connectTo(sim.load()));
        const QByteArray challenge = client.take(LoadPort::kChallengeSize);
        QVERIFY(LoadPort::checkChallenge(challenge));
        client.send(LoadPort::digest(challenge).left(keep) + behind);
        // No device record may come, and the connection must close.
        QCOMPARE(client.take(LoadPort::kFiveAreaRecord).size(), 0);
        QVERIFY(client.closedByPeer());
        QTRY_VERIFY_WITH_TIMEOUT(!events(m_log, "protocol_error").isEmpty(), kWait);
        const QString logged = events(m_log, "protocol_error").first().value("reason").toString();
        QVERIFY2(logged.startsWith(reason), qPrintable(logged));
        QVERIFY(!hasEvent(m_log, "record_sent", {}, {}));
    }

    // Data that comes while the device still owes an answer (a slow flash, or an answer still going out
    // in pieces) closes the connection.
    void dataBeforeTheAnswerCloses_data()
    {
        QTest::addColumn<bool>("utility");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("stage"); // load port: 0 connected, 1 record read, 2 start answered
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<int>("answerPart"); // bytes of the answer to `first` taken before `second` goes
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<QStringList>("reason");
        QByteArray frame1;
        LoadPort::buildFrame(1, patterned(512), &frame1);
        QByteArray frame2;
        LoadPort::buildFrame(2, patterned(512), &frame2);
        // One-byte pieces 200 ms apart keep a challenge going out long enough for the client's
        // data to land in the middle of it.
        const QStringList pieces{"--segment", "1", "--segment-gap", "200ms"};
        // A frame delay of 1000 ms leaves frame 1 unanswered for a second, so frame 2 arrives
        // while the answer is owed.
        QTest::newRow("frame during the frame delay")
            << false << QStringList{"--frame-delay", "1000"} << 2 << frame1 << 0 << frame2
            << QStringList{"frame (516 bytes: aaaa0002", "came before the answer to frame 1 was sent"};
        // split-at 1 with a 300 ms gap sends "O" and "K" apart; the frame goes once the first byte
        // has been read.
        QTest::newRow("frame while the OK is half sent")
            << false << QStringList{"--split-at", "1", "--segment-gap", "300ms"} << 1
            << LoadPort::startCommand(LoadPort::startCode(1)) << 1 << frame1
            << QStringList{"frame (516 bytes", "came before the answer to the start command was sent whole"};
        QTest::newRow("digest while the load challenge goes out")
            << false << pieces << 0 << QByteArray(16, 'x') << 0 << QByteArray()
            << QStringList{"came before the challenge was sent whole"};
        QTest::newRow("record while the utility challenge goes out")
            << true << pieces << 0 << QByteArray(40, 'x') << 0 << QByteArray()
            << QStringList{"40 bytes came before the challenge was sent whole"};
    }
    void dataBeforeTheAnswerCloses()
    {
        QFETCH(bool, utility);
        QFETCH(QStringList, args);
        QFETCH(int, stage);
        QFETCH(QByteArray, first);
        QFETCH(int, answerPart);
        QFETCH(QByteArray, second);
        QFETCH(QStringList, reason);
        Sim sim;
        QVERIFY(sim.start(args + QStringList{"--log", m_log}));
        Client client;
        // Stage 0 and the utility port only connect; stage 1 opens the load port up to the record;
        // stage 2 also starts a load.
        if (utility || stage == 0)
            QVERIFY(client.connectTo(utility ? sim.utility() : sim.load()));
        else
            QVERIFY(!openLoad(client, sim.load()).isEmpty());
        if (stage == 2) {
            client.send(LoadPort::startCommand(LoadPort::startCode(1)));
            QCOMPARE(client.take(2), QByteArray("OK"));
        }
        client.send(first);
        if (answerPart > 0)
            QCOMPARE(client.take(answerPart).size(), answerPart);
        if (!second.isEmpty())
            client.send(second);
        QVERIFY(client.closedByPeer());
        QTRY_VERIFY_WITH_TIMEOUT(!events(m_log, "protocol_error").isEmpty(), kWait);
        const QString logged = events(m_log, "protocol_error").first().value("reason").toString();
        for (const QString& part : reason)
            QVERIFY2(logged.contains(part), qPrintable(logged));
        QVERIFY(!hasEvent(m_log, "record_checked", {}, {}));
        // No login was checked, and a digest was logged only in rows whose opening was finished
        // before.
        QVERIFY(!hasEvent(m_log, "digest_received", {}, {}) || stage > 0);
    }

    // One password record per login, alone: more with it or after it closes the connection.
    void passwordRecordMustComeAlone_data()
    {
        QTest::addColumn<int>("extra"); // bytes sent behind the record; -1: the record twice
        QTest::addColumn<bool>("afterResult");
        QTest::addColumn<QString>("reason");
        // 40 bytes is the password record's size, so a record sent twice in one write makes 80.
        QTest::newRow("one byte glued") << 1 << false << "41 bytes where the password record has 40";
        QTest::newRow("two records in one send")
            << -1 << false << "80 bytes where the password record has 40";
        QTest::newRow("a second record after the result") << -1 << true << "40 bytes came after the result";
    }
    void passwordRecordMustComeAlone()
    {
        QFETCH(int, extra);
        QFETCH(bool, afterResult);
        QFETCH(QString, reason);
        Sim sim;
        QVERIFY(sim.start({"--log", m_log}));
        Client client;
        QVERIFY(client.connectTo(sim.utility()));
        Credentials c;
        // The record is built from the live challenge, as a loader would build it.
        const std::optional<QByteArray> record = loginRecord(client.take(Login::kChallengeSize), c);
        QVERIFY(record.has_value());
        const QByteArray more = extra < 0 ? *record : QByteArray(extra, 'x');
        if (afterResult) {
            client.send(*record);
            QCOMPARE(Login::readResult(client.take(8)), std::optional(Login::Result::Accepted));
            client.send(more);
        } else {
            client.send(*record + more);
            QCOMPARE(client.take(8).size(), 0); // no result at all
        }
        QVERIFY(client.closedByPeer());
        QTRY_VERIFY_WITH_TIMEOUT(!events(m_log, "protocol_error").isEmpty(), kWait);
        const QString logged = events(m_log, "protocol_error").first().value("reason").toString();
        QVERIFY2(logged.contains(reason), qPrintable(logged));
        // Only a record sent alone is checked; one with bytes behind it is refused before
        // checking.
        QCOMPARE(events(m_log, "record_checked").size(), afterResult ? 1 : 0);
    }

    // An area change in the middle of a load is answered, but the load is over: what follows of it is
    // refused.
    void loadAfterAnAreaChangeIsRefused_data()
    {
        QTest::addColumn<QByteArray>("next");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("reason");
        QByteArray frame2;
        LoadPort::buildFrame(2, patterned(512), &frame2);
        QTest::newRow("next frame") << frame2 << "frame"
                                    << "frame after an area change in the middle of a load";
        QTest::newRow("end marker") << LoadPort::endMarker() << "end_marker"
                                    << "end marker after an area change in the middle of a load";
    }
    void loadAfterAnAreaChangeIsRefused()
    {
        QFETCH(QByteArray, next);
        QFETCH(QString, event);
        QFETCH(QString, reason);
        const QString state =
            m_dir.filePath("state-midarea-" + QString(QTest::currentDataTag()).replace(' ', '_'));
        Sim sim;
        QVERIFY(sim.start({"--log", m_log, "--state", state}));
        Client client;
        QVERIFY(!openLoad(client, sim.load()).isEmpty());
        client.send(LoadPort::startCommand(LoadPort::startCode(1)));
        QCOMPARE(client.take(2), QByteArray("OK"));
        QByteArray frame1;
        LoadPort::buildFrame(1, patterned(512), &frame1);
        client.send(frame1);
        QCOMPARE(client.take(2), QByteArray("OK"));
        // The area change is answered with a record that already shows area 2 designated.
        client.send(LoadPort::areaChange(2));
        QCOMPARE(LoadPort::readDeviceRecord(client.take(180), 180).activeArea, std::uint8_t(2));
        client.send(next);
        QCOMPARE(client.take(2), QByteArray("NG"));
        QVERIFY(client.connected());
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, event, "reason", reason), kWait);
        QVERIFY(hasEvent(m_log, "area_change", "duringLoad", true));
        // The aborted load counted one frame and left nothing stored, partial or whole.
        QVERIFY(hasEvent(m_log, "transfer_aborted", "frames", 1));
        QVERIFY(!QFile::exists(state + "/area1.bin"));
        QVERIFY(!QFile::exists(state + "/incoming.part"));
        // The load is gone: its end marker has nothing to end.
        client.send(LoadPort::endMarker());
        QCOMPARE(client.take(2), QByteArray("NG"));
        QVERIFY(!hasEvent(m_log, "image_stored", {}, {}));
    }

    void stalePartialImageIsRemovedAtStart()
    {
        // Left by a simulator that was killed in the middle of a load.
        const QString state = m_dir.filePath("state-stale");
        QVERIFY(QDir().mkpath(state));
        QVERIFY(CliHarness::writeFile(state + "/incoming.part", patterned(1234)));
        Sim sim;
        QVERIFY(sim.start({"--state", state, "--log", m_log}));
        QVERIFY(!QFile::exists(state + "/incoming.part"));
        // The start-up log line records the leftover's 1234 bytes and its removal.
        QVERIFY(hasEvent(m_log, "stale_part", "size", 1234));
        QVERIFY(hasEvent(m_log, "stale_part", "removed", true));
        Client client;
        QVERIFY(!openLoad(client, sim.load()).isEmpty());
        // A 600-byte load afterwards shows the device works normally.
        QCOMPARE(loadFile(client, 1, patterned(600)).size(), 180);
    }

    // --split-at K: every message longer than K leaves in two writes, K bytes and the rest, with the gap
    // between them; a shorter one leaves whole. Each piece arrives as a read of its own.
    void splitAtCutsEveryMessageOnce_data()
    {
        QTest::addColumn<int>("k");
        QTest::newRow("1") << 1;
        QTest::newRow("7: last byte of the challenge") << 7;
        QTest::newRow("8: the challenge whole") << 8;
        QTest::newRow("100") << 100;
        QTest::newRow("179: last byte of the record") << 179;
        QTest::newRow("180: the record whole") << 180;
    }
    void splitAtCutsEveryMessageOnce()
    {
        QFETCH(int, k);
        Sim sim;
        QVERIFY(sim.start({"--log", m_log, "--split-at", QString::number(k), "--segment-gap", "300ms"}));
        // A message longer than k comes as two reads, k bytes and the rest, otherwise as one: k =
        // 7 gives {7, 1} for the 8-byte challenge, k = 8 gives {8}, and the 2-byte OK splits only
        // for k = 1.
        const auto expected = [k](int size) { return size > k ? QList<int>{k, size - k} : QList<int>{size}; };
        // A raw socket is needed because QTcpSocket would hide how the bytes were cut into reads.
        RawClient client;
        QVERIFY(client.connectTo(sim.load()));
        QList<int> reads;
        const QByteArray challenge = client.take(LoadPort::kChallengeSize, &reads);
        QVERIFY(LoadPort::checkChallenge(challenge));
        QCOMPARE(reads, expected(LoadPort::kChallengeSize));
        QVERIFY(client.send(LoadPort::digest(challenge)));
        reads.clear();
        const QByteArray record = client.take(LoadPort::kFiveAreaRecord, &reads);
        QCOMPARE(*LoadPort::readDeviceRecord(record, int(record.size())).texts[0],
                 QByteArray("QB47 V1.00 2024.01.10"));
        QCOMPARE(reads, expected(LoadPort::kFiveAreaRecord));
        QVERIFY(client.send(LoadPort::startCommand(LoadPort::startCode(1))));
        reads.clear();
        QCOMPARE(client.take(2, &reads), QByteArray("OK"));
        QCOMPARE(reads, expected(2));
        QVERIFY(!hasEvent(m_log, "protocol_error", {}, {}));
    }

    void segmentsArriveApart_data()
    {
        QTest::addColumn<int>("segment");
        QTest::newRow("1 byte") << 1;
        QTest::newRow("7 bytes") << 7;
    }
    void segmentsArriveApart()
    {
        // Every message leaves in pieces of `segment` bytes, each its own TCP segment after a gap: the
        // receiver's reads end on piece boundaries, however many pieces one read happens to collect.
        QFETCH(int, segment);
        Sim sim;
        QVERIFY(sim.start({"--log", m_log, "--segment", QString::number(segment), "--segment-gap", "2000"}));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        // The descriptor is closed however the test ends, including after a failed check.
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(sim.load());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0);
        QByteArray received;
        QList<qsizetype> ends; // where each read ended
        // Unlike RawClient, each recv may take up to 1024 bytes, so ends records where the stream
        // was actually cut; the digest goes only after the whole challenge, so no read spans both
        // messages.
        const auto readUpTo = [&](qsizetype total) {
            QDeadlineTimer deadline(kWait);
            while (received.size() < total && !deadline.hasExpired()) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, int(deadline.remainingTime())) <= 0)
                    break;
                char buf[1024];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                received.append(buf, n);
                ends.append(received.size());
            }
        };
        readUpTo(LoadPort::kChallengeSize);
        QCOMPARE(received.size(), LoadPort::kChallengeSize);
        QVERIFY(LoadPort::checkChallenge(received));
        const QByteArray digest = LoadPort::digest(received);
        QCOMPARE(::send(fd, digest.constData(), size_t(digest.size()), 0), ssize_t(digest.size()));
        readUpTo(LoadPort::kChallengeSize + LoadPort::kFiveAreaRecord);
        QCOMPARE(received.size(), LoadPort::kChallengeSize + LoadPort::kFiveAreaRecord);
        const QByteArray record = received.mid(LoadPort::kChallengeSize);
        QCOMPARE(*LoadPort::readDeviceRecord(record, int(record.size())).texts[0],
                 QByteArray("QB47 V1.00 2024.01.10"));
        // The 180-byte record takes 180 / segment gaps of 2 ms: one read never gets it all.
        QVERIFY2(ends.size() > 2, qPrintable(QString::number(ends.size())));
        // Each read must end on a piece boundary within its message or at the message's end: with
        // 7-byte pieces the 180-byte record's pieces end at 7, 14 … 175 and then 180, which 7 does
        // not divide.
        for (qsizetype end : ends) {
            const qsizetype inMessage =
                end <= LoadPort::kChallengeSize ? end : end - LoadPort::kChallengeSize;
            const qsizetype messageSize =
                end <= LoadPort::kChallengeSize ? LoadPort::kChallengeSize : LoadPort::kFiveAreaRecord;
            QVERIFY2(inMessage % segment == 0 || inMessage == messageSize, qPrintable(QString::number(end)));
        }
    }

    // size is the record length the device sends in each form: 130 for four areas, 1100 padded, 97
    // of garbage; with --record-fault-on load the opening record stays at the normal 180.
    void recordForms_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("size");
        QTest::newRow("four-area") << QStringList{"--four-area"} << 130;
        QTest::newRow("padded past 1030") << QStringList{"--pad-record", "1100"} << 1100;
        QTest::newRow("garbage") << QStringList{"--garbage-record"} << 97;
        QTest::newRow("fault record=pad:1100") << QStringList{"--fault", "record=pad:1100"} << 1100;
        QTest::newRow("fault record=garbage") << QStringList{"--fault", "record=garbage"} << 97;
        // The record faults hit the info record only when --record-fault-on says so.
        QTest::newRow("garbage on load records only")
            << QStringList{"--garbage-record", "--record-fault-on", "load"} << 180;
    }
    void recordForms()
    {
        QFETCH(QStringList, args);
        QFETCH(int, size);
        Sim sim;
        // --set-text puts "CHECK-ME|x" in text 1, read back as "CHECK-ME x", so a garbage record
        // shows by its absence.
        QVERIFY(sim.start(args + QStringList{"--log", m_log, "--set-text", "1=CHECK-ME|x"}));
        Client client;
        const QByteArray rec = openLoad(client, sim.load(), size);
        QCOMPARE(rec.size(), size);
        QCOMPARE(client.take(1, 200).size(), 0); // nothing behind it
        if (size == 97) {
            QVERIFY(!rec.contains("CHECK-ME"));
        } else {
            const LoadPort::DeviceRecord d = LoadPort::readDeviceRecord(rec, size);
            QCOMPARE(*d.texts[0], QByteArray("CHECK-ME x"));
            // Only the 130-byte form reads as a four-area record.
            QCOMPARE(d.fiveArea, size != 130);
        }
        QTRY_VERIFY_WITH_TIMEOUT(hasEvent(m_log, "record_sent", "size", size), kWait);
    }

    // A 30 ms pause per frame: 3 × 512 + 5 bytes make four frames, each still answered within the
    // wait, and the image lands in area 3.
    void slowFlashStillAnswersEveryFrame()
    {
        Sim sim;
        QVERIFY(sim.start({"--frame-delay", "30", "--log", m_log}));
        Client client;
        QVERIFY(!openLoad(client, sim.load()).isEmpty());
        QCOMPARE(loadFile(client, 3, patterned(3 * 512 + 5)).size(), 180);
        QVERIFY(hasEvent(m_log, "image_stored", "area", 3));
    }

    // Three devices in one process, each with its own utility and load port and its own state
    // subdirectory devN; log lines carry the device index.
    void manyDevicesOnePortPairEach()
    {
        const QString state = m_dir.filePath("state-many");
        Sim sim;
        QVERIFY(sim.start({"--devices", "3", "--state", state, "--log", m_log}, 3));
        QSet<quint16> ports;
        for (int i = 0; i < 3; ++i)
            ports << sim.utility(i) << sim.load(i);
        // Six distinct ports: no device shares a port with another.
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

    void openFileLimit_data()
    {
        QTest::addColumn<int>("hard");
        QTest::addColumn<bool>("starts");
        // 300 devices need 4 descriptors each: above a soft limit of 64 either way.
        QTest::newRow("raised up to the hard limit") << 4096 << true;
        QTest::newRow("hard limit too low") << 512 << false;
    }
    // Starts 300 devices with a soft open-file limit of 64 and the row's hard limit: 300 × 4 =
    // 1200 descriptors fit under 4096 but not under 512, where the simulator must refuse with exit
    // code 1 and name the limit.
    void openFileLimit()
    {
        QFETCH(int, hard);
        QFETCH(bool, starts);
        rlimit own{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &own) == 0);
        // An unprivileged child cannot raise its hard limit above the parent's, so the row is
        // skipped where this process's own limit is lower.
        if (own.rlim_max != RLIM_INFINITY && own.rlim_max < rlim_t(hard))
            QSKIP("this process's hard open-file limit is lower still");
        QProcess p;
        // The modifier runs in the child before the simulator starts, so only the child gets these
        // limits.
        p.setChildProcessModifier([hard] {
            rlimit lim{64, rlim_t(hard)};
            ::setrlimit(RLIMIT_NOFILE, &lim);
        });
        p.start(QB_DEVSIM_PATH, {"--devices", "300", "--utility-port", "0", "--load-port", "0"});
        QVERIFY(p.waitForStarted(kWait));
        if (starts) {
            int ready = 0;
            QDeadlineTimer deadline(30000);
            // Each device prints a line starting "ready "; lines are counted until all 300 have
            // come or 30 s pass.
            while (ready < 300 && p.waitForReadyRead(int(deadline.remainingTime()))) {
                while (p.canReadLine())
                    ready += p.readLine().startsWith("ready ");
            }
            QCOMPARE(ready, 300);
            // terminate must end the simulator with exit code 0.
            p.terminate();
            QVERIFY(p.waitForFinished(kWait));
            QCOMPARE(p.exitCode(), 0);
        } else {
            QVERIFY(p.waitForFinished(kWait));
            QCOMPARE(p.exitCode(), 1);
            QVERIFY2(p.readAllStandardError().contains("hard limit allows 512"), "a clear refusal");
        }
    }

    void refusesNonLoopbackAddress()
    {
        QProcess p;
        p.start(QB_DEVSIM_PATH, {"--address", "0.0.0.0"});
        QVERIFY(p.waitForFinished(kWait));
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(p.readAllStandardError().contains("loopback"));
    }

    // Each row gives options the simulator must refuse at start with exit code 2 and a message
    // containing the row's text: malformed --fault specs, a kind not allowed at its point, values
    // out of range, and options that exclude each other.
    void refusesBadFaults_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("no kind") << QStringList{"--fault", "record"} << "--fault: POINT=KIND";
        QTest::newRow("unknown point") << QStringList{"--fault", "digest=close"} << "--fault: POINT=KIND";
        QTest::newRow("frame without K") << QStringList{"--fault", "frame=close"} << "--fault: POINT=KIND";
        QTest::newRow("frame 0") << QStringList{"--fault", "frame:0=close"} << "--fault: POINT=KIND";
        QTest::newRow("pad without N") << QStringList{"--fault", "record=pad"} << "--fault: POINT=KIND";
        QTest::newRow("pad past 65536") << QStringList{"--fault", "end=pad:65537"} << "--fault: POINT=KIND";
        QTest::newRow("ng at an answer")
            << QStringList{"--fault", "start=ng"} << "--fault: at start the kinds";
        QTest::newRow("garbage on arrival")
            << QStringList{"--fault", "on-frame:2=garbage"} << "--fault: at on-frame:K the kinds";
        QTest::newRow("refusal at a record")
            << QStringList{"--fault", "record=no-access"} << "--fault: at record the kinds";
        QTest::newRow("old: refuse") << QStringList{"--refuse", "maybe"}
                                     << "--refuse: password, key or noaccess";
        QTest::newRow("old: load challenge long") << QStringList{"--broken-load-challenge", "long"}
                                                  << "--broken-load-challenge: complement or short";
        QTest::newRow("old: ng-at") << QStringList{"--ng-at", "-1"} << "--ng-at: a frame number";
        QTest::newRow("old: pad-record") << QStringList{"--pad-record", "0"} << "--pad-record: 1..65536";
        QTest::newRow("boot-runs word")
            << QStringList{"--boot-runs", "next"} << "--boot-runs: designated, previous, 0, 1 or 2";
        QTest::newRow("boot-runs area 3")
            << QStringList{"--boot-runs", "3"} << "--boot-runs: designated, previous, 0, 1 or 2";
        QTest::newRow("reset-trickle 0")
            << QStringList{"--reset-trickle", "0"} << "--reset-trickle: 1..600000";
        QTest::newRow("reset-trickle with ignore-reset")
            << QStringList{"--ignore-reset", "--reset-trickle", "10"} << "exclude each other";
        QTest::newRow("ignore-reset with a reset fault")
            << QStringList{"--fault", "reset=close", "--ignore-reset"} << "--ignore-reset: not with --fault";
        QTest::newRow("split-at 0") << QStringList{"--split-at", "0"} << "--split-at: 1..65536";
        QTest::newRow("split-at with segment")
            << QStringList{"--segment", "4", "--split-at", "2"} << "exclude each other";
        QTest::newRow("segment-gap past 5 s")
            << QStringList{"--segment-gap", "5001ms"} << "--segment-gap: 0..5000000 us";
        QTest::newRow("segment-gap unit unknown")
            << QStringList{"--segment-gap", "5s"} << "--segment-gap: 0..5000000 us";
        QTest::newRow("old: record-fault-on") << QStringList{"--garbage-record", "--record-fault-on", "some"}
                                              << "--record-fault-on: info, load";
    }
    void refusesBadFaults()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QProcess p;
        p.start(QB_DEVSIM_PATH, args);
        QVERIFY(p.waitForFinished(kWait));
        QCOMPARE(p.exitCode(), 2);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains(message), qPrintable(err));
    }

private:
    // One temporary directory for the whole test object, removed when it is destroyed; every log
    // and state directory lives under it.
    QTemporaryDir m_dir;
    QString m_log;
};

QTEST_GUILESS_MAIN(TestDevSim)
#include "test_devsim.moc"

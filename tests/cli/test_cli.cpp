// qb47ldx-cli end to end: the tool as a child process against the device simulator.

#include "CliHarness.h"

#include <QJsonArray>
#include <QNetworkDatagram>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <QCryptographicHash>

#include "protocol/Codecs.h"

#include <cstdint>
#include <iconv.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace CliHarness;

namespace {

// Every image() begins with this header line, so the stored image carries a version text different
// from the simulator's default one.
const QByteArray kImageHead = "QB47VER:QB47 V2.00|2024.05.01\n";

// An image of `size` bytes that brings new version texts and is not a multiple of 512 bytes.
QByteArray image(int size, char seed)
{
    // Starts from the header and appends one byte per step, worked out from the seed and the
    // current size, until `size` is reached. With the 30-byte header, the first byte added is seed
    // + 210, cut to a char, so the content changes with both position and seed.
    QByteArray b = kImageHead;
    while (b.size() < size)
        b.append(char(seed + b.size() * 7));
    // Cuts the result to exactly `size`, which also covers a size smaller than the header. The
    // test uses 5000 (9 × 512 + 392) and 70123 (136 × 512 + 491), so neither ends on a 512-byte
    // boundary.
    return b.left(size);
}

// Returns the names that follow the first `first`. The result is empty when `first` is absent or
// is the last name, so callers checking for {"closed"} also fail when nothing was recorded.
QStringList afterFirst(const QStringList& names, const QString& first)
{
    // indexOf finds the earliest match, so events before the first record_sent (the connect and
    // the challenge) are dropped.
    const qsizetype i = names.indexOf(first);
    return i < 0 ? QStringList() : names.mid(i + 1);
}

// A name server on a loopback port that knows one name, "qb47.test" (127.0.0.1), and answers every
// other A query with "name error" (RFC 1035, 4.1.1).
class FakeNameServer : public QObject
{
public:
    // Port 0 lets the system pick a free loopback port; address() reports it in the host:port form
    // that --dns takes.
    FakeNameServer()
    {
        m_socket.bind(QHostAddress::LocalHost, 0);
        // Queries are answered from the test process's event loop, so the test must run that loop
        // while the tool waits for a reply.
        connect(&m_socket, &QUdpSocket::readyRead, this, &FakeNameServer::answer);
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_socket.localPort()); }

private:
    // Parses just enough of each query to read the asked name, then builds the reply from the
    // query's own ID and question section.
    void answer()
    {
        while (m_socket.hasPendingDatagrams()) {
            const QNetworkDatagram d = m_socket.receiveDatagram();
            const QByteArray q = d.data();
            QByteArray name;
            // The question starts right after the fixed 12-byte header.
            int pos = 12; // after the header
            // Each label is a length byte followed by that many bytes, and a zero byte ends the
            // name. The labels 4 "qb47", 4 "test", 0 become "qb47.test", with a dot put only
            // between labels.
            while (pos < q.size() && q[pos] != 0) {
                const int len = quint8(q[pos]);
                name += (name.isEmpty() ? QByteArray() : QByteArray(".")) + q.mid(pos + 1, len);
                pos += len + 1;
            }
            // pos stands on the closing zero byte. It is followed by QTYPE and QCLASS (2 bytes
            // each), so 5 bytes must remain, otherwise the datagram is dropped without a reply.
            if (pos + 5 > q.size())
                continue;
            const bool known = name == "qb47.test";
            // Echoing the query ID lets the resolver match this reply to its question.
            QByteArray r = q.left(2);                                           // ID
            r += known ? QByteArray("\x81\x80", 2) : QByteArray("\x81\x83", 2); // QR RD RA, RCODE 0 or 3
            // QDCOUNT 1, ANCOUNT 1 for the known name and 0 otherwise, then four zero bytes for
            // NSCOUNT and ARCOUNT.
            r += QByteArray("\x00\x01\x00", 3) + char(known ? 1 : 0) + QByteArray(4, '\0'); // QD 1, AN
            // Copies the question unchanged from offset 12 through the zero byte, QTYPE and
            // QCLASS, as a reply must repeat it.
            r += q.mid(12, pos + 5 - 12);                                                   // the question
            if (known) // A 127.0.0.1, TTL 60
                r += QByteArray("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x7F\x00\x00\x01", 16);
            // Replies to the address and port the query came from.
            m_socket.writeDatagram(r, d.senderAddress(), d.senderPort());
        }
    }

    QUdpSocket m_socket;
};

} // namespace

// Runs the command-line tool as a child against the simulator and checks its exit code, stdout,
// stderr, the simulator's event log and its stored state. init() gives every test function, and
// every data row, a fresh temporary directory that is also the tool's working directory.
class TestCli : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void usageErrors_data();
    void usageErrors();
    void infoLeavesDeviceAndSettings();
    void verboseTracesEveryMessage();
    void verboseTraceHidesSecrets();
    void keyFileNotRegularRefusedAtOnce();
    void connectFailureReportedAtOnce();
    void versionUpWritesExactImage_data();
    void versionUpWritesExactImage();
    void dryRunSendsNothingAfterTable();
    void nonTargetRefused_data();
    void nonTargetRefused();
    void jsonNamesEveryPhase();
    void failuresReportPhaseAndText_data();
    void failuresReportPhaseAndText();
    void silentDeviceTimesOut_data();
    void silentDeviceTimesOut();
    void loadActivateReset();
    void keyFileOption();
    void hostNameThroughNameServer_data();
    void messagesInTerminalEncoding();
    void hostNameThroughNameServer();

private:
    // Settings file with the target word of the simulator's devices and the two version-up files.
    QString writeSettings(const QByteArray& extra = {});
    // Arguments added to each run against a simulator: our settings file and the load port of
    // simulator device `device`. The host is passed on its own, before them.
    QStringList common(const Sim& sim, int device = 0) const
    {
        return {"--settings", m_settings, "--load-port", QString::number(sim.load(device))};
    }

    // Replaced in init(); resetting the unique_ptr deletes the previous run's directory and
    // everything in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_settings;
    // Kept so tests can compare against the exact image bytes, for example the sent byte count in
    // jsonNamesEveryPhase.
    QByteArray m_file2;
    QByteArray m_file3;
};

// Qt Test calls this before each test function and each data row, so files changed by one run
// (settings, state, FIFOs) do not reach the next.
void TestCli::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // FILE2 is 5000 bytes and FILE3 is 70123 bytes; the failure rows' "of 70123 bytes" details
    // rely on FILE3's size.
    m_file2 = image(5000, 'a');
    m_file3 = image(70000 + 123, 'b');
    QVERIFY(writeFile(m_dir->filePath("FILE2.A01"), m_file2));
    QVERIFY(writeFile(m_dir->filePath("FILE3.A02"), m_file3));
    // Written after the images, since the settings refer to them by relative name.
    m_settings = writeSettings();
    // The second entry's load port 99999 is beyond 65535, which the "hosts file: bad load port"
    // row expects to be refused as a usage error.
    QVERIFY(writeFile(m_dir->filePath("badhosts.txt"), "# devices\n127.0.0.1:9000 9100\n127.0.0.2 99999\n"));
}

// An empty `extra` writes qb47ldx.Ini; any extra text writes other.Ini instead, so m_settings
// stays as it was. An empty path is returned when the write fails.
QString TestCli::writeSettings(const QByteArray& extra)
{
    const QString path = m_dir->filePath(extra.isEmpty() ? "qb47ldx.Ini" : "other.Ini");
    // Relative file names: the working directory resolves them, as in the window.
    const QByteArray body = "; settings of the test\r\n[SYSTEM]\r\nCHECK=QB47\r\nFILE2=FILE2.A01\r\n"
                            "FILE3=FILE3.A02\r\nF1MEMO=QB47 V2.00 2024.05.01\r\nID=admin\r\n" +
                            extra;
    // A failed write yields an empty path, which a following run would then pass to --settings.
    if (!writeFile(path, body))
        return {};
    return path;
}

// Every row must end with exit code 2, a "qb47ldx-cli:" prefix on stderr and nothing on stdout.
void TestCli::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no command") << QStringList{};
    QTest::newRow("unknown command") << QStringList{"flash", "127.0.0.1"};
    QTest::newRow("no host") << QStringList{"info"};
    QTest::newRow("load without a file") << QStringList{"load"};
    QTest::newRow("load file missing") << QStringList{"load", "127.0.0.1", "NOPE.A01"};
    QTest::newRow("load name names no area") << QStringList{"load", "127.0.0.1", "FILE2.A0x"};
    QTest::newRow("activate 3") << QStringList{"activate", "127.0.0.1", "3"};
    QTest::newRow("dry run of info") << QStringList{"info", "--dry-run", "127.0.0.1"};
    QTest::newRow("bad address") << QStringList{"info", "300.1.1.1"};
    QTest::newRow("port beyond the field's range") << QStringList{"info", "127.0.0.1:40000"};
    QTest::newRow("host name, DNS server not dotted")
        << QStringList{"info", "--dns", "1.2.3", "device.example"};
    QTest::newRow("host name a hosts file cannot carry") << QStringList{"info", "dev#1"};
    QTest::newRow("retries beyond the bound") << QStringList{"info", "--retries", "101", "127.0.0.1"};
    QTest::newRow("skip-current with info") << QStringList{"info", "--skip-current", "127.0.0.1"};
    QTest::newRow("history and no history")
        << QStringList{"reset", "--history", "h", "--no-history", "127.0.0.1"};
    QTest::newRow("history of two devices") << QStringList{"history", "127.0.0.1", "127.0.0.2"};
    // This row keeps its own --settings, so usageErrors does not add ours and the missing file is
    // what gets refused.
    QTest::newRow("settings missing") << QStringList{"info", "--settings", "missing.Ini", "127.0.0.1"};
    QTest::newRow("hosts file missing") << QStringList{"info", "--hosts", "missing.txt"};
    QTest::newRow("bad timeout") << QStringList{"info", "--reply-timeout", "0", "127.0.0.1"};
    QTest::newRow("bad parallel") << QStringList{"info", "--parallel", "0", "127.0.0.1"};
    QTest::newRow("bad load port") << QStringList{"info", "--load-port", "70000", "127.0.0.1"};
    QTest::newRow("hosts file: bad load port") << QStringList{"info", "--hosts", "badhosts.txt"};
    QTest::newRow("one device named twice") << QStringList{"info", "127.0.0.1", "127.0.0.1:9000"};
}

void TestCli::usageErrors()
{
    QFETCH(QStringList, args);
    // A settings file beside nothing: the default would be the build's own; name ours unless the row does.
    if (!args.contains("--settings") && !args.isEmpty())
        args += QStringList{"--settings", m_settings};
    const Run r = runCli(args, m_dir->path());
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.errText().contains("qb47ldx-cli:"), qPrintable(r.errText()));
    // Nothing on stdout: a usage error is refused before any device output begins.
    QVERIFY(r.out.isEmpty());
}

// Designated area 2 and running area 1 differ, so the output must tell them apart. Snapshots taken
// before the run prove that info changes neither the settings nor the simulator's state.
void TestCli::infoLeavesDeviceAndSettings()
{
    Sim sim;
    const QString log = m_dir->filePath("sim.log");
    QVERIFY(sim.start({"--state", m_dir->filePath("state"), "--log", log, "--set-active", "2"}));
    const QByteArray settingsBefore = readFile(m_settings);
    // Read after sim.start, so the snapshot is the state the simulator began with.
    const QByteArray stateBefore = readFile(m_dir->filePath("state/state.json"));

    const Run r = runCli(QStringList{"info", sim.host()} + common(sim), m_dir->path());
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 0);
    const QString out = r.outText();
    QVERIFY2(out.contains("target device: yes"), qPrintable(out));
    QVERIFY(out.contains("designated 2, running 1"));
    // Matches whole table lines: area number, version text and role, each with its newlines, so a
    // partial line does not pass.
    QVERIFY(out.contains(QRegularExpression("\\n +1 +QB47 V1\\.00 2024\\.01\\.10 +running\\n")));
    QVERIFY(out.contains(QRegularExpression("\\n +2 +QB47 V1\\.00 2024\\.01\\.10 +designated\\n")));
    QVERIFY(out.contains(QRegularExpression("\\n +HTML +HTML V1\\.00 2024\\.01\\.10\\n")));
    QVERIFY(out.contains(QString::fromUtf8("接続しました。")));

    sim.stop();
    QCOMPARE(readFile(m_settings), settingsBefore);
    QCOMPARE(readFile(m_dir->filePath("state/state.json")), stateBefore);
    const QStringList load = eventNames(readLog(log), 0, "load");
    // On the load port, the first record sent is followed only by the close, so info never starts
    // a load.
    QCOMPARE(afterFirst(load, "record_sent"), QStringList{"closed"});
}

// Each traced message shows its direction and its length in brackets, per port.
void TestCli::verboseTracesEveryMessage()
{
    Sim sim;
    QVERIFY(sim.start({}));
    const Run r = runCli(QStringList{"info", "--verbose", sim.host()} + common(sim), m_dir->path());
    QCOMPARE(r.exitCode, 0);
    const QString err = r.errText();
    // Challenge, password record with the user ID, result; load challenge, digest, the whole record.
    QVERIFY2(err.contains(sim.host() + " uty < [9] "), qPrintable(err));
    // Either login record length is accepted here; the user-ID layout of 56 bytes is checked in
    // verboseTraceHidesSecrets.
    QVERIFY(err.contains(sim.host() + " uty > [56] ") || err.contains(sim.host() + " uty > [40] "));
    QVERIFY(err.contains(sim.host() + " uty < [8] "));
    QVERIFY(err.contains(sim.host() + " load < [8] "));
    QVERIFY(err.contains(sim.host() + " load > [16] "));
    // 179 hex pairs each followed by a space, then a last pair and a newline: a 180-byte record
    // traced in full.
    const QRegularExpression record(" load < \\[180\\] ((?:[0-9a-f]{2} ){179}[0-9a-f]{2})\\n");
    QVERIFY(record.match(err).hasMatch());
    QVERIFY(err.contains("qb47ldx.session: "));
}

// The trace shows the login record's layout, never D1 (an offline guess per MD5 would find the
// password) nor the key part (in key-code mode the key file itself), nor the load port's digest.
void TestCli::verboseTraceHidesSecrets()
{
    // The same 16 bytes go to the simulator and to the tool, and the nonces are fixed, so the test
    // can recompute every secret the trace must hide.
    const QByteArray key = "0123456789abcdef";
    QVERIFY(writeFile(m_dir->filePath("device.KYF"), key));
    Sim sim;
    QVERIFY(sim.start({"--key-file", m_dir->filePath("device.KYF"), "--key-mode", "2", "--nonce", "a1b2c3d4",
                       "--load-nonce", "01020304"}));
    const Run r = runCli(
        QStringList{"info", "--verbose", sim.host(), "--keyfile", "device.KYF"} + common(sim), m_dir->path());
    QCOMPARE(r.exitCode, 0);
    const QByteArray err = r.err;

    // D1 = MD5(nonce ‖ password ‖ salt); with the user-ID flag the password is what precedes the "@".
    QCryptographicHash md5(QCryptographicHash::Md5);
    // The password is "password" and the salt is "Nk3$", fed in this order after the fixed nonce.
    md5.addData(QByteArray::fromHex("a1b2c3d4"));
    md5.addData("password");
    md5.addData("Nk3$");
    const QByteArray d1 = md5.result();
    // Key-code part: the key file unchained from 0x3C, each byte XOR 0xA5.
    QByteArray keyPart;
    // The chain begins at 0x3C, and every key byte is folded into it before the output byte is
    // taken. For '0' (0x30), c becomes 0x0C and the output is 0xA9; for '1' (0x31), c becomes 0x3D
    // and the output is 0x98.
    std::uint8_t c = 0x3C;
    for (char b : key) {
        c ^= std::uint8_t(b);
        keyPart.append(char(c ^ 0xA5));
    }
    // The digest over C1, the secret, C2 = C1 XOR 0xEE.
    const QByteArray c1 = QByteArray::fromHex("01020304");
    // With C1 = 01 02 03 04, C2 is EF EC ED EA.
    QByteArray c2 = c1;
    for (char& b : c2)
        b = char(b ^ 0xEE);
    QCryptographicHash dg(QCryptographicHash::Md5);
    // The order is C1, the secret, C2, C1, C2; a different order would give a different digest and
    // make the checks below meaningless.
    for (const QByteArray& part : {c1, LoadPort::secret(), c2, c1, c2})
        dg.addData(part);
    const QByteArray digest = dg.result();

    // Each secret is searched for as spaced hex, plain hex, upper-case spaced hex and raw bytes;
    // one appearance in any form fails the test.
    for (const QByteArray& secret : {d1, keyPart, digest}) {
        // In any spelling a trace could use: spaced or plain hex, or the bytes themselves.
        QVERIFY2(!err.contains(secret.toHex(' ')), err.constData());
        QVERIFY(!err.contains(secret.toHex()));
        QVERIFY(!err.contains(secret.toHex(' ').toUpper()));
        QVERIFY(!err.contains(secret));
    }
    // The layout stays: user ID in the clear, D1 and key part by length, random bytes, the digest.
    const QByteArray host = sim.host().toLatin1();
    QVERIFY2(
        err.contains(host + " uty > [56] user ID 9e 9b 92 96 91 ff ff ff | D1 (16 bytes, hidden) | random "),
        err.constData());
    // The key part is still reported by its length, so the trace keeps the record's layout while
    // hiding the bytes.
    QVERIFY(err.contains(" | key part (16 bytes, hidden)\n"));
    QVERIFY(err.contains(host + " load > [16] digest (16 bytes, hidden)\n"));
    // Each message is traced once: the session's own debug lines do not repeat it.
    QVERIFY2(!err.contains("qb47ldx.session: uty >") && !err.contains("qb47ldx.session: load >"),
             err.constData());
    // Exactly one digest line: a second trace of the same message would fail this even without the
    // check above.
    QCOMPARE(err.count(host + " load > [16] digest"), 1);
}

// A key file that is not a regular file (a FIFO here, which no one writes) is refused at once.
void TestCli::keyFileNotRegularRefusedAtOnce()
{
    // A FIFO with no writer would block a plain open for reading, so refusing it as "not regular"
    // must happen before any read.
    const QString fifo = m_dir->filePath("device.KYF");
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    Sim sim;
    QVERIFY(sim.start({"--key-mode", "1"}));
    // A hang would run into the harness's bound, far below the reply time-out.
    const Run r = runCli(
        QStringList{"info", sim.host(), "--keyfile", "device.KYF", "--reply-timeout", "600"} + common(sim),
        m_dir->path(), 20000);
    QVERIFY(!r.crashed);
    // Named on the command line, it is refused before the run, as what it is.
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.errText().contains(m_dir->filePath("device.KYF") + " is a FIFO"), qPrintable(r.errText()));
}

// A connect the system refuses at once (no route: a network namespace of our own whose loopback is
// down) fails at once with the system's reason, not after the connect time-out.
void TestCli::connectFailureReportedAtOnce()
{
    // Started through QProcess directly, because the child needs a modifier that runs between fork
    // and exec.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QB47LDX_PASSWORD", "password");
    // The C.UTF-8 locale makes the tool print UTF-8 and the system's reason in English, which the
    // expected text below needs.
    env.insert("LC_ALL", "C.UTF-8");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(m_dir->path());
    p.setChildProcessModifier([] {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            ::_exit(99);
    });
    p.start(QStringLiteral(QB_CLI_PATH),
            {"info", "127.0.0.1", "--settings", m_settings, "--connect-timeout", "600"});
    QVERIFY(p.waitForStarted(kWait));
    // 20 s is far below --connect-timeout 600, so finishing in time shows the failure was reported
    // at once.
    QVERIFY(p.waitForFinished(20000));
    if (p.exitCode() == 99)
        QSKIP("cannot make a network namespace here");
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(out.contains(
                 QString::fromUtf8("127.0.0.1: FAILED in connect: 接続できませんでした。 (Network is "
                                   "unreachable) (Error 101 in function Connect: Network is unreachable)")),
             qPrintable(out));
}

void TestCli::versionUpWritesExactImage_data()
{
    QTest::addColumn<int>("running");
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("file");
    // For example, with 3 every message reaches the tool in 3-byte pieces and must be put back
    // together by its length.
    QTest::addColumn<int>("segment"); // the device sends every message in pieces of this size; 0 whole
    // The written area is the one not running, and the image file is the one the settings name for
    // it.
    QTest::newRow("area 1 runs: FILE3 into area 2") << 1 << "area2.bin"
                                                    << "FILE3.A02" << 0;
    QTest::newRow("area 2 runs: FILE2 into area 1") << 2 << "area1.bin"
                                                    << "FILE2.A01" << 0;
    // Every message in 1- or 3-byte TCP segments: each is assembled by its length before it is read.
    QTest::newRow("1-byte segments") << 1 << "area2.bin"
                                     << "FILE3.A02" << 1;
    QTest::newRow("3-byte segments") << 2 << "area1.bin"
                                     << "FILE2.A01" << 3;
}

void TestCli::versionUpWritesExactImage()
{
    QFETCH(int, running);
    QFETCH(QString, image);
    QFETCH(QString, file);
    QFETCH(int, segment);
    Sim sim;
    const QString log = m_dir->filePath("sim.log");
    QStringList simArgs{"--state",       m_dir->filePath("state"), "--log",        log,
                        "--set-running", QString::number(running), "--set-active", QString::number(running)};
    if (segment > 0)
        simArgs << "--segment" << QString::number(segment);
    QVERIFY(sim.start(simArgs));
    const QByteArray settingsBefore = readFile(m_settings);

    const Run r = runCli(QStringList{"versionup", sim.host()} + common(sim), m_dir->path());
    QVERIFY(!r.crashed);
    QVERIFY2(r.exitCode == 0, qPrintable(r.outText() + r.errText()));
    QVERIFY(r.outText().contains(QString::fromUtf8("バージョンアップが完了しました。")));
    QVERIFY(r.outText().contains(sim.host() + ": done"));

    sim.stop();
    // The simulator's stored area file must equal the source image byte for byte, including the
    // last partial 512-byte block.
    QCOMPARE(readFile(m_dir->filePath("state/" + image)), readFile(m_dir->filePath(file)));
    QCOMPARE(readFile(m_settings), settingsBefore);
    // The load first; program area 1 designated only once the image is stored whole, then the CPU
    // reset; nothing else.
    const QList<QJsonObject> events = readLog(log);
    const QStringList load = eventNames(events, 0, "load");
    const QStringList tail = afterFirst(load, "record_sent");
    QVERIFY(!tail.isEmpty());
    // The load begins with the start command and then the frames.
    QCOMPARE(tail.mid(0, 2), (QStringList{"start_command", "frame"}));
    // The log ends with these six events, in this order: the image is stored before the area
    // change, and the CPU reset comes last before the close.
    QCOMPARE(tail.mid(tail.size() - 6), (QStringList{"image_stored", "record_sent", "area_change",
                                                     "record_sent", "cpu_reset", "closed"}));
    QCOMPARE(tail.count("area_change"), 1);
    const QByteArray sha =
        QCryptographicHash::hash(readFile(m_dir->filePath(file)), QCryptographicHash::Sha256).toHex();
    int stored = 0;
    for (const QJsonObject& e : events) {
        // Whichever area runs at the start, each area_change event in this test names area 1.
        if (e.value("event") == "area_change")
            QCOMPARE(e.value("area").toInt(), 1);
        if (e.value("event") == "image_stored") {
            ++stored;
            // The simulator reports the SHA-256 of what it stored, which must equal the hash of
            // the file on disk.
            QCOMPARE(e.value("sha256").toString().toLatin1(), sha);
        }
    }
    QCOMPARE(stored, 1);
    // The tool prints the same hash in hex, so an operator can compare it with the file.
    QVERIFY(r.outText().contains("SHA-256 " + QString::fromLatin1(sha)));
}

void TestCli::dryRunSendsNothingAfterTable()
{
    Sim sim;
    const QString log = m_dir->filePath("sim.log");
    QVERIFY(sim.start({"--state", m_dir->filePath("state"), "--log", log}));
    const QByteArray stateBefore = readFile(m_dir->filePath("state/state.json"));

    const Run r =
        runCli(QStringList{"versionup", "--dry-run", "--json", sim.host()} + common(sim), m_dir->path());
    QCOMPARE(r.exitCode, 0);
    QJsonObject plan;
    // If several plan lines appear, the last one is kept.
    for (const QJsonObject& o : r.jsonLines()) {
        if (o.value("event") == "plan")
            plan = o;
    }
    QCOMPARE(plan.value("file").toString(), QString("FILE3.A02"));
    QCOMPARE(plan.value("fileExists").toBool(), true);
    QCOMPARE(plan.value("targetArea").toInt(), 2);
    QCOMPARE(plan.value("designate").toInt(), 1);
    QCOMPARE(plan.value("oldVersion").toString(), QString("QB47 V1.00 2024.01.10"));
    QCOMPARE(plan.value("newVersion").toString(), QString()); // no F2MEMO in the settings
    // The first version pair must be reported as different.
    QCOMPARE(plan.value("pairs").toArray().at(0).toObject().value("differs").toBool(), true);

    // Plain output names the same plan.
    const Run plain = runCli(QStringList{"versionup", "--dry-run", sim.host()} + common(sim), m_dir->path());
    QCOMPARE(plain.exitCode, 0);
    QVERIFY2(
        plain.outText().contains("write FILE3.A02 into program area 2: \"QB47 V1.00 2024.01.10\" -> \"\""),
        qPrintable(plain.outText()));

    sim.stop();
    QCOMPARE(readFile(m_dir->filePath("state/state.json")), stateBefore);
    const QStringList load = eventNames(readLog(log), 0, "load");
    // Exactly two records on the load port, and only connection and authentication events: a dry
    // run stops before start_command or any frame.
    QCOMPARE(load.count("record_sent"), 2);
    for (const QString& e : load)
        QVERIFY2(e == "connected" || e == "challenge_sent" || e == "digest_received" || e == "record_sent" ||
                     e == "closed",
                 qPrintable(e));
}

void TestCli::nonTargetRefused_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("exitCode");
    // info reports a device that is not a target and still exits 0; each changing command refuses
    // it and exits 1.
    QTest::newRow("info reports it") << QStringList{"info"} << 0;
    QTest::newRow("versionup") << QStringList{"versionup"} << 1;
    QTest::newRow("versionup dry run") << QStringList{"versionup", "--dry-run"} << 1;
    QTest::newRow("load") << QStringList{"load", "FILE2.A01"} << 1;
    QTest::newRow("activate") << QStringList{"activate", "2"} << 1;
    QTest::newRow("reset") << QStringList{"reset"} << 1;
}

void TestCli::nonTargetRefused()
{
    QFETCH(QStringList, command);
    QFETCH(int, exitCode);
    Sim sim;
    const QString log = m_dir->filePath("sim.log");
    // Area 1's text no longer carries the settings' target word QB47, so the device is not a
    // target.
    QVERIFY(sim.start({"--log", log, "--set-text", "1=OTHER V1|x"}));
    // The host goes directly after the command word, before its operands such as FILE2.A01 or 2.
    QStringList args{command.first(), sim.host()};
    args += command.mid(1);
    const Run r = runCli(args + common(sim), m_dir->path());
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, exitCode);
    const QString out = r.outText();
    QVERIFY2(out.contains(QString::fromUtf8("対象機器ではありません")), qPrintable(out));
    QVERIFY(out.contains("target device: no"));
    if (exitCode == 1)
        QVERIFY(out.contains(sim.host() + QString::fromUtf8(": FAILED in info: 対象機器ではありません")));
    sim.stop();
    // Nothing after the login record on the load port: every refusal happens before a load starts.
    QCOMPARE(afterFirst(eventNames(readLog(log), 0, "load"), "record_sent"), QStringList{"closed"});
}

void TestCli::jsonNamesEveryPhase()
{
    Sim sim;
    QVERIFY(sim.start({}));
    const Run r = runCli(QStringList{"versionup", "--json", sim.host()} + common(sim), m_dir->path());
    QCOMPARE(r.exitCode, 0);
    const QList<QJsonObject> lines = r.jsonLines();
    QVERIFY(lines.size() > 5);
    QStringList phases;
    QSet<QString> events;
    for (const QJsonObject& o : lines) {
        QVERIFY2(!o.isEmpty(), "a line that is not a JSON object");
        // Every line must be a JSON object with a numeric "t" field.
        QVERIFY(o.value("t").isDouble());
        events.insert(o.value("event").toString());
        if (o.value("event") == "phase") {
            QCOMPARE(o.value("device").toString(), sim.host());
            phases.append(o.value("phase").toString());
        }
    }
    // The phases must appear in exactly this order for a full version-up.
    QCOMPARE(phases, (QStringList{"connect", "login", "load-connect", "authenticate", "info", "plan",
                                  "transfer", "finish", "designate", "reset"}));
    for (const char* e : {"start", "message", "info", "plan", "result", "summary"})
        QVERIFY2(events.contains(QLatin1String(e)), e);
    // The summary is the last line and the device's result is the one before it.
    const QJsonObject summary = lines.last();
    QCOMPARE(summary.value("event").toString(), QString("summary"));
    QCOMPARE(summary.value("devices").toInt(), 1);
    QCOMPARE(summary.value("succeeded").toInt(), 1);
    QCOMPARE(summary.value("failed").toInt(), 0);
    const QJsonObject result = lines.at(lines.size() - 2);
    QCOMPARE(result.value("event").toString(), QString("result"));
    QCOMPARE(result.value("ok").toBool(), true);
    // The byte count sent equals FILE3's 70123 bytes.
    QCOMPARE(result.value("image").toObject().value("sent").toInteger(), qint64(m_file3.size()));
}

void TestCli::failuresReportPhaseAndText_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("reason"); // the stable word a script matches
    // An empty simArgs list also tells the test to stop the simulator and reuse its port, so
    // nothing is listening there.
    QTest::newRow("nothing listening")
        << QStringList{} << "connect" << QString::fromUtf8("切断しました。") << "Connection refused"
        << "connect-refused";
    QTest::newRow("wrong password") << QStringList{"--password", "other"} << "login"
                                    << QString::fromUtf8("パスワードが間違いです。") << ""
                                    << "login-refused";
    QTest::newRow("no access right") << QStringList{"--refuse", "noaccess"} << "login"
                                     << QString::fromUtf8("アクセス権がありません。") << ""
                                     << "login-refused";
    // Phase and message of every fault at every step are the fault matrix's; these rows add what it
    // does not check: the detail, and the same report on a plain line.
    QTest::newRow("NG to the start") << QStringList{"--ng-at", "0"} << "transfer"
                                     << QString::fromUtf8("ロードエラーが発生しました。")
                                     << "the device refused the load start"
                                     << "device-ng";
    QTest::newRow("NG to frame 3") << QStringList{"--ng-at", "3"} << "transfer"
                                   << QString::fromUtf8("ロードエラーが発生しました。")
                                   << "after 1536 of 70123 bytes sent"
                                   << "device-ng";
    QTest::newRow("closed at frame 5")
        << QStringList{"--close-at", "5"} << "transfer" << QString::fromUtf8("切断しました。")
        << "after 2560 of 70123 bytes sent"
        << "connection-lost";
    // Fewer bytes than a record, then quiet: the answer is wrong, the load fails and no reset goes out.
    QTest::newRow("garbage after the end marker")
        << QStringList{"--garbage-record", "--record-fault-on", "load"} << "finish"
        << QString::fromUtf8("ロードエラーが発生しました。")
        << "the device answered the end marker with 97 byte(s)"
        << "device-ng";
}

void TestCli::failuresReportPhaseAndText()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QString, phase);
    QFETCH(QString, message);
    QFETCH(QString, detail);
    QFETCH(QString, reason);
    Sim sim;
    QVERIFY(sim.start(simArgs));
    QString host = sim.host();
    // The utility port is read before stop(); after it, the port refuses connections, which the
    // "nothing listening" row needs.
    if (simArgs.isEmpty()) {
        const quint16 port = sim.utility();
        sim.stop(); // nobody at the port any more
        host = QStringLiteral("127.0.0.1:%1").arg(port);
    }
    // A device that stops mid-message is given up after the reply time-out.
    const QStringList timeout{"--reply-timeout", "2"};
    // common(sim) still names the stopped simulator's load port; the run fails at connect before
    // using it.
    const Run r = runCli(QStringList{"versionup", "--json", host} + common(sim) + timeout, m_dir->path());
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 1);
    // The last JSON line is the summary, which lists each failed device with its phase, message,
    // detail and reason.
    const QJsonObject summary = r.jsonLines().last();
    QCOMPARE(summary.value("failed").toInt(), 1);
    const QJsonObject failure = summary.value("failures").toArray().at(0).toObject();
    QCOMPARE(failure.value("device").toString(), host);
    QCOMPARE(failure.value("phase").toString(), phase);
    QCOMPARE(failure.value("message").toString(), message);
    QVERIFY2(failure.value("detail").toString().contains(detail),
             qPrintable(failure.value("detail").toString()));
    QCOMPARE(failure.value("reason").toString(), reason);
    // The same report on a plain line, in the terminal's encoding (UTF-8 here).
    const Run plain = runCli(QStringList{"versionup", host} + common(sim) + timeout, m_dir->path());
    QVERIFY(plain.outText().contains(host + ": FAILED in " + phase + ": " + message));
    QVERIFY2(plain.outText().contains(" [" + reason + ": "), qPrintable(plain.outText()));
}

void TestCli::silentDeviceTimesOut_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("timeouts");
    QTest::addColumn<QString>("phase");
    QTest::newRow("no challenge") << QStringList{} << QStringList{"--reply-timeout", "1"} << "login";
    // The start of a load is given the erase allowance rather than the reply time-out, so this row
    // shortens --erase-timeout.
    QTest::newRow("no answer to the start (erase allowance)")
        << QStringList{"--silent-at", "0"} << QStringList{"--erase-timeout", "1"} << "transfer";
    QTest::newRow("no answer to frame 3")
        << QStringList{"--silent-at", "3"} << QStringList{"--reply-timeout", "1"} << "transfer";
}

void TestCli::silentDeviceTimesOut()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, timeouts);
    QFETCH(QString, phase);
    Sim sim;
    // The system completes the handshake and queues the connection, so the tool connects but never
    // gets a challenge.
    QTcpServer quiet; // accepted by the system, never answered
    QString host;
    QStringList args;
    if (phase == "login") {
        const quint16 port = listenLow(&quiet);
        // A zero port means no listening port was obtained, so the row cannot run.
        QVERIFY(port != 0);
        host = QStringLiteral("127.0.0.1:%1").arg(port);
        // Without a simulator there is no load port to name, so only the settings are passed.
        args = QStringList{"--settings", m_settings};
    } else {
        QVERIFY(sim.start(simArgs));
        host = sim.host();
        args = common(sim);
    }
    // The 60 s harness bound only guards against a hang; the timing check below is the one that
    // matters.
    const Run r = runCli(QStringList{"versionup", host} + timeouts + args, m_dir->path(), 60000);
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.outText().contains(host + ": FAILED in " + phase +
                                  QString::fromUtf8(": 応答がありません。 (no reply within 1 s")),
             qPrintable(r.outText()));
    // Ended by the one-second bound, not by a default one (10 s, 30 s, 120 s).
    QVERIFY2(r.elapsedMs < 8000, qPrintable(QString::number(r.elapsedMs)));
}

void TestCli::loadActivateReset()
{
    Sim sim;
    const QString log = m_dir->filePath("sim.log");
    const QString state = m_dir->filePath("state");
    // No boot time: each command connects right after the previous one's CPU reset.
    QVERIFY(sim.start({"--state", state, "--log", log, "--boot-time", "0"}));
    // 2048 is 4 × 512, so the image fills whole blocks.
    const QByteArray ssh = image(2048, 's'); // whole blocks: the end marker follows the last "OK"
    QVERIFY(writeFile(m_dir->filePath("keys.0S"), ssh));

    // Unlike versionup, load reports its own completion and never the version-up message.
    Run r = runCli(QStringList{"load", sim.host(), "keys.0S"} + common(sim), m_dir->path());
    QVERIFY2(r.exitCode == 0, qPrintable(r.outText()));
    QVERIFY(r.outText().contains(QString::fromUtf8("ロードを完了しました。")));
    QVERIFY(!r.outText().contains(QString::fromUtf8("バージョンアップが完了しました。")));

    r = runCli(QStringList{"activate", sim.host(), "2"} + common(sim), m_dir->path());
    QVERIFY2(r.exitCode == 0, qPrintable(r.outText()));
    QVERIFY(r.outText().contains("program area 2 designated"));

    r = runCli(QStringList{"reset", sim.host()} + common(sim), m_dir->path());
    QVERIFY2(r.exitCode == 0, qPrintable(r.outText()));

    sim.stop();
    // The .0S file ends up in the simulator's areaS.bin, unchanged.
    QCOMPARE(readFile(state + "/areaS.bin"), ssh);
    const QJsonObject st = QJsonDocument::fromJson(readFile(state + "/state.json")).object();
    // After activate 2 and the reset, area 2 is both designated and running.
    QCOMPARE(st.value("active").toInt(), 2);
    QCOMPARE(st.value("running").toInt(), 2);
    // load: start, frames, end, reset; activate: the area change alone; reset: the reset alone. No
    // automatic area change anywhere.
    const QList<QJsonObject> events = readLog(log);
    QStringList commands;
    for (const QJsonObject& e : events) {
        const QString n = e.value("event").toString();
        if (n == "area_change")
            commands.append(n + QString::number(e.value("area").toInt()));
        else if (n == "start_command" || n == "image_stored" || n == "cpu_reset")
            commands.append(n);
    }
    // Only the load's start, storing and reset, then the activate's area change to 2 and the
    // reset's own reset; any other area change would break the list.
    QCOMPARE(commands,
             (QStringList{"start_command", "image_stored", "cpu_reset", "area_change2", "cpu_reset"}));
}

void TestCli::keyFileOption()
{
    // Key-code mode: the record carries the key file's bytes, so any 16 bytes will do.
    const QByteArray key = "0123456789abcdef";
    // The same bytes go to the simulator (--key-file) and to the tool (--keyfile), so the record
    // carries a key the device accepts.
    QVERIFY(writeFile(m_dir->filePath("device.KYF"), key));
    Sim sim;
    QVERIFY(sim.start({"--key-file", m_dir->filePath("device.KYF"), "--key-mode", "2"}));

    Run r = runCli(QStringList{"info", sim.host(), "--keyfile", "device.KYF"} + common(sim), m_dir->path());
    QVERIFY2(r.exitCode == 0, qPrintable(r.outText()));
    // Without it the session looks for <working dir>/keyfile.KYF, which is not there.
    r = runCli(QStringList{"info", sim.host()} + common(sim), m_dir->path());
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.outText().contains(sim.host() +
                                  QString::fromUtf8(": FAILED in login: キーコードがセットされていません。")),
             qPrintable(r.outText()));
}

void TestCli::hostNameThroughNameServer_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("serverUp");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("failure");
    // The empty failure text is not used: with exit code 0 the test looks for ": done" instead.
    QTest::newRow("known name") << "qb47.test" << true << 0 << "";
    QTest::newRow("unknown name") << "nothing.test" << true << 1
                                  << QString::fromUtf8("FAILED in resolve: ドメイン名が見つかりません。");
    // Its port refuses at once: said at once, with the reason, not after the time-out.
    QTest::newRow("no name server") << "qb47.test" << false << 1
                                    << QString::fromUtf8(
                                           "FAILED in resolve: ネームサーバにエラーがありました。 "
                                           "(Connection refused) (Error 111 in function Receive: "
                                           "Connection refused)");
}

void TestCli::hostNameThroughNameServer()
{
    QFETCH(QString, name);
    QFETCH(bool, serverUp);
    QFETCH(int, exitCode);
    QFETCH(QString, failure);
    Sim sim;
    QVERIFY(sim.start({}));
    QString dns;
    // The server is always made, so its port is known. When the row wants no server it is
    // destroyed right after, and a UDP query to that port is refused (ECONNREFUSED, 111).
    std::unique_ptr<FakeNameServer> server = std::make_unique<FakeNameServer>();
    dns = server->address();
    if (!serverUp)
        server.reset(); // its port now refuses
    const QString host = QStringLiteral("%1:%2").arg(name).arg(sim.utility());

    // The name server answers on this process's event loop while the tool runs.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QB47LDX_PASSWORD", "password");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(m_dir->path());
    p.start(QStringLiteral(QB_CLI_PATH),
            QStringList{"info", host, "--dns", dns, "--connect-timeout", "600"} + common(sim));
    QVERIFY(p.waitForStarted(kWait));
    // QSignalSpy::wait runs the event loop, which FakeNameServer needs to answer. A blocking
    // waitForFinished would leave every query unanswered.
    QSignalSpy finished(&p, &QProcess::finished);
    QVERIFY(finished.wait(30000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    // The process is run directly rather than through runCli, as that would not let this process's
    // event loop run.
    QCOMPARE(p.exitCode(), exitCode);
    if (exitCode == 0)
        QVERIFY2(out.contains(host + ": done"), qPrintable(out));
    else
        QVERIFY2(out.contains(host + ": " + failure), qPrintable(out));
}

void TestCli::messagesInTerminalEncoding()
{
    // A Japanese locale in EUC-JP, built for this test only.
    const QString locales = m_dir->filePath("locales");
    QVERIFY(QDir().mkpath(locales));
    QProcess localedef;
    // The locale is built into the test directory, and LOCPATH passed to the tool points there, so
    // no system-wide locale is needed.
    localedef.start("localedef", {"-i", "ja_JP", "-f", "EUC-JP", locales + "/ja_JP.eucJP"});
    if (!localedef.waitForFinished(60000) || localedef.exitStatus() != QProcess::NormalExit ||
        localedef.exitCode() != 0)
        QSKIP("localedef cannot build ja_JP.eucJP here");
    const QByteArray utf8 = QString::fromUtf8("切断しました。").toUtf8();
    // The seven characters take 21 bytes in UTF-8 and 14 in EUC-JP, so 64 bytes are enough.
    QByteArray euc(64, '\0');
    iconv_t cd = iconv_open("EUC-JP", "UTF-8");
    QVERIFY(cd != reinterpret_cast<iconv_t>(-1));
    char* in = const_cast<char*>(utf8.constData());
    size_t inLeft = size_t(utf8.size());
    char* out = euc.data();
    size_t outLeft = size_t(euc.size());
    // iconv moves `out` and lowers `outLeft` as it writes; a failure leaves the buffer unusable,
    // hence the check.
    QVERIFY(iconv(cd, &in, &inLeft, &out, &outLeft) != size_t(-1));
    iconv_close(cd);
    // Keeps only the bytes written: 64 minus what is left, 14 here.
    euc.truncate(euc.size() - qsizetype(outLeft));

    // Listening and then closing gives a port known to be free, so a connect to it is refused at
    // once.
    QTcpServer probe; // a port that refuses: listen, note it, close
    const quint16 port = listenLow(&probe);
    QVERIFY(port != 0);
    probe.close();
    const QString host = QStringLiteral("127.0.0.1:%1").arg(port);
    const Run r = runCli({"info", host, "--settings", m_settings}, m_dir->path(), 60000,
                         {"LOCPATH=" + locales, "LC_ALL=ja_JP.eucJP"});
    QCOMPARE(r.exitCode, 1);
    // Compared as raw bytes: the Japanese part must be EUC-JP while the host, the port and the
    // system's reason stay ASCII.
    QVERIFY2(r.out.contains(host.toLatin1() + ": FAILED in connect: " + euc +
                            " (utility port 127.0.0.1:" + QByteArray::number(port) + ": Connection refused)"),
             r.out.constData());
    // The UTF-8 form of the message must not appear at all, so a line printed in both encodings
    // fails.
    QVERIFY(!r.out.contains(utf8));
}

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"

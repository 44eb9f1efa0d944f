// qb47ldx-cli's text views (--brief, --quiet), hosts lists from standard input and pipes, the image
// checks made before a run (--expect-sha256, missing images) and the messages of small mistakes.

#include "CliHarness.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace CliHarness;

namespace {

// Every test image starts with this line; image() pads after it, so both images share this head
// and differ in the bytes that follow.
const QByteArray kImageHead = "QB47VER:QB47 V2.00|2024.05.01\n";

// Builds an image of exactly `size` bytes: the head, then filler whose byte at index i is seed +
// 7·i converted to char. The head is 30 bytes, so image(3000, 'a') holds 2970 filler bytes, the
// first being 'a' + 210. A size shorter than the head makes left() cut the head itself.
QByteArray image(int size, char seed)
{
    QByteArray b = kImageHead;
    while (b.size() < size)
        b.append(char(seed + b.size() * 7));
    return b.left(size);
}

// Lower-case hex of the SHA-256, 64 characters; the "@3upper" rows upper-case it themselves.
QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Choices for one runWithInput call; the defaults give an empty standard input, the parent's
// terminal setup and the test password.
struct Options
{
    QByteArray input;        // written to standard input, then closed
    bool noTerminal = false; // a new session: no controlling terminal to prompt on
    bool noPassword = false; // no QB47LDX_PASSWORD
};

// One run with standard input fed from `input`.
Run runWithInput(const QStringList& args, const QString& workingDir, const Options& o)
{
    QProcess p;
    // Starts from the caller's environment, then fixes what the CLI reads from it: the password,
    // the locale and the data folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removed first in every case, so an inherited QB47LDX_PASSWORD cannot reach a noPassword run.
    env.remove("QB47LDX_PASSWORD");
    if (!o.noPassword)
        env.insert("QB47LDX_PASSWORD", "password");
    // A fixed locale keeps the compared message texts independent of the machine running the
    // tests.
    env.insert("LC_ALL", "C.UTF-8");
    env.insert("XDG_DATA_HOME", dataHome());
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(workingDir);
    if (o.noTerminal)
        p.setChildProcessModifier([] { ::setsid(); });
    p.start(QStringLiteral(QB_CLI_PATH), args);
    Run r;
    // If the CLI never starts, the default Run is returned and no input is fed.
    if (!p.waitForStarted(kWait))
        return r;
    // The whole input is queued before the channel is closed; closing sends end of file, without
    // which a CLI reading standard input to its end would wait for more.
    p.write(o.input);
    p.closeWriteChannel();
    // Two minutes at most; on timeout the process is killed and the run is marked crashed, so a
    // hang fails the test instead of blocking it.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(kWait);
        r.crashed = true;
    }
    // An abnormal exit also counts as a crash, even when it ended in time.
    r.crashed = r.crashed || p.exitStatus() != QProcess::NormalExit;
    r.exitCode = p.exitCode();
    // Both streams are read after the process has ended, so each holds the whole run.
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// A loopback port below 32768 with nothing listening on it.
quint16 closedPort()
{
    QTcpServer server;
    // listenLow binds the server; closing it right after frees the port again, so a connect to it
    // is expected to be refused.
    const quint16 port = listenLow(&server);
    server.close();
    return port;
}

int connections(const QString& log)
{
    // Counts "connected" events in a simulator log; the tests expect 0 when the CLI must stop
    // before reaching any device.
    return int(eventNames(readLog(log)).count("connected"));
}

} // namespace

// Each test starts the simulator it needs and runs the CLI against it; init() gives every test a
// fresh folder holding the two images and a default settings file, so no run sees another test's
// files.
class TestCliViews : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void briefInfoIsOneLinePerDevice();
    void briefFailureIsOneLineWithReason();
    void quietShowsFailuresAndSummary_data();
    void quietShowsFailuresAndSummary();
    void hostsFromPipes_data();
    void hostsFromPipes();
    void hostsFromNamedFifo();
    void silentFifoIsNotWaitedOnForever();
    void hostsFromStdinRefused_data();
    void hostsFromStdinRefused();
    void promptNeverReadsStandardInput();
    void hostsWithoutDevicesIsNothingToDo_data();
    void hostsWithoutDevicesIsNothingToDo();
    void imageChecksBeforeAnyDevice_data();
    void imageChecksBeforeAnyDevice();
    void oneImageMissingFailsOnlyItsDevices_data();
    void oneImageMissingFailsOnlyItsDevices();
    void dryRunNamesNoAreaZero_data();
    void dryRunNamesNoAreaZero();
    void historyOfMissingFile_data();
    void historyOfMissingFile();
    void usageMessages_data();
    void usageMessages();

private:
    QString writeSettings(const QByteArray& extra = {}, const QString& name = "qb47ldx.Ini");
    // The argument tail most single-device runs share: the default settings, device 0's load port
    // and --no-history.
    QStringList common(const Sim& sim) const
    {
        return {"--settings", m_settings, "--load-port", QString::number(sim.load(0)), "--no-history"};
    }
    // A hosts list naming each of the simulator's devices with its own load port.
    static QByteArray hostsOf(const Sim& sim, int devices)
    {
        // For two devices the text is "# fleet\n", "HOST0 LOAD0\n", "HOST1 LOAD1\n": one comment
        // line, then host and load port separated by one space.
        QByteArray text = "# fleet\n";
        for (int i = 0; i < devices; ++i)
            text += sim.host(i).toLatin1() + ' ' + QByteArray::number(sim.load(i)) + '\n';
        return text;
    }

    // Replaced in init() before each test; replacing it destroys the previous QTemporaryDir, which
    // removes its folder and files.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_settings;
    // The bytes written as FILE2.A01 and FILE3.A02; tests hash these copies to know each image's
    // SHA-256.
    QByteArray m_file2;
    QByteArray m_file3;
};

void TestCliViews::init()
{
    // QtTest calls init() before every test function, so each test gets a new folder.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Different sizes and seeds make the two images, and so their SHA-256 values, differ.
    m_file2 = image(3000, 'a');
    m_file3 = image(9000 + 17, 'b');
    QVERIFY(writeFile(m_dir->filePath("FILE2.A01"), m_file2));
    QVERIFY(writeFile(m_dir->filePath("FILE3.A02"), m_file3));
    // An empty path means the write failed; it is checked next.
    m_settings = writeSettings();
    QVERIFY(!m_settings.isEmpty());
}

QString TestCliViews::writeSettings(const QByteArray& extra, const QString& name)
{
    // The defaults, each replaced by a line of `extra` with the same key.
    QByteArray body = "[SYSTEM]\r\n";
    for (const QByteArray& line : {QByteArray("CHECK=QB47"), QByteArray("ID=admin"),
                                   QByteArray("FILE2=FILE2.A01"), QByteArray("FILE3=FILE3.A02")}) {
        // line.left(indexOf('=') + 1) is the key with its '=', e.g. "CHECK="; a default is dropped
        // when `extra` contains that text, so an extra "FILE2=\r\n" leaves FILE2 present but
        // empty.
        if (!extra.contains(line.left(line.indexOf('=') + 1)))
            body += line + "\r\n";
    }
    // `extra` is appended as given, so its lines must bring their own CRLF endings.
    body += extra;
    const QString path = m_dir->filePath(name);
    // An empty string reports a failed write.
    return writeFile(path, body) ? path : QString();
}

void TestCliViews::briefInfoIsOneLinePerDevice()
{
    Sim sim;
    // Three devices, each expected to report designated area 2 while running area 1.
    QVERIFY(sim.start({"--devices", "3", "--set-active", "2"}, 3));
    QVERIFY(writeFile(m_dir->filePath("fleet.txt"), hostsOf(sim, 3)));
    const Run r =
        runCli({"info", "--brief", "--hosts", "fleet.txt", "--settings", m_settings}, m_dir->path());
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 0);
    // Empty lines are dropped, so exactly three device lines and one summary line remain.
    const QStringList lines = r.outText().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    // Each device line may sit anywhere among the first three, so their order is not checked; the
    // summary must come last.
    for (int i = 0; i < 3; ++i) {
        const QString want = QStringLiteral("%1: designated 2, running 1, 1 \"QB47 V1.00 2024.01.10\", "
                                            "2 \"QB47 V1.00 2024.01.10\", target yes")
                                 .arg(sim.host(i));
        QVERIFY2(lines.mid(0, 3).contains(want), qPrintable(r.outText()));
    }
    QVERIFY2(lines[3].startsWith("info: 3 devices, 3 succeeded, 0 failed"), qPrintable(lines[3]));
}

void TestCliViews::briefFailureIsOneLineWithReason()
{
    Sim sim;
    QVERIFY(sim.start({}));
    // A second target on a port nothing listens on gives the run exactly one connect failure.
    const QString refused = QStringLiteral("127.0.0.1:%1").arg(closedPort());
    // CHECK=OTHER replaces the default check word, so the reachable device is expected to report
    // "target no".
    const QString wrongWord = writeSettings("CHECK=OTHER\r\n", "other.Ini");
    const Run r = runCli({"info", "--brief", sim.host(), refused, "--settings", wrongWord, "--load-port",
                          QString::number(sim.load(0))},
                         m_dir->path());
    // Exit 1 comes from the refused target alone.
    QCOMPARE(r.exitCode, 1);
    const QStringList lines = r.outText().split('\n', Qt::SkipEmptyParts);
    // info shows a device that fails the target check; it does not fail it.
    QCOMPARE(lines.filter(QRegularExpression("^" + QRegularExpression::escape(sim.host()) + ": ")).size(), 1);
    QVERIFY2(lines.filter(QRegularExpression(QRegularExpression::escape(sim.host()) + ": .*, target no$"))
                     .size() == 1,
             qPrintable(r.outText()));
    // The failure line names the phase and then a bracketed reason after the address.
    const QStringList failed = lines.filter(QRegularExpression(
        "^" + QRegularExpression::escape(refused) + ": FAILED in connect \\[connect-refused\\]: "));
    QVERIFY2(failed.size() == 1, qPrintable(r.outText()));
    // Nothing of the session's messages or phases between the device lines.
    QVERIFY2(!r.outText().contains("[login]"), qPrintable(r.outText()));
    QVERIFY(!r.outText().contains("area table"));
}

void TestCliViews::quietShowsFailuresAndSummary_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("withFailure");
    // Rows cover a clean run and a run with one unreachable target across info, versionup and
    // reset.
    QTest::newRow("info, all well") << "info" << false;
    QTest::newRow("versionup, all well") << "versionup" << false;
    QTest::newRow("versionup, one refused") << "versionup" << true;
    QTest::newRow("reset, one refused") << "reset" << true;
}

void TestCliViews::quietShowsFailuresAndSummary()
{
    QFETCH(QString, command);
    QFETCH(bool, withFailure);
    Sim sim;
    QVERIFY(sim.start({"--boot-time", "0"}));
    QStringList args{command, "--quiet", sim.host()};
    const QString refused = QStringLiteral("127.0.0.1:%1").arg(closedPort());
    if (withFailure)
        args << refused;
    // With a failure the targets are the simulator's device and the refused address.
    const Run r = runCli(args + common(sim), m_dir->path());
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, withFailure ? 1 : 0);
    const QStringList lines = r.outText().split('\n', Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    // The failure as it ended, then the summary (which lists a fleet's failures again).
    const QString summary = QStringLiteral("%1: %2 device%3, 1 succeeded, %4 failed")
                                .arg(command)
                                .arg(withFailure ? 2 : 1)
                                .arg(withFailure ? "s" : "")
                                .arg(withFailure ? 1 : 0);
    // With a failure the summary reads "versionup: 2 devices, 1 succeeded, 1 failed"; without one,
    // "info: 1 device, 1 succeeded, 0 failed", the plural s dropped.
    if (withFailure) {
        QVERIFY2(lines.first().startsWith(refused + ": FAILED in connect"), qPrintable(r.outText()));
        QVERIFY2(lines.value(1).startsWith(summary), qPrintable(r.outText()));
    } else {
        // Without a failure the summary is the whole output.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(summary), qPrintable(r.outText()));
    }
    // Quiet output must not carry a line for the device that succeeded.
    QVERIFY2(!r.outText().contains(sim.host() + ":"), qPrintable(r.outText()));
}

void TestCliViews::hostsFromPipes_data()
{
    QTest::addColumn<QString>("hostsArgument");
    // Three names the rows use for standard input.
    QTest::newRow("-") << "-";
    QTest::newRow("/dev/stdin") << "/dev/stdin";
    QTest::newRow("/dev/fd/0") << "/dev/fd/0";
}

void TestCliViews::hostsFromPipes()
{
    QFETCH(QString, hostsArgument);
    Sim sim;
    QVERIFY(sim.start({"--devices", "2"}, 2));
    Options o;
    o.input = hostsOf(sim, 2);
    // Both devices are listed only in the piped text, so reaching them shows the list was read
    // from standard input.
    const Run r = runWithInput({"info", "--brief", "--hosts", hostsArgument, "--settings", m_settings},
                               m_dir->path(), o);
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 0);
    for (int i = 0; i < 2; ++i)
        QVERIFY2(r.outText().contains(sim.host(i) + ": designated 1, running 1"), qPrintable(r.outText()));
}

void TestCliViews::hostsFromNamedFifo()
{
    Sim sim;
    QVERIFY(sim.start({}));
    const QString fifo = m_dir->filePath("fleet.fifo");
    // mkfifo creates the named pipe with owner read and write; 0 means it was created.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QVERIFY(writeFile(m_dir->filePath("fleet.txt"), hostsOf(sim, 1)));
    // The writer opens the FIFO after the loader (or before: either way the list comes whole).
    QProcess writer;
    // The paths go in as $1 and $2 ("sh" fills $0), so the shell does not re-parse them; opening
    // the FIFO for writing blocks until the CLI opens it for reading.
    writer.start("sh", {"-c", "cat \"$1\" > \"$2\"", "sh", m_dir->filePath("fleet.txt"), fifo});
    QVERIFY(writer.waitForStarted(kWait));
    // runCli returns once the CLI has ended, so the writer is expected to be done by then.
    const Run r = runCli({"info", "--brief", "--hosts", fifo, "--settings", m_settings}, m_dir->path());
    QVERIFY(writer.waitForFinished(kWait));
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.outText().contains(sim.host() + ": designated 1"), qPrintable(r.outText()));
}

// A FIFO that no program writes: the run ends with an error, not a hang, and no device is touched.
void TestCliViews::silentFifoIsNotWaitedOnForever()
{
    Sim sim;
    const QString log = m_dir->filePath("sim.log");
    QVERIFY(sim.start({"--log", log}));
    const QString fifo = m_dir->filePath("fleet.fifo");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The device is also named on the command line, so the log check below shows the CLI gave up
    // on the FIFO before reaching any device.
    const Run r =
        runCli({"info", sim.host(), "--hosts", fifo, "--settings", m_settings}, m_dir->path(), 90000);
    QVERIFY2(!r.crashed, "the run waited on the FIFO");
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(
        r.errText().contains("--hosts: " + fifo + ": nothing came for 30 s and the writer did not close it"),
        qPrintable(r.errText()));
    // The simulator is stopped before its log is read, so the count covers all it recorded.
    sim.stop();
    QCOMPARE(connections(log), 0);
}

void TestCliViews::hostsFromStdinRefused_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("message");
    QByteArray large(4 * 1024 * 1024, '#');
    large += "\n127.0.0.1\n";
    QTest::newRow("larger than a hosts file may be")
        << large << "--hosts: standard input is larger than 4 MiB";
    QTest::newRow("bad load port on line 3")
        << QByteArray("# fleet\n127.0.0.1:20001 20101\n127.0.0.2 99999\n")
        << "--hosts: standard input line 3: load port: 1..65535";
    // A third field on one line is a format error, reported with its line number.
    QTest::newRow("three fields") << QByteArray("127.0.0.1 9100 extra\n")
                                  << "--hosts: standard input line 1: expected";
    // Two spellings of one address, the second with a leading zero and a port, are expected to
    // count as one device.
    QTest::newRow("one device twice")
        << QByteArray("127.0.0.1\n127.0.0.01:9000\n") << "the same device is named twice";
}

void TestCliViews::hostsFromStdinRefused()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, message);
    Options o;
    o.input = input;
    const Run r = runWithInput({"info", "--hosts", "-", "--settings", m_settings}, m_dir->path(), o);
    QVERIFY(!r.crashed);
    // Exit 2 with nothing on standard output: the list is refused before any device work.
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.errText().contains(message), qPrintable(r.errText()));
    QVERIFY(r.out.isEmpty());
}

// Standard input carries the list: the password is asked on the terminal or not at all.
void TestCliViews::promptNeverReadsStandardInput()
{
    Sim sim;
    const QString log = m_dir->filePath("sim.log");
    QVERIFY(sim.start({"--log", log}));
    Options o;
    // The piped text ends with a password line; with no terminal and no QB47LDX_PASSWORD, the CLI
    // must refuse rather than read that line.
    o.input = hostsOf(sim, 1) + "password\n";
    o.noTerminal = true;
    o.noPassword = true;
    const Run r = runWithInput({"info", "--hosts", "-", "--settings", m_settings}, m_dir->path(), o);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.errText().contains("standard input carries the hosts list and there is no terminal to ask on"),
             qPrintable(r.errText()));
    sim.stop();
    // No connection means no login was tried with the piped password.
    QCOMPARE(connections(log), 0);
}

void TestCliViews::hostsWithoutDevicesIsNothingToDo_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("json");
    QTest::addColumn<bool>("fromStdin");
    QTest::newRow("versionup") << "versionup" << false << false;
    QTest::newRow("reset, --json") << "reset" << true << false;
    QTest::newRow("info, standard input") << "info" << false << true;
}

void TestCliViews::hostsWithoutDevicesIsNothingToDo()
{
    QFETCH(QString, command);
    QFETCH(bool, json);
    QFETCH(bool, fromStdin);
    // What --failed-hosts writes when nothing failed.
    const QByteArray comments = "# qb47ldx-cli versionup, 2026-01-01T00:00:00Z: 0 device(s) failed or left "
                                "undone; rerun with --hosts\n\n";
    // The file holds one comment line and a blank line, so it names no device.
    QVERIFY(writeFile(m_dir->filePath("failed.txt"), comments));
    QStringList args{command, "--hosts", fromStdin ? "-" : "failed.txt", "--settings", m_settings};
    if (json)
        args << "--json";
    Options o;
    // Only the standard-input row passes "-", so the other rows are not expected to use this text.
    o.input = comments;
    const Run r = runWithInput(args, m_dir->path(), o);
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 0);
    if (json) {
        const QList<QJsonObject> lines = r.jsonLines();
        QVERIFY(!lines.isEmpty());
        QCOMPARE(lines.last().value("event").toString(), QString("summary"));
        // toInt(-1) makes a missing or non-numeric field fail the comparison instead of reading as
        // 0.
        QCOMPARE(lines.last().value("devices").toInt(-1), 0);
        QCOMPARE(lines.last().value("exitCode").toInt(-1), 0);
    } else {
        // The message names its source as given: "standard input" for "-", else the file name.
        const QString source = fromStdin ? "standard input" : "failed.txt";
        QVERIFY2(r.outText().startsWith(command + ": nothing to do: " + source +
                                        " names no device (only comments or blank lines)\n"),
                 qPrintable(r.outText()));
    }
}

void TestCliViews::imageChecksBeforeAnyDevice_data()
{
    QTest::addColumn<QStringList>(
        "args"); // after the command's HOST; "@2"/"@3" stand for the images' SHA-256
    QTest::addColumn<QByteArray>("settings"); // extra settings; empty: FILE2 and FILE3 as written
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // on standard error for 2, else on standard output
    // 64 hex digits; the "too short" row takes 63 of them.
    const QString zeros(64, '0');
    QTest::newRow("load, as expected") << QStringList{"load", "FILE3.A02", "--expect-sha256", "@3"}
                                       << QByteArray() << 0 << "SHA-256 @3 as expected";
    QTest::newRow("load, upper-case hex") << QStringList{"load", "FILE3.A02", "--expect-sha256", "@3upper"}
                                          << QByteArray() << 0 << "as expected";
    QTest::newRow("load, another image")
        << QStringList{"load", "FILE3.A02", "--expect-sha256", zeros} << QByteArray() << 2
        << "has SHA-256 @3, not the expected " + zeros + "; no device was touched";
    QTest::newRow("versionup, both named")
        << QStringList{"versionup", "--expect-sha256", "FILE2=@2", "--expect-sha256", "file3=@3"}
        << QByteArray() << 0 << "write FILE3.A02 (SHA-256 as expected) into";
    QTest::newRow("dry run, both named")
        << QStringList{"versionup", "--dry-run", "--expect-sha256", "FILE2=@2", "--expect-sha256", "FILE3=@3"}
        << QByteArray() << 0 << "(SHA-256 as expected)";
    QTest::newRow("dry run, FILE3 another image")
        << QStringList{"versionup", "--dry-run",       "--expect-sha256",
                       "FILE2=@2",  "--expect-sha256", "FILE3=" + zeros}
        << QByteArray() << 2 << "FILE3 ";
    QTest::newRow("versionup, FILE2 not named")
        << QStringList{"versionup", "--expect-sha256", "FILE3=@3"} << QByteArray() << 2
        << "may be used too (by the devices that need it): give --expect-sha256 FILE2=HEX as well";
    // An empty FILE2 leaves FILE3 the only image, so naming FILE3 alone is enough.
    QTest::newRow("versionup, only FILE3 exists, named")
        << QStringList{"versionup", "--expect-sha256", "FILE3=@3"} << QByteArray("FILE2=\r\n") << 0
        << "as expected";
    // FILE2 points at a name absent from the folder, so its named hash cannot be checked.
    QTest::newRow("versionup, named image missing")
        << QStringList{"versionup", "--expect-sha256", "FILE2=@2", "--expect-sha256", "FILE3=@3"}
        << QByteArray("FILE3=FILE3.A02\r\nFILE2=NONE.A01\r\n") << 2 << "--expect-sha256 FILE2: FILE2 ";
    QTest::newRow("versionup, the image not named")
        << QStringList{"versionup", "--expect-sha256", "@3"} << QByteArray() << 2
        << "versionup: --expect-sha256 names the image: FILE2=HEX or FILE3=HEX";
    QTest::newRow("versionup, the same image twice")
        << QStringList{"versionup", "--expect-sha256", "FILE3=@3", "--expect-sha256", "FILE3=@3"}
        << QByteArray() << 2 << "--expect-sha256: FILE3 given twice";
    // load takes a bare hash; the KEY=HEX form is refused there.
    QTest::newRow("load, a key") << QStringList{"load", "FILE3.A02", "--expect-sha256", "FILE3=@3"}
                                 << QByteArray() << 2 << "takes the SHA-256 alone";
    QTest::newRow("not hex") << QStringList{"load", "FILE3.A02", "--expect-sha256", QString(64, 'g')}
                             << QByteArray() << 2 << "a SHA-256 is 64 hex digits";
    QTest::newRow("too short") << QStringList{"load", "FILE3.A02", "--expect-sha256", zeros.left(63)}
                               << QByteArray() << 2 << "a SHA-256 is 64 hex digits";
    QTest::newRow("info") << QStringList{"info", "--expect-sha256", zeros} << QByteArray() << 2
                          << "--expect-sha256: only with versionup or load";
    // With no image present, a dry run still plans each device and exits 1, while the real run in
    // the next row is refused with 2 before any device.
    QTest::newRow("dry run, no image at all: each plan says so")
        << QStringList{"versionup", "--dry-run"} << QByteArray("FILE2=NONE.A01\r\nFILE3=\r\n") << 1
        << "(missing)";
    QTest::newRow("versionup, no image at all")
        << QStringList{"versionup"} << QByteArray("FILE2=NONE.A01\r\nFILE3=\r\n") << 2
        << "versionup: no image to write: FILE3 is not set in";
}

void TestCliViews::imageChecksBeforeAnyDevice()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, settings);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const QString sha2 = sha256Hex(m_file2);
    const QString sha3 = sha256Hex(m_file3);
    // "@3upper" is replaced before its prefix "@3"; the other order would leave the lower-case
    // hash followed by "upper".
    for (QString& a : args) {
        a.replace("@2", sha2);
        a.replace("@3upper", sha3.toUpper());
        a.replace("@3", sha3);
    }
    // Of the placeholders, only "@3" appears in the expected messages.
    message.replace("@3", sha3);
    Sim sim;
    const QString log = m_dir->filePath("sim.log");
    QVERIFY(sim.start({"--log", log, "--boot-time", "0"}));
    // An empty settings column uses the default file; otherwise the row's lines override the
    // defaults in other.Ini.
    const QString settingsFile = settings.isEmpty() ? m_settings : writeSettings(settings, "other.Ini");
    // The host goes right after the command, e.g. {"load", HOST, "FILE3.A02", "--expect-sha256",
    // ...}.
    args.insert(1, sim.host());
    const Run r = runCli(args + QStringList{"--settings", settingsFile, "--load-port",
                                            QString::number(sim.load(0)), "--no-history"},
                         m_dir->path());
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, exitCode);
    // A refused run must print nothing on standard output and leave no connection in the
    // simulator's log.
    if (exitCode == 2) {
        QVERIFY2(r.errText().contains(message), qPrintable(r.errText()));
        QVERIFY(r.out.isEmpty());
        sim.stop();
        QCOMPARE(connections(log), 0);
    } else {
        QVERIFY2(r.outText().contains(message), qPrintable(r.outText()));
    }
}

void TestCliViews::oneImageMissingFailsOnlyItsDevices_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("warning");
    // The simulated device runs program area 1, so it needs FILE3.
    QTest::newRow("FILE2 missing: the device is not one that needs it")
        << QByteArray("FILE2=NONE.A01\r\nFILE3=FILE3.A02\r\n") << 0
        << "warning: FILE2 %1/NONE.A01: no such file: the devices running program area 2 will fail in phase "
           "plan";
    QTest::newRow("FILE3 missing: the device needs it")
        << QByteArray("FILE2=FILE2.A01\r\nFILE3=NONE.A02\r\n") << 1
        << "warning: FILE3 %1/NONE.A02: no such file: the devices running program area 1 will fail in phase "
           "plan";
}

void TestCliViews::oneImageMissingFailsOnlyItsDevices()
{
    QFETCH(QByteArray, settings);
    QFETCH(int, exitCode);
    QFETCH(QString, warning);
    Sim sim;
    QVERIFY(sim.start({"--boot-time", "0"}));
    const QString settingsFile = writeSettings(settings, "other.Ini");
    // Only the named device is a target, so the exit code shows whether it is one of the devices
    // the warning names.
    const Run r = runCli({"versionup", sim.host(), "--settings", settingsFile, "--load-port",
                          QString::number(sim.load(0)), "--no-history"},
                         m_dir->path());
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, exitCode);
    // The warning names the folder; both its canonical path and the path QTemporaryDir reports are
    // accepted, as they differ when the folder lies under a symbolic link.
    QVERIFY2(r.errText().contains(warning.arg(QDir(m_dir->path()).canonicalPath())) ||
                 r.errText().contains(warning.arg(m_dir->path())),
             qPrintable(r.errText()));
    // The device's failure is expected in phase plan, before anything is written.
    if (exitCode == 1)
        QVERIFY2(r.outText().contains(sim.host() + ": FAILED in plan"), qPrintable(r.outText()));
}

void TestCliViews::dryRunNamesNoAreaZero_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("note"); // what the output says instead
    QTest::newRow("image into program area 2, area 1 designated")
        << QByteArray() << 0
        << "note: after the reset program area 1 runs, not program area 2 (the area written)";
    QTest::newRow("image name names no area")
        << QByteArray("FILE2=FILE2.A01\r\nFILE3=FILE3.A0x\r\n") << 1 << "into no area (the name names none)";
}

void TestCliViews::dryRunNamesNoAreaZero()
{
    QFETCH(QByteArray, settings);
    QFETCH(int, exitCode);
    QFETCH(QString, note);
    // The odd-named copy exists only for the row that names it, so the image is present and only
    // its name carries no area.
    if (!settings.isEmpty())
        QVERIFY(writeFile(m_dir->filePath("FILE3.A0x"), m_file3));
    Sim sim;
    QVERIFY(sim.start({}));
    const QString settingsFile = settings.isEmpty() ? m_settings : writeSettings(settings, "other.Ini");
    const Run r = runCli({"versionup", "--dry-run", sim.host(), "--settings", settingsFile, "--load-port",
                          QString::number(sim.load(0))},
                         m_dir->path());
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.outText().contains(note), qPrintable(r.outText()));
    // Neither row may print an area numbered 0.
    QVERIFY2(!r.outText().contains("area 0"), qPrintable(r.outText()));
    // Nothing was written, so no line speaks of the area written but the plan's.
    QCOMPARE(r.outText().count("(the area written)"), settings.isEmpty() ? 1 : 0);
}

void TestCliViews::historyOfMissingFile_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    // A relative name, looked up in the test folder, where no such file exists: exit 2.
    QTest::newRow("a named file that is not there")
        << QStringList{"history", "--history", "histroy.jsonl"} << 2
        << "qb47ldx-cli: history: no such file: histroy.jsonl";
    // Without --history the default file in the data folder is read; since it was never written,
    // the run exits 0 and reports "no entries".
    QTest::newRow("the default file, never written") << QStringList{"history"} << 0 << "no entries";
    QTest::newRow("the default file named, never written")
        << QStringList{"history", "--history", "@default"} << 0 << "no entries";
}

void TestCliViews::historyOfMissingFile()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    // A data folder of its own, where no run ever wrote.
    QTemporaryDir data;
    // "@default" becomes the default history path under this test's own data folder, so the row
    // names that file outright.
    args.replaceInStrings("@default", data.filePath("qb47ldx-cli/history.jsonl"));
    // The extra environment entry moves the data folder for this run only.
    const Run r = runCli(args, m_dir->path(), 30000, {"XDG_DATA_HOME=" + data.path()});
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.errText().contains(message), qPrintable(r.errText()));
    // Reading history must not create the file.
    QVERIFY(!QFile::exists(data.filePath("qb47ldx-cli/history.jsonl")));
}

void TestCliViews::usageMessages_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    // 100000 is above the 86400-second limit the message states.
    QTest::newRow("reply timeout beyond a day")
        << QStringList{"info", "--reply-timeout", "100000", "127.0.0.1"}
        << "--reply-timeout: seconds, more than 0 and at most 86400 (a day), not 100000";
    QTest::newRow("connect timeout 0") << QStringList{"info", "--connect-timeout", "0", "127.0.0.1"}
                                       << "--connect-timeout: seconds, more than 0 and at most 86400";
    QTest::newRow("quiet with json") << QStringList{"info", "--quiet", "--json", "127.0.0.1"}
                                     << "--quiet and --json: one or the other";
    QTest::newRow("brief with json") << QStringList{"info", "--brief", "--json", "127.0.0.1"}
                                     << "--brief and --json: one or the other";
    QTest::newRow("brief with versionup")
        << QStringList{"versionup", "--brief", "127.0.0.1"} << "--brief: only with info";
    QTest::newRow("quiet with history")
        << QStringList{"history", "--quiet"} << "history: --quiet does not apply";
    // An empty --hosts name is refused as a usage mistake.
    QTest::newRow("hosts from a terminal-less empty name")
        << QStringList{"info", "--hosts", ""} << "--hosts: a file name, or - for standard input";
    // "." is the working directory, the test folder, so it names a folder.
    QTest::newRow("hosts is a folder") << QStringList{"info", "--hosts", "."} << "--hosts: . is a folder";
}

void TestCliViews::usageMessages()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    // Settings are appended after each row's arguments; every row must stop with exit 2 and write
    // only to standard error.
    const Run r = runCli(args + QStringList{"--settings", m_settings}, m_dir->path());
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.errText().contains(message), qPrintable(r.errText()));
    QVERIFY(r.out.isEmpty());
}

// QTEST_GUILESS_MAIN supplies main() with a QCoreApplication; the .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestCliViews)
#include "test_cli_views.moc"

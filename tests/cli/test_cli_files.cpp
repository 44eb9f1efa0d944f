// The files qb47ldx-cli reads and writes for the operator: a full disk is seen and never costs what was
// there; a FIFO, a folder or a device in a file's place is named and never waited on; one device named
// twice is refused; a version-up copies only the image it sends; the password leaves the environment.

#include "CliHarness.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace CliHarness;

namespace {

QByteArray image(int size, char seed)
{
    QByteArray file = "QB47VER:QB47 V2.00|2024.05.01\n";
    while (file.size() < size)
        file.append(char(file.size() * 13 + seed));
    return file;
}

// A run with the file-size limit `fileLimit` (0: none), for where no tmpfs can be mounted.
Run runLimited(const QStringList& args, const QString& dir, rlim_t fileLimit, const QStringList& env = {},
               const QString& stdoutFile = {})
{
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("QB47LDX_PASSWORD", "password");
    e.insert("LC_ALL", "C.UTF-8");
    e.insert("XDG_DATA_HOME", dataHome());
    for (const QString& kv : env)
        e.insert(kv.section('=', 0, 0), kv.section('=', 1));
    p.setProcessEnvironment(e);
    p.setWorkingDirectory(dir);
    if (!stdoutFile.isEmpty())
        p.setStandardOutputFile(stdoutFile, QIODevice::Append);
    p.setChildProcessModifier([fileLimit] {
        if (fileLimit > 0) {
            const rlimit r{fileLimit, fileLimit};
            ::setrlimit(RLIMIT_FSIZE, &r);
        }
    });
    Run r;
    p.start(QStringLiteral(QB_CLI_PATH), args);
    if (!p.waitForStarted(kWait))
        return r;
    p.closeWriteChannel();
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(kWait);
        r.crashed = true;
    }
    r.crashed = r.crashed || p.exitStatus() != QProcess::NormalExit;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// A small file system of its own (a tmpfs), unmounted with the test; or, where none can be mounted, a
// file-size limit for the tool stands in for it.
class SmallDisk
{
public:
    explicit SmallDisk(const QString& path) : m_path(path)
    {
        QDir().mkpath(path);
        m_mounted = ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, "size=64k") == 0;
        if (!m_mounted)
            m_why = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    const QString& why() const { return m_why; }
    // Takes every free block.
    bool fill() const
    {
        QFile f(m_path + "/filler");
        if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray block(4096, 'x');
        while (f.write(block) == block.size()) {
        }
        return true;
    }
    // What the tool's failing write says.
    QString reason() const { return m_mounted ? "No space left on device" : "File too large"; }
    rlim_t limit() const { return m_mounted ? 0 : 64; }

private:
    QString m_path;
    bool m_mounted = false;
    QString m_why;
};

} // namespace

class TestCliFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void fullDisk_data();
    void fullDisk();
    void tornHistory_data();
    void tornHistory();
    void notAFile_data();
    void notAFile();
    void sameDevice_data();
    void sameDevice();
    void versionUpCopiesOneImage_data();
    void versionUpCopiesOneImage();
    void passwordLeavesTheEnvironment();

private:
    QStringList settingsArgs() const { return {"--settings", path("qb47ldx.Ini")}; }
    QString path(const QString& name) const { return m_dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCliFiles::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(writeFile(path("qb47ldx.Ini"), "[SYSTEM]\nCHECK=QB47\nFILE3=FILE3.A02\nFILE2=FILE2.A01\n"));
}

void TestCliFiles::fullDisk_data()
{
    QTest::addColumn<QString>("onFullDisk"); // failed-hosts, hosts (the failed-hosts file too), history, json
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("failed-hosts") << "failed-hosts" << 2 << "--failed-hosts not written: ";
    QTest::newRow("failed-hosts that is the hosts file") << "hosts" << 2 << "--failed-hosts not written: ";
    QTest::newRow("history") << "history" << 1 << "history: the result of ";
    QTest::newRow("json output") << "json" << 1 << "cannot write the output (";
}

void TestCliFiles::fullDisk()
{
    QFETCH(QString, onFullDisk);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    Sim sim;
    QVERIFY(sim.start({"--state", path("state"), "--log", path("sim.log")}));
    SmallDisk disk(path("full"));
    const QString full = path("full");
    // Two devices: the second is refused (nothing listens on its port), so the run has one to redo.
    QTcpServer closed;
    const quint16 closedPort = listenLow(&closed);
    QVERIFY(closedPort != 0);
    closed.close();
    const QByteArray fleet =
        QStringLiteral("%1 %2\n127.0.0.1:%3\n").arg(sim.host()).arg(sim.load()).arg(closedPort).toUtf8();
    const QString hosts = onFullDisk == "hosts" ? full + "/fleet.txt" : path("fleet.txt");
    const QString failed = onFullDisk == "hosts"          ? hosts
                           : onFullDisk == "failed-hosts" ? full + "/failed.txt"
                                                          : path("failed.txt");
    const QString history = onFullDisk == "history" ? full + "/history.jsonl" : path("history.jsonl");
    const QString out = onFullDisk == "json" ? full + "/out.jsonl" : path("out.jsonl");
    const QByteArray oldFailed = "# an earlier run's list\n127.0.0.1:1\n";
    // One whole page: on a tmpfs the next byte needs a page of its own, and there is none.
    QByteArray oldHistory =
        R"({"time":"2026-01-02T03:04:05.000Z","device":"127.0.0.1:9","command":"reset","result":"ok","note":")";
    oldHistory += QByteArray(4096 - oldHistory.size() - 3, 'n') + "\"}\n";
    QVERIFY(writeFile(hosts, fleet));
    if (failed != hosts)
        QVERIFY(writeFile(failed, oldFailed));
    QVERIFY(writeFile(history, oldHistory));
    QVERIFY(writeFile(out, {}));
    if (disk.mounted())
        QVERIFY(disk.fill());
    const QByteArray failedBefore = readFile(failed);

    const Run r = runLimited(QStringList{"reset", "--json", "--hosts", hosts, "--failed-hosts", failed,
                                         "--history", history, "--connect-timeout", "5"} +
                                 settingsArgs(),
                             m_dir->path(), disk.limit(), {}, out);
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.errText().contains(message) && r.errText().contains(disk.reason()), qPrintable(r.errText()));
    if (onFullDisk == "failed-hosts" || onFullDisk == "hosts") {
        QVERIFY2(r.errText().contains(failed), qPrintable(r.errText()));
        // The old list is whole and nothing of the failed attempt is left beside it.
        QCOMPARE(readFile(failed), failedBefore);
        const QStringList known{"filler", "fleet.txt", "failed.txt", "history.jsonl", "out.jsonl"};
        for (const QString& name : QDir(full).entryList(QDir::Files | QDir::Hidden))
            QVERIFY2(known.contains(name), qPrintable(name));
        // The summary carries it, with the exit code (where the output itself is not limited too).
        if (disk.mounted()) {
            Run written;
            written.out = readFile(out);
            const QList<QJsonObject> summary = events(written.jsonLines(), "summary");
            QCOMPARE(summary.size(), 1);
            QCOMPARE(summary.first().value("exitCode").toInt(), exitCode);
            QVERIFY(summary.first().value("recordErrors").toArray().first().toString().contains(failed));
        }
    }
    if (onFullDisk == "history") {
        // Nothing torn: the file holds whole lines only.
        QVERIFY(readFile(history).endsWith('\n'));
        const Run shown = runCli({"history", "--json", "--history", history}, m_dir->path());
        QVERIFY2(!shown.errText().contains("damaged"), qPrintable(shown.errText()));
    }
    if (onFullDisk == "json")
        QVERIFY2(r.errText().contains("exit code 1"), qPrintable(r.errText()));
    // The run went on to its end all the same: the device was reset.
    QVERIFY(sim.stop());
    QVERIFY(eventNames(readLog(path("sim.log"))).contains("cpu_reset"));
}

// A history line torn by a full disk or a crash, then a normal run: both whole runs are shown.
void TestCliFiles::tornHistory_data()
{
    QTest::addColumn<bool>("gluedByOlderVersion"); // the next line was glued to the torn one
    QTest::newRow("torn line, then a run") << false;
    QTest::newRow("torn line with the next run glued to it") << true;
}

void TestCliFiles::tornHistory()
{
    QFETCH(bool, gluedByOlderVersion);
    Sim sim;
    QVERIFY(sim.start({"--state", path("state"), "--log", path("sim.log")}));
    const QString history = path("history.jsonl");
    // The designation of the area already designated: a change the history records, and the device
    // stays up for the next run.
    const QStringList run{"activate",  sim.host(), "1", "--load-port", QString::number(sim.load()),
                          "--history", history};
    const Run one = runCli(run + settingsArgs(), m_dir->path());
    QVERIFY2(one.exitCode == 0, qPrintable(one.errText() + one.outText()));
    const QByteArray first = readFile(history);
    QVERIFY(first.endsWith('\n'));
    const QByteArray torn = first.left(first.indexOf('\n') / 2);
    if (gluedByOlderVersion) {
        const Run two = runCli(run + settingsArgs(), m_dir->path());
        QVERIFY2(two.exitCode == 0, qPrintable(two.errText() + two.outText()));
        const QByteArray second = readFile(history).mid(first.size());
        QVERIFY(writeFile(history, first + torn + second));
    } else {
        QVERIFY(writeFile(history, first + torn));
        const Run two = runCli(run + settingsArgs(), m_dir->path());
        QVERIFY2(two.exitCode == 0, qPrintable(two.errText() + two.outText()));
    }

    const Run shown = runCli({"history", "--json", "--history", history, sim.host()}, m_dir->path());
    QCOMPARE(shown.exitCode, 0);
    QVERIFY(readFile(history).endsWith('\n'));
    // The torn part was ended before the next line: a line of its own.
    if (!gluedByOlderVersion)
        QVERIFY(readFile(history).split('\n').contains(torn));
    const QList<QJsonObject> entries = shown.jsonLines();
    QCOMPARE(entries.size(), 2);
    QSet<QString> runs;
    for (const QJsonObject& e : entries) {
        QCOMPARE(e.value("result").toString(), QString("ok"));
        runs.insert(e.value("run").toString());
    }
    QCOMPARE(runs.size(), 2);
    QVERIFY2(shown.errText().contains("1 damaged line(s)"), qPrintable(shown.errText()));
    QVERIFY(sim.stop());
    QCOMPARE(int(eventNames(readLog(path("sim.log"))).count("area_change")), 2);
}

void TestCliFiles::notAFile_data()
{
    QTest::addColumn<QString>("option"); // which file the thing stands in for
    QTest::addColumn<QString>("kind");   // fifo, folder, device
    QTest::addColumn<QString>("said");
    QTest::newRow("FIFO as --history") << "history"
                                       << "fifo"
                                       << "is a FIFO";
    QTest::newRow("FIFO as the file history reads") << "history-command"
                                                    << "fifo"
                                                    << "is a FIFO";
    QTest::newRow("folder as --history") << "history"
                                         << "folder"
                                         << "is a folder";
    // A FIFO as --hosts is read as a pipe (test_cli_views); a device is still refused.
    QTest::newRow("device as --hosts") << "hosts"
                                       << "device"
                                       << "is a device";
    QTest::newRow("FIFO as --settings") << "settings"
                                        << "fifo"
                                        << "is a FIFO";
    QTest::newRow("FIFO as --failed-hosts") << "failed-hosts"
                                            << "fifo"
                                            << "is a FIFO";
    QTest::newRow("FIFO as --keyfile") << "keyfile"
                                       << "fifo"
                                       << "is a FIFO";
    QTest::newRow("FIFO as the load file") << "load"
                                           << "fifo"
                                           << "is a FIFO";
    QTest::newRow("folder as the load file") << "load"
                                             << "folder"
                                             << "is a folder";
    QTest::newRow("device as the load file") << "load"
                                             << "device"
                                             << "is a device";
    QTest::newRow("FIFO as FILE3") << "file3"
                                   << "fifo"
                                   << "is a FIFO";
}

void TestCliFiles::notAFile()
{
    QFETCH(QString, option);
    QFETCH(QString, kind);
    QFETCH(QString, said);
    Sim sim;
    QVERIFY(sim.start({"--state", path("state"), "--log", path("sim.log")}));
    QString thing = path("thing.A01");
    if (kind == "fifo")
        QVERIFY(::mkfifo(QFile::encodeName(thing).constData(), 0600) == 0);
    else if (kind == "folder")
        QVERIFY(QDir().mkpath(thing));
    else
        thing = "/dev/zero";

    QStringList args{"reset", sim.host(), "--load-port", QString::number(sim.load())};
    QStringList settings = settingsArgs();
    if (option == "history-command")
        args = {"history"};
    if (option == "history" || option == "history-command")
        args << "--history" << thing;
    else if (option == "hosts")
        args << "--hosts" << thing;
    else if (option == "settings")
        settings = {"--settings", thing};
    else if (option == "failed-hosts")
        args << "--failed-hosts" << thing;
    else if (option == "keyfile")
        args << "--keyfile" << thing;
    else if (option == "load")
        args = {"load", sim.host(), "--load-port", QString::number(sim.load()), thing};
    else if (option == "file3") {
        QVERIFY(writeFile(path("qb47ldx.Ini"), "[SYSTEM]\nCHECK=QB47\nFILE3=" + thing.toUtf8() + "\n"));
        args[0] = "versionup";
    }
    // Generous: a run that waits on the FIFO is ended here, and fails below.
    const Run r = runCli(args + settings, m_dir->path(), 30000);
    QVERIFY2(!r.crashed, "the run waited on what stands in for the file");
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.errText().contains(thing) && r.errText().contains(said), qPrintable(r.errText()));
    QVERIFY2(!r.errText().contains("no such file"), qPrintable(r.errText()));
    // Refused before any device was touched.
    QVERIFY(sim.stop());
    QVERIFY(!eventNames(readLog(path("sim.log"))).contains("connected"));
}

void TestCliFiles::sameDevice_data()
{
    QTest::addColumn<QString>("first");  // line 1 (its port added from the simulator when it has none)
    QTest::addColumn<QString>("second"); // line 3
    QTest::addColumn<bool>("same");
    QTest::newRow("leading zero") << "127.0.0.1"
                                  << "127.0.0.01" << true;
    QTest::newRow("zeros in every group") << "127.0.0.1"
                                          << "127.000.000.001" << true;
    QTest::newRow("the default port written out") << "127.0.0.1"
                                                  << "127.0.0.1:9000" << true;
    QTest::newRow("host name in another case, with its dot") << "localhost"
                                                             << "LocalHost." << true;
    QTest::newRow("another address") << "127.0.0.1"
                                     << "127.0.0.2" << false;
    QTest::newRow("another port") << "127.0.0.1"
                                  << "127.0.0.1:9001" << false;
}

void TestCliFiles::sameDevice()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, same);
    // Devices that may not be reached are named with the default port; --dry-run keeps the run harmless
    // where they are not the same, and the refusal comes before any of them is asked.
    Sim sim;
    QVERIFY(sim.start({"--state", path("state"), "--log", path("sim.log")}));
    const QString withPort = first.contains(':') ? first : first + ":9000";
    QVERIFY(
        writeFile(path("fleet.txt"),
                  QStringLiteral("%1\n# a comment\n%2\n%3\n").arg(withPort, second, sim.host()).toUtf8()));
    const Run r = runCli(QStringList{"versionup", "--dry-run", "--hosts", "fleet.txt", "--connect-timeout",
                                     "2", "--load-port", QString::number(sim.load())} +
                             settingsArgs(),
                         m_dir->path());
    QVERIFY(!r.crashed);
    if (same) {
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.errText().contains("the same device is named twice") &&
                     r.errText().contains("fleet.txt line 1") && r.errText().contains("fleet.txt line 3"),
                 qPrintable(r.errText()));
    } else {
        QVERIFY2(!r.errText().contains("named twice"), qPrintable(r.errText()));
    }
    // A refusal touches no device; otherwise the run went to the devices.
    QVERIFY(sim.stop());
    QCOMPARE(eventNames(readLog(path("sim.log"))).contains("connected"), !same);
}

void TestCliFiles::versionUpCopiesOneImage_data()
{
    // The snapshot folder holds 64 KiB: room for one 40 KB image, none for a 100 KB one.
    QTest::addColumn<int>("file2Size"); // program area 2 runs: not needed by this device
    QTest::addColumn<int>("file3Size"); // program area 1 runs: the image sent
    QTest::addColumn<bool>("ok");
    QTest::newRow("both would fit one at a time") << 40000 << 40000 << true;
    QTest::newRow("the image not needed would not fit") << 100000 << 40000 << true;
    QTest::newRow("the image needed does not fit") << 40000 << 100000 << false;
}

void TestCliFiles::versionUpCopiesOneImage()
{
    QFETCH(int, file2Size);
    QFETCH(int, file3Size);
    QFETCH(bool, ok);
    SmallDisk disk(path("snapshots"));
    const rlim_t limit = disk.mounted() ? 0 : 64 * 1024;
    const QByteArray file2 = image(file2Size, 2);
    const QByteArray file3 = image(file3Size, 3);
    QVERIFY(writeFile(path("FILE2.A01"), file2));
    QVERIFY(writeFile(path("FILE3.A02"), file3));
    Sim sim;
    QVERIFY(sim.start({"--state", path("state"), "--log", path("sim.log")}));

    const Run r = runLimited(QStringList{"versionup", "--json", sim.host(), "--load-port",
                                         QString::number(sim.load()), "--no-history"} +
                                 settingsArgs(),
                             m_dir->path(), limit, {"TMPDIR=" + path("snapshots")});
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, ok ? 0 : 1);
    // Both images were read at the start; only the one the device needed was copied.
    const QList<QJsonObject> lines = r.jsonLines();
    QCOMPARE(events(lines, "image").size(), 2);
    const QList<QJsonObject> copies = events(lines, "image-copy");
    QCOMPARE(copies.size(), 1);
    QCOMPARE(copies.first().value("path").toString(), path("FILE3.A02"));
    QCOMPARE(copies.first().value("copied").toBool(), ok);
    if (!ok) {
        const QString error = copies.first().value("error").toString();
        QVERIFY2(error.contains("cannot make a private copy of " + path("FILE3.A02") + " (100000 bytes) in " +
                                path("snapshots")) &&
                     error.contains("TMPDIR"),
                 qPrintable(error));
    }
    QVERIFY(sim.stop());
    const QJsonObject state = QJsonDocument::fromJson(readFile(path("state/state.json"))).object();
    const QString written = state.value("areas").toArray().at(1).toObject().value("sha256").toString();
    QCOMPARE(written == sha256(file3), ok);
    // A copy that could not be made sends nothing.
    QCOMPARE(eventNames(readLog(path("sim.log"))).contains("start_command"), ok);
}

void TestCliFiles::passwordLeavesTheEnvironment()
{
    // A device that never asks for the password keeps the run going while its environment is read.
    Sim sim;
    QVERIFY(sim.start({"--fault", "challenge=silent", "--state", path("state"), "--log", path("sim.log")}));
    const QByteArray secret = "not-in-the-environment-7q";
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QB47LDX_PASSWORD", QString::fromLatin1(secret));
    env.insert("XDG_DATA_HOME", dataHome());
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(m_dir->path());
    p.start(QStringLiteral(QB_CLI_PATH),
            QStringList{"info", "--json", sim.host(), "--reply-timeout", "20"} + settingsArgs());
    QVERIFY(p.waitForStarted(kWait));
    // The run has begun once its first event is out.
    QByteArray out;
    while (!out.contains('\n') && p.waitForReadyRead(kWait))
        out += p.readAllStandardOutput();
    QVERIFY(out.contains("\"start\""));
    const QByteArray environ = readFile(QStringLiteral("/proc/%1/environ").arg(p.processId()));
    p.kill();
    p.waitForFinished(kWait);
    QVERIFY(!environ.isEmpty());
    QVERIFY(!environ.contains(secret));
    QVERIFY(environ.contains("XDG_DATA_HOME="));
}

QTEST_GUILESS_MAIN(TestCliFiles)
#include "test_cli_files.moc"

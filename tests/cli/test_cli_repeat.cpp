// Fleet runs that can be repeated safely: retries before the load, the list of failed devices, skipping
// devices already current, Ctrl-C, the history of what was written where; and the hints and the name
// resolution a first run needs.

#include "CliHarness.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace CliHarness;

namespace {

// The version text the settings file gives as F2MEMO in init; it matches the image's header line
// except that a space stands where the header has '|', and the skip-current detail and the
// history's after-text are both compared with it.
const QByteArray kNewVersion = "QB47 V2.00 2024.05.01";

// Builds the upgrade image as a header line followed by filler, one byte at a time, until the size
// reaches 30 * 512 + 99 = 15459 bytes exactly. Each filler byte comes from the current size, so
// every call yields the same bytes and the same SHA-256, which the history checks compare against.
QByteArray image()
{
    QByteArray file = "QB47VER:QB47 V2.00|2024.05.01\n";
    while (file.size() < 30 * 512 + 99)
        file.append(char(file.size() * 7 + 3));
    return file;
}

// Collects the result events of a run keyed by device; if one device had two result lines,
// QMap::insert keeps only the later one. Tests compare the key set with the devices they expect to
// have a result.
QMap<QString, QJsonObject> resultsByDevice(const Run& r)
{
    QMap<QString, QJsonObject> results;
    for (const QJsonObject& o : events(r.jsonLines(), "result"))
        results.insert(o.value("device").toString(), o);
    return results;
}

// Returns the last summary event, or an empty object when there is none, so later value() lookups
// read 0 or false and the comparison fails instead of the test crashing.
QJsonObject summaryOf(const Run& r)
{
    const QList<QJsonObject> s = events(r.jsonLines(), "summary");
    return s.isEmpty() ? QJsonObject() : s.last();
}

// Reads and parses the whole log afresh on each call and counts one event name; the device
// argument goes to eventNames unchanged.
int countEvents(const QString& log, const QString& name, int device = -2)
{
    return int(eventNames(readLog(log), device).count(name));
}

// The devices of a hosts file, as the tool reads them: lines that are not comments.
QStringList hostsIn(const QString& path)
{
    // Keeps the trimmed, non-empty lines that do not start with '#', in file order, since tests
    // compare the list in order, and the failed-hosts file puts its reasons in such comment lines.
    QStringList hosts;
    for (const QByteArray& line : readFile(path).split('\n')) {
        if (!line.trimmed().isEmpty() && !line.startsWith('#'))
            hosts.append(QString::fromUtf8(line.trimmed()));
    }
    return hosts;
}

// The "host load-port" line a hosts file holds for device i of a Sim; the failed-hosts file is
// expected to repeat these lines unchanged.
QString hostLine(const Sim& sim, int i = 0)
{
    return QStringLiteral("%1 %2").arg(sim.host(i)).arg(sim.load(i));
}

} // namespace

// Covers runs that can be repeated: retries, the failed-hosts list, skip-current, SIGINT, the
// history file, name resolution and error hints. Every test works in the temporary directory init
// makes for it.
class TestCliRepeat : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void retries_data();
    void retries();
    void failedHostsRerunOnlyTheFailed();
    void skipCurrent_data();
    void skipCurrent();
    void interrupt_data();
    void interrupt();
    void historyHoldsWhatWasWritten();
    void hostNameThroughSystemResolver();
    void hints();

private:
    // Points the tool at the settings file init writes into the test's own directory.
    QStringList settingsArgs() const { return {"--settings", m_dir->filePath("qb47ldx.Ini")}; }
    // Writes the lines joined with newlines plus one trailing newline, the same form the tests
    // read back through hostsIn.
    bool writeHosts(const QString& name, const QStringList& lines) const
    {
        return writeFile(m_dir->filePath(name), (lines.join('\n') + '\n').toUtf8());
    }

    // Replaced in init before each test function; resetting the pointer destroys the previous
    // QTemporaryDir, which by default removes its directory.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Qt Test calls this before every test function, so interrupt's enlarged FILE3.A02 does not reach
// the tests that follow it. The settings name FILE3.A02 under FILE3, require the CHECK word QB47
// and carry kNewVersion as F2MEMO.
void TestCliRepeat::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(writeFile(m_dir->filePath("FILE3.A02"), image()));
    QVERIFY(
        writeFile(m_dir->filePath("qb47ldx.Ini"),
                  "[SYSTEM]\nCHECK=QB47\nFILE3=FILE3.A02\nFILE2=FILE2.A01\nF2MEMO=" + kNewVersion + "\n"));
}

// Each row gives the simulator's fault, the retry budget, and the outcome the tool must reach:
// failures in login and authenticate are retried, but a wrong password and a transfer cut are not,
// whatever the budget.
void TestCliRepeat::retries_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<int>("retries");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("phase"); // where it ended, or where the retried attempt failed
    QTest::addColumn<int>("attempts");
    QTest::newRow("first login closed, retried")
        << QStringList{"--fault", "result=close", "--fault-once"} << 2 << true << "login" << 2;
    QTest::newRow("first login closed, no retries")
        << QStringList{"--fault", "result=close", "--fault-once"} << 0 << false << "login" << 1;
    QTest::newRow("first digest answer closed, retried")
        << QStringList{"--fault", "record=close", "--fault-once"} << 1 << true << "authenticate" << 2;
    QTest::newRow("wrong password is final")
        << QStringList{"--password", "other"} << 3 << false << "login" << 1;
    QTest::newRow("transfer never retried")
        << QStringList{"--close-at", "3", "--fault-once"} << 3 << false << "transfer" << 1;
}

void TestCliRepeat::retries()
{
    QFETCH(QStringList, simArgs);
    QFETCH(int, retries);
    QFETCH(bool, ok);
    QFETCH(QString, phase);
    QFETCH(int, attempts);
    Sim sim;
    const QString log = m_dir->filePath("sim.log");
    // The log and state options are appended after the row's own simulator arguments.
    QVERIFY(sim.start(simArgs + QStringList{"--log", log, "--state", m_dir->filePath("state")}));
    const Run r = runCli(QStringList{"versionup", "--json", sim.host(), "--load-port",
                                     QString::number(sim.load()), "--retries", QString::number(retries)} +
                             settingsArgs(),
                         m_dir->path());
    QVERIFY(!r.crashed);
    // One device, so the exit code follows its outcome: 0 on success, 1 on failure.
    QCOMPARE(r.exitCode, ok ? 0 : 1);
    const QJsonObject result = resultsByDevice(r).value(sim.host());
    QCOMPARE(result.value("ok").toBool(), ok);
    QCOMPARE(result.value("attempts").toInt(), attempts);
    const QList<QJsonObject> retried = events(r.jsonLines(), "retry");
    // Each retry gets its own event, so attempts minus one: for the first row, 2 allowed retries
    // and 2 attempts give exactly one retry event.
    QCOMPARE(int(retried.size()), attempts - 1);
    if (!retried.isEmpty()) {
        QCOMPARE(retried.first().value("phase").toString(), phase);
        // The first retry waits at least 0.8 seconds before its attempt.
        QVERIFY(retried.first().value("delay").toDouble() >= 0.8);
    } else if (!ok) {
        QCOMPARE(result.value("phase").toString(), phase);
    }
    // The simulator stops before its log is read, so all its events are in the file.
    sim.stop();
    // One image at most, and only from an attempt that got as far as the transfer.
    QCOMPARE(countEvents(log, "image_stored"), ok ? 1 : 0);
    // For the transfer row the only attempt reached start_command yet stored nothing; failures at
    // login or authenticate never get that far.
    QCOMPARE(countEvents(log, "start_command"), phase == "transfer" || ok ? 1 : 0);
}

// Five devices in one fleet: three good, one refusing the password, one closing the connection
// partway. The failed-hosts file the first run writes then serves as input for a rerun.
void TestCliRepeat::failedHostsRerunOnlyTheFailed()
{
    Sim good;
    Sim wrongPassword;
    Sim closing;
    const QString goodLog = m_dir->filePath("good.log");
    QVERIFY(good.start({"--devices", "3", "--state", m_dir->filePath("good"), "--log", goodLog}, 3));
    QVERIFY(wrongPassword.start({"--password", "other", "--state", m_dir->filePath("pw")}));
    QVERIFY(closing.start({"--close-at", "4", "--state", m_dir->filePath("close")}));
    QVERIFY(writeHosts("fleet.txt", {hostLine(good, 0), hostLine(wrongPassword), hostLine(good, 1),
                                     hostLine(closing), hostLine(good, 2)}));

    const QString failed = m_dir->filePath("failed.txt");
    const Run first = runCli(
        QStringList{"versionup", "--json", "--hosts", "fleet.txt", "--failed-hosts", failed} + settingsArgs(),
        m_dir->path());
    QCOMPARE(first.exitCode, 1);
    // Only the two failing devices are listed, in the order the fleet file gives them and in the
    // same host line form.
    QCOMPARE(hostsIn(failed), (QStringList{hostLine(wrongPassword), hostLine(closing)}));
    // Each entry says why, in a comment the hosts file reader skips.
    QVERIFY2(readFile(failed).contains(QString::fromUtf8("# login: パスワードが間違いです。").toUtf8()),
             readFile(failed).constData());

    // The device with the wrong password is mended; the rerun works on the failed devices only, and
    // the list it leaves names the one still failing.
    const quint16 utility = wrongPassword.utility();
    const quint16 load = wrongPassword.load();
    QVERIFY(wrongPassword.stop());
    Sim mended;
    // Same state directory and ports, but without the wrong password, so this device now accepts
    // the login.
    QVERIFY(
        mended.startAt(QStringLiteral(QB_DEVSIM_PATH), {"--state", m_dir->filePath("pw")}, 1, utility, load));
    // The failed list is both the input and the output: the rerun reads it, then overwrites it
    // with the devices that still fail.
    const Run rerun = runCli(QStringList{"versionup", "--json", "--hosts", failed, "--failed-hosts", failed} +
                                 settingsArgs(),
                             m_dir->path());
    QCOMPARE(rerun.exitCode, 1);
    const QMap<QString, QJsonObject> results = resultsByDevice(rerun);
    QCOMPARE(QSet<QString>(results.keyBegin(), results.keyEnd()),
             (QSet<QString>{closing.host(), mended.host()}));
    QVERIFY(results.value(mended.host()).value("ok").toBool());
    // After the mended device succeeds, only the closing one is left in the list.
    QCOMPARE(hostsIn(failed), QStringList{hostLine(closing)});
    good.stop();
    QCOMPARE(countEvents(goodLog, "image_stored"), 3); // the first run's, none again
}

// The skip-current rule is checked for both commands that write an image; load takes the file name
// as an extra argument.
void TestCliRepeat::skipCurrent_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::newRow("versionup") << QStringList{"versionup"};
    QTest::newRow("load") << QStringList{"load", "FILE3.A02"};
}

void TestCliRepeat::skipCurrent()
{
    QFETCH(QStringList, command);
    Sim current;
    Sim old;
    const QString currentLog = m_dir->filePath("current.log");
    const QString oldLog = m_dir->filePath("old.log");
    // This device's area 2 already carries the version text of the image's header line, so
    // skip-current should leave it alone; the other device keeps its own text.
    QVERIFY(current.start({"--set-text", "2=QB47 V2.00|2024.05.01", "--log", currentLog}));
    QVERIFY(old.start({"--log", oldLog}));
    QVERIFY(writeHosts("fleet.txt", {hostLine(current), hostLine(old)}));

    // The command word comes first, then the shared options, then the rest of the row's command,
    // here the file name for load.
    const Run r = runCli(QStringList{command.first(), "--json", "--skip-current", "--hosts", "fleet.txt"} +
                             command.mid(1) + settingsArgs(),
                         m_dir->path());
    QCOMPARE(r.exitCode, 0);
    const QMap<QString, QJsonObject> results = resultsByDevice(r);
    QCOMPARE(results.value(current.host()).value("ok").toBool(), true);
    QCOMPARE(results.value(current.host()).value("skipped").toBool(), true);
    // The detail quotes the version with a space where the device text has '|', which is why it is
    // matched against kNewVersion.
    QVERIFY2(
        results.value(current.host()).value("detail").toString().contains(QString::fromLatin1(kNewVersion)),
        qPrintable(results.value(current.host()).value("detail").toString()));
    QCOMPARE(results.value(old.host()).value("ok").toBool(), true);
    // The default of true makes a missing field fail the check, so "skipped" must be present and
    // false.
    QCOMPARE(results.value(old.host()).value("skipped").toBool(true), false);
    QCOMPARE(summaryOf(r).value("skipped").toInt(), 1);
    // A skipped device counts as a success: two succeeded, one of them skipped.
    QCOMPARE(summaryOf(r).value("succeeded").toInt(), 2);
    current.stop();
    old.stop();
    // The current device was asked and told nothing: no area change, no load, no reset.
    for (const char* e : {"area_change", "start_command", "cpu_reset"})
        QCOMPARE(countEvents(currentLog, e), 0);
    // The device that was not current got exactly one image.
    QCOMPARE(countEvents(oldLog, "image_stored"), 1);
}

// A gap of -1 sends only one SIGINT; 0 sends two back to back, which must count as one; 400 sends
// the second after the interrupt event, which aborts.
void TestCliRepeat::interrupt_data()
{
    QTest::addColumn<int>("gapMs"); // before a second SIGINT; -1: none
    QTest::addColumn<bool>("abort");
    QTest::newRow("once: running transfers finish") << -1 << false;
    QTest::newRow("twice: running transfers are aborted") << 400 << true;
    // timeout(1) and the like pass one interrupt on twice at once.
    QTest::newRow("one interrupt delivered twice at once") << 0 << false;
}

void TestCliRepeat::interrupt()
{
    QFETCH(int, gapMs);
    QFETCH(bool, abort);
    // Four devices, two at a time, each transfer slow enough to be interrupted in the middle.
    QByteArray file = image();
    file.append(QByteArray(400 * 512, 'x'));
    QVERIFY(writeFile(m_dir->filePath("FILE3.A02"), file));
    Sim sim;
    const QString log = m_dir->filePath("sim.log");
    // Four simulated devices with a 5 ms frame delay; with --parallel 2 only two of them start
    // before the interrupt.
    QVERIFY(sim.start({"--devices", "4", "--frame-delay", "5", "--log", log, "--no-frame-log"}, 4));
    QStringList lines;
    for (int i = 0; i < 4; ++i)
        lines << hostLine(sim, i);
    QVERIFY(writeHosts("fleet.txt", lines));
    const QString history = m_dir->filePath("history.jsonl");

    // A bare QProcess instead of runCli, because signals must reach the tool while it is still
    // running.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QB47LDX_PASSWORD", "password");
    env.insert("XDG_DATA_HOME", dataHome());
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(m_dir->path());
    p.start(QStringLiteral(QB_CLI_PATH),
            QStringList{"versionup", "--json", "--parallel", "2", "--hosts", "fleet.txt", "--history",
                        history, "--failed-hosts", "failed.txt"} +
                settingsArgs());
    QVERIFY(p.waitForStarted(kWait));

    // Reads stdout until `done` says so.
    QByteArray out;
    // Parses complete lines only: a partial line stays in out until its newline arrives. scanned
    // starts at zero on each call, so every call reads out from the beginning again. The loop
    // gives up only at the 60-second deadline or when no data came within a second and the process
    // has stopped.
    auto until = [&](const std::function<bool(const QJsonObject&)>& done) {
        QDeadlineTimer deadline(60000);
        qsizetype scanned = 0;
        while (!deadline.hasExpired()) {
            while (true) {
                const qsizetype nl = out.indexOf('\n', scanned);
                if (nl < 0)
                    break;
                const QJsonObject o = QJsonDocument::fromJson(out.mid(scanned, nl - scanned)).object();
                scanned = nl + 1;
                if (done(o))
                    return true;
            }
            if (!p.waitForReadyRead(1000) && p.state() != QProcess::Running)
                return false;
            out += p.readAllStandardOutput();
        }
        return false;
    };
    // Both running devices are in the middle of their transfer.
    QSet<QString> moving;
    // Any device with sent above zero counts; two of them means both parallel slots are
    // mid-transfer.
    QVERIFY(until([&](const QJsonObject& o) {
        if (o.value("event") == "progress" && o.value("sent").toInteger() > 0)
            moving.insert(o.value("device").toString());
        return moving.size() == 2;
    }));
    ::kill(pid_t(p.processId()), SIGINT);
    // Two signals with no gap, as a wrapper passing one interrupt on twice would send them; they
    // must be taken as one.
    if (gapMs == 0)
        ::kill(pid_t(p.processId()), SIGINT);
    // Waits until the tool reports the first interrupt, so a delayed second signal lands after it
    // has been handled.
    QVERIFY(until([](const QJsonObject& o) { return o.value("event") == "interrupt"; }));
    if (gapMs > 0) {
        QTest::qWait(gapMs); // longer than the time within which signals count as one
        ::kill(pid_t(p.processId()), SIGINT);
    }
    QVERIFY(p.waitForFinished(60000));
    out += p.readAllStandardOutput();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // Exit code 3 when running transfers were allowed to finish, 4 when they were aborted.
    QCOMPARE(p.exitCode(), !abort ? 3 : 4);

    Run r;
    r.out = out;
    const QMap<QString, QJsonObject> results = resultsByDevice(r);
    // Only the two devices that started have a result; the two never started have none.
    QCOMPARE(QSet<QString>(results.keyBegin(), results.keyEnd()), moving);
    for (const QJsonObject& result : results) {
        if (!abort) {
            QVERIFY2(result.value("ok").toBool(), qPrintable(result.value("detail").toString()));
            // A missing "interrupted" field would read as true here and fail; it has to be present
            // and false.
            QCOMPARE(result.value("interrupted").toBool(true), false);
        } else {
            QCOMPARE(result.value("ok").toBool(), false);
            QCOMPARE(result.value("interrupted").toBool(), true);
            QCOMPARE(result.value("interruption").toString(), QString("abort"));
            QCOMPARE(result.value("phase").toString(), QString("transfer"));
        }
    }
    const QJsonObject summary = summaryOf(r);
    QCOMPARE(summary.value("devices").toInt(), 4);
    // Of four devices, two never started, whichever way the run was interrupted.
    QCOMPARE(summary.value("notStarted").toInt(), 2);
    QCOMPARE(summary.value("interrupted").toBool(), true);
    QCOMPARE(summary.value("interruption").toString(), QString(!abort ? "stop" : "abort"));
    QCOMPARE(summary.value("exitCode").toInt(), p.exitCode());
    // The devices left undone are the ones to run again.
    QCOMPARE(int(hostsIn(m_dir->filePath("failed.txt")).size()), !abort ? 2 : 4);
    // A result line of history per started device.
    QCOMPARE(int(readFile(history).count(R"("event":"result")")), 2);

    sim.stop();
    // Connected shows which devices the tool reached; only the two started ones may have it.
    const QList<QJsonObject> simEvents = readLog(log);
    for (int i = 0; i < 4; ++i) {
        const bool started = moving.contains(sim.host(i));
        QCOMPARE(eventNames(simEvents, i).contains("connected"), started);
        // The first interrupt cuts no transfer: each started device holds its whole image.
        QCOMPARE(eventNames(simEvents, i).count("image_stored"), started && !abort ? 1 : 0);
    }
}

// One versionup writes a started entry and a result entry; info records nothing, and reset without
// --history writes to the default file. Damaged lines and device filters are then checked on the
// same file.
void TestCliRepeat::historyHoldsWhatWasWritten()
{
    Sim sim;
    QVERIFY(sim.start({"--state", m_dir->filePath("state"), "--boot-time", "0"}));
    // The h subdirectory does not exist beforehand, so the tool has to create it to write the
    // history.
    const QString history = m_dir->filePath("h/history.jsonl");
    const QStringList device{sim.host(), "--load-port", QString::number(sim.load())};
    const Run r =
        runCli(QStringList{"versionup", "--history", history} + device + settingsArgs(), m_dir->path());
    QCOMPARE(r.exitCode, 0);
    // info changes nothing and records nothing; the default file is under the data folder.
    QCOMPARE(
        runCli(QStringList{"info", "--history", history} + device + settingsArgs(), m_dir->path()).exitCode,
        0);
    QCOMPARE(runCli(QStringList{"reset"} + device + settingsArgs(), m_dir->path()).exitCode, 0);
    // XDG_DATA_HOME comes from dataHome(), so the default history lies under that folder and not
    // under the user's own data.
    QVERIFY(QFile::exists(dataHome() + "/qb47ldx-cli/history.jsonl"));

    // What was about to be written, then what came of it: one pair, sharing the run and the index.
    const QList<QByteArray> lines = readFile(history).trimmed().split('\n');
    // Two lines from versionup alone: the info and reset calls added nothing to this file.
    QCOMPARE(lines.size(), 2);
    const QJsonObject started = QJsonDocument::fromJson(lines.first()).object();
    const QJsonObject e = QJsonDocument::fromJson(lines.last()).object();
    // Computed here directly from image(), with no help from the harness, and compared with both
    // entries.
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(image(), QCryptographicHash::Sha256).toHex());
    QCOMPARE(started.value("event").toString(), QString("started"));
    QCOMPARE(e.value("event").toString(), QString("result"));
    QVERIFY(!started.value("run").toString().isEmpty());
    QCOMPARE(started.value("run"), e.value("run"));
    QCOMPARE(started.value("index"), e.value("index"));
    QCOMPARE(started.value("device").toString(), sim.host());
    QCOMPARE(started.value("image").toObject().value("sha256").toString(), sha);
    QCOMPARE(started.value("image").toObject().value("path").toString(), m_dir->filePath("FILE3.A02"));
    QCOMPARE(started.value("plan").toObject().value("targetArea").toInt(), 2);
    QCOMPARE(started.value("plan").toObject().value("designate").toInt(), 1);
    QCOMPARE(started.value("designatedBefore").toInt(), 1);
    QCOMPARE(e.value("device").toString(), sim.host());
    QCOMPARE(e.value("command").toString(), QString("versionup"));
    QCOMPARE(e.value("result").toString(), QString("ok"));
    QCOMPARE(e.value("image").toObject().value("sha256").toString(), sha);
    QCOMPARE(e.value("image").toObject().value("size").toInteger(), qint64(image().size()));
    QCOMPARE(e.value("image").toObject().value("path").toString(), m_dir->filePath("FILE3.A02"));
    QCOMPARE(e.value("image").toObject().value("area").toInt(), 2);
    // Index 1 of the areas array is program area 2, the one versionup wrote.
    const QJsonObject before = e.value("before").toObject().value("areas").toArray().at(1).toObject();
    const QJsonObject after = e.value("after").toObject().value("areas").toArray().at(1).toObject();
    QCOMPARE(before.value("area").toInt(), 2);
    // The simulator was started without --set-text, so this is the text it holds for area 2 of its
    // own accord.
    QCOMPARE(before.value("text").toString(), QString("QB47 V1.00 2024.01.10"));
    QCOMPARE(after.value("text").toString(), QString::fromLatin1(kNewVersion));
    QVERIFY(QDateTime::fromString(e.value("time").toString(), Qt::ISODateWithMs).isValid());

    // Shown as stored, for one device; a damaged or overlong line is skipped and counted.
    QFile f(history);
    QVERIFY(f.open(QIODevice::Append));
    f.write("not json\n{\"a\":\"" + QByteArray(100 * 1024, 'x') + "\"}\n");
    f.close();
    const Run shown = runCli({"history", "--json", "--history", history, sim.host()}, m_dir->path());
    QCOMPARE(shown.exitCode, 0);
    // Filtered by device, only the result entry is shown, exactly as stored; the started entry of
    // the same run and index is not printed.
    QCOMPARE(shown.jsonLines(), QList<QJsonObject>{e});
    QVERIFY2(shown.errText().contains("2 damaged"), qPrintable(shown.errText()));
    // The filter matches by address alone without a port; an address with no entries gives empty
    // output and still exits 0.
    const Run plain = runCli({"history", "--history", history, "127.0.0.1"}, m_dir->path());
    QVERIFY2(plain.outText().contains(sha) && plain.outText().contains("QB47 V2.00"),
             qPrintable(plain.outText()));
    const Run other = runCli({"history", "--history", history, "127.0.0.9"}, m_dir->path());
    QCOMPARE(other.exitCode, 0);
    QVERIFY(other.out.isEmpty());
}

void TestCliRepeat::hostNameThroughSystemResolver()
{
    // "localhost" from the machine's own hosts file: no name server is asked.
    bool loopback = false;
    for (const QHostAddress& a : QHostInfo::fromName("localhost").addresses())
        loopback = loopback || a == QHostAddress(QHostAddress::LocalHost);
    if (!loopback)
        QSKIP("localhost does not resolve to 127.0.0.1 here");
    Sim sim;
    QVERIFY(sim.start({}));
    // The target is written as a name with the utility port, so the tool must resolve it before
    // connecting.
    const Run r = runCli(QStringList{"info", "--json", QStringLiteral("localhost:%1").arg(sim.utility()),
                                     "--load-port", QString::number(sim.load())} +
                             settingsArgs(),
                         m_dir->path());
    QCOMPARE(r.exitCode, 0);
    QStringList phases;
    for (const QJsonObject& o : events(r.jsonLines(), "phase"))
        phases << o.value("phase").toString();
    // The first two phases reported are resolve and then connect, so the name is looked up before
    // any connection.
    QCOMPARE(phases.mid(0, 2), (QStringList{"resolve", "connect"}));
}

void TestCliRepeat::hints()
{
    // Not a target device: the CHECK word and program area 1's text.
    {
        Sim sim;
        // Area 1 holds a different text, and the CHECK word QB47 from the settings does not match
        // it.
        QVERIFY(sim.start({"--set-text", "1=OTHER V1|x"}));
        const Run r = runCli(
            QStringList{"versionup", "--json", sim.host(), "--load-port", QString::number(sim.load())} +
                settingsArgs(),
            m_dir->path());
        QCOMPARE(r.exitCode, 1);
        const QJsonObject result = resultsByDevice(r).value(sim.host());
        QCOMPARE(result.value("message").toString(), QString::fromUtf8("対象機器ではありません"));
        // The detail quotes both the expected CHECK word and area 1's text, with '|' shown as a
        // space.
        QVERIFY2(result.value("detail").toString().contains("\"QB47\"") &&
                     result.value("detail").toString().contains("\"OTHER V1 x\""),
                 qPrintable(result.value("detail").toString()));
    }
    // A load port that refuses is named.
    {
        Sim sim;
        QVERIFY(sim.start({}));
        // The probe held a port and then released it, so connecting to it should be refused.
        QTcpServer probe;
        const quint16 closed = listenLow(&probe);
        QVERIFY(closed != 0);
        probe.close();
        const Run r =
            runCli(QStringList{"info", "--json", sim.host(), "--load-port", QString::number(closed)} +
                       settingsArgs(),
                   m_dir->path());
        QCOMPARE(r.exitCode, 1);
        const QJsonObject result = resultsByDevice(r).value(sim.host());
        // The failure is placed in the load-connect phase, and the detail names the load address
        // and port.
        QCOMPARE(result.value("phase").toString(), QString("load-connect"));
        QVERIFY2(
            result.value("detail").toString().contains(QStringLiteral("load port 127.0.0.1:%1").arg(closed)),
            qPrintable(result.value("detail").toString()));
    }
    // No password from anywhere and no terminal: the built-in default is not sent.
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With the password variable removed and stdin closed, the tool has no password source at
        // all.
        env.remove("QB47LDX_PASSWORD");
        env.insert("XDG_DATA_HOME", dataHome());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QB_CLI_PATH), QStringList{"info", "127.0.0.1:1"} + settingsArgs());
        QVERIFY(p.waitForStarted(kWait));
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(kWait));
        // Exit code 2, and stderr names the variable that would supply the password.
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains("QB47LDX_PASSWORD"));
    }
}

QTEST_GUILESS_MAIN(TestCliRepeat)
#include "test_cli_repeat.moc"

// What a fleet run leaves when it is cut short: a hang-up (handled as an interrupt), a kill (the history
// names the devices left unfinished), an output that went away (reported, never a silent death).

#include "CliHarness.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <unistd.h>
#include <utility>

using namespace CliHarness;

namespace {

// About 600 frames: three seconds of transfer at a 5 ms frame delay.
QByteArray image()
{
    QByteArray file = "QB47VER:QB47 V2.00|2024.05.01\n";
    while (file.size() < 600 * 512 + 77)
        file.append(char(file.size() * 13 + 5));
    return file;
}

QList<QJsonObject> jsonLines(const QByteArray& bytes)
{
    Run r;
    r.out = bytes;
    return r.jsonLines();
}

// The device's own record of itself.
QJsonObject deviceState(const QString& dir)
{
    return QJsonDocument::fromJson(readFile(dir + "/state.json")).object();
}

QString areaSha(const QJsonObject& state, int area)
{
    return state.value("areas").toArray().at(area - 1).toObject().value("sha256").toString();
}

// qb47ldx-cli running while the test acts on it.
class Child
{
public:
    void start(const QStringList& args, const QString& dir, const std::function<void()>& inChild = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QB47LDX_PASSWORD", "password");
        env.insert("LC_ALL", "C.UTF-8");
        env.insert("XDG_DATA_HOME", dataHome());
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir);
        if (inChild)
            p.setChildProcessModifier(inChild);
        p.start(QStringLiteral(QB_CLI_PATH), args);
    }

    // Reads JSON lines from stdout until `done` holds for one.
    bool until(const std::function<bool(const QJsonObject&)>& done)
    {
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            for (qsizetype nl; (nl = out.indexOf('\n', m_scanned)) >= 0;) {
                const QJsonObject o = QJsonDocument::fromJson(out.mid(m_scanned, nl - m_scanned)).object();
                m_scanned = nl + 1;
                if (done(o))
                    return true;
            }
            if (!p.waitForReadyRead(1000) && p.state() != QProcess::Running)
                return false;
            out += p.readAllStandardOutput();
        }
        return false;
    }

    // Until every device in `devices` is in the middle of its transfer.
    bool untilMoving(const QSet<QString>& devices)
    {
        QSet<QString> moving;
        return until([&](const QJsonObject& o) {
            if (o.value("event") == "progress" && o.value("sent").toInteger() > 0 &&
                devices.contains(o.value("device").toString()))
                moving.insert(o.value("device").toString());
            return moving == devices;
        });
    }

    bool finish()
    {
        const bool ended = p.waitForFinished(60000);
        out += p.readAllStandardOutput();
        err += p.readAllStandardError();
        return ended;
    }

    QProcess p;
    QByteArray out;
    QByteArray err;

private:
    qsizetype m_scanned = 0;
};

} // namespace

class TestCliRecords : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void hangUp_data();
    void hangUp();
    void killedRunLeavesUnfinished();
    void closedOutput_data();
    void closedOutput();

private:
    QStringList settingsArgs() const { return {"--settings", m_dir->filePath("qb47ldx.Ini")}; }
    QString path(const QString& name) const { return m_dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCliRecords::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(writeFile(path("FILE3.A02"), image()));
    QVERIFY(writeFile(path("qb47ldx.Ini"), "[SYSTEM]\nCHECK=QB47\nFILE3=FILE3.A02\nFILE2=FILE2.A01\n"));
}

void TestCliRecords::hangUp_data()
{
    QTest::addColumn<QList<int>>("signalsSent"); // the second 400 ms after the first was taken
    QTest::addColumn<bool>("hangUpIgnored");     // started as nohup starts it
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("transfersAborted");
    QTest::newRow("hang-up: transfers finish, the idle device stops")
        << QList<int>{SIGHUP} << false << 3 << false;
    QTest::newRow("hang-up twice: transfers aborted") << QList<int>{SIGHUP, SIGHUP} << false << 4 << true;
    QTest::newRow("terminate, then hang-up: one rule for both")
        << QList<int>{SIGTERM, SIGHUP} << false << 4 << true;
    // The idle device then waits out its reply time-out.
    QTest::newRow("hang-up under nohup: ignored") << QList<int>{SIGHUP} << true << 1 << false;
}

void TestCliRecords::hangUp()
{
    QFETCH(QList<int>, signalsSent);
    QFETCH(bool, hangUpIgnored);
    QFETCH(int, exitCode);
    QFETCH(bool, transfersAborted);
    // Three slow devices and one that never answers its login: all four run at once.
    Sim slow;
    Sim silent;
    QVERIFY(slow.start({"--devices", "3", "--frame-delay", "5", "--no-frame-log", "--state", path("slow"),
                        "--log", path("slow.log")},
                       3));
    QVERIFY(silent.start(
        {"--fault", "challenge=silent", "--state", path("silent"), "--log", path("silent.log")}));
    const QStringList hosts{slow.host(0), slow.host(1), silent.host(), slow.host(2)};
    const QList<quint16> loads{slow.load(0), slow.load(1), silent.load(), slow.load(2)};
    QStringList lines;
    for (int i = 0; i < 4; ++i)
        lines << QStringLiteral("%1 %2").arg(hosts[i]).arg(loads[i]);
    QVERIFY(writeFile(path("fleet.txt"), (lines.join('\n') + '\n').toUtf8()));

    Child cli;
    cli.start(QStringList{"versionup", "--json", "--parallel", "4", "--hosts", "fleet.txt", "--reply-timeout",
                          "8", "--history", path("history.jsonl")} +
                  settingsArgs(),
              m_dir->path(), [hangUpIgnored] {
                  if (hangUpIgnored)
                      ::signal(SIGHUP, SIG_IGN);
              });
    QVERIFY(cli.p.waitForStarted(kWait));
    QVERIFY(cli.untilMoving({slow.host(0), slow.host(1), slow.host(2)}));
    for (qsizetype i = 0; i < signalsSent.size(); ++i) {
        ::kill(pid_t(cli.p.processId()), signalsSent[i]);
        if (i + 1 < signalsSent.size()) {
            QVERIFY(cli.until([](const QJsonObject& o) { return o.value("event") == "interrupt"; }));
            QTest::qWait(400); // past the time within which signals count as one
        }
    }
    QVERIFY(cli.finish());
    QCOMPARE(cli.p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.p.exitCode(), exitCode);

    // Every device has its result and the summary came.
    const QList<QJsonObject> out = jsonLines(cli.out);
    QMap<QString, QJsonObject> results;
    for (const QJsonObject& o : events(out, "result"))
        results.insert(o.value("device").toString(), o);
    QCOMPARE(QSet<QString>(results.keyBegin(), results.keyEnd()), QSet<QString>(hosts.begin(), hosts.end()));
    const QList<QJsonObject> summary = events(out, "summary");
    QCOMPARE(summary.size(), 1);
    QCOMPARE(summary.first().value("devices").toInt(), 4);
    QCOMPARE(summary.first().value("notStarted").toInt(), 0);
    QCOMPARE(summary.first().value("exitCode").toInt(), exitCode);
    QCOMPARE(events(out, "interrupt").isEmpty(), hangUpIgnored);
    const QJsonObject idle = results.value(silent.host());
    QCOMPARE(idle.value("ok").toBool(), false);
    QCOMPARE(idle.value("interrupted").toBool(), !hangUpIgnored);
    QCOMPARE(idle.value("interruption").toString(), hangUpIgnored ? QString() : QString("stop"));

    // Every device the run set out to change has its result in the history: none is left unfinished.
    const QList<QJsonObject> recorded =
        jsonLines(runCli({"history", "--json", "--history", path("history.jsonl")}, m_dir->path()).out);
    QCOMPARE(recorded.size(), 4);
    for (const QJsonObject& e : recorded)
        QVERIFY2(e.value("result").toString() != "unfinished", qPrintable(e.value("device").toString()));

    QVERIFY(slow.stop());
    QVERIFY(silent.stop());
    // What each device holds now, by its own state.
    for (int i = 0; i < 3; ++i) {
        const QJsonObject state = deviceState(path(QStringLiteral("slow/dev%1").arg(i)));
        const QJsonObject result = results.value(slow.host(i));
        QCOMPARE(result.value("ok").toBool(), !transfersAborted);
        QCOMPARE(areaSha(state, 2) == sha256(image()), !transfersAborted);
        // Designated to what it was or to what the plan designates, whichever order the loader takes.
        int planned = 0;
        for (const QJsonObject& o : events(out, "plan")) {
            if (o.value("device") == slow.host(i))
                planned = o.value("designate").toInt();
        }
        const int active = state.value("active").toInt();
        QVERIFY2(active == 1 || active == planned, qPrintable(QString::number(active)));
        // A device that was reset runs what it is designated to; an aborted one was not reset.
        QCOMPARE(state.value("running").toInt(), transfersAborted ? 1 : active);
    }
    const QJsonObject untouched = deviceState(path("silent"));
    QCOMPARE(untouched.value("active").toInt(), 1);
    QCOMPARE(untouched.value("running").toInt(), 1);
    const QStringList silentEvents = eventNames(readLog(path("silent.log")));
    for (const char* e : {"area_change", "start_command", "cpu_reset"})
        QVERIFY(!silentEvents.contains(e));
}

void TestCliRecords::killedRunLeavesUnfinished()
{
    Sim sim;
    QVERIFY(
        sim.start({"--devices", "4", "--frame-delay", "5", "--no-frame-log", "--log", path("sim.log")}, 4));
    QStringList lines;
    for (int i = 0; i < 4; ++i)
        lines << QStringLiteral("%1 %2").arg(sim.host(i)).arg(sim.load(i));
    QVERIFY(writeFile(path("fleet.txt"), (lines.join('\n') + '\n').toUtf8()));
    // A line as older versions wrote it (no run id, no event) stays a finished entry.
    const QByteArray oldLine =
        R"({"time":"2026-01-02T03:04:05.000Z","device":"127.0.0.1:9","command":"reset",)"
        R"("result":"ok","ok":true,"phase":"reset","attempts":1})"
        "\n";
    QVERIFY(writeFile(path("history.jsonl"), oldLine));

    Child cli;
    cli.start(QStringList{"versionup", "--json", "--parallel", "2", "--hosts", "fleet.txt", "--history",
                          path("history.jsonl")} +
                  settingsArgs(),
              m_dir->path());
    QVERIFY(cli.p.waitForStarted(kWait));
    const QSet<QString> inFlight{sim.host(0), sim.host(1)};
    QVERIFY(cli.untilMoving(inFlight));
    ::kill(pid_t(cli.p.processId()), SIGKILL);
    QVERIFY(cli.finish());
    QCOMPARE(cli.p.exitStatus(), QProcess::CrashExit);

    const Run json = runCli({"history", "--json", "--history", path("history.jsonl")}, m_dir->path());
    QCOMPARE(json.exitCode, 0);
    const QList<QJsonObject> shown = json.jsonLines();
    QCOMPARE(shown.size(), 3);
    // Read in today's schema: the fields it lacked are filled from its result word.
    QJsonObject oldRead = QJsonDocument::fromJson(oldLine).object();
    oldRead.insert("schema", 1);
    oldRead.insert("skipped", false);
    oldRead.insert("interrupted", false);
    QCOMPARE(shown.first(), oldRead);
    QSet<QString> unfinished;
    for (const QJsonObject& e : shown.mid(1)) {
        QCOMPARE(e.value("result").toString(), QString("unfinished"));
        QCOMPARE(e.value("image").toObject().value("sha256").toString(), sha256(image()));
        QCOMPARE(e.value("plan").toObject().value("targetArea").toInt(), 2);
        QCOMPARE(e.value("designatedBefore").toInt(), 1);
        unfinished.insert(e.value("device").toString());
    }
    QCOMPARE(unfinished, inFlight);

    const Run text = runCli({"history", "--history", path("history.jsonl")}, m_dir->path());
    QCOMPARE(int(text.outText().count("the run ended before this device's result")), 2);
    const Run one = runCli({"history", "--history", path("history.jsonl"), sim.host(1)}, m_dir->path());
    QVERIFY2(one.outText().contains(sim.host(1) + "  versionup  UNFINISHED") &&
                 !one.outText().contains(sim.host(0)),
             qPrintable(one.outText()));

    // The devices' own logs: the two in flight were being written and never got their image.
    QVERIFY(sim.stop());
    const QList<QJsonObject> log = readLog(path("sim.log"));
    for (int i = 0; i < 4; ++i) {
        const QStringList names = eventNames(log, i);
        QCOMPARE(names.contains("start_command"), i < 2);
        QVERIFY(!names.contains("image_stored"));
    }
}

void TestCliRecords::closedOutput_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("reason");
    QTest::newRow("reader gone before the start") << "closed pipe" << true << "Broken pipe";
    QTest::newRow("reader gone after the first line") << "pipe read once" << false << "Broken pipe";
    QTest::newRow("full disk") << "/dev/full" << true << "No space left on device";
}

void TestCliRecords::closedOutput()
{
    QFETCH(QString, output);
    QFETCH(bool, json);
    QFETCH(QString, reason);
    Sim sim;
    // The log makes the device record its images' SHA-256.
    QVERIFY(sim.start(
        {"--frame-delay", "2", "--no-frame-log", "--state", path("state"), "--log", path("sim.log")}));

    int fds[2] = {-1, -1};
    QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
    if (output != "pipe read once")
        ::close(std::exchange(fds[0], -1));
    Child cli;
    if (output == "/dev/full")
        cli.p.setStandardOutputFile(output);
    const int writeEnd = fds[1];
    const bool toPipe = output != "/dev/full";
    cli.start(QStringList{"versionup", sim.host(), "--load-port", QString::number(sim.load()), "--history",
                          path("history.jsonl")} +
                  (json ? QStringList{"--json"} : QStringList{}) + settingsArgs(),
              m_dir->path(), [toPipe, writeEnd] {
                  // Whatever the test process does with it, the tool starts with the default SIGPIPE.
                  ::signal(SIGPIPE, SIG_DFL);
                  if (toPipe)
                      ::dup2(writeEnd, STDOUT_FILENO);
              });
    QVERIFY(cli.p.waitForStarted(kWait));
    ::close(fds[1]);
    if (fds[0] >= 0) {
        // One line, then the reader goes.
        QByteArray got;
        pollfd pfd{fds[0], POLLIN, 0};
        while (!got.contains('\n') && ::poll(&pfd, 1, kWait) == 1) {
            char buf[256];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, n);
        }
        ::close(fds[0]);
        QVERIFY(got.contains('\n'));
    }
    QVERIFY(cli.finish());
    QCOMPARE(cli.p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.p.exitCode(), 1);
    const QString err = QString::fromUtf8(cli.err);
    QVERIFY2(err.contains("cannot write the output (" + reason + ")"), qPrintable(err));
    QVERIFY2(err.contains("versionup: 1 device, 1 succeeded, 0 failed"), qPrintable(err));

    // The run went on: the device holds its image and the history has its result.
    QVERIFY(sim.stop());
    QCOMPARE(areaSha(deviceState(path("state")), 2), sha256(image()));
    const QList<QJsonObject> recorded =
        jsonLines(runCli({"history", "--json", "--history", path("history.jsonl")}, m_dir->path()).out);
    QCOMPARE(recorded.size(), 1);
    QCOMPARE(recorded.first().value("result").toString(), QString("ok"));
}

QTEST_GUILESS_MAIN(TestCliRecords)
#include "test_cli_records.moc"

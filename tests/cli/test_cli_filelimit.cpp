// qb47ldx-cli and the open-file limit: a fleet larger than the soft limit runs once the tool raises it,
// and a hard limit too low for --parallel is refused before any device is touched.

#include "CliHarness.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

using namespace CliHarness;

// Data-driven: each row of limits_data sets the child's hard open-file limit and the exit code the
// tool must give under it.
class TestCliFileLimit : public QObject
{
    Q_OBJECT

private slots:
    void limits_data();
    void limits();
};

// Both rows start the tool with a soft limit of 64. Only the hard limit differs: 4096 leaves room
// for the tool to raise its soft limit, and 200 is below what 100 parallel devices need.
void TestCliFileLimit::limits_data()
{
    QTest::addColumn<int>("hard");
    QTest::addColumn<int>("exitCode");
    // 100 devices at once hold at least one connection each: more than a soft limit of 64 allows.
    QTest::newRow("soft limit raised") << 4096 << 0;
    // 100 x 2 + 64 reserved = 264 needed.
    QTest::newRow("hard limit too low") << 200 << 2;
}

void TestCliFileLimit::limits()
{
    QFETCH(int, hard);
    QFETCH(int, exitCode);
    constexpr int kDevices = 100;
    // An unprivileged child cannot raise its hard limit above this process's own, so a row asking
    // for more than that could not be tested as meant.
    rlimit own{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &own) == 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < rlim_t(hard))
        QSKIP("this process's hard open-file limit is lower still");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray file;
    // The image is 3 × 512 + 11 = 1547 bytes, so the last 512-byte block is only partly filled.
    while (file.size() < 3 * 512 + 11)
        file.append(char(file.size() * 7));
    QVERIFY(writeFile(dir.filePath("FW.A02"), file));
    QVERIFY(writeFile(dir.filePath("qb47ldx.Ini"), "[SYSTEM]\nCHECK=QB47\n"));
    const QString simLog = dir.filePath("sim.log");
    Sim sim;
    // One simulator process serves all 100 devices, and each device keeps its written areas under
    // state/dev<i>.
    QVERIFY(
        sim.start({"--devices", QString::number(kDevices), "--state", dir.filePath("state"), "--log", simLog},
                  kDevices));
    QByteArray hosts;
    for (int i = 0; i < kDevices; ++i)
        hosts += QStringLiteral("%1 %2\n").arg(sim.host(i)).arg(sim.load(i)).toUtf8();
    QVERIFY(writeFile(dir.filePath("hosts.txt"), hosts));

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QB47LDX_PASSWORD", "password");
    env.insert("LC_ALL", "C.UTF-8");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir.path());
    // This runs in the child before the tool starts. Soft 64 is far below the 100 connections, so
    // success in the first row proves the tool raised its own soft limit.
    p.setChildProcessModifier([hard] {
        rlimit lim{64, rlim_t(hard)};
        ::setrlimit(RLIMIT_NOFILE, &lim);
    });
    p.start(QStringLiteral(QB_CLI_PATH),
            {"load", "--json", "--parallel", QString::number(kDevices), "--hosts", "hosts.txt", "--settings",
             dir.filePath("qb47ldx.Ini"), "FW.A02"});
    QVERIFY(p.waitForStarted(kWait));
    // Closing the channel gives the child's stdin end of file at once, so the tool never waits on
    // input.
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(120000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    const QByteArray err = p.readAllStandardError();
    const QByteArray out = p.readAllStandardOutput();
    QVERIFY2(p.exitCode() == exitCode, err.constData());

    sim.stop();
    const QList<QJsonObject> events = readLog(simLog);
    if (exitCode == 0) {
        QJsonObject summary;
        // Output is one JSON object per line. Lines that are not JSON give empty objects and are
        // skipped; the last summary line found is kept.
        for (const QByteArray& line : out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value("event") == "summary")
                summary = o;
        }
        QCOMPARE(summary.value("succeeded").toInt(), kDevices);
        for (int i = 0; i < kDevices; ++i)
            QCOMPARE(readFile(dir.filePath(QStringLiteral("state/dev%1/area2.bin").arg(i))), file);
    } else {
        // 264 is 100 × 2 + 64. The refusal names that need and the hard limit of 200.
        QVERIFY2(
            err.contains("--parallel 100: this run needs 264 open files; the hard open-file limit is 200"),
            err.constData());
        QVERIFY(out.isEmpty());
        // Not one device was touched.
        QVERIFY(!eventNames(events).contains("connected"));
        // "listening" proves the log was written, so the missing "connected" means no device was
        // contacted.
        QVERIFY(eventNames(events).contains("listening")); // the log was written
    }
}

QTEST_GUILESS_MAIN(TestCliFileLimit)
#include "test_cli_filelimit.moc"

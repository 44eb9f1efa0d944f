// Rollout control: a canary, and a stop once failures reach a limit; the devices left out are said to be
// left out, and the devices' own logs show they were never touched.

#include "CliHarness.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace CliHarness;

namespace {

// The simulated devices that saw a connection on their utility port, by the device's own log.
QSet<int> touched(const QString& log)
{
    // A device that connected more than once still counts once, since the set keeps each device
    // number a single time.
    QSet<int> devices;
    for (const QJsonObject& e : readLog(log))
        if (e.value("event") == "connected")
            devices.insert(e.value("dev").toInt());
    return devices;
}

QStringList hostsOf(const Sim& sim, int devices)
{
    QStringList hosts;
    for (int i = 0; i < devices; ++i)
        hosts << QStringLiteral("127.0.0.1:%1 %2").arg(sim.utility(i)).arg(sim.load(i));
    return hosts;
}

} // namespace

class TestCliRollout : public QObject
{
    Q_OBJECT

private slots:
    void maxFailuresStopsTheRollout_data();
    void maxFailuresStopsTheRollout();
    void failedCanaryTouchesNoOtherDevice();
    void canaryThatSucceedsLetsTheRestGo();
};

// The limit is passed to --max-failures exactly as written, and attempted is how many devices fail
// before the stop. With 6 devices and "2", the second failure stops the rollout and leaves 4 not
// started.
void TestCliRollout::maxFailuresStopsTheRollout_data()
{
    QTest::addColumn<QString>("limit");
    QTest::addColumn<int>("attempted");
    QTest::newRow("2 devices") << "2" << 2;
    QTest::newRow("a third of 6") << "34%" << 3; // 34 % of 6 devices is 2.04: at least 3 may fail
}

// Every device fails, and with --parallel 1 the devices go one at a time, so the number that
// failed when the stop came is exact and the rest never started.
void TestCliRollout::maxFailuresStopsTheRollout()
{
    QFETCH(QString, limit);
    QFETCH(int, attempted);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("s.Ini"), "[SYSTEM]\nCHECK=QB47\nID=admin\n"));
    const QString log = dir.filePath("dev.log");
    Sim sim;
    // Every device refuses the loader's password.
    QVERIFY(sim.start({"--devices", "6", "--password", "another", "--log", log}, 6));
    // One device per line, with a final newline.
    QVERIFY(writeFile(dir.filePath("fleet.txt"), hostsOf(sim, 6).join('\n').toUtf8() + '\n'));
    const Run r =
        runCli({"info", "--hosts", dir.filePath("fleet.txt"), "--settings", dir.filePath("s.Ini"), "--json",
                "--parallel", "1", "--max-failures", limit, "--failed-hosts", dir.filePath("rerun.txt")},
               dir.path());
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 1);
    const QJsonObject summary = lastEvent(r, "summary");
    QCOMPARE(summary.value("failed").toInt(), attempted);
    QCOMPARE(summary.value("notStarted").toInt(), 6 - attempted);
    // The stop reason must name the option that caused it; the whole output is printed if it does
    // not.
    QVERIFY2(summary.value("rolloutStopped").toString().contains("--max-failures"), r.out.constData());
    // The start event echoes the limit back as a non-empty string.
    QCOMPARE(lastEvent(r, "start").value("maxFailures").toString().isEmpty(), false);
    QVERIFY(sim.stop());
    // Checked from the devices' side, by the simulator's log: only the devices that were attempted
    // ever saw a connection.
    QCOMPARE(touched(log).size(), attempted);
    // The devices left out are in the rerun file, said to be left out.
    const QByteArray rerun = readFile(dir.filePath("rerun.txt"));
    // Each device that was left out has its own marked line, so the count equals notStarted.
    QCOMPARE(rerun.count("not started (rollout stopped"), 6 - attempted);
}

// Because the canary fails, none of the three simulated devices may be contacted at all.
void TestCliRollout::failedCanaryTouchesNoOtherDevice()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("s.Ini"), "[SYSTEM]\nCHECK=QB47\nID=admin\n"));
    const QString log = dir.filePath("dev.log");
    Sim sim;
    QVERIFY(sim.start({"--devices", "3", "--log", log}, 3));
    QTcpServer closed;
    // listenLow reserves a loopback port and gives 0 if it could not.
    const quint16 port = listenLow(&closed);
    QVERIFY(port != 0);
    closed.close(); // nobody listens there: the canary fails to connect
    // The dead port is listed first, so with --canary 1 it is the canary.
    const QStringList hosts = QStringList{QStringLiteral("127.0.0.1:%1").arg(port)} + hostsOf(sim, 3);
    QVERIFY(writeFile(dir.filePath("fleet.txt"), hosts.join('\n').toUtf8() + '\n'));
    const Run r = runCli(
        {"info", "--hosts", dir.filePath("fleet.txt"), "--settings", dir.filePath("s.Ini"), "--canary", "1"},
        dir.path());
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.outText().contains("rollout stopped: a canary device failed"), r.out.constData());
    // All three simulated devices are reported as not started.
    QVERIFY2(r.outText().contains("3 not started"), r.out.constData());
    QVERIFY(sim.stop());
    QVERIFY(touched(log).isEmpty());
}

// Two canaries succeed, so the other two devices run too. The failure limit of 1 is never reached
// because nothing fails.
void TestCliRollout::canaryThatSucceedsLetsTheRestGo()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("s.Ini"), "[SYSTEM]\nCHECK=QB47\nID=admin\n"));
    const QString log = dir.filePath("dev.log");
    Sim sim;
    QVERIFY(sim.start({"--devices", "4", "--log", log}, 4));
    QVERIFY(writeFile(dir.filePath("fleet.txt"), hostsOf(sim, 4).join('\n').toUtf8() + '\n'));
    const Run r = runCli({"info", "--hosts", dir.filePath("fleet.txt"), "--settings", dir.filePath("s.Ini"),
                          "--json", "--canary", "2", "--max-failures", "1"},
                         dir.path());
    QCOMPARE(r.exitCode, 0);
    const QJsonObject summary = lastEvent(r, "summary");
    QCOMPARE(summary.value("succeeded").toInt(), 4);
    // The default of true makes this fail if the key is missing, so the summary must carry
    // rolloutStopped explicitly as false.
    QCOMPARE(summary.value("rolloutStopped").toBool(true), false);
    QVERIFY(sim.stop());
    // All four devices were contacted.
    QCOMPARE(touched(log).size(), 4);
}

QTEST_GUILESS_MAIN(TestCliRollout)
#include "test_cli_rollout.moc"

// What qb47ldx-cli says happened is what the device holds: the bytes of the run's start, the device's
// own texts, and a check after the reset.

#include "CliHarness.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

using namespace CliHarness;

namespace {

// Returns, in log order, the SHA-256 of every image_stored event in the simulator's JSON log, one
// entry per image a device stored.
QStringList storedHashes(const QString& log)
{
    QStringList hashes;
    for (const QJsonObject& e : readLog(log))
        if (e.value("event") == "image_stored")
            hashes.append(e.value("sha256").toString());
    return hashes;
}

} // namespace

// Each test starts a simulator in a temporary directory, runs the CLI against it, and compares the
// CLI's report with the device state or the simulator log.
class TestCliOutcome : public QObject
{
    Q_OBJECT

private slots:
    void fourAreaDeviceHasNoSslText();
    void verifyAfterReset_data();
    void verifyAfterReset();
    void verifyFailsWhenTheDeviceStaysAway();
    void loadIntoTheRunningAreaNeedsForce();
    void fleetGetsTheBytesOfItsStart();
    void qtEventLoopToo();
};

void TestCliOutcome::fourAreaDeviceHasNoSslText()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("s.Ini"), "[SYSTEM]\nCHECK=QB47\n"));
    Sim sim;
    QVERIFY(sim.start({"--four-area", "--state", dir.filePath("dev")}));
    const Run r = runCli({"info", sim.host(), "--json", "--load-port", QString::number(sim.load()),
                          "--settings", dir.filePath("s.Ini")},
                         dir.path());
    QCOMPARE(r.exitCode, 0);
    const QJsonObject info = lastEvent(r, "info");
    QCOMPARE(info.value("form").toInt(), 4);
    const QJsonArray areas = info.value("areas").toArray();
    // A four-area device still reports five entries. The entry at index 3 has no text and reported
    // false, while index 4 keeps its text.
    QCOMPARE(areas.size(), 5);
    QVERIFY(!areas.at(3).toObject().contains("text"));
    QCOMPARE(areas.at(3).toObject().value("reported").toBool(), false);
    QVERIFY(areas.at(4).toObject().value("text").isString());

    // Without --json, the same missing text must be printed as "not reported", not as a version
    // line.
    const Run plain = runCli(
        {"info", sim.host(), "--load-port", QString::number(sim.load()), "--settings", dir.filePath("s.Ini")},
        dir.path());
    QVERIFY(plain.outText().contains("SSL   (not reported by the device)"));
    QVERIFY(!plain.outText().contains(QString::fromUtf8("バージョン")));
}

void TestCliOutcome::verifyAfterReset_data()
{
    // Each row gives the F2MEMO value, the expected exit code, and the result phase, which is
    // "verify" in every row.
    QTest::addColumn<QByteArray>("announced"); // F2MEMO
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("phase");

    // The device runs program area 1: FILE3 goes into area 2, whose texts follow the image's first line.
    QTest::newRow("announced version") << QByteArray("QB47 V2.00 2024.05.01") << 0 << "verify";
    // The announced text differs from the one the device reports after the reset, so matches is
    // false and the exit code is 1.
    QTest::newRow("another version") << QByteArray("QB47 V3.00 2025.01.01") << 1 << "verify";
    // An empty F2MEMO means there is nothing to compare, so the result has no matches field and
    // the run succeeds.
    QTest::newRow("nothing announced") << QByteArray() << 0 << "verify";
}

void TestCliOutcome::verifyAfterReset()
{
    QFETCH(QByteArray, announced);
    QFETCH(int, exitCode);
    QFETCH(QString, phase);

    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("FILE3.A02"), versionedImage("QB47 V2.00|2024.05.01", 20000, 1)));
    // Appending an empty QByteArray leaves "F2MEMO=" with no value.
    QVERIFY(writeFile(dir.filePath("s.Ini"),
                      "[SYSTEM]\nCHECK=QB47\nFILE3=FILE3.A02\nF2MEMO=" + announced + "\n"));
    Sim sim;
    QVERIFY(sim.start({"--state", dir.filePath("dev")}));
    const Run r = runCli({"versionup", sim.host(), "--verify", "--verify-timeout", "20", "--json",
                          "--load-port", QString::number(sim.load()), "--settings", dir.filePath("s.Ini")},
                         dir.path());
    // A crash is checked before the exit code, so a crash is reported with stderr rather than as a
    // mismatched code.
    QVERIFY2(!r.crashed, r.err.constData());
    QCOMPARE(r.exitCode, exitCode);
    const QJsonObject result = lastEvent(r, "result");
    QCOMPARE(result.value("phase").toString(), phase);
    // The bytes sent are the load's, not the check's.
    QCOMPARE(result.value("image").toObject().value("sent").toInteger(), 20000);
    const QJsonObject verify = result.value("verify").toObject();
    QCOMPARE(verify.value("area").toInt(), 2);
    // The image's first line has "|" between version and date, and the device's text after the
    // reset has a space there.
    QCOMPARE(verify.value("text").toString(), QString("QB47 V2.00 2024.05.01"));
    QCOMPARE(verify.contains("matches"), !announced.isEmpty());
    if (!announced.isEmpty())
        QCOMPARE(verify.value("matches").toBool(), exitCode == 0);
    // The version-up designates program area 1, so the area written does not run: said, not hidden.
    QCOMPARE(verify.value("designated").toInt(), 1);
    QCOMPARE(verify.value("running").toInt(), 1);
    if (exitCode == 0) {
        QCOMPARE(result.value("runsAfterReset").toInt(), 1);
        // Passing true as the default makes a missing key fail the check, since only an explicit
        // false passes.
        QCOMPARE(result.value("writtenAreaRuns").toBool(true), false);
    }
    const QJsonObject plan = lastEvent(r, "plan");
    QCOMPARE(plan.value("writtenAreaRuns").toBool(true), false);
    // The SHA-256 reported is the image's, as the device stored it.
    const QString sha = QString::fromLatin1(
        QCryptographicHash::hash(readFile(dir.filePath("FILE3.A02")), QCryptographicHash::Sha256).toHex());
    QCOMPARE(result.value("image").toObject().value("sha256").toString(), sha);
}

void TestCliOutcome::verifyFailsWhenTheDeviceStaysAway()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("FILE3.A02"), versionedImage("QB47 V2.00|2024.05.01", 20000, 2)));
    QVERIFY(writeFile(dir.filePath("s.Ini"), "[SYSTEM]\nCHECK=QB47\nFILE3=FILE3.A02\n"));
    Sim sim;
    // The device takes longer to come back from its reset than the verification waits.
    QVERIFY(sim.start({"--state", dir.filePath("dev"), "--boot-time", "8000"}));
    const Run r = runCli({"versionup", sim.host(), "--verify", "--verify-timeout", "2", "--json",
                          "--load-port", QString::number(sim.load()), "--settings", dir.filePath("s.Ini")},
                         dir.path());
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 1);
    const QJsonObject result = lastEvent(r, "result");
    QCOMPARE(result.value("phase").toString(), QString("verify"));
    QVERIFY2(result.value("detail").toString().contains("did not come back"),
             qPrintable(result.value("detail").toString()));
    // No verify object is reported when the device never answered after the reset.
    QVERIFY(!result.contains("verify"));
}

void TestCliOutcome::loadIntoTheRunningAreaNeedsForce()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("FW.A01"), versionedImage("QB47 V9.00|2030.01.01", 3000, 3)));
    QVERIFY(writeFile(dir.filePath("s.Ini"), "[SYSTEM]\nCHECK=QB47\n"));
    Sim sim;
    // Both runs use the same state directory, so the forced run writes to the same device that
    // refused the first one.
    QVERIFY(sim.start({"--state", dir.filePath("dev")})); // program area 1 runs
    const QStringList args = {"load",       sim.host(),           "FW.A01",
                              "--json",     "--load-port",        QString::number(sim.load()),
                              "--settings", dir.filePath("s.Ini")};
    const Run refused = runCli(args, dir.path());
    QCOMPARE(refused.exitCode, 1);
    // The refusal happens at the plan phase, before anything is sent, and the detail names the
    // option that overrides it.
    QCOMPARE(lastEvent(refused, "result").value("phase").toString(), QString("plan"));
    QVERIFY(lastEvent(refused, "result").value("detail").toString().contains("--force"));
    const Run forced = runCli(args + QStringList{"--force"}, dir.path());
    QCOMPARE(forced.exitCode, 0);
}

void TestCliOutcome::fleetGetsTheBytesOfItsStart()
{
    QTemporaryDir dir;
    const QByteArray original = versionedImage("QB47 V2.00|2024.05.01", 60000, 4);
    QVERIFY(writeFile(dir.filePath("FILE3.A02"), original));
    QVERIFY(writeFile(dir.filePath("OTHER.A02"), versionedImage("QB47 V6.66|2099.01.01", 60000, 5)));
    QVERIFY(writeFile(dir.filePath("s.Ini"), "[SYSTEM]\nCHECK=QB47\nFILE3=FILE3.A02\n"));
    const QString log = dir.filePath("sim.log");
    Sim sim;
    // Four devices, with a 2 ms frame delay so the run takes long enough to change files while it
    // is going.
    QVERIFY(
        sim.start({"--devices", "4", "--state", dir.filePath("dev"), "--log", log, "--frame-delay", "2"}, 4));
    QByteArray hosts;
    for (int i = 0; i < 4; ++i)
        hosts += QStringLiteral("%1 %2\n").arg(sim.host(i)).arg(sim.load(i)).toUtf8();
    QVERIFY(writeFile(dir.filePath("hosts.txt"), hosts));

    // QProcess is used directly instead of runCli so the test can change files while the CLI is
    // still running.
    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QB47LDX_PASSWORD", "password");
    cli.setProcessEnvironment(env);
    cli.setWorkingDirectory(dir.path());
    cli.start(QStringLiteral(QB_CLI_PATH), {"versionup", "--hosts", "hosts.txt", "--parallel", "1", "--json",
                                            "--settings", dir.filePath("s.Ini")});
    // Mid-run, once the first device has its image: the settings name another file, and the image is
    // rewritten in place.
    QTRY_VERIFY_WITH_TIMEOUT(storedHashes(log).size() >= 1, 60000);
    QVERIFY(writeFile(dir.filePath("s.Ini"), "[SYSTEM]\nCHECK=QB47\nFILE3=OTHER.A02\n"));
    QVERIFY(writeFile(dir.filePath("FILE3.A02"), versionedImage("QB47 V5.55|2077.01.01", 60000, 6)));
    QVERIFY(cli.waitForFinished(120000));
    QCOMPARE(cli.exitCode(), 0);

    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(original, QCryptographicHash::Sha256).toHex());
    // All four devices must have stored the original image. Neither the new settings nor the
    // rewritten file may reach the devices that came later.
    QCOMPARE(storedHashes(log), QStringList(4, sha));
}

void TestCliOutcome::qtEventLoopToo()
{
    // Qt's own dispatcher in both programs: the same version-up, the same bytes.
    QTemporaryDir dir;
    const QByteArray file = versionedImage("QB47 V2.00|2024.05.01", 30000, 7);
    QVERIFY(writeFile(dir.filePath("FILE3.A02"), file));
    QVERIFY(writeFile(dir.filePath("s.Ini"), "[SYSTEM]\nCHECK=QB47\nFILE3=FILE3.A02\n"));
    Sim sim;
    // The simulator runs with Qt's dispatcher too, so both ends of the connection use it.
    QVERIFY(sim.start({"--state", dir.filePath("dev"), "--event-loop", "qt"}));
    const QStringList args{
        "versionup",  sim.host(),           "--json", "--load-port", QString::number(sim.load()),
        "--settings", dir.filePath("s.Ini")};
    const Run r = runCli(args + QStringList{"--event-loop=qt"}, dir.path());
    QCOMPARE(r.exitCode, 0);
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex());
    QCOMPARE(lastEvent(r, "result").value("image").toObject().value("sha256").toString(), sha);
    // Only epoll and qt are accepted. Any other value, such as "select", is a usage error with
    // exit code 2.
    const Run bad = runCli(args + QStringList{"--event-loop", "select"}, dir.path());
    QCOMPARE(bad.exitCode, 2);
    QVERIFY(bad.errText().contains("--event-loop: epoll or qt"));
}

QTEST_GUILESS_MAIN(TestCliOutcome)
#include "test_cli_outcome.moc"

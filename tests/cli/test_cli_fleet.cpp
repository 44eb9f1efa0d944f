// A fleet version-up in one qb47ldx-cli process: twenty simulated devices, two of them faulty.

#include "CliHarness.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

using namespace CliHarness;

// One slot runs a whole mixed fleet through a single version-up.
class TestCliFleet : public QObject
{
    Q_OBJECT

private slots:
    void twentyDevicesTwoFaulty();
};

void TestCliFleet::twentyDevicesTwoFaulty()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray file = "QB47VER:QB47 V2.00|2024.05.01\n";
    // Appending one byte at a time stops at exactly 40 × 512 + 77 = 20557 bytes, the total quoted
    // later in the closing device's detail.
    while (file.size() < 40 * 512 + 77)
        file.append(char(file.size() * 31));
    QVERIFY(writeFile(dir.filePath("FILE3.A02"), file));
    QVERIFY(
        writeFile(dir.filePath("qb47ldx.Ini"), "[SYSTEM]\nCHECK=QB47\nFILE3=FILE3.A02\nFILE2=FILE2.A01\n"));

    // Faults are per simulator process: eighteen good devices in one, one fault each in two more.
    Sim good;
    Sim wrongPassword;
    Sim closing;
    // Each Sim is its own process with its own state folder. good serves 18 devices, whose areas
    // land in good/dev<i>.
    QVERIFY(good.start({"--devices", "18", "--state", dir.filePath("good")}, 18));
    QVERIFY(wrongPassword.start({"--password", "other", "--state", dir.filePath("pw")}));
    QVERIFY(closing.start({"--close-at", "5", "--state", dir.filePath("close")}));

    // The comment line and blank line come before any device, so the tool must skip both.
    QByteArray hosts = "# fleet of the test: HOST:PORT LOADPORT\n\n";
    QStringList names;
    auto add = [&](const Sim& sim, int i) {
        hosts += QStringLiteral("%1 %2\n").arg(sim.host(i)).arg(sim.load(i)).toUtf8();
        names.append(sim.host(i));
    };
    for (int i = 0; i < 9; ++i)
        add(good, i);
    // The two faulty devices sit tenth and last, among the good ones.
    add(wrongPassword, 0);
    for (int i = 9; i < 18; ++i)
        add(good, i);
    add(closing, 0);
    QVERIFY(writeFile(dir.filePath("hosts.txt"), hosts));

    // More devices than run at once, so some wait for a free place.
    const Run r = runCli({"versionup", "--json", "--parallel", "8", "--hosts", "hosts.txt", "--settings",
                          dir.filePath("qb47ldx.Ini")},
                         dir.path());
    QVERIFY(!r.crashed);
    // Exit code 1 marks a run where some devices failed while others succeeded.
    QCOMPARE(r.exitCode, 1);

    // Results are keyed by device. Twenty distinct keys means each device got its own result line.
    QMap<QString, QJsonObject> results;
    QJsonObject summary;
    for (const QJsonObject& o : r.jsonLines()) {
        QVERIFY(!o.isEmpty());
        if (o.value("event") == "result")
            results.insert(o.value("device").toString(), o);
        if (o.value("event") == "summary")
            summary = o;
    }
    QCOMPARE(results.size(), 20);
    QCOMPARE(summary.value("devices").toInt(), 20);
    QCOMPARE(summary.value("succeeded").toInt(), 18);
    QCOMPARE(summary.value("failed").toInt(), 2);
    QCOMPARE(summary.value("failures").toArray().size(), 2);

    const QJsonObject pw = results.value(wrongPassword.host());
    QCOMPARE(pw.value("ok").toBool(), false);
    QCOMPARE(pw.value("phase").toString(), QString("login"));
    QCOMPARE(pw.value("message").toString(), QString::fromUtf8("パスワードが間違いです。"));
    const QJsonObject cl = results.value(closing.host());
    QCOMPARE(cl.value("ok").toBool(), false);
    QCOMPARE(cl.value("phase").toString(), QString("transfer"));
    QCOMPARE(cl.value("message").toString(), QString::fromUtf8("切断しました。"));
    // 2560 is five blocks of 512 bytes, the count passed to the closing simulator as --close-at.
    QVERIFY2(cl.value("detail").toString().contains("after 2560 of 20557 bytes sent"),
             qPrintable(cl.value("detail").toString()));

    // The simulators are stopped before their state files are read.
    good.stop();
    closing.stop();
    for (int i = 0; i < 18; ++i) {
        QVERIFY2(results.value(good.host(i)).value("ok").toBool(), qPrintable(good.host(i)));
        QCOMPARE(readFile(dir.filePath(QStringLiteral("good/dev%1/area2.bin").arg(i))), file);
    }
    // The device cut off mid-transfer kept neither a finished area file nor the partial incoming
    // one.
    QVERIFY(!QFile::exists(dir.filePath("close/area2.bin")));
    QVERIFY(!QFile::exists(dir.filePath("close/incoming.part")));
}

QTEST_GUILESS_MAIN(TestCliFleet)
#include "test_cli_fleet.moc"

// Messages read as the device sent them, however TCP cuts them, and one login state per device for every
// login of a run (retries, the check after the reset).

#include "CliHarness.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace CliHarness;

namespace {

// A key file whose bytes unchain (from 0x3C) to letters, as a device's key file holds them.
QByteArray keyFile()
{
    const QByteArray unchained = "kqzmnopqrstuvwxy";
    QByteArray file;
    char previous = 0x3C;
    for (char c : unchained) {
        file.append(static_cast<char>(c ^ previous));
        previous = c;
    }
    return file;
}

} // namespace

class TestCliFraming : public QObject
{
    Q_OBJECT

private slots:
    void recordCutAnywhere_data();
    void recordCutAnywhere();
    void loginStateKeptPerDevice_data();
    void loginStateKeptPerDevice();
    void atInPasswordWithUserId();
    void shortRecordAtInfo();
};

// Through real TCP: the device cuts each message it sends once, the second piece late.
void TestCliFraming::recordCutAnywhere_data()
{
    QTest::addColumn<int>("cut");
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<bool>("fourArea");
    for (int gap : {0, 50, 400}) {
        for (int cut : {1, 8, 129, 130, 131, 160, 179})
            QTest::addRow("five-area device, cut at %d, %d ms", cut, gap) << cut << gap << false;
        QTest::addRow("four-area device, cut at 100, %d ms", gap) << 100 << gap << true;
    }
}

void TestCliFraming::recordCutAnywhere()
{
    QFETCH(int, cut);
    QFETCH(int, gapMs);
    QFETCH(bool, fourArea);
    QTemporaryDir dir;
    const QByteArray file2 = versionedImage("QB47 V2.00|2026.02.02", 3000, 4);
    QVERIFY(writeFile(dir.filePath("FILE2.A01"), file2));
    QVERIFY(writeFile(dir.filePath("s.Ini"), "[SYSTEM]\nCHECK=QB47\nFILE2=FILE2.A01\n"));
    QStringList simArgs{"--state",       dir.filePath("dev"),
                        "--set-running", "2",
                        "--set-active",  "2",
                        "--split-at",    QString::number(cut),
                        "--segment-gap", QString::number(gapMs) + "ms"};
    if (fourArea)
        simArgs << "--four-area";
    Sim sim;
    QVERIFY(sim.start(simArgs));
    const QStringList common{"--json", "--load-port", QString::number(sim.load()), "--settings",
                             dir.filePath("s.Ini")};
    const Run info = runCli(QStringList{"info", sim.host()} + common, dir.path());
    QCOMPARE(info.exitCode, 0);
    const QJsonObject table = lastEvent(info, "info");
    QCOMPARE(table.value("form").toInt(), fourArea ? 4 : 5);
    QCOMPARE(table.value("designated").toInt(), 2);
    QCOMPARE(table.value("running").toInt(), 2);
    QVERIFY(!table.contains("short"));

    const Run up = runCli(QStringList{"versionup", sim.host()} + common, dir.path());
    QVERIFY2(up.exitCode == 0, up.out.constData());
    QVERIFY(sim.stop());
    QCOMPARE(readFile(dir.filePath("dev/area1.bin")), file2);
    const QJsonObject state = QJsonDocument::fromJson(readFile(dir.filePath("dev/state.json"))).object();
    QCOMPARE(state.value("active").toInt(), 1);
}

// The device asks for the key file, then for "the previous login's mode": every later login of the run
// to that device carries the key part again.
void TestCliFraming::loginStateKeptPerDevice_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<QStringList>("how"); // what makes the run log in twice
    const QStringList verify{"versionup", "--verify", "--verify-timeout", "20"};
    const QStringList retry{"info", "--retries", "1"};
    QTest::newRow("0x01 then 0x03, --verify") << "0x01,0x03" << verify;
    QTest::newRow("0x81 then 0x83, --verify") << "0x81,0x83" << verify;
    QTest::newRow("0x01 then 0x03, retried") << "0x01,0x03" << retry;
    QTest::newRow("0x81 then 0x83, retried") << "0x81,0x83" << retry;
}

void TestCliFraming::loginStateKeptPerDevice()
{
    QFETCH(QString, options);
    QFETCH(QStringList, how);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("KEY.KYF"), keyFile()));
    QVERIFY(writeFile(dir.filePath("FILE3.A02"), versionedImage("QB47 V2.00|2026.03.03", 4000, 5)));
    QVERIFY(
        writeFile(dir.filePath("s.Ini"), "[SYSTEM]\nCHECK=QB47\nKEYFILE=KEY\nID=admin\nFILE3=FILE3.A02\n"));
    const QString log = dir.filePath("dev.log");
    QStringList simArgs{"--options", options, "--key-file", dir.filePath("KEY.KYF"), "--log", log};
    if (how.contains("--retries")) // the first attempt ends at the load challenge, before the area table
        simArgs << "--fault"
                << "load-challenge=close"
                << "--fault-once";
    Sim sim;
    QVERIFY(sim.start(simArgs));
    const QString cmd = how.first();
    const Run r = runCli(QStringList{cmd, sim.host(), "--json", "--load-port", QString::number(sim.load()),
                                     "--settings", dir.filePath("s.Ini")} +
                             how.mid(1),
                         dir.path());
    QVERIFY2(r.exitCode == 0, r.out.constData());
    QVERIFY(sim.stop());
    // Two logins, both with the key part (48 bytes; 56 with the user ID), both accepted.
    QList<int> lengths;
    QStringList results;
    for (const QJsonObject& e : readLog(log)) {
        if (e.value("event") == "record_received")
            lengths.append(e.value("length").toInt());
        if (e.value("event") == "result_sent")
            results.append(e.value("result").toString());
    }
    const int withKey = options.startsWith("0x8") ? 56 : 48;
    QCOMPARE(lengths, (QList<int>{withKey, withKey}));
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.first(), results.last());
}

void TestCliFraming::atInPasswordWithUserId()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("s.Ini"), "[SYSTEM]\nCHECK=QB47\nID=admin\n"));
    const QString log = dir.filePath("dev.log");
    Sim sim;
    QVERIFY(sim.start({"--options", "0x80", "--password", "pass@word", "--log", log}));
    const Run r = runCli({"info", sim.host(), "--json", "--load-port", QString::number(sim.load()),
                          "--settings", dir.filePath("s.Ini")},
                         dir.path(), 60000, {"QB47LDX_PASSWORD=pass@word"});
    QCOMPARE(r.exitCode, 1);
    const QJsonObject result = lastEvent(r, "result");
    QCOMPARE(result.value("phase").toString(), QString("login"));
    QCOMPARE(result.value("message").toString(), QString::fromUtf8("使用できない文字が含まれています。"));
    QVERIFY2(result.value("detail").toString().contains("\"@\""),
             qPrintable(result.value("detail").toString()));
    QVERIFY(sim.stop());
    // Nothing cut in two reached the device.
    int records = 0;
    for (const QJsonObject& e : readLog(log))
        records += e.value("event") == "record_received" ? 1 : 0;
    QCOMPARE(records, 0);
}

void TestCliFraming::shortRecordAtInfo()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("s.Ini"), "[SYSTEM]\nCHECK=QB47\nFILE3=FILE3.A02\n"));
    QVERIFY(writeFile(dir.filePath("FILE3.A02"), versionedImage("QB47 V2.00|2026.04.04", 2000, 6)));
    Sim sim;
    // The record after the digest comes as its first 100 bytes only.
    QVERIFY(sim.start(
        {"--fault", "record=cut:100", "--state", dir.filePath("dev"), "--log", dir.filePath("dev.log")}));
    const QStringList common{"--json",     "--load-port",         QString::number(sim.load()),
                             "--settings", dir.filePath("s.Ini"), "--reply-timeout",
                             "10"};
    const Run info = runCli(QStringList{"info", sim.host()} + common, dir.path());
    QCOMPARE(info.exitCode, 0);
    const QJsonObject table = lastEvent(info, "info");
    QCOMPARE(table.value("short").toBool(), true);
    QCOMPARE(table.value("length").toInt(), 100);
    QVERIFY(lastEvent(info, "result").value("detail").toString().contains("short"));
    // Nothing is written on the strength of a short record.
    const Run up = runCli(QStringList{"versionup", sim.host()} + common, dir.path());
    QCOMPARE(up.exitCode, 1);
    QCOMPARE(lastEvent(up, "result").value("phase").toString(), QString("info"));
    QVERIFY(sim.stop());
    for (const QJsonObject& e : readLog(dir.filePath("dev.log")))
        QVERIFY2(e.value("event") != "start_command", "a load started after a short record");
}

QTEST_GUILESS_MAIN(TestCliFraming)
#include "test_cli_framing.moc"

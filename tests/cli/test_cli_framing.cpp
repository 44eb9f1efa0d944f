// Messages read as the device sent them, however TCP cuts them, and one login state per device for every
// login of a run (retries, the check after the reset).

#include "CliHarness.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace CliHarness;

namespace {

QByteArray image(const QByteArray& version, int size, char seed)
{
    QByteArray b = "QB47VER:" + version + "\n";
    while (b.size() < size)
        b.append(char(b.size() * 37 + seed));
    return b;
}

QJsonObject lastEvent(const Run& r, const QString& name)
{
    QJsonObject found;
    for (const QJsonObject& o : r.jsonLines())
        if (o.value("event") == name)
            found = o;
    return found;
}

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
    void loginStateKeptPerDevice_data();
    void loginStateKeptPerDevice();
    void atInPasswordWithUserId();
};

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
    QVERIFY(writeFile(dir.filePath("FILE3.A02"), image("QB47 V2.00|2026.03.03", 4000, 5)));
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

QTEST_GUILESS_MAIN(TestCliFraming)
#include "test_cli_framing.moc"

// What a version-up leaves the device designated to run, read from the device's own state: a run that
// ends early leaves the designation as it was, and --verify passes only when the device runs what the
// plan said.

#include "CliHarness.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace CliHarness;

namespace {

// The device's own state file.
QJsonObject deviceState(const QString& stateDir)
{
    // Parses state.json under the given folder; if the file is missing or is not a JSON object,
    // this yields an empty object, so each later toInt() reads 0 and the comparison fails.
    return QJsonDocument::fromJson(readFile(stateDir + "/state.json")).object();
}

// Counts the logged events whose "event" field equals name; it is used to prove that a given
// event, such as cpu_reset, never happened.
int count(const QList<QJsonObject>& events, const QString& name)
{
    int n = 0;
    for (const QJsonObject& e : events)
        n += e.value("event").toString() == name ? 1 : 0;
    return n;
}

// A folder with the settings and both version-up images.
struct Bench
{
    // The settings name FILE2.A01 and FILE3.A02 as the two images, and their memo lines carry the
    // same version text as the images.
    Bench()
    {
        writeFile(dir.filePath("FILE2.A01"), file2);
        writeFile(dir.filePath("FILE3.A02"), file3);
        writeFile(settings(), "[SYSTEM]\nCHECK=QB47\nFILE2=FILE2.A01\nFILE3=FILE3.A02\nF1MEMO=QB47 V2.00 "
                              "2026.01.01\nF2MEMO=QB47 V2.00 2026.01.02\n");
    }
    QString settings() const { return dir.filePath("s.Ini"); }
    QString state() const { return dir.filePath("dev"); }
    QString log() const { return dir.filePath("dev.log"); }
    // Running and active are set to the same area, so the device starts designated to run the area
    // it runs; simArgs(2) gives running 2 and active 2, so the version-up writes area 1.
    QStringList simArgs(int running) const
    {
        return {"--state",       state(),
                "--log",         log(),
                "--set-running", QString::number(running),
                "--set-active",  QString::number(running)};
    }
    // Each call drives the CLI against this sim's host and load port, with JSON events on. It uses
    // the bench settings and a failed-hosts file in the bench folder, adds the caller's extra
    // flags, and runs in the bench folder with a limit of 60000.
    Run versionup(const Sim& sim, const QStringList& extra) const
    {
        return runCli(QStringList{"versionup", sim.host(), "--json", "--load-port",
                                  QString::number(sim.load()), "--settings", settings(), "--failed-hosts",
                                  dir.filePath("failed.txt")} +
                          extra,
                      dir.path(), 60000);
    }

    // Declared before both images, so the folder exists before the constructor body writes into
    // it.
    QTemporaryDir dir;
    // file2 is what area 1 must hold after a version-up from area 2, and file3 is what area 2 must
    // hold after one from area 1.
    const QByteArray file2 = versionedImage("QB47 V2.00|2026.01.01", 6000, 1);
    const QByteArray file3 = versionedImage("QB47 V2.00|2026.01.02", 6000, 2);
};

} // namespace

class TestCliDesignation : public QObject
{
    Q_OBJECT

private slots:
    void failedRunLeavesTheDesignation_data();
    void failedRunLeavesTheDesignation();
    void verifyProvesThePlan_data();
    void verifyProvesThePlan();
    void runWrittenRunsTheNewImage();
};

// Each row pairs a sim fault with the phase, message and reason the result event must report.
void TestCliDesignation::failedRunLeavesTheDesignation_data()
{
    QTest::addColumn<QStringList>("fault");
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("reason");

    // The three silent rows share this message and the reply-timeout reason.
    const QString noResponse = QString::fromUtf8("応答がありません。");
    // Program area 2 runs: the version-up writes area 1.
    QTest::newRow("silent at the start command")
        << QStringList{"--silent-at", "0"} << "transfer" << noResponse << "reply-timeout";
    QTest::newRow("silent at frame 3")
        << QStringList{"--silent-at", "3"} << "transfer" << noResponse << "reply-timeout";
    QTest::newRow("silent after the end marker")
        << QStringList{"--fault", "end=silent"} << "finish" << noResponse << "reply-timeout";
    QTest::newRow("closed mid-load") << QStringList{"--close-at", "2"} << "transfer"
                                     << QString::fromUtf8("切断しました。") << "connection-lost";
    QTest::newRow("NG mid-load") << QStringList{"--ng-at", "2"} << "transfer"
                                 << QString::fromUtf8("ロードエラーが発生しました。") << "device-ng";
    // This row fails only after the load, at the designate step, yet area 2 must still be
    // designated.
    QTest::newRow("ignores the area change")
        << QStringList{"--ignore-area-change"} << "designate"
        << QString::fromUtf8("実行指定を領域１に変更できませんでした。") << "not-designated";
}

void TestCliDesignation::failedRunLeavesTheDesignation()
{
    QFETCH(QStringList, fault);
    QFETCH(QString, phase);
    QFETCH(QString, message);
    QFETCH(QString, reason);
    Bench b;
    Sim sim;
    QVERIFY(sim.start(b.simArgs(2) + fault));
    // Timeouts of 1 keep the silent rows short.
    const Run r = b.versionup(sim, {"--reply-timeout", "1", "--erase-timeout", "1"});
    QVERIFY2(!r.crashed, r.err.constData());
    QCOMPARE(r.exitCode, 1);
    const QJsonObject res = lastEvent(r, "result");
    QCOMPARE(res.value("phase").toString(), phase);
    QCOMPARE(res.value("message").toString(), message);
    QCOMPARE(res.value("reason").toString(), reason);
    QCOMPARE(res.value("designation").toString(), QString("unchanged"));
    QCOMPARE(res.value("designatedArea").toInt(), 2);
    QVERIFY2(res.value("detail").toString().contains("designation unchanged: program area 2 is designated"),
             qPrintable(res.value("detail").toString()));
    QVERIFY(readFile(b.dir.filePath("failed.txt")).contains("designation unchanged"));
    // The sim is stopped before its state and log are read.
    QVERIFY(sim.stop());

    // The device's own word: still set to run the area it ran, never reset.
    const QJsonObject state = deviceState(b.state());
    // Active and running both stay 2, the values simArgs(2) set.
    QCOMPARE(state.value("active").toInt(), 2);
    QCOMPARE(state.value("running").toInt(), 2);
    // Zero cpu_reset events show the device was never reset.
    QCOMPARE(count(readLog(b.log()), "cpu_reset"), 0);
}

void TestCliDesignation::verifyProvesThePlan_data()
{
    QTest::addColumn<QStringList>("device");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("detail");
    // In the reset rows, running stays 2 while active is already 1.
    QTest::addColumn<int>("running"); // what the device runs afterwards, by its own state
    QTest::addColumn<QString>("reason");

    // Program area 2 runs: area 1 is written, designated and must run after the reset.
    QTest::newRow("runs as planned") << QStringList{} << 0 << "verify"
                                     << "runs program area 1 as planned" << 1 << "";
    QTest::newRow("falls back to the old area")
        << QStringList{"--boot-runs", "previous"} << 1 << "verify"
        << "came back running program area 2, not program area 1" << 2 << "verify-mismatch";
    QTest::newRow("comes back running no area")
        << QStringList{"--boot-runs", "0"} << 1 << "verify"
        << "came back running no program area, not program area 1" << 0 << "verify-mismatch";
    QTest::newRow("ignores the CPU reset") << QStringList{"--ignore-reset"} << 1 << "reset"
                                           << "the device did not reset" << 2 << "did-not-reset";
    QTest::newRow("keeps sending after the reset") << QStringList{"--reset-trickle", "300"} << 1 << "reset"
                                                   << "the device did not reset" << 2 << "did-not-reset";
}

// In every row, the result reports "designated", active becomes 1 and area1.bin holds file2. Only
// running and the exit code show whether the device really came up on area 1.
void TestCliDesignation::verifyProvesThePlan()
{
    QFETCH(QStringList, device);
    QFETCH(int, exitCode);
    QFETCH(QString, phase);
    QFETCH(QString, detail);
    QFETCH(int, running);
    QFETCH(QString, reason);
    Bench b;
    Sim sim;
    QVERIFY(sim.start(b.simArgs(2) + device));
    // This gives up to 4 for the device to come back after the reset.
    const Run r = b.versionup(sim, {"--verify", "--verify-timeout", "4"});
    QVERIFY2(!r.crashed, r.err.constData());
    QCOMPARE(r.exitCode, exitCode);
    const QJsonObject res = lastEvent(r, "result");
    QCOMPARE(res.value("phase").toString(), phase);
    // Only a fragment of the detail is matched, and the full text is printed when it is missing.
    QVERIFY2(res.value("detail").toString().contains(detail), qPrintable(res.value("detail").toString()));
    QCOMPARE(res.value("designation").toString(), QString("designated"));
    QCOMPARE(res.value("reason").toString(), reason);
    QVERIFY(sim.stop());

    const QJsonObject state = deviceState(b.state());
    QCOMPARE(state.value("active").toInt(), 1);
    QCOMPARE(state.value("running").toInt(), running);
    QFile stored(b.state() + "/area1.bin");
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), b.file2);
}

// One sim serves both runs: the dry run first, then the real version-up.
void TestCliDesignation::runWrittenRunsTheNewImage()
{
    Bench b;
    Sim sim;
    // With area 1 running and --run-written given, the plan designates area 2, the area just
    // written.
    QVERIFY(sim.start(b.simArgs(1))); // program area 1 runs: area 2 is written
    const Run dry = b.versionup(sim, {"--run-written", "--dry-run"});
    QCOMPARE(dry.exitCode, 0);
    // The raw output is searched for the compact JSON text, so a space after the colon would fail
    // this check.
    QVERIFY2(dry.out.contains("\"runsAfterReset\":2"), dry.out.constData());

    const Run r = b.versionup(sim, {"--run-written", "--verify", "--verify-timeout", "10"});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    // The result designates area 2 instead of the running area 1.
    QCOMPARE(lastEvent(r, "result").value("designatedArea").toInt(), 2);
    QVERIFY(sim.stop());
    const QJsonObject state = deviceState(b.state());
    // Active and running both become 2, so the device runs the image it was given.
    QCOMPARE(state.value("active").toInt(), 2);
    QCOMPARE(state.value("running").toInt(), 2);
    // Area 2 holds file3, the image meant for that area.
    QCOMPARE(readFile(b.state() + "/area2.bin"), b.file3);
}

// The test runs without a GUI, and the moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestCliDesignation)
#include "test_cli_designation.moc"

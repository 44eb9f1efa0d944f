// The version-up plan that a dry run shows: its rule in a table, and the same choice as the session's
// own acceptance step makes for the same device and settings.

#include "SessionRig.h"
#include "protocol/VersionUpPlan.h"

#include <QtTest>

namespace {

// The device's five version texts, in the order the session test reads its labels; a plan whose
// target area is n takes its old version from index n - 1.
const std::array<QByteArray, 5> kDevice = {"FW 1.00 2024", "FW 0.90 2023", "SSH 1 ", "SSL 1 ", "HTML 1 x"};

} // namespace

class TestVersionUpPlan : public QObject
{
    Q_OBJECT

private slots:
    void rule_data();
    void rule();
    void pairs_data();
    void pairs();
    void runWrittenDesignatesTheAreaWritten_data();
    void runWrittenDesignatesTheAreaWritten();
    void sameChoiceAsSession_data();
    void sameChoiceAsSession();
};

// With area 1 running, FILE3 is loaded in mode 3; with area 2 running, FILE2 in mode 2; with area
// 3 or none running, nothing is chosen and every field stays empty or zero. The target comes from
// the chosen name's last letter: '1', '2', 'L' and 'H' give 1, 2, 4 and 5, while a lower-case
// letter gives 0 even though the file is still chosen.
void TestVersionUpPlan::rule_data()
{
    QTest::addColumn<int>("running");
    QTest::addColumn<QByteArray>("file2");
    QTest::addColumn<QByteArray>("file3");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("target");
    QTest::addColumn<QByteArray>("oldVersion");
    QTest::addColumn<QByteArray>("newVersion");
    // Memos: F1MEMO "FW 2.00", F2MEMO "FW 2.01", SHMEMO "SSH 2", HTMEMO "HTML 2".
    QTest::newRow("area 1 runs") << 1 << QByteArray("FILE2.A01") << QByteArray("FILE3.A02") << 3
                                 << QByteArray("FILE3.A02") << 2 << kDevice[1] << QByteArray("FW 2.01");
    QTest::newRow("area 2 runs") << 2 << QByteArray("FILE2.A01") << QByteArray("FILE3.A02") << 2
                                 << QByteArray("FILE2.A01") << 1 << kDevice[0] << QByteArray("FW 2.00");
    QTest::newRow("none runs") << 0 << QByteArray("FILE2.A01") << QByteArray("FILE3.A02") << 0 << QByteArray()
                               << 0 << QByteArray() << QByteArray();
    QTest::newRow("area 3 reported") << 3 << QByteArray("FILE2.A01") << QByteArray("FILE3.A02") << 0
                                     << QByteArray() << 0 << QByteArray() << QByteArray();
    // The file's own name decides where it goes, whichever setting named it.
    QTest::newRow("FILE3 names the HTML area")
        << 1 << QByteArray("a.01") << QByteArray("web.0H") << 3 << QByteArray("web.0H") << 5 << kDevice[4]
        << QByteArray("HTML 2");
    QTest::newRow("FILE2 names the SSL area (no memo)")
        << 2 << QByteArray("c.0L") << QByteArray("b.02") << 2 << QByteArray("c.0L") << 4 << kDevice[3]
        << QByteArray();
    QTest::newRow("lower-case last letter names nothing")
        << 1 << QByteArray("a.01") << QByteArray("web.0h") << 3 << QByteArray("web.0h") << 0 << QByteArray()
        << QByteArray();
}

void TestVersionUpPlan::rule()
{
    QFETCH(int, running);
    QFETCH(QByteArray, file2);
    QFETCH(QByteArray, file3);
    QFETCH(int, mode);
    QFETCH(QByteArray, file);
    QFETCH(int, target);
    QFETCH(QByteArray, oldVersion);
    QFETCH(QByteArray, newVersion);
    // No SSL memo is set, so the row whose target is area 4 expects an empty new version.
    SettingsRecord s;
    s.file2 = file2;
    s.file3 = file3;
    s.f1memo = "FW 2.00";
    s.f2memo = "FW 2.01";
    s.shmemo = "SSH 2";
    s.htmemo = "HTML 2";
    const VersionUpPlan p = VersionUpPlan::decide(std::uint8_t(running), s, kDevice);
    QCOMPARE(p.loadMode, mode);
    QCOMPARE(p.hasFile(), mode != 0);
    QCOMPARE(p.fileName, file);
    QCOMPARE(p.targetArea, target);
    // designatedArea must be 1 whenever a load mode was chosen, whatever the target area, and 0
    // when nothing is loaded.
    QCOMPARE(p.designatedArea, mode != 0 ? 1 : 0);
    QCOMPARE(p.oldVersion, oldVersion);
    QCOMPARE(p.newVersion, newVersion);
}

// differs compares the whole device text with the memo byte for byte: letter case counts, and a
// memo matching only the start still differs; an empty memo announces nothing and never differs.
void TestVersionUpPlan::pairs_data()
{
    QTest::addColumn<QByteArray>("memo");
    QTest::addColumn<bool>("differs");
    QTest::newRow("empty memo never differs") << QByteArray() << false;
    QTest::newRow("same whole text") << kDevice[0] << false;
    QTest::newRow("letter case differs") << QByteArray("fw 1.00 2024") << true;
    QTest::newRow("without the blank and date") << QByteArray("FW 1.00") << true;
}

void TestVersionUpPlan::pairs()
{
    QFETCH(QByteArray, memo);
    QFETCH(bool, differs);
    SettingsRecord s;
    s.f1memo = memo;
    // Running area 0 makes no load choice, yet the pairs are still filled in.
    const VersionUpPlan p = VersionUpPlan::decide(0, s, kDevice);
    QCOMPARE(p.pairs[0].device, kDevice[0]);
    QCOMPARE(p.pairs[0].announced, memo);
    QCOMPARE(p.pairs[0].differs, differs);
    // The HTML pair is the fourth; SSL has none.
    QCOMPARE(p.pairs[3].device, kDevice[4]);
}

void TestVersionUpPlan::runWrittenDesignatesTheAreaWritten_data()
{
    QTest::addColumn<int>("running");
    QTest::addColumn<QByteArray>("file3");
    QTest::addColumn<bool>("runWritten");
    QTest::addColumn<int>("runsAfterReset");
    QTest::newRow("window's rule, area 1 runs") << 1 << QByteArray("FILE3.A02") << false << 1;
    QTest::newRow("window's rule, area 2 runs") << 2 << QByteArray("FILE3.A02") << false << 1;
    QTest::newRow("run written, area 1 runs") << 1 << QByteArray("FILE3.A02") << true << 2;
    QTest::newRow("run written, area 2 runs") << 2 << QByteArray("FILE3.A02") << true << 1;
    // A file for another area cannot be designated: the window's rule stays.
    QTest::newRow("run written, HTML file") << 1 << QByteArray("PAGES.A0H") << true << 1;
    QTest::newRow("nothing runs") << 0 << QByteArray("FILE3.A02") << true << 0;
}

void TestVersionUpPlan::runWrittenDesignatesTheAreaWritten()
{
    QFETCH(int, running);
    QFETCH(QByteArray, file3);
    QFETCH(bool, runWritten);
    QFETCH(int, runsAfterReset);
    SettingsRecord s;
    s.file2 = "FILE2.A01";
    s.file3 = file3;
    const VersionUpPlan p = VersionUpPlan::decide(std::uint8_t(running), s, kDevice, runWritten);
    QCOMPARE(p.runsAfterReset(), runsAfterReset);
}

// The rows cover a differing memo with area 1 running, an equal memo with area 2 running, and no
// running area with no memo.
void TestVersionUpPlan::sameChoiceAsSession_data()
{
    QTest::addColumn<int>("running");
    QTest::addColumn<QByteArray>("f1memo");
    QTest::newRow("area 1 runs") << 1 << QByteArray("QMB-FW 2.00 2027");
    QTest::newRow("area 2 runs, memo equal") << 2 << QByteArray("QMB-FW 1.00 2026");
    QTest::newRow("none runs") << 0 << QByteArray();
}

// Builds a session through SessionRig, reads back the version captions it displayed, and checks
// that decide() on those same inputs picks what the session's own acceptance step picked.
void TestVersionUpPlan::sameChoiceAsSession()
{
    QFETCH(int, running);
    QFETCH(QByteArray, f1memo);
    // The settings point FILE2 and FILE3 at %DIR%, where the next two lines write the files the
    // session chooses between.
    SessionRig rig("[SYSTEM]\nFILE2=%DIR%/FILE2.A01\nFILE3=%DIR%/FILE3.A02\nF1MEMO=" + f1memo +
                   "\nHTMEMO=HTML 1 x\n");
    rig.writeFile(QStringLiteral("FILE2.A01"), "two");
    rig.writeFile(QStringLiteral("FILE3.A02"), "three");
    rig.toReady(SessionRig::record(2, std::uint8_t(running)));

    // The five captions are gathered in the same order as kDevice, so decide() sees exactly the
    // texts the session showed.
    std::array<QByteArray, 5> texts;
    const El labels[5] = {El::Ver1Label, El::Ver2Label, El::VerSLabel, El::VerLLabel, El::VerHLabel};
    for (int i = 0; i < 5; ++i)
        texts[size_t(i)] = rig.model[labels[i]].caption;
    const VersionUpPlan p = VersionUpPlan::decide(rig.session->runningArea(), rig.session->settings(), texts);

    QCOMPARE(p.loadMode, rig.session->loadMode());
    // The plan holds the file name as bytes; QFile::decodeName turns them into the QString form
    // the session reports.
    QCOMPARE(QFile::decodeName(p.fileName), rig.session->loadFileName());
    // The session keeps the designation for the end of the load; nothing of it went out yet.
    QCOMPARE(rig.session->pendingDesignation(), p.designatedArea);
    QVERIFY(!rig.deboot.sent.contains(QByteArray::fromHex("cc0201")));
    const El devicePanels[4] = {El::Panel1, El::Panel2, El::Panel3, El::Panel4};
    // The four device panels line up with the plan's four pairs; a panel in clLime is how the
    // session marks a differing pair.
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(p.pairs[size_t(i)].device, rig.model[devicePanels[i]].caption);
        QCOMPARE(p.pairs[size_t(i)].differs, rig.model[devicePanels[i]].colour == Colours::clLime);
    }
}

QTEST_GUILESS_MAIN(TestVersionUpPlan)
#include "test_versionupplan.moc"

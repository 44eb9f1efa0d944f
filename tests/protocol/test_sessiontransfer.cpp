// The load port after login: device information, the target check, load files, the transfer with its
// progress, completion, the area change, the CPU reset and the automatic version-up.
#include "SessionRig.h"
#include "app/Settings.h"
#include "protocol/Messages.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// Qt Test cases that drive a SessionController through a SessionRig after login. The cases cover
// the device record and its labels, the target check, saved settings, framed file transfer with
// progress, completion, the version-up plan, the area list and the CPU reset. Each case builds a
// rig, optionally from settings text, and brings it to Ready or Transferring. It then feeds device
// replies through rig.deboot.deliver and advances with Timer1Timer. Bytes written to the device
// collect in rig.deboot.sent, and the cases check them against the model's elements, the shown
// message, prompts and emitted signals. The u helper turns UTF-8 literals into QString for
// comparing decoded messages, and runTransfer plays the device side of a whole load.
QString u(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// Runs a transfer to its end, answering every frame with "OK" and ticking whenever a frame waits.
// Returns the frames sent.
QList<QByteArray> runTransfer(SessionRig& rig, int* ticksUsed = nullptr)
{
    QList<QByteArray> frames;
    int ticks = 0;
    // Cleared so that only what this transfer writes is examined, and the start command already
    // sent by toTransferring is not taken for a frame.
    rig.deboot.sent.clear();
    rig.deboot.deliver("OK"); // answers the start command
    while (rig.state() == SessionState::Transferring) {
        // A frame the session holds back is released only by a timer tick; counting these ticks
        // lets callers check which frames had to wait.
        if (rig.session->sendOnTick()) {
            rig.session->Timer1Timer();
            ++ticks;
        }
        // Nothing new was written, so the session has stopped sending; breaking here keeps a
        // stalled session from looping forever.
        if (rig.deboot.sent.isEmpty())
            break;
        const QByteArray last = rig.deboot.sent.takeLast();
        // The two 0xFF bytes close the transfer and are not a data frame, so they are left out of
        // the returned list.
        if (last == "\xFF\xFF")
            break;
        frames.append(last);
        // Every data frame is acknowledged, so the loop ends only when the state leaves
        // Transferring, nothing new is written, or the closing bytes appear.
        rig.deboot.deliver("OK");
    }
    if (ticksUsed)
        *ticksUsed = ticks;
    return frames;
}

} // namespace

// Data-driven Qt Test class: each slot with a _data partner runs once per row added there, reading
// the row through QFETCH.
class TestSessionTransfer : public QObject
{
    Q_OBJECT
private slots:
    void deviceRecord_data();
    void deviceRecord();
    void activeMarks_data();
    void activeMarks();
    void targetCheck_data();
    void targetCheck();
    void settingsSavedOnAcceptance();
    void settingsSaveFailureIsReported();
    void framesOfAFile();
    void wholeBlocksEndRightAfterTheLastOk();
    void emptyFile();
    void replies_data();
    void replies();
    void progressBands_data();
    void progressBands();
    void receiptWhileAFrameWaitsIsIgnored();
    void completion_data();
    void completion();
    void versionUpPlans_data();
    void versionUpPlans();
    void sessionEndInStep2ShowsStep1_data();
    void sessionEndInStep2ShowsStep1();
    void versionPairs_data();
    void versionPairs();
    void announcedFileMissing();
    void announcedFileCannotBeOpened();
    void areaList_data();
    void areaList();
    void cpuReset_data();
    void cpuReset();
    void loadStartRefusals();
    void fileChoice();
    void startCodes_data();
    void startCodes();
};

void TestSessionTransfer::deviceRecord_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QStringList>("captions"); // Ver1, Ver2, VerS, VerL, VerH
    // Texts sit in pairs 16 bytes apart, and each label joins the two with a blank. Offsets 0 and
    // 16 give "QMB A1 B1", and an empty second text leaves a trailing blank, as in "A2 ".
    QByteArray five(180, '\0');
    auto put = [](QByteArray& r, int at, const QByteArray& text) { r.replace(at, text.size(), text); };
    put(five, 0, "QMB A1"); // program area 1, text A
    put(five, 16, "B1");    // text B
    put(five, 32, "A2");
    put(five, 64, "SSH");
    put(five, 96, "SSL");
    put(five, 128, "HTM");
    put(five, 144, "L");
    // The pairs at 0/16, 32/48, 64/80, 96/112 and 128/144 feed Ver1, Ver2, VerS, VerL and VerH in
    // that order. That is why 128 and 144 give "HTM L".
    QTest::newRow("five areas, 180 bytes")
        << five << QStringList{"QMB A1 B1", "A2 ", "SSH ", "SSL ", "HTM L"};
    // Text where the four-area form has its designated and running area: a five-area record one byte
    // short, never read as the four-area form.
    QTest::newRow("five areas, 179 bytes")
        << five.left(179) << QStringList{"QMB A1 B1", "A2 ", "SSH ", "SSL ", "HTM L"};
    // In the 130-byte form the HTML pair moves to offset 96. Bytes 128 and 129 carry the
    // designated and running area, both set to 1 here.
    QByteArray four(130, '\0');
    put(four, 0, "QMB A1");
    put(four, 16, "B1");
    put(four, 32, "A2");
    put(four, 64, "SSH");
    put(four, 96, "HTM");
    four[128] = 1;
    four[129] = 1;
    // With no SSL pair in this form, VerL shows the fixed caption バージョン, and the texts at offset
    // 96 go to VerH.
    QTest::newRow("four areas, 130 bytes")
        << four << QStringList{"QMB A1 B1", "A2 ", "SSH ", "バージョン", "HTM "};
    // How texts run on and are cut is the codec's (test_codecs_loadport); here: what the labels show.
}

void TestSessionTransfer::deviceRecord()
{
    QFETCH(QByteArray, record);
    QFETCH(QStringList, captions);
    SessionRig rig;
    rig.toReady(record);
    // Fewer than 180 bytes from a device whose form is not known yet: read after the quiet time.
    rig.now += SessionController::kQuietMs + 1;
    rig.session->Timer1Timer();
    QCOMPARE(rig.state(), SessionState::Ready);
    // Same order as the captions column: Ver1, Ver2, VerS, VerL, VerH.
    const El labels[5] = {El::Ver1Label, El::Ver2Label, El::VerSLabel, El::VerLLabel, El::VerHLabel};
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(rig.model.captionText(labels[i]), captions[i]);
        QVERIFY(rig.model[labels[i]].visible);
        QVERIFY(!rig.model[labels[i]].transparent);
    }
    // The area label must be shown as well, whichever form the record took.
    QVERIFY(rig.model[El::AreaLLabel].visible);
}

void TestSessionTransfer::activeMarks_data()
{
    QTest::addColumn<int>("active");
    QTest::addColumn<int>("running");
    QTest::addColumn<bool>("a1");
    QTest::addColumn<bool>("a2");
    QTest::addColumn<bool>("r1");
    QTest::addColumn<bool>("r2");
    // The active area lights Active1 or Active2, and the running area lights Run1 or Run2
    // independently. A zero hides both marks of its kind.
    QTest::newRow("1 and 2") << 1 << 2 << true << false << false << true;
    QTest::newRow("2 and 1") << 2 << 1 << false << true << true << false;
    QTest::newRow("none") << 0 << 0 << false << false << false << false;
    // Area number 3 matches neither mark, so the marks left by the first record (1, 2) stay as
    // they were.
    QTest::newRow("3 leaves the marks") << 3 << 3 << true << false << false << true;
}

void TestSessionTransfer::activeMarks()
{
    QFETCH(int, active);
    QFETCH(int, running);
    QFETCH(bool, a1);
    QFETCH(bool, a2);
    QFETCH(bool, r1);
    QFETCH(bool, r2);
    SessionRig rig;
    // A first record brings the session to Ready; the row's values then arrive as a second record,
    // so the case tests an update rather than a first display.
    rig.toReady(SessionRig::record(1, 2));
    rig.deboot.deliver(
        SessionRig::record(static_cast<std::uint8_t>(active), static_cast<std::uint8_t>(running)));
    QCOMPARE(rig.model[El::Active1Label].visible, a1);
    QCOMPARE(rig.model[El::Active2Label].visible, a2);
    QCOMPARE(rig.model[El::Run1Label].visible, r1);
    QCOMPARE(rig.model[El::Run2Label].visible, r2);
    // Any record that arrives in Ready re-enables the area change, whatever areas it names.
    QVERIFY(rig.model[El::ActiveChngButton].enabled);
}

void TestSessionTransfer::targetCheck_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QByteArray>("area1");
    QTest::addColumn<bool>("target");
    // With no CHECK key the word QMB is looked for in area 1's text. The match is case-sensitive,
    // so "qmb-fw" fails.
    QTest::newRow("default word QMB") << QByteArray() << QByteArray("QMB-FW 1.00") << true;
    QTest::newRow("word absent") << QByteArray() << QByteArray("OTHER 1.00") << false;
    QTest::newRow("case differs") << QByteArray() << QByteArray("qmb-fw 1.00") << false;
    QTest::newRow("own word") << QByteArray("[SYSTEM]\nCHECK=FW\n") << QByteArray("QMB-FW 1.00") << true;
    // An explicitly empty CHECK value matches nothing, unlike a missing key, which falls back to
    // QMB.
    QTest::newRow("empty word refuses all")
        << QByteArray("[SYSTEM]\nCHECK=\n") << QByteArray("QMB-FW 1.00") << false;
}

void TestSessionTransfer::targetCheck()
{
    QFETCH(QByteArray, settings);
    QFETCH(QByteArray, area1);
    QFETCH(bool, target);
    SessionRig rig(settings);
    rig.toReady(SessionRig::record(1, 0, true, area1));
    if (target) {
        QCOMPARE(rig.state(), SessionState::Ready);
        QVERIFY(rig.model[El::PanelStep2].visible);
        QVERIFY(!rig.model[El::PanelStep1].visible);
        QVERIFY(rig.model[El::CpuResetButton].enabled);
        return;
    }
    // A refused device gets the not-target message, and the step-2 panel and the load controls
    // stay off.
    QCOMPARE(Cp932::decode(rig.msg()), u(Msg::kNotTarget));
    QVERIFY(!rig.model[El::PanelStep2].visible);
    QVERIFY(!rig.model[El::CpuResetButton].enabled);
    QVERIFY(!rig.model[El::LoadButton].enabled);
    // No dead end on step 1: the load connection is closed and 接続 works again.
    QCOMPARE(rig.state(), SessionState::Idle);
    QCOMPARE(rig.deboot.State(), wsClosed);
    QVERIFY(rig.model[El::ConnectButton].enabled);
}

void TestSessionTransfer::settingsSavedOnAcceptance()
{
    // FILE2 comes from the existing file; the save must carry it over unchanged while rewriting
    // the connection fields.
    SessionRig rig("[SYSTEM]\r\nFILE2=keep.A01\r\n");
    // An empty DNS field is saved as an empty value rather than dropped, and the port field's text
    // is saved as typed.
    rig.model.setText(El::DnsEdit, QString());
    rig.model.setText(El::PortEdit, QStringLiteral("9100"));
    rig.toReady();
    const SettingsRecord saved = Settings::read(rig.settingsPath);
    QCOMPARE(saved.ip, QByteArray("127.0.0.1"));
    QCOMPARE(saved.dns, QByteArray());
    QCOMPARE(saved.port, QByteArray("9100"));
    QCOMPARE(saved.id, QByteArray("admin"));
    QCOMPARE(saved.pass, QByteArray("tulip"));
    QCOMPARE(saved.file2, QByteArray("keep.A01"));
}

void TestSessionTransfer::settingsSaveFailureIsReported()
{
    SessionRig rig;
    // The settings path points into a directory that does not exist, so writing it on acceptance
    // fails.
    rig.session->FormCreate(rig.path(QStringLiteral("missing/dir/qb47ldx.Ini")), rig.dir.path());
    rig.toReady();
    QCOMPARE(rig.state(), SessionState::Ready); // the session goes on
    // The save error is not raised while the device's reply is being handled; it appears only once
    // the event loop runs, which QTRY_COMPARE provides by polling.
    QVERIFY(rig.prompts.errors.isEmpty());      // never inside the socket handler
    QTRY_COMPARE(rig.prompts.errors.size(), 1);
    QVERIFY(rig.prompts.errors.first().startsWith(u(Msg::kSettingsNotSaved)));
}

void TestSessionTransfer::framesOfAFile()
{
    SessionRig rig;
    QSignalSpy shown(rig.session.get(), &SessionController::messageShown);
    // 1000 whole blocks of 512 bytes plus 100 bytes give 1001 frames: 1000 of 516 bytes and one of
    // 104, each with a 4-byte header.
    QByteArray file(1000 * 512 + 100, '\0');
    // The pattern shifts with the block index, so a block sent twice, dropped or out of order
    // would change the joined result.
    for (int i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>(i * 7 + i / 512);
    rig.toTransferring(file, QStringLiteral("FW.A02"));
    // The name ends in .A02, which selects the program-area-2 start command (see startCodes).
    QCOMPARE(rig.deboot.sent.last().toHex(), QByteArray("cc0104"));
    int ticks = 0;
    const QList<QByteArray> frames = runTransfer(rig, &ticks);
    QCOMPARE(frames.size(), 1001);
    QByteArray joined;
    for (int i = 0; i < frames.size(); ++i) {
        const QByteArray& f = frames[i];
        QCOMPARE(static_cast<std::uint8_t>(f[0]), 0xAA);
        QCOMPARE(static_cast<std::uint8_t>(f[1]), 0xAA);
        // Bytes 2 and 3 hold the frame number, high byte first, counting from 1.
        QCOMPARE((static_cast<std::uint8_t>(f[2]) << 8) | static_cast<std::uint8_t>(f[3]), i + 1);
        QCOMPARE(f.size(), i < 1000 ? 516 : 104);
        joined += f.mid(4);
    }
    QCOMPARE(joined, file);
    QCOMPARE(rig.state(), SessionState::Finishing);
    // The load file is closed as soon as the last frame has left, before the device's completion
    // record.
    QVERIFY(!rig.session->loadFileOpen());
    // Each percentage 0..100 shown once; only those frames waited for a tick.
    QStringList percents;
    for (const QList<QVariant>& args : shown) {
        const QString text = Cp932::decode(args.first().toByteArray());
        if (text.startsWith(u(Msg::kLoading)))
            percents.append(text.mid(u(Msg::kLoading).size()));
    }
    QStringList expected;
    for (int p = 0; p <= 100; ++p)
        expected.append(QString::number(p) + QLatin1Char('%'));
    QCOMPARE(percents, expected);
    // 101 ticks, one per percentage 0 to 100. Frames that leave the percentage unchanged go out
    // straight on the device's OK.
    QCOMPARE(ticks, 101);
}

void TestSessionTransfer::wholeBlocksEndRightAfterTheLastOk()
{
    SessionRig rig;
    // 1024 bytes are exactly two blocks, so there is no remainder frame after them.
    rig.toTransferring(QByteArray(1024, 'z'));
    const QList<QByteArray> frames = runTransfer(rig);
    QCOMPARE(frames.size(), 2);
    QCOMPARE(rig.state(), SessionState::Finishing);
    // The closing bytes follow the second block's OK directly, with no tick in between.
    QCOMPARE(rig.deboot.sent, QList<QByteArray>{QByteArray("\xFF\xFF")}); // at once, no tick
}

void TestSessionTransfer::emptyFile()
{
    SessionRig rig;
    QSignalSpy shown(rig.session.get(), &SessionController::messageShown);
    // With a zero-length file the first OK, the one answering the start command, already brings
    // the closing bytes.
    rig.toTransferring(QByteArray());
    rig.deboot.sent.clear();
    rig.deboot.deliver("OK");
    QCOMPARE(rig.deboot.sent, QList<QByteArray>{QByteArray("\xFF\xFF")});
    QCOMPARE(rig.state(), SessionState::Finishing);
    // No bytes were loaded, so no column of the progress image turns sky blue and no percentage
    // message is shown.
    for (Colour c : rig.model.imageColumns())
        QCOMPARE(c, Colours::clYellow);
    for (const QList<QVariant>& args : shown)
        QVERIFY(!Cp932::decode(args.first().toByteArray()).startsWith(u(Msg::kLoading)));
}

void TestSessionTransfer::replies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");
    // A reply counts as OK only when it begins with upper-case "OK"; whatever follows is ignored.
    QTest::newRow("OK with more") << QByteArray("OK and more") << true;
    QTest::newRow("lower case") << QByteArray("ok") << false;
    QTest::newRow("NG") << QByteArray("NG") << false;
}

void TestSessionTransfer::replies()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    SessionRig rig;
    QSignalSpy failed(rig.session.get(), &SessionController::loadFailed);
    rig.toTransferring(QByteArray(2000, 'q'));
    rig.deboot.sent.clear();
    rig.deboot.deliver(reply);
    // The tick releases a frame that waits, so a rejected reply is shown not to let one out even
    // with a tick.
    rig.session->Timer1Timer();
    if (ok) {
        QCOMPARE(rig.deboot.sent.size(), 1);
        QVERIFY(rig.session->loadFileOpen());
        return;
    }
    QCOMPARE(failed.count(), 1);
    QVERIFY(rig.deboot.sent.isEmpty());
    QCOMPARE(Cp932::decode(rig.msg()), u(Msg::kLoadError));
    // After a failed reply the state stays Transferring, but the file is closed and load, select
    // and CPU reset are offered again; the area change stays off.
    QCOMPARE(rig.state(), SessionState::Transferring);
    QVERIFY(!rig.session->loadFileOpen());
    QVERIFY(rig.model[El::LoadButton].enabled);
    QVERIFY(rig.model[El::SelectButton].enabled);
    QVERIFY(rig.model[El::CpuResetButton].enabled);
    QVERIFY(!rig.model[El::ActiveChngButton].enabled);
    rig.deboot.deliver("OK"); // a late "OK" never brings another frame
    rig.session->Timer1Timer();
    QVERIFY(rig.deboot.sent.isEmpty());
    // Pressing 転送開始 again starts anew from the file's start.
    rig.session->LoadButtonClick();
    // The rig's default file name selects program area 1, so the restart sends the same start
    // command as a first load would.
    QCOMPARE(rig.deboot.sent.last().toHex(), QByteArray("cc0101"));
    rig.deboot.deliver("OK");
    rig.session->Timer1Timer();
    // Frame number 1 followed by 'q' (0x71), the file's first byte, shows the restart began at the
    // file's start.
    QCOMPARE(rig.deboot.sent.last().left(5).toHex(), QByteArray("aaaa000171"));
}

void TestSessionTransfer::progressBands_data()
{
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<QList<int>>("percents"); // after frame 1, 2, ...: worked out by hand, not by formula
    QList<int> many;
    // Builds 0,0,1,1,…,100,100 (202 values); trimming one from each end leaves 200 values, one per
    // block.
    for (int half = 0; half <= 100; ++half) // 200 blocks: two frames per percent, 0 after frame 1
        many << half << half;
    many.removeFirst(); // frame 1 gives 0, frame 2 gives 1, frame 3 gives 1, ...
    many.removeLast();  // frame 200 gives 100
    QTest::newRow("many blocks") << 200 * 512 << many;
    // 3 whole blocks: 33, 66, 100, and the remainder's frame 100 again (never 133).
    QTest::newRow("three blocks and a remainder: jumps") << 3 * 512 + 10 << QList<int>{33, 66, 100, 100};
    // No whole block: the one frame shows 100.
    QTest::newRow("under one block") << 300 << QList<int>{100};
}

void TestSessionTransfer::progressBands()
{
    QFETCH(int, fileSize);
    QFETCH(QList<int>, percents);
    SessionRig rig;
    rig.toTransferring(QByteArray(fileSize, 'b'));
    // The progress image takes the Ver1 label's row and height, so progress is painted over that
    // row.
    const int w = rig.model[El::AreaImage].width;
    QCOMPARE(rig.model[El::AreaImage].top, rig.model[El::Ver1Label].top);
    QCOMPARE(rig.model[El::AreaImage].height, rig.model[El::Ver1Label].height);
    QVERIFY(rig.model[El::AreaImage].visible);
    rig.deboot.deliver("OK");
    int frame = 0;
    while (rig.state() == SessionState::Transferring) {
        QVERIFY(frame < percents.size());
        const int p = percents[frame++];
        // Sky blue up to (w * p) / 100, yellow behind: no gap when the percentage jumps.
        const int edge = w * p / 100;
        for (int x = 0; x < w; ++x)
            QCOMPARE(rig.model.imageColumns()[x], x < edge ? Colours::clSkyBlue : Colours::clYellow);
        // Ticks only when a frame waits, as the session would if run by its timer.
        if (rig.session->sendOnTick())
            rig.session->Timer1Timer();
        rig.deboot.deliver("OK");
    }
    // Every expected value was used, so the file produced exactly as many frames as listed.
    QCOMPARE(frame, percents.size());
}

void TestSessionTransfer::receiptWhileAFrameWaitsIsIgnored()
{
    // No frame leaves without the "OK" for the one before it.
    SessionRig rig;
    rig.toTransferring(QByteArray(100 * 512, 'c'));
    rig.deboot.sent.clear();
    rig.deboot.deliver("OK");
    // 100 blocks make each frame a new percentage, so frame 1 waits for a tick after the first OK.
    QVERIFY(rig.session->sendOnTick());
    // This OK arrives while frame 1 is still held and must not count as the reply to it.
    rig.deboot.deliver("OK"); // not due: frame 1 has not left yet
    rig.session->Timer1Timer();
    // The tick sends frame 1 only; the early OK did not release a second frame.
    QCOMPARE(rig.deboot.sent.size(), 1);
    QCOMPARE(rig.deboot.sent.first().left(4).toHex(), QByteArray("aaaa0001"));
}

void TestSessionTransfer::completion_data()
{
    QTest::addColumn<int>("running");
    QTest::addColumn<bool>("finalPanel");
    QTest::newRow("after a prepared version-up") << 1 << true;
    QTest::newRow("plain load") << 0 << false;
}

void TestSessionTransfer::completion()
{
    QFETCH(int, running);
    QFETCH(bool, finalPanel);
    // FILE3 is the file a version-up with area 1 running loads, and F1MEMO is the text the final
    // panel shows.
    SessionRig rig("[SYSTEM]\nFILE3=%DIR%/FILE3.A02\nF1MEMO=QMB-FW 2.00\n");
    rig.writeFile(QStringLiteral("FILE3.A02"), QByteArray(700, 'f'));
    QSignalSpy done(rig.session.get(), &SessionController::loadCompleted);
    // Running area 0 plans no version-up, so that row loads an arbitrary file; running area 1 lets
    // Ready prepare the FILE3 load at stage 2.
    if (running == 0) {
        rig.toTransferring(QByteArray(700, 'f'), QStringLiteral("X.A02"));
    } else {
        rig.toReady(SessionRig::record(1, static_cast<std::uint8_t>(running)));
        QCOMPARE(rig.session->loadStage(), 2);
        rig.session->LoadButtonClick();
    }
    runTransfer(rig);
    QCOMPARE(rig.state(), SessionState::Finishing);
    rig.deboot.sent.clear();
    // After the closing bytes, the device's record answers the end of the load.
    rig.deboot.deliver(SessionRig::record(1, 2));
    if (finalPanel) {
        // The version-up designates program area 1 only now that the image is whole, and resets once
        // the device confirms it.
        QCOMPARE(rig.deboot.sent, QList<QByteArray>{QByteArray("\xCC\x02\x01")});
        QCOMPARE(rig.state(), SessionState::Finishing);
        QCOMPARE(done.count(), 0);
        rig.deboot.sent.clear();
        rig.deboot.deliver(SessionRig::record(1, 1));
    }
    // \xCC\x03 is the reset sent by the CPU reset button (cc03), here without asking.
    QCOMPARE(rig.deboot.sent, QList<QByteArray>{QByteArray("\xCC\x03")}); // CPU reset at once
    QCOMPARE(rig.state(), SessionState::Ready);
    QCOMPARE(done.count(), 1);
    // The freshly written area's label is shown again in sky blue and the progress image is
    // hidden.
    QVERIFY(!rig.model[El::Ver2Label].transparent);
    QCOMPARE(rig.model[El::Ver2Label].colour, Colours::clSkyBlue);
    QVERIFY(!rig.model[El::AreaImage].visible);
    QVERIFY(!rig.model[El::LoadButton].enabled);
    QVERIFY(!rig.model[El::SelectButton].enabled);
    QVERIFY(!rig.model[El::CpuResetButton].enabled);
    QCOMPARE(rig.model[El::PanelStep3].visible, finalPanel);
    QCOMPARE(rig.model[El::PanelStep2].visible, !finalPanel);
    if (finalPanel) {
        QCOMPARE(Cp932::decode(rig.msg()), u(Msg::kVersionUpDone));
        QCOMPARE(rig.model.captionText(El::Label4), u(Msg::kFirmwareRewritten));
        // Label3 shows the F1MEMO text from the settings.
        QCOMPARE(rig.model.captionText(El::Label3), QStringLiteral("QMB-FW 2.00"));
    } else {
        QCOMPARE(Cp932::decode(rig.msg()), u(Msg::kLoadDone));
    }
}

void TestSessionTransfer::versionUpPlans_data()
{
    QTest::addColumn<int>("running");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("message");
    // Running area 1 leads to mode 3 and FILE3; running area 2 leads to mode 2 and FILE2. No
    // running area leaves mode 0 and prepares no load.
    QTest::newRow("area 1 running") << 1 << 3 << "FILE3.A02" << u(Msg::kWriteFw2);
    QTest::newRow("area 2 running") << 2 << 2 << "FILE2.A01" << u(Msg::kWriteFw1);
    QTest::newRow("none running") << 0 << 0 << "" << u(Msg::kConnected);
}

void TestSessionTransfer::versionUpPlans()
{
    QFETCH(int, running);
    QFETCH(int, mode);
    QFETCH(QString, file);
    QFETCH(QString, message);
    SessionRig rig("[SYSTEM]\nFILE2=%DIR%/FILE2.A01\nFILE3=%DIR%/FILE3.A02\n");
    rig.writeFile(QStringLiteral("FILE2.A01"), "two");
    rig.writeFile(QStringLiteral("FILE3.A02"), "three");
    // The device reports area 2 as active in every row, so activeArea stays 2 while the
    // designation of area 1 is only pending.
    rig.toReady(SessionRig::record(2, static_cast<std::uint8_t>(running)));
    QCOMPARE(rig.session->loadMode(), mode);
    QCOMPARE(Cp932::decode(rig.msg()), message);
    QVERIFY(rig.model[El::PanelStep2].visible);
    if (mode == 0) {
        QCOMPARE(rig.deboot.sent.size(), 1); // the digest only
        QVERIFY(!rig.model[El::LoadButton].enabled);
        QCOMPARE(rig.session->loadStage(), 0);
        return;
    }
    // The planned file is opened at once and its path kept, ready for 転送開始.
    QCOMPARE(rig.session->loadFileName(), rig.path(file));
    QVERIFY(rig.session->loadFileOpen());
    // Nothing is designated before the load is whole: the digest is all that went out.
    QCOMPARE(rig.deboot.sent.size(), 1);
    QCOMPARE(rig.session->activeArea(), 2); // as the device reports it
    QCOMPARE(rig.session->pendingDesignation(), 1);
    QCOMPARE(rig.session->loadStage(), 2);
    QVERIFY(rig.model[El::LoadButton].enabled);
    QCOMPARE(rig.state(), SessionState::Ready);
}

void TestSessionTransfer::sessionEndInStep2ShowsStep1_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("midLoad");
    // Six rows: each of the three ways a session ends, once in Ready and once with a load under
    // way.
    for (bool midLoad : {false, true}) {
        const char* when = midLoad ? " during a load" : "";
        for (const char* how : {"切断", "device closes", "socket error"})
            QTest::newRow(qPrintable(QString::fromUtf8(how) + QLatin1String(when)))
                << QString::fromUtf8(how) << midLoad;
    }
}

void TestSessionTransfer::sessionEndInStep2ShowsStep1()
{
    QFETCH(QString, how);
    QFETCH(bool, midLoad);
    SessionRig rig("[SYSTEM]\nCHECK=QMB\nFILE3=%DIR%/FILE3.A02\n");
    const QByteArray image(3000, 'v');
    rig.writeFile(QStringLiteral("FILE3.A02"), image);
    // Running area 1 with a FILE3 entry prepares the version-up, so the session reaches step 2.
    rig.toReady(SessionRig::record(1, 1));
    QVERIFY(rig.model[El::PanelStep2].visible);
    if (midLoad) {
        rig.session->LoadButtonClick();
        rig.deboot.deliver("OK");
        // The first OK answers the start command and the tick sends frame 1; with no reply to it,
        // the load is left half done.
        rig.session->Timer1Timer(); // the first frame; the device stays silent
    }
    if (how == QLatin1String("切断"))
        rig.session->DisconnectButtonClick();
    else if (how == QLatin1String("device closes"))
        rig.deboot.peerClose();
    else
        rig.deboot.raiseError();
    // Every way of ending returns to step 1 with 接続 enabled and the load off, whether or not a
    // load was running.
    QVERIFY(rig.model[El::PanelStep1].visible);
    QVERIFY(!rig.model[El::PanelStep2].visible);
    QVERIFY(rig.model[El::ConnectButton].enabled);
    QVERIFY(!rig.model[El::LoadButton].enabled);
    QCOMPARE(rig.state(), SessionState::Idle);

    // Disconnect and transfer again: 接続, 転送開始 writes the whole file.
    rig.deboot.sent.clear();
    // Reconnecting must plan the version-up again from scratch, not resume the broken load.
    rig.toReady(SessionRig::record(1, 1));
    QVERIFY(rig.model[El::PanelStep2].visible);
    QVERIFY(rig.model[El::LoadButton].enabled);
    rig.session->LoadButtonClick();
    QByteArray written;
    // 3000 bytes are five whole blocks and a 440-byte remainder; ten rounds cover those six frames
    // and the closing bytes with room to spare.
    for (int i = 0; i < 10 && rig.state() == SessionState::Transferring; ++i) {
        rig.deboot.deliver("OK");
        rig.session->Timer1Timer();
        const QByteArray& last = rig.deboot.sent.last();
        // Only data frames, whose payload starts after the 4-byte header, are collected; the
        // closing bytes are skipped.
        if (last.startsWith("\xAA\xAA"))
            written += last.mid(4);
    }
    QCOMPARE(rig.state(), SessionState::Finishing);
    QCOMPARE(written, image);
    // The first record after the load brings the area-1 designation; the second, confirming it,
    // brings the final panel.
    rig.deboot.deliver(SessionRig::record(1, 1));
    QCOMPARE(rig.deboot.sent.last(), QByteArray("\xCC\x02\x01"));
    rig.deboot.deliver(SessionRig::record(1, 1));
    QVERIFY(rig.model[El::PanelStep3].visible);
}

void TestSessionTransfer::versionPairs_data()
{
    QTest::addColumn<QByteArray>("memo");
    QTest::addColumn<Colour>("colour");
    QTest::newRow("empty memo") << QByteArray() << Colours::clBtnFace;
    QTest::newRow("equal") << QByteArray("QMB-FW 1.00 2026") << Colours::clBtnFace;
    QTest::newRow("case differs") << QByteArray("qmb-fw 1.00 2026") << Colours::clLime;
    QTest::newRow("without the blank") << QByteArray("QMB-FW 1.002026") << Colours::clLime;
}

void TestSessionTransfer::versionPairs()
{
    QFETCH(QByteArray, memo);
    QFETCH(Colour, colour);
    // F1MEMO is compared with the Panel1 caption as a whole. An empty memo or an exact match
    // leaves both panels clBtnFace; any difference, even case or a missing blank, turns both
    // clLime.
    SessionRig rig("[SYSTEM]\nF1MEMO=" + memo + "\n");
    rig.toReady();
    QCOMPARE(rig.model[El::Panel1].caption, QByteArray("QMB-FW 1.00 2026"));
    QCOMPARE(rig.model[El::PanelNFW1].caption, memo);
    QCOMPARE(rig.model[El::Panel1].colour, colour);
    QCOMPARE(rig.model[El::PanelNFW1].colour, colour);
    // Panel2 keeps clBtnFace in every row, whatever the memo says.
    QCOMPARE(rig.model[El::Panel2].colour, Colours::clBtnFace);
}

void TestSessionTransfer::announcedFileMissing()
{
    SessionRig rig("[SYSTEM]\nFILE3=%DIR%/absent.A02\n");
    rig.prompts.nextFile = rig.writeFile(QStringLiteral("earlier.A02"), "old");
    // A file chosen earlier stays selected while the version-up announces FILE3, to show the
    // announced file is not replaced by it.
    rig.session->SelectButtonClick(); // a file chosen earlier must not be written instead
    rig.toReady(SessionRig::record(1, 1));
    // The message names the announced path, and the session stays at stage 0 with the load button
    // off.
    QCOMPARE(Cp932::decode(rig.msg()), u(Msg::kFilePrefix) + rig.path("absent.A02") + u(Msg::kMissingSuffix));
    QCOMPARE(rig.deboot.sent.size(), 1); // no area change
    QCOMPARE(rig.session->loadStage(), 0);
    QVERIFY(!rig.model[El::LoadButton].enabled);
    QVERIFY(rig.model[El::PanelStep2].visible);
}

void TestSessionTransfer::announcedFileCannotBeOpened()
{
    SessionRig rig("[SYSTEM]\nFILE3=%DIR%/FILE3.A02\n");
    // The holder keeps FILE3 open, so the session's own attempt to open it fails.
    LoadFile holder;
    QVERIFY(holder.open(rig.writeFile(QStringLiteral("FILE3.A02"), "held"), nullptr));
    rig.toReady(SessionRig::record(1, 1));
    QCOMPARE(rig.deboot.sent.size(), 1);
    QCOMPARE(rig.session->loadStage(), 0);
    QVERIFY(!rig.session->loadFileOpen());
    QVERIFY(rig.model[El::PanelStep2].visible);
    // As with the settings error, the open failure is shown only once the event loop runs.
    QVERIFY(rig.prompts.errors.isEmpty());
    QTRY_COMPARE(rig.prompts.errors.size(), 1);
    QCOMPARE(rig.prompts.errors.first(),
             u(Msg::kFilePrefix) + rig.path("FILE3.A02") + u(Msg::kCannotOpenSuffix));
}

void TestSessionTransfer::areaList_data()
{
    QTest::addColumn<int>("select");
    // These codes reach ActiveListKeyPress; 0 makes the case call ActiveListDblClick instead.
    QTest::addColumn<int>("action"); // 27 Esc, 13 Enter, 0 double click
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("Esc") << 1 << 27 << QByteArray();
    QTest::newRow("Enter on area 2") << 1 << 13 << QByteArray("cc0202");
    QTest::newRow("double click on area 1") << 0 << 0 << QByteArray("cc0201");
    // Enter with no row selected (-1) closes the list without sending anything.
    QTest::newRow("nothing selected") << -1 << 13 << QByteArray();
}

void TestSessionTransfer::areaList()
{
    QFETCH(int, select);
    QFETCH(int, action);
    QFETCH(QByteArray, sent);
    SessionRig rig;
    rig.toReady(SessionRig::record(1, 0));
    rig.session->ActiveChngButtonClick();
    QVERIFY(rig.model[El::ActiveList].visible);
    // Rows count from 0, so the row index is the area number minus one.
    QCOMPARE(rig.model[El::ActiveList].selected, 0); // ActiveArea 1
    QVERIFY(!rig.model[El::ActiveChngButton].enabled);
    rig.model.setSelected(El::ActiveList, select);
    const qsizetype before = rig.deboot.sent.size();
    if (action == 0)
        rig.session->ActiveListDblClick();
    else
        rig.session->ActiveListKeyPress(action);
    QVERIFY(!rig.model[El::ActiveList].visible);
    if (sent.isEmpty()) {
        QCOMPARE(rig.deboot.sent.size(), before);
        QVERIFY(rig.model[El::ActiveChngButton].enabled);
        QCOMPARE(rig.session->activeArea(), 1);
        return;
    }
    QCOMPARE(rig.deboot.sent.last().toHex(), sent);
    // The session takes the chosen area at once, before the device confirms it.
    QCOMPARE(rig.session->activeArea(), select + 1);
    QVERIFY(!rig.model[El::ActiveChngButton].enabled); // until the device's record comes back
    // The device's record naming the new area re-enables the button.
    rig.deboot.deliver(SessionRig::record(static_cast<std::uint8_t>(select + 1), 0));
    QVERIFY(rig.model[El::ActiveChngButton].enabled);
}

void TestSessionTransfer::cpuReset_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("sends");
    // Answer 1 sends the reset; answer 2 sends nothing. Either way the session stays in Ready.
    QTest::newRow("OK") << 1 << true;
    QTest::newRow("cancel or close box") << 2 << false;
}

void TestSessionTransfer::cpuReset()
{
    QFETCH(int, answer);
    QFETCH(bool, sends);
    SessionRig rig;
    rig.toReady();
    rig.prompts.resetAnswer = answer;
    const qsizetype before = rig.deboot.sent.size();
    rig.session->CpuResetButtonClick();
    QCOMPARE(rig.prompts.resetAsked, 1);
    QCOMPARE(rig.deboot.sent.size(), before + (sends ? 1 : 0));
    if (sends)
        QCOMPARE(rig.deboot.sent.last().toHex(), QByteArray("cc03"));
    QCOMPARE(rig.state(), SessionState::Ready);
}

void TestSessionTransfer::loadStartRefusals()
{
    SessionRig rig;
    rig.toReady();
    // A name that names no area.
    rig.prompts.nextFile = rig.writeFile(QStringLiteral("FILE9.240"), "x");
    rig.session->SelectButtonClick();
    const qsizetype before = rig.deboot.sent.size();
    rig.session->LoadButtonClick();
    QCOMPARE(Cp932::decode(rig.msg()), u(Msg::kBadLoadFileName));
    QCOMPARE(rig.deboot.sent.size(), before);
    QCOMPARE(rig.state(), SessionState::Ready);
    // A refused start leaves the Ver1 label as Ready shows it and keeps file selection open.
    QCOMPARE(rig.model[El::Ver1Label].colour, Colours::clSkyBlue);
    QVERIFY(rig.model[El::SelectButton].enabled);

    // A file that cannot be opened (held by another holder).
    rig.prompts.nextFile = rig.writeFile(QStringLiteral("held.A01"), "x");
    rig.session->SelectButtonClick();
    rig.session->DisconnectButtonClick(); // releases our hold; the name stays
    rig.toReady();
    LoadFile other;
    QVERIFY(other.open(rig.path("held.A01"), nullptr));
    const qsizetype sentBefore = rig.deboot.sent.size();
    const QByteArray messageBefore = rig.msg();
    rig.session->LoadButtonClick();
    // The open failure appears as a prompt, while the status message, the bytes sent and the state
    // all stay as they were.
    QCOMPARE(rig.prompts.errors,
             QStringList{u(Msg::kFilePrefix) + rig.path("held.A01") + u(Msg::kCannotOpenSuffix)});
    QCOMPARE(rig.deboot.sent.size(), sentBefore);
    QCOMPARE(rig.msg(), messageBefore);
    QCOMPARE(rig.state(), SessionState::Ready);
    QCOMPARE(rig.model[El::Ver1Label].colour, Colours::clSkyBlue);
}

void TestSessionTransfer::fileChoice()
{
    SessionRig rig;
    const QString name = rig.writeFile(QStringLiteral("PICK.A0S"), "s");
    rig.prompts.nextFile = name;
    rig.session->SelectButtonClick(); // not Ready: held, but the button stays off
    // The file box is opened with the filter from the messages.
    QCOMPARE(rig.prompts.lastFilter, u(Msg::kFileFilter));
    QVERIFY(rig.session->loadFileOpen());
    QVERIFY(!rig.model[El::LoadButton].enabled);
    // The chosen path is shown in the file-name label.
    QCOMPARE(rig.model.captionText(El::InputFileNameLabel), name);
    rig.session->SelectButtonClick(); // the same file again: released first, so it opens again
    QVERIFY(rig.session->loadFileOpen());
    QVERIFY(rig.prompts.errors.isEmpty());
    rig.prompts.nextFile.reset();
    rig.session->SelectButtonClick(); // cancelled: nothing held, the name stays
    QVERIFY(!rig.session->loadFileOpen());
    QCOMPARE(rig.session->loadFileName(), name);
    // Cancelling closes the held file and hides the label, but loadFileName keeps the earlier
    // path.
    QVERIFY(!rig.model[El::InputFileNameLabel].visible);
}

void TestSessionTransfer::startCodes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("label");
    // The last characters of the name choose the start command and the label the progress covers:
    // 01, 02, 0S, 0L or 0H.
    QTest::newRow("program area 1") << "a.x01" << QByteArray("cc0101") << static_cast<int>(El::Ver1Label);
    QTest::newRow("program area 2") << "a.x02" << QByteArray("cc0104") << static_cast<int>(El::Ver2Label);
    QTest::newRow("SSH") << "a.x0S" << QByteArray("cc0102") << static_cast<int>(El::VerSLabel);
    QTest::newRow("SSL") << "a.x0L" << QByteArray("cc0103") << static_cast<int>(El::VerLLabel);
    QTest::newRow("HTML: the zero byte is part of it")
        << "a.x0H" << QByteArray("cc0100") << static_cast<int>(El::VerHLabel);
}

void TestSessionTransfer::startCodes()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, command);
    QFETCH(int, label);
    SessionRig rig;
    rig.toTransferring(QByteArray(10, 'h'), name);
    QCOMPARE(rig.deboot.sent.last().toHex(), command);
    const El target = static_cast<El>(label);
    // The target label is cleared to a transparent yellow with no caption, ready for the progress
    // image.
    QCOMPARE(rig.model[target].colour, Colours::clYellow);
    QVERIFY(rig.model[target].transparent);
    QCOMPARE(rig.model[target].caption, QByteArray());
    QCOMPARE(Cp932::decode(rig.msg()), u(Msg::kStartingLoad));
    // All four controls stay off while a transfer runs.
    for (El b : {El::LoadButton, El::SelectButton, El::ActiveChngButton, El::CpuResetButton})
        QVERIFY(!rig.model[b].enabled);
    // The progress image moves to the target label's row, whichever area is loaded.
    QCOMPARE(rig.model[El::AreaImage].top, rig.model[target].top);
}

// Runs the cases without a GUI, with an event loop available for QSignalSpy and QTRY_COMPARE.
QTEST_GUILESS_MAIN(TestSessionTransfer)
#include "test_sessiontransfer.moc"

// A load sends the file as it stood when the load started, or nothing more: a file rewritten, cut short,
// grown or replaced while it is sent ends the load before the end marker, so the device never keeps (or
// boots) bytes the operator did not choose.

#include "SessionRig.h"
#include "protocol/LoadFile.h"
#include "protocol/Messages.h"
#include "protocol/Sha256.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <cstdio>
#include <sys/stat.h>

namespace {

QByteArray randomBytes(int n, quint32 seed)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator g(seed);
    for (char& c : b)
        c = char(g.bounded(256));
    return b;
}

// A file as an editor would have left it a while ago, so a rewrite now shows in its times.
QString agedFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    f.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime);
    f.close();
    return path;
}

enum class Change
{
    None,
    Truncate,      // cut to a third: the reads come up short
    TruncateSmall, // cut after the whole file was buffered: seen at the end
    Overwrite,     // other bytes, same size
    Append,        // grown
    Rename,        // replaced by another file under the same name
};

void apply(Change change, const QString& path, const QByteArray& original)
{
    switch (change) {
    case Change::None:
        return;
    case Change::Truncate:
    case Change::TruncateSmall:
        QVERIFY(QFile::resize(path, original.size() / 3));
        return;
    case Change::Overwrite: {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite)); // same inode, same size
        f.write(randomBytes(int(original.size()), 99));
        return;
    }
    case Change::Append: {
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        f.write("more");
        return;
    }
    case Change::Rename: {
        const QString other = path + ".new";
        QFile f(other);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(original); // even the same bytes: it is not the file the load started with
        f.close();
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
        return;
    }
    }
}

// A session whose settings offer both version-up files, frames sent without waiting for the tick.
std::unique_ptr<SessionRig> versionUpRig()
{
    SessionOptions options;
    options.deferFrames = false;
    auto rig = std::make_unique<SessionRig>(
        "[SYSTEM]\r\nCHECK=QMB\r\nFILE2=%DIR%/FILE2.A01\r\nFILE3=%DIR%/FILE3.A02\r\n", options);
    agedFile(rig->path("FILE2.A01"), randomBytes(5000, 1));
    agedFile(rig->path("FILE3.A02"), randomBytes(5000, 1));
    return rig;
}

} // namespace

Q_DECLARE_METATYPE(Change)

class TestLoadIntegrity : public QObject
{
    Q_OBJECT
private slots:
    void sha256KnownAnswers_data();
    void sha256KnownAnswers();
    void changeDuringLoad_data();
    void changeDuringLoad();
    void snapshotKeepsTheBytesOfItsStart();
    void snapshotRefusesWhatIsNotAFile();
    void failedLoadGivesBackTheRunningArea_data();
    void failedLoadGivesBackTheRunningArea();
    void lostConnectionLeavesAWarning_data();
    void lostConnectionLeavesAWarning();
    void versionUpDesignatesLast_data();
    void versionUpDesignatesLast();
    void retryAfterAFailedLoadDesignatesAgain();
    void fileReplacedBeforeTheStartIsSentAnew();
};

void TestLoadIntegrity::sha256KnownAnswers_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("digest");
    // FIPS 180-4 examples, and a million "a" fed in uneven pieces.
    QTest::newRow("empty") << QByteArray()
                           << QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QTest::newRow("abc") << QByteArray("abc")
                         << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << QByteArray(
                                       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    QTest::newRow("a million a") << QByteArray(1000000, 'a')
                                 << QByteArray(
                                        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

void TestLoadIntegrity::sha256KnownAnswers()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, digest);
    QCOMPARE(Sha256::hash(input).toHex(), digest);
    Sha256 h;
    for (qsizetype at = 0, piece = 1; at < input.size(); at += piece, piece = piece * 3 + 1)
        h.addData(QByteArrayView(input).sliced(at, std::min(piece, input.size() - at)));
    QCOMPARE(h.result().toHex(), digest);
    QCOMPARE(h.result().toHex(), digest); // reading the result leaves the state as it was
}

void TestLoadIntegrity::changeDuringLoad_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("completes");

    // 200 KiB: more than one read buffer, so a cut shows as a short read before the end.
    QTest::newRow("unchanged") << 200 * 1024 << Change::None << true;
    QTest::newRow("truncated") << 200 * 1024 << Change::Truncate << false;
    QTest::newRow("truncated, already buffered") << 3000 << Change::TruncateSmall << false;
    QTest::newRow("overwritten, same size") << 200 * 1024 << Change::Overwrite << false;
    QTest::newRow("overwritten, already buffered") << 3000 << Change::Overwrite << false;
    QTest::newRow("grown") << 3000 << Change::Append << false;
    QTest::newRow("replaced by rename") << 200 * 1024 << Change::Rename << false;
}

void TestLoadIntegrity::changeDuringLoad()
{
    QFETCH(int, size);
    QFETCH(Change, change);
    QFETCH(bool, completes);

    SessionOptions options;
    options.deferFrames = false;
    SessionRig rig({}, options);
    const QByteArray original = randomBytes(size, 7);
    rig.toReady(SessionRig::record(0, 0));
    const QString path = agedFile(rig.path("IMAGE.A02"), original);
    rig.prompts.nextFile = path;
    rig.session->SelectButtonClick();
    QSignalSpy ended(rig.session.get(), &SessionController::loadEnded);
    rig.session->LoadButtonClick();
    QCOMPARE(rig.state(), SessionState::Transferring);

    QByteArray sentData;
    int frames = 0;
    rig.deboot.sent.clear();
    rig.deboot.deliver("OK");
    while (rig.state() == SessionState::Transferring && !rig.deboot.sent.isEmpty()) {
        const QByteArray out = rig.deboot.sent.takeLast();
        QVERIFY(rig.deboot.sent.isEmpty());
        if (out == LoadPort::endMarker())
            break;
        QCOMPARE(out.left(2), QByteArray("\xAA\xAA", 2));
        sentData += out.mid(4);
        if (++frames == 2)
            apply(change, path, original);
        rig.deboot.deliver("OK");
    }

    QCOMPARE(ended.count(), completes ? 0 : 1); // a completed load ends with the device's record
    if (completes) {
        QCOMPARE(rig.state(), SessionState::Finishing);
        QCOMPARE(sentData, original);
        rig.deboot.deliver(SessionRig::record(1, 1));
        QCOMPARE(ended.count(), 1);
        const auto outcome = ended.at(0).at(0).value<LoadOutcome>();
        QCOMPARE(outcome.end, LoadEnd::Completed);
        QCOMPARE(outcome.sha256, QCryptographicHash::hash(original, QCryptographicHash::Sha256));
        return;
    }
    const auto outcome = ended.at(0).at(0).value<LoadOutcome>();
    QCOMPARE(outcome.end, LoadEnd::ImageChanged);
    QVERIFY(outcome.sha256.isEmpty());
    // No end marker, no CPU reset: the device keeps nothing and is not restarted into it.
    for (const QByteArray& out : rig.deboot.sent) {
        QVERIFY(out != LoadPort::endMarker());
        QVERIFY(out != LoadPort::cpuReset());
    }
    QVERIFY(!rig.session->loadFileOpen());
    QCOMPARE(rig.state(), SessionState::Transferring); // as after any load error: 転送開始 starts anew
    QVERIFY(rig.model[El::LoadButton].enabled);
    const QString shown = Cp932::decode(rig.msg());
    QVERIFY2(shown.contains(path) && shown.endsWith(QString::fromUtf8(Msg::kChangedSuffix)),
             qPrintable(shown));
    // Bytes beyond what was fixed at the start never went out.
    QVERIFY(sentData.size() <= original.size());
}

void TestLoadIntegrity::snapshotKeepsTheBytesOfItsStart()
{
    QTemporaryDir dir;
    const QByteArray original = randomBytes(300 * 1024, 3);
    const QString path = agedFile(dir.filePath("FW.A01"), original);
    QString reason;
    const auto snap = ImageSnapshot::take(path, dir.path(), &reason);
    QVERIFY2(snap, qPrintable(reason));
    QCOMPARE(snap->size(), qint64(original.size()));
    QCOMPARE(snap->sha256(), QCryptographicHash::hash(original, QCryptographicHash::Sha256));
    // The copy is private: no file of it is left in the directory.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"FW.A01"});

    apply(Change::Overwrite, path, original);
    QVERIFY(QFile::resize(path, 10));

    // Two readers of one snapshot, each with its own position, both get the original bytes.
    LoadFile a, b;
    a.openSnapshot(snap);
    b.openSnapshot(snap);
    QVERIFY(a.restart(nullptr) && b.restart(nullptr));
    QByteArray gotA, gotB;
    char buf[512];
    for (;;) {
        const auto na = a.read(buf, sizeof buf);
        QVERIFY(na >= 0);
        gotA.append(buf, na);
        const auto nb = b.read(buf, 100);
        QVERIFY(nb >= 0);
        gotB.append(buf, nb);
        if (na == 0 && nb == 0)
            break;
    }
    QCOMPARE(gotA, original);
    QCOMPARE(gotB, original);
    QVERIFY(a.verifyUnchanged(&reason));
    QCOMPARE(a.sha256(), snap->sha256());
}

void TestLoadIntegrity::snapshotRefusesWhatIsNotAFile()
{
    QTemporaryDir dir;
    QString reason;
    QVERIFY(!ImageSnapshot::take(dir.path(), dir.path(), &reason));
    QVERIFY(!reason.isEmpty());
    QVERIFY(!ImageSnapshot::take(dir.filePath("missing.A01"), dir.path(), &reason));
    const QString fifo = dir.filePath("fifo.A01");
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    QVERIFY(!ImageSnapshot::take(fifo, dir.path(), &reason)); // refused at once, never blocks
    LoadFile f;
    QVERIFY(!f.open(fifo, &reason));
}

void TestLoadIntegrity::failedLoadGivesBackTheRunningArea_data()
{
    QTest::addColumn<int>("running");
    QTest::addColumn<QByteArray>("answer"); // the device's record after the area change back
    QTest::addColumn<int>("settled");       // Designation

    // Program area 2 runs; the operator has designated area 1 by hand before writing it.
    QTest::newRow("device confirms") << 2 << SessionRig::record(2, 2) << int(Designation::Restored);
    QTest::newRow("device keeps area 1") << 2 << SessionRig::record(1, 2) << int(Designation::HalfWritten);
    QTest::newRow("device answers NG") << 2 << QByteArray("NG") << int(Designation::HalfWritten);
}

void TestLoadIntegrity::failedLoadGivesBackTheRunningArea()
{
    QFETCH(int, running);
    QFETCH(QByteArray, answer);
    QFETCH(int, settled);

    const auto owned = versionUpRig();
    SessionRig& rig = *owned;
    QSignalSpy ended(rig.session.get(), &SessionController::loadEnded);
    QSignalSpy settledSpy(rig.session.get(), &SessionController::designationSettled);
    rig.toReady(SessionRig::record(2, std::uint8_t(running)));
    QCOMPARE(rig.session->loadMode(), 2);
    rig.session->designateArea(1); // 実行指定変更 by hand, before the load
    QCOMPARE(rig.deboot.sent.last(), LoadPort::areaChange(1));
    rig.deboot.deliver(SessionRig::record(1, std::uint8_t(running))); // the area change's answer
    rig.session->LoadButtonClick();
    rig.deboot.deliver("OK");
    rig.deboot.deliver("NG"); // the device refuses frame 1

    QCOMPARE(ended.count(), 1);
    const auto outcome = ended.at(0).at(0).value<LoadOutcome>();
    QCOMPARE(outcome.end, LoadEnd::Refused);
    QCOMPARE(outcome.designation, Designation::Restoring);
    QCOMPARE(outcome.designatedArea, 1);
    QCOMPARE(rig.deboot.sent.last(), LoadPort::areaChange(std::uint8_t(running)));
    // Until the device answers, a new start would take that answer for its "OK".
    QVERIFY(!rig.model[El::LoadButton].enabled);

    rig.deboot.deliver(answer);
    QCOMPARE(settledSpy.count(), 1);
    QCOMPARE(settledSpy.at(0).at(0).value<Designation>(), Designation(settled));
    QVERIFY(rig.model[El::LoadButton].enabled);
    const char* expected =
        Designation(settled) == Designation::Restored ? Msg::kDesignationRestored2 : Msg::kHalfWritten1;
    QCOMPARE(Cp932::decode(rig.msg()), QString::fromUtf8(expected));
}

void TestLoadIntegrity::lostConnectionLeavesAWarning_data()
{
    QTest::addColumn<int>("running");
    QTest::addColumn<bool>("byHand");     // the operator designated the area written before the load
    QTest::addColumn<int>("designation"); // Designation
    QTest::addColumn<int>("area");
    QTest::addColumn<QString>("message");

    // The version-up writes the area that is not running and has designated nothing yet.
    QTest::newRow("version-up, area 2 runs")
        << 2 << false << int(Designation::Unchanged) << 2 << QString::fromUtf8(Msg::kDisconnected);
    QTest::newRow("version-up, area 1 runs")
        << 1 << false << int(Designation::Unchanged) << 1 << QString::fromUtf8(Msg::kDisconnected);
    QTest::newRow("area written designated by hand")
        << 2 << true << int(Designation::HalfWritten) << 1 << QString::fromUtf8(Msg::kHalfWritten1);
}

void TestLoadIntegrity::lostConnectionLeavesAWarning()
{
    QFETCH(int, running);
    QFETCH(bool, byHand);
    QFETCH(int, designation);
    QFETCH(int, area);
    QFETCH(QString, message);
    const auto owned = versionUpRig();
    SessionRig& rig = *owned;
    QSignalSpy ended(rig.session.get(), &SessionController::loadEnded);
    rig.toReady(SessionRig::record(std::uint8_t(running), std::uint8_t(running)));
    if (byHand) {
        rig.session->designateArea(3 - running);
        rig.deboot.deliver(SessionRig::record(std::uint8_t(3 - running), std::uint8_t(running)));
    }
    rig.session->LoadButtonClick();
    rig.deboot.deliver("OK");
    rig.deboot.peerClose();
    QCOMPARE(ended.count(), 1);
    const auto outcome = ended.at(0).at(0).value<LoadOutcome>();
    QCOMPARE(outcome.end, LoadEnd::ConnectionLost);
    QCOMPARE(outcome.designation, Designation(designation));
    QCOMPARE(outcome.designatedArea, area);
    QCOMPARE(Cp932::decode(rig.msg()), message);
}

// The version-up's bytes: nothing changes the designation until the device has answered the end marker
// with its record; the area change's answer decides whether the CPU reset goes out.
void TestLoadIntegrity::versionUpDesignatesLast_data()
{
    QTest::addColumn<QByteArray>("answer"); // to the area change after the end marker; empty: close
    QTest::addColumn<int>("end");           // LoadEnd
    QTest::addColumn<int>("designation");   // Designation
    QTest::addColumn<int>("area");
    QTest::addColumn<bool>("reset");

    QTest::newRow("device designates area 1")
        << SessionRig::record(1, 2) << int(LoadEnd::Completed) << int(Designation::Designated) << 1 << true;
    QTest::newRow("device keeps area 2") << SessionRig::record(2, 2) << int(LoadEnd::NotDesignated)
                                         << int(Designation::Unchanged) << 2 << false;
    QTest::newRow("device answers NG")
        << QByteArray("NG") << int(LoadEnd::NotDesignated) << int(Designation::Unchanged) << 2 << false;
    QTest::newRow("connection ends") << QByteArray() << int(LoadEnd::ConnectionLost)
                                     << int(Designation::Unconfirmed) << 1 << false;
}

void TestLoadIntegrity::versionUpDesignatesLast()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, end);
    QFETCH(int, designation);
    QFETCH(int, area);
    QFETCH(bool, reset);

    const auto owned = versionUpRig();
    SessionRig& rig = *owned;
    QSignalSpy ended(rig.session.get(), &SessionController::loadEnded);
    rig.toLoadAwaitInfo();
    rig.deboot.sent.clear();
    rig.deboot.deliver(SessionRig::record(2, 2)); // program area 2 runs and is designated
    QCOMPARE(rig.session->loadMode(), 2);
    QCOMPARE(rig.deboot.sent.size(), 0); // acceptance designates nothing
    QVERIFY(rig.model[El::LoadButton].enabled);
    QCOMPARE(rig.session->activeArea(), std::uint8_t(2)); // as the device reports it

    rig.session->LoadButtonClick();
    QCOMPARE(rig.deboot.sent.last(), LoadPort::startCommand(LoadPort::startCode(1)));
    for (int frame = 0; frame < 20 && rig.deboot.sent.last() != LoadPort::endMarker(); ++frame)
        rig.deboot.deliver("OK");
    QCOMPARE(rig.deboot.sent.last(), LoadPort::endMarker());
    QCOMPARE(ended.count(), 0);
    rig.deboot.deliver(SessionRig::record(2, 2)); // the end marker's answer: the image is whole
    QCOMPARE(rig.deboot.sent.last(), LoadPort::areaChange(1));
    QCOMPARE(ended.count(), 0);

    if (answer.isEmpty())
        rig.deboot.peerClose();
    else
        rig.deboot.deliver(answer);
    QCOMPARE(ended.count(), 1);
    const auto outcome = ended.at(0).at(0).value<LoadOutcome>();
    QCOMPARE(int(outcome.end), end);
    QCOMPARE(int(outcome.designation), designation);
    QCOMPARE(outcome.designatedArea, area);
    QCOMPARE(rig.deboot.sent.contains(LoadPort::cpuReset()), reset);
    QCOMPARE(rig.model[El::PanelStep3].visible, reset);
    if (LoadEnd(end) == LoadEnd::NotDesignated) {
        QCOMPARE(Cp932::decode(rig.msg()), QString::fromUtf8(Msg::kNotDesignated1));
        QCOMPARE(rig.state(), SessionState::Ready);
        QVERIFY(rig.model[El::LoadButton].enabled); // a retry designates again
    }
}

void TestLoadIntegrity::retryAfterAFailedLoadDesignatesAgain()
{
    const auto owned = versionUpRig();
    SessionRig& rig = *owned;
    QSignalSpy ended(rig.session.get(), &SessionController::loadEnded);
    rig.toReady(SessionRig::record(2, 2));
    rig.session->LoadButtonClick();
    rig.deboot.deliver("OK");
    rig.deboot.deliver("NG"); // frame 1 refused
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.at(0).at(0).value<LoadOutcome>().designation, Designation::Unchanged);
    QVERIFY(!rig.deboot.sent.contains(LoadPort::areaChange(1)));

    rig.deboot.sent.clear();
    rig.session->LoadButtonClick(); // 転送開始 again
    for (int frame = 0; frame < 20 && rig.deboot.sent.last() != LoadPort::endMarker(); ++frame)
        rig.deboot.deliver("OK");
    rig.deboot.deliver(SessionRig::record(2, 2));
    QCOMPARE(rig.deboot.sent.last(), LoadPort::areaChange(1));
    rig.deboot.deliver(SessionRig::record(1, 2));
    QCOMPARE(rig.deboot.sent.last(), LoadPort::cpuReset());
    QCOMPARE(ended.count(), 2);
    QCOMPARE(ended.at(1).at(0).value<LoadOutcome>().designation, Designation::Designated);
    QCOMPARE(Cp932::decode(rig.model[El::Label4].caption), QString::fromUtf8(Msg::kFirmwareRewritten));
}

void TestLoadIntegrity::fileReplacedBeforeTheStartIsSentAnew()
{
    // Chosen, then rebuilt under the same name before 転送開始: the new file is the one sent.
    SessionOptions options;
    options.deferFrames = false;
    SessionRig rig({}, options);
    rig.toReady(SessionRig::record(0, 0));
    const QString path = agedFile(rig.path("IMAGE.A02"), randomBytes(1000, 1));
    rig.prompts.nextFile = path;
    rig.session->SelectButtonClick();
    const QByteArray rebuilt = randomBytes(1500, 2);
    const QString tmp = agedFile(rig.path("build.tmp"), rebuilt);
    QVERIFY(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) == 0);
    rig.session->LoadButtonClick();
    QByteArray sentData;
    rig.deboot.sent.clear();
    rig.deboot.deliver("OK");
    while (!rig.deboot.sent.isEmpty() && rig.deboot.sent.last() != LoadPort::endMarker()) {
        sentData += rig.deboot.sent.takeLast().mid(4);
        rig.deboot.deliver("OK");
    }
    QCOMPARE(sentData, rebuilt);
}

QTEST_GUILESS_MAIN(TestLoadIntegrity)
#include "test_loadintegrity.moc"

// Messages that TCP delivers in pieces: each state knows the shortest message it can receive, waits for
// the rest, and then handles the pieces exactly as the whole message in one receipt.

#include "SessionRig.h"
#include "protocol/Messages.h"

#include <QSignalSpy>
#include <QTest>

namespace {

enum class Step
{
    Challenge,     // UtyAwaitChallenge: 9 bytes
    Result,        // UtyAwaitResult: 8 bytes
    LoadChallenge, // LoadAwaitChallenge: 8 bytes
    FiveAreas,     // LoadAwaitInfo: 180 bytes
    FourAreas,     // LoadAwaitInfo: 130 bytes
    Ok,            // Transferring: "OK" to the start command
};

void reach(SessionRig& rig, Step step)
{
    switch (step) {
    case Step::Challenge:
        rig.toUtyAwaitChallenge();
        return;
    case Step::Result:
        rig.toUtyAwaitResult();
        return;
    case Step::LoadChallenge:
        rig.toLoadAwaitChallenge();
        return;
    case Step::FiveAreas:
    case Step::FourAreas:
        rig.toLoadAwaitInfo();
        return;
    case Step::Ok:
        rig.toTransferring(QByteArray(2000, 'x'));
        return;
    }
}

QByteArray message(Step step)
{
    switch (step) {
    case Step::Challenge:
        return SessionRig::challenge();
    case Step::Result:
        return SessionRig::accepted();
    case Step::LoadChallenge:
        return SessionRig::loadChallenge();
    case Step::FiveAreas:
        return SessionRig::record(1, 0, true);
    case Step::FourAreas:
        return SessionRig::record(1, 0, false);
    case Step::Ok:
        return "OK";
    }
    return {};
}

void deliver(SessionRig& rig, Step step, const QByteArray& bytes)
{
    if (step == Step::Challenge || step == Step::Result)
        rig.uty.deliver(bytes);
    else
        rig.deboot.deliver(bytes);
}

struct Seen
{
    SessionState state;
    QByteArray msg;
    QList<QByteArray> utySent, debootSent;
    QByteArray ver4; // SSL label: untouched by a four-area record
};

Seen seen(SessionRig& rig)
{
    return {rig.state(), rig.msg(), rig.uty.sent, rig.deboot.sent, rig.model[El::VerLLabel].caption};
}

} // namespace

Q_DECLARE_METATYPE(Step)

class TestSessionAssembly : public QObject
{
    Q_OBJECT
private slots:
    void piecesAsWhole_data();
    void piecesAsWhole();
    void shortMessageWaits_data();
    void shortMessageWaits();
    void ngIsWhole_data();
    void ngIsWhole();
    void nothingBeyondTheCut();
    void pieceDroppedByAStateChange();
    void emptyReceiptKeepsThePiece();
};

void TestSessionAssembly::piecesAsWhole_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<int>("piece");
    const std::pair<const char*, Step> steps[] = {
        {"challenge", Step::Challenge},          {"login result", Step::Result},
        {"load challenge", Step::LoadChallenge}, {"five-area record", Step::FiveAreas},
        {"four-area record", Step::FourAreas},   {"OK", Step::Ok}};
    for (const auto& [name, step] : steps)
        for (int piece : {1, 3, 7, 64})
            QTest::addRow("%s in %d-byte pieces", name, piece) << step << piece;
}

void TestSessionAssembly::piecesAsWhole()
{
    QFETCH(Step, step);
    QFETCH(int, piece);
    const QByteArray whole = message(step);

    SessionRig one;
    reach(one, step);
    deliver(one, step, whole);
    const Seen expected = seen(one);

    SessionRig split;
    reach(split, step);
    for (qsizetype at = 0; at < whole.size(); at += piece)
        deliver(split, step, whole.mid(at, piece));
    // A four-area record that came in pieces is read after the quiet time.
    QTRY_COMPARE(split.state(), expected.state);
    const Seen got = seen(split);
    QCOMPARE(got.msg, expected.msg);
    QCOMPARE(got.utySent.size(), expected.utySent.size());
    QCOMPARE(got.debootSent, expected.debootSent);
    QCOMPARE(got.ver4, expected.ver4);
    QCOMPARE(split.session->rxBuf().first(whole.size() + 1), one.session->rxBuf().first(whole.size() + 1));
}

void TestSessionAssembly::shortMessageWaits_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<int>("bytes");
    QTest::newRow("8 of 9 challenge bytes") << Step::Challenge << 8;
    QTest::newRow("7 of 8 result bytes") << Step::Result << 7;
    QTest::newRow("7 of 8 load challenge bytes") << Step::LoadChallenge << 7;
    QTest::newRow("129 record bytes") << Step::FourAreas << 129;
    QTest::newRow("a single O") << Step::Ok << 1;
}

void TestSessionAssembly::shortMessageWaits()
{
    QFETCH(Step, step);
    QFETCH(int, bytes);
    SessionRig rig;
    reach(rig, step);
    const Seen before = seen(rig);
    deliver(rig, step, message(step).left(bytes));
    QTest::qWait(3 * SessionController::kRecordQuietMs);
    const Seen after = seen(rig);
    QCOMPARE(after.state, before.state);
    QCOMPARE(after.msg, before.msg);
    QCOMPARE(after.utySent.size(), before.utySent.size());
    QCOMPARE(after.debootSent, before.debootSent);
}

void TestSessionAssembly::ngIsWhole_data()
{
    QTest::addColumn<bool>("finishing");
    QTest::newRow("answer to a frame") << false;
    QTest::newRow("answer to the end marker") << true;
}

void TestSessionAssembly::ngIsWhole()
{
    QFETCH(bool, finishing);
    SessionRig rig;
    if (finishing)
        rig.toFinishing();
    else
        rig.toTransferring();
    rig.deboot.deliver("NG");
    QCOMPARE(Cp932::decode(rig.msg()), QString::fromUtf8(Msg::kLoadError));
    QVERIFY(!rig.session->loadFileOpen());
}

void TestSessionAssembly::nothingBeyondTheCut()
{
    SessionRig rig;
    rig.toLoadAwaitInfo();
    // A record in pieces that runs past the buffer: the first 1,030 bytes count, the rest is dropped.
    QByteArray rec = SessionRig::record(1, 0, true);
    rec.append(QByteArray(1000, 'z'));
    rig.deboot.deliver(rec.left(100));
    rig.deboot.deliver(rec.mid(100, 900));
    QCOMPARE(rig.state(), SessionState::Ready);
    rig.deboot.deliver(QByteArray(2000, 'y')); // a fresh receipt in Ready
    const QByteArrayView buf = rig.session->rxBuf();
    QCOMPARE(buf.size(), SessionController::kRxBufSize);
    QCOMPARE(buf[SessionController::kMaxReceipt], '\0');
    QCOMPARE(buf[SessionController::kMaxReceipt - 1], 'y');
}

void TestSessionAssembly::pieceDroppedByAStateChange()
{
    // Half a challenge, then the device closes: a new session starts from a clean buffer.
    SessionRig rig;
    rig.toUtyAwaitChallenge();
    rig.uty.deliver(SessionRig::challenge().left(4));
    rig.uty.peerClose();
    QCOMPARE(rig.state(), SessionState::Idle);
    rig.toUtyAwaitChallenge();
    rig.uty.deliver(SessionRig::challenge());
    QCOMPARE(rig.state(), SessionState::UtyAwaitResult);
}

void TestSessionAssembly::emptyReceiptKeepsThePiece()
{
    // An empty load-port receipt changes nothing: the piece held stays and the rest completes it.
    SessionRig rig;
    rig.toLoadAwaitChallenge();
    rig.deboot.deliver(SessionRig::loadChallenge().left(5));
    rig.deboot.deliver(QByteArray());
    rig.deboot.deliver(SessionRig::loadChallenge().mid(5));
    QCOMPARE(rig.state(), SessionState::LoadAwaitInfo);
    QCOMPARE(rig.deboot.sent.last(), LoadPort::digest(SessionRig::loadChallenge()));
}

QTEST_GUILESS_MAIN(TestSessionAssembly)
#include "test_sessionassembly.moc"

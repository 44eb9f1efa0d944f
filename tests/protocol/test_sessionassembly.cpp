// Messages that TCP delivers in pieces: each state knows the message it awaits, waits for the rest, and
// then handles the pieces exactly as the whole message in one receipt, however they were cut and however
// long the pause between them (up to the quiet time, after which a message is taken as it stands).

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
    EndAnswer,     // Finishing: the record that answers the end marker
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
    case Step::EndAnswer:
        rig.toFinishing();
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
    case Step::EndAnswer:
        return SessionRig::record(1, 1, true);
    }
    return {};
}

// Time passes on the session's clock; its tick runs as the window's timer or the fleet's ticker would.
void wait(SessionRig& rig, qint64 ms)
{
    rig.now += ms;
    rig.session->Timer1Timer();
}

// Long enough for anything still held to be taken as it stands.
void settle(SessionRig& rig)
{
    wait(rig, SessionController::kQuietMs + 1);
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
    void cutAnywhereAfterAnyPause_data();
    void cutAnywhereAfterAnyPause();
    void shortMessageWaits_data();
    void shortMessageWaits();
    void wrongPeerAtOnce();
    void recordFormLearnt();
    void unaskedBytesNeverGlued();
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
        {"four-area record", Step::FourAreas},   {"OK", Step::Ok},
        {"end marker's answer", Step::EndAnswer}};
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
    settle(one); // a four-area record of a device not known yet is read after the quiet time
    const Seen expected = seen(one);

    SessionRig split;
    reach(split, step);
    for (qsizetype at = 0; at < whole.size(); at += piece)
        deliver(split, step, whole.mid(at, piece));
    settle(split);
    QCOMPARE(split.state(), expected.state);
    const Seen got = seen(split);
    QCOMPARE(got.msg, expected.msg);
    QCOMPARE(got.utySent.size(), expected.utySent.size());
    QCOMPARE(got.debootSent, expected.debootSent);
    QCOMPARE(got.ver4, expected.ver4);
    QCOMPARE(split.session->rxBuf().first(whole.size() + 1), one.session->rxBuf().first(whole.size() + 1));
}

// Every message of a version-up cut in two at every byte, with the second piece 0, 50 or 400 ms late:
// always read as the whole message.
void TestSessionAssembly::cutAnywhereAfterAnyPause_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<int>("cut");
    QTest::addColumn<int>("gapMs");
    const std::pair<const char*, Step> steps[] = {
        {"challenge", Step::Challenge},          {"login result", Step::Result},
        {"load challenge", Step::LoadChallenge}, {"five-area record", Step::FiveAreas},
        {"four-area record", Step::FourAreas},   {"OK", Step::Ok},
        {"end marker's answer", Step::EndAnswer}};
    for (const auto& [name, step] : steps)
        for (int cut = 1; cut < message(step).size(); ++cut)
            for (int gap : {0, 50, 400})
                QTest::addRow("%s cut at %d, %d ms", name, cut, gap) << step << cut << gap;
}

void TestSessionAssembly::cutAnywhereAfterAnyPause()
{
    QFETCH(Step, step);
    QFETCH(int, cut);
    QFETCH(int, gapMs);
    const QByteArray whole = message(step);

    SessionRig one;
    reach(one, step);
    deliver(one, step, whole);
    settle(one);
    const Seen expected = seen(one);

    SessionRig split;
    reach(split, step);
    deliver(split, step, whole.left(cut));
    for (int waited = 0; waited < gapMs; waited += 100)
        wait(split, std::min(100, gapMs - waited)); // the ticks a real clock would give meanwhile
    deliver(split, step, whole.mid(cut));
    settle(split);
    const Seen got = seen(split);
    QCOMPARE(got.state, expected.state);
    QCOMPARE(got.msg, expected.msg);
    QCOMPARE(got.utySent.size(), expected.utySent.size());
    QCOMPARE(got.debootSent, expected.debootSent);
    QCOMPARE(got.ver4, expected.ver4);
    QCOMPARE(split.session->lastRecord().designated, one.session->lastRecord().designated);
    QCOMPARE(split.session->lastRecord().areas, one.session->lastRecord().areas);
}

// A short message waits out the quiet time for the rest, then is taken as it stands and judged by its
// state's own rule, long before any reply time-out.
void TestSessionAssembly::shortMessageWaits_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<SessionState>("then");
    QTest::addColumn<QString>("message");
    QTest::newRow("8 of 9 challenge bytes")
        << Step::Challenge << 8 << SessionState::Idle << QString::fromUtf8(Msg::kWrongPeer);
    QTest::newRow("7 of 8 result bytes")
        << Step::Result << 7 << SessionState::Idle << QString::fromUtf8(Msg::kWrongPeer);
    QTest::newRow("7 of 8 load challenge bytes")
        << Step::LoadChallenge << 7 << SessionState::Idle << QString::fromUtf8(Msg::kWrongPeer0);
    // Shown as the device sent it, and said to be short.
    QTest::newRow("129 record bytes")
        << Step::FourAreas << 129 << SessionState::Ready << QString::fromUtf8(Msg::kConnected);
    QTest::newRow("a single O") << Step::Ok << 1 << SessionState::Transferring
                                << QString::fromUtf8(Msg::kLoadError);
    QTest::newRow("100 bytes for the end marker")
        << Step::EndAnswer << 100 << SessionState::Transferring << QString::fromUtf8(Msg::kLoadError);
}

void TestSessionAssembly::shortMessageWaits()
{
    QFETCH(Step, step);
    QFETCH(int, bytes);
    QFETCH(SessionState, then);
    QFETCH(QString, message);
    SessionRig rig;
    reach(rig, step);
    const Seen before = seen(rig);
    deliver(rig, step, ::message(step).left(bytes));
    wait(rig, SessionController::kQuietMs - 100);
    const Seen during = seen(rig);
    QCOMPARE(during.state, before.state);
    QCOMPARE(during.msg, before.msg);
    QCOMPARE(during.utySent.size(), before.utySent.size());
    QCOMPARE(during.debootSent, before.debootSent);

    wait(rig, 200);
    QCOMPARE(rig.state(), then);
    QCOMPARE(Cp932::decode(rig.msg()), message);
    if (step == Step::FourAreas) {
        QCOMPARE(rig.session->lastRecord().length, bytes);
        QVERIFY(rig.session->lastRecord().isShort());
    }
    // A wrong answer to the end marker never resets the CPU.
    QVERIFY(!rig.deboot.sent.contains(LoadPort::cpuReset()));
}

void TestSessionAssembly::wrongPeerAtOnce()
{
    // Eight bytes of a load-port challenge on the utility port: their check bytes can never make a
    // utility challenge, so no wait.
    SessionRig rig;
    rig.toUtyAwaitChallenge();
    rig.uty.deliver(SessionRig::loadChallenge());
    QCOMPARE(rig.state(), SessionState::Idle);
    QCOMPARE(Cp932::decode(rig.msg()), QString::fromUtf8(Msg::kWrongPeer));
}

void TestSessionAssembly::recordFormLearnt()
{
    // A four-area device: its first record waits out the quiet time, every later one is read at once.
    SessionRig rig;
    rig.toLoadAwaitInfo();
    rig.deboot.deliver(SessionRig::record(1, 1, false));
    QCOMPARE(rig.state(), SessionState::LoadAwaitInfo);
    settle(rig);
    QCOMPARE(rig.state(), SessionState::Ready);
    QCOMPARE(rig.session->recordForm(), SessionController::RecordForm::Four);
    QCOMPARE(rig.session->lastRecord().areas, 4);
    rig.session->designateArea(2);
    rig.deboot.deliver(SessionRig::record(2, 1, false));
    QCOMPARE(rig.session->lastRecord().designated, 2);

    // A later session to the same device starts from what was learnt.
    SessionRig again;
    again.session->setRecordForm(SessionController::RecordForm::Four);
    again.toReady(SessionRig::record(1, 1, false));
    QCOMPARE(again.state(), SessionState::Ready);

    // A five-area record whose first 130 bytes hold text where the four-area form has its areas is never
    // taken for one, whatever the pause.
    SessionRig five;
    five.toLoadAwaitInfo();
    const QByteArray rec = SessionRig::record(1, 2, true);
    five.deboot.deliver(rec.left(130));
    wait(five, 600);
    QCOMPARE(five.state(), SessionState::LoadAwaitInfo);
    five.deboot.deliver(rec.mid(130));
    QCOMPARE(five.state(), SessionState::Ready);
    QCOMPARE(five.session->lastRecord().areas, 5);
    QCOMPARE(five.session->lastRecord().running, 2);
}

void TestSessionAssembly::unaskedBytesNeverGlued()
{
    // Bytes nobody asked for arrive in Ready; the start command's "OK" that follows is read alone.
    SessionRig rig;
    rig.toReady(SessionRig::record(0, 0));
    rig.deboot.deliver(QByteArray(50, 'z'));
    rig.prompts.nextFile = rig.writeFile(QStringLiteral("NEW.A02"), QByteArray(100, 'x'));
    rig.session->SelectButtonClick();
    rig.session->LoadButtonClick();
    rig.deboot.deliver("OK");
    rig.session->Timer1Timer(); // the first frame goes out on the tick
    QVERIFY(rig.deboot.sent.last().startsWith("\xAA\xAA"));
    QCOMPARE(rig.state(), SessionState::Transferring);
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

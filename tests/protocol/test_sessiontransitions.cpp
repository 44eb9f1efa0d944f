// Every (state, event) row of the session's transition table, driven through scripted sockets.
#include "SessionRig.h"
#include "protocol/Messages.h"

#include <QTest>

namespace {

// The states a row can begin from; reach() turns each value into one SessionRig call. Fresh calls
// nothing, and IdleConnecting only calls connect(), so no socket event has reached the session
// yet.
enum class Start
{
    Fresh,
    IdleConnecting,
    UtyAwaitChallenge,
    UtyAwaitResult,
    LoadConnecting,
    LoadAwaitChallenge,
    LoadAwaitInfo,
    Ready,
    Transferring,
    Finishing,
};

// The single stimulus a row applies. Each value is one peer-side action on the utility (uty) or
// load (deboot) scripted socket, or the operator's disconnect click.
enum class Event
{
    UtyConnected,
    UtyRefused,
    UtyData,
    UtyPeerClose,
    UtyError,
    DebootConnected,
    DebootRefused,
    DebootData,
    DebootPeerClose,
    DebootError,
    Disconnect,
};

// Drives a newly built rig to the row's starting state. table() snapshots the rig after this, so
// messages, closes and sends made on the way are not counted against the row.
void reach(SessionRig& rig, Start start)
{
    switch (start) {
    case Start::Fresh:
        break;
    case Start::IdleConnecting:
        rig.connect();
        break;
    case Start::UtyAwaitChallenge:
        rig.toUtyAwaitChallenge();
        break;
    case Start::UtyAwaitResult:
        rig.toUtyAwaitResult();
        break;
    case Start::LoadConnecting:
        rig.toLoadConnecting();
        break;
    case Start::LoadAwaitChallenge:
        rig.toLoadAwaitChallenge();
        break;
    case Start::LoadAwaitInfo:
        rig.toLoadAwaitInfo();
        break;
    case Start::Ready:
        rig.toReady();
        break;
    case Start::Transferring:
        rig.toTransferring();
        break;
    case Start::Finishing:
        rig.toFinishing();
        break;
    }
}

// Applies exactly one event. Only the two data events read the payload; the other rows pass an
// empty QByteArray that is ignored. Disconnect goes through the session's button handler, not
// through either socket.
void fire(SessionRig& rig, Event event, const QByteArray& payload)
{
    switch (event) {
    case Event::UtyConnected:
        rig.uty.accept();
        break;
    case Event::UtyRefused:
        rig.uty.refuse();
        break;
    case Event::UtyData:
        rig.uty.deliver(payload);
        break;
    case Event::UtyPeerClose:
        rig.uty.peerClose();
        break;
    case Event::UtyError:
        rig.uty.raiseError();
        break;
    case Event::DebootConnected:
        rig.deboot.accept();
        break;
    case Event::DebootRefused:
        rig.deboot.refuse();
        break;
    case Event::DebootData:
        rig.deboot.deliver(payload);
        break;
    case Event::DebootPeerClose:
        rig.deboot.peerClose();
        break;
    case Event::DebootError:
        rig.deboot.raiseError();
        break;
    case Event::Disconnect:
        rig.session->DisconnectButtonClick();
        break;
    }
}

} // namespace

// These declarations let Start, Event and SessionState be stored in QTest data columns and read
// back with QFETCH.
Q_DECLARE_METATYPE(Start)
Q_DECLARE_METATYPE(Event)
Q_DECLARE_METATYPE(SessionState)

class TestSessionTransitions : public QObject
{
    Q_OBJECT
private slots:
    void table_data();
    void table();
};

// Each row names a start state, an event and its payload, then the expected outcome: the next
// state, the message line, what changed on each port, and whether the connect button ends enabled.
void TestSessionTransitions::table_data()
{
    QTest::addColumn<Start>("start");
    QTest::addColumn<Event>("event");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<SessionState>("next");
    QTest::addColumn<QString>("message"); // empty: the message line is unchanged
    // These three counts are increases caused by the event alone, because table() subtracts the
    // values read right after reach().
    QTest::addColumn<int>("utyCloses");
    QTest::addColumn<int>("debootCloses");
    QTest::addColumn<int>("debootConnects");
    QTest::addColumn<QByteArray>("utySent");    // hex of what went to the utility port, "-" for nothing
    QTest::addColumn<QByteArray>("debootSent"); // hex of what went to the load port, "-" for nothing
    // The expected enabled flag of the connect button in the rig's model once the event has been
    // handled.
    QTest::addColumn<bool>("connectEnabled");

    using S = SessionState;
    // An empty expected message makes table() require that the message bytes are unchanged. Every
    // other expected text is built from a Msg constant read as UTF-8.
    const QString none;
    const QString disc = QString::fromUtf8(Msg::kDisconnected);
    const QString peer = QString::fromUtf8(Msg::kWrongPeer);
    const QString peer0 = QString::fromUtf8(Msg::kWrongPeer0);
    // Sentinels read by the check lambda in table(). "-" requires no send, and "*" requires
    // exactly one send of any bytes. Any other value must equal the lower-case hex of the single
    // send.
    const QByteArray nothing = "-";
    const QByteArray any = "*"; // something was sent; its bytes are checked elsewhere
    // Incoming data for the rows where the session refuses data in that state; each of those rows
    // ends in Idle.
    const QByteArray garbage = "\x01\x02\x03\x04\x05";
    // Starts from the rig's valid challenge and flips the low bit of byte 4. The length stays the
    // same, so only the content check can refuse it.
    QByteArray brokenChallenge = SessionRig::challenge();
    brokenChallenge[4] = char(brokenChallenge[4] ^ 1); // byte 4 not the complement of byte 0
    // A login result reporting PasswordWrong; the row that uses it expects Idle and the
    // kPasswordWrong text.
    const QByteArray wrongPassword = Login::buildResult(Login::Result::PasswordWrong, {9, 9, 9, 9});
    // The rig's device record with both arguments 0. It is fed in LoadAwaitInfo, Ready and
    // Finishing, with a different expected outcome in each.
    const QByteArray record = SessionRig::record(0, 0);

    // Utility port
    QTest::newRow("connected in Idle")
        << Start::IdleConnecting << Event::UtyConnected << QByteArray() << S::UtyAwaitChallenge << none << 0
        << 0 << 0 << nothing << nothing << false;
    // One utility close is expected because FakeSocket::refuse() calls Close() itself after the
    // connected event carrying ECONNREFUSED; the connect button comes back enabled.
    QTest::newRow("refused connection") << Start::IdleConnecting << Event::UtyRefused << QByteArray()
                                        << S::Idle << disc << 1 << 0 << 0 << nothing << nothing << true;
    // A connected event in UtyAwaitResult changes nothing: state, message, counts and sends all
    // stay as they were.
    QTest::newRow("connected in another state")
        << Start::UtyAwaitResult << Event::UtyConnected << QByteArray() << S::UtyAwaitResult << none << 0 << 0
        << 0 << nothing << nothing << false;
    // Exactly one reply goes out on the utility port and nothing on the load port; the button
    // stays disabled while the login goes on.
    QTest::newRow("challenge accepted")
        << Start::UtyAwaitChallenge << Event::UtyData << SessionRig::challenge() << S::UtyAwaitResult << none
        << 0 << 0 << 0 << any << nothing << false;
    QTest::newRow("challenge refused") << Start::UtyAwaitChallenge << Event::UtyData << brokenChallenge
                                       << S::Idle << peer << 1 << 0 << 0 << nothing << nothing << true;
    // One event closes the utility port once and starts one load-port connect, so the session
    // moves straight on to LoadConnecting.
    QTest::newRow("login accepted: chain to LoadConnecting")
        << Start::UtyAwaitResult << Event::UtyData << SessionRig::accepted() << S::LoadConnecting << none << 1
        << 0 << 1 << nothing << nothing << false;
    QTest::newRow("login refused") << Start::UtyAwaitResult << Event::UtyData << wrongPassword << S::Idle
                                   << QString::fromUtf8(Msg::kPasswordWrong) << 1 << 0 << 0 << nothing
                                   << nothing << true;
    // Expects Idle with the wrong-peer text, yet no close on either port and a connect button
    // still disabled.
    QTest::newRow("utility data in Ready") << Start::Ready << Event::UtyData << garbage << S::Idle << peer
                                           << 0 << 0 << 0 << nothing << nothing << false;
    // An empty read keeps the state but shows the disconnected text and enables the button, with
    // no close counted.
    QTest::newRow("empty utility receipt")
        << Start::UtyAwaitChallenge << Event::UtyData << QByteArray() << S::UtyAwaitChallenge << disc << 0
        << 0 << 0 << nothing << nothing << true;
    QTest::newRow("device closes utility") << Start::UtyAwaitChallenge << Event::UtyPeerClose << QByteArray()
                                           << S::Idle << disc << 0 << 0 << 0 << nothing << nothing << true;
    // The error leaves the state at UtyAwaitResult while the message and button change; the
    // disconnect row below expects the same outcome.
    QTest::newRow("utility error") << Start::UtyAwaitResult << Event::UtyError << QByteArray()
                                   << S::UtyAwaitResult << disc << 0 << 0 << 0 << nothing << nothing << true;
    QTest::newRow("disconnect in utility phase")
        << Start::UtyAwaitResult << Event::Disconnect << QByteArray() << S::UtyAwaitResult << disc << 0 << 0
        << 0 << nothing << nothing << true;

    // Load port
    QTest::newRow("load connected") << Start::LoadConnecting << Event::DebootConnected << QByteArray()
                                    << S::LoadAwaitChallenge << none << 0 << 0 << 0 << nothing << nothing
                                    << false;
    // A load-port connected event while the utility port is still connecting gives the same result
    // as the utility connect row.
    QTest::newRow("load connected in Idle")
        << Start::IdleConnecting << Event::DebootConnected << QByteArray() << S::UtyAwaitChallenge << none
        << 0 << 0 << 0 << nothing << nothing << false;
    QTest::newRow("load refused") << Start::LoadConnecting << Event::DebootRefused << QByteArray() << S::Idle
                                  << disc << 0 << 1 << 0 << nothing << nothing << true;
    // Load data before the load challenge is expected shows the kWrongPeer0 text. From
    // LoadConnecting it closes the load port once and enables the button; the next row, from the
    // utility phase, closes nothing and leaves the button disabled.
    QTest::newRow("load data in LoadConnecting")
        << Start::LoadConnecting << Event::DebootData << garbage << S::Idle << peer0 << 0 << 1 << 0 << nothing
        << nothing << true;
    QTest::newRow("load data in UtyAwaitChallenge")
        << Start::UtyAwaitChallenge << Event::DebootData << garbage << S::Idle << peer0 << 0 << 0 << 0
        << nothing << nothing << false;
    // Exactly one reply goes out on the load port.
    QTest::newRow("load challenge accepted")
        << Start::LoadAwaitChallenge << Event::DebootData << SessionRig::loadChallenge() << S::LoadAwaitInfo
        << none << 0 << 0 << 0 << nothing << any << false;
    // An eight-byte payload that the session refuses: one load-port close, the kWrongPeer0 text
    // and Idle.
    QTest::newRow("load challenge broken")
        << Start::LoadAwaitChallenge << Event::DebootData << QByteArray("\x00\x01\x02\x03\xEE\xEF\xEC\x00", 8)
        << S::Idle << peer0 << 0 << 1 << 0 << nothing << nothing << true;
    // The first seven bytes of the payload above. A read shorter than a challenge is held and not
    // refused, so the state and message stay unchanged.
    QTest::newRow("load challenge short: waits for the rest")
        << Start::LoadAwaitChallenge << Event::DebootData << QByteArray("\x00\x01\x02\x03\xEE\xEF\xEC", 7)
        << S::LoadAwaitChallenge << none << 0 << 0 << 0 << nothing << nothing << false;
    // Only this row and the Finishing row turn a record into Ready; in Ready, a second record and
    // an empty read change nothing.
    QTest::newRow("device record accepted")
        << Start::LoadAwaitInfo << Event::DebootData << record << S::Ready
        << QString::fromUtf8(Msg::kConnected) << 0 << 0 << 0 << nothing << nothing << false;
    QTest::newRow("record again in Ready") << Start::Ready << Event::DebootData << record << S::Ready << none
                                           << 0 << 0 << 0 << nothing << nothing << false;
    QTest::newRow("empty load receipt") << Start::Ready << Event::DebootData << QByteArray() << S::Ready
                                        << none << 0 << 0 << 0 << nothing << nothing << false;
    // "OK" keeps the session in Transferring and sets the progress line to 100%.
    QTest::newRow("OK in Transferring")
        << Start::Transferring << Event::DebootData << QByteArray("OK") << S::Transferring
        << QStringLiteral("ロード中です。 100%") << 0 << 0 << 0 << nothing << nothing << false;
    QTest::newRow("NG in Transferring")
        << Start::Transferring << Event::DebootData << QByteArray("NG") << S::Transferring
        << QString::fromUtf8(Msg::kLoadError) << 0 << 0 << 0 << nothing << nothing << false;
    // Finishing ends in Ready with kLoadDone after exactly one load-port send, whose hex must be
    // cc03.
    QTest::newRow("record in Finishing")
        << Start::Finishing << Event::DebootData << record << S::Ready << QString::fromUtf8(Msg::kLoadDone)
        << 0 << 0 << 0 << nothing << QByteArray("cc03") << false;
    // "NG" during Finishing goes back to Transferring and shows kLoadError, the same as "NG" in
    // Transferring.
    QTest::newRow("NG in Finishing") << Start::Finishing << Event::DebootData << QByteArray("NG")
                                     << S::Transferring << QString::fromUtf8(Msg::kLoadError) << 0 << 0 << 0
                                     << nothing << nothing << false;
    // No close is counted in these four rows: FakeSocket::peerClose() marks the socket closed
    // without calling Close(), and a later Close() on a closed socket counts nothing.
    QTest::newRow("device closes in LoadAwaitChallenge")
        << Start::LoadAwaitChallenge << Event::DebootPeerClose << QByteArray() << S::Idle << disc << 0 << 0
        << 0 << nothing << nothing << true;
    QTest::newRow("device closes in Ready") << Start::Ready << Event::DebootPeerClose << QByteArray()
                                            << S::Idle << disc << 0 << 0 << 0 << nothing << nothing << true;
    QTest::newRow("device closes in Transferring")
        << Start::Transferring << Event::DebootPeerClose << QByteArray() << S::Idle << disc << 0 << 0 << 0
        << nothing << nothing << true;
    QTest::newRow("device closes in Finishing")
        << Start::Finishing << Event::DebootPeerClose << QByteArray() << S::Idle << disc << 0 << 0 << 0
        << nothing << nothing << true;
    // A load-port error and the operator's disconnect both end in Idle with exactly one load-port
    // close.
    QTest::newRow("load error event") << Start::Ready << Event::DebootError << QByteArray() << S::Idle << disc
                                      << 0 << 1 << 0 << nothing << nothing << true;
    QTest::newRow("disconnect in Ready") << Start::Ready << Event::Disconnect << QByteArray() << S::Idle
                                         << disc << 0 << 1 << 0 << nothing << nothing << true;
    QTest::newRow("disconnect in Transferring")
        << Start::Transferring << Event::Disconnect << QByteArray() << S::Idle << disc << 0 << 1 << 0
        << nothing << nothing << true;
}

void TestSessionTransitions::table()
{
    QFETCH(Start, start);
    QFETCH(Event, event);
    QFETCH(QByteArray, payload);
    QFETCH(SessionState, next);
    QFETCH(QString, message);
    QFETCH(int, utyCloses);
    QFETCH(int, debootCloses);
    QFETCH(int, debootConnects);
    QFETCH(QByteArray, utySent);
    QFETCH(QByteArray, debootSent);
    QFETCH(bool, connectEnabled);

    // Each row gets its own rig, so rows share no sockets, counters or session state.
    SessionRig rig;
    reach(rig, start);
    // The message and counters are snapshotted here because reach() may already have closed ports,
    // sent bytes or changed the message.
    const QByteArray before = rig.msg();
    const int utyClosed = rig.uty.closes, debootClosed = rig.deboot.closes,
              debootConnected = rig.deboot.connects;
    // The current list sizes become offsets, so the check looks only at sends made during the
    // event.
    const qsizetype utyCount = rig.uty.sent.size(), debootCount = rig.deboot.sent.size();

    fire(rig, event, payload);

    QCOMPARE(rig.state(), next);
    // With an expected text, the message bytes are decoded from CP932 before comparing; with none,
    // the raw bytes must match the snapshot.
    if (message.isEmpty())
        QCOMPARE(rig.msg(), before);
    else
        QCOMPARE(Cp932::decode(rig.msg()), message);
    QCOMPARE(rig.uty.closes - utyClosed, utyCloses);
    QCOMPARE(rig.deboot.closes - debootClosed, debootCloses);
    QCOMPARE(rig.deboot.connects - debootConnected, debootConnects);
    // Example: two sends before the event and three after leave one entry in now, so "*" passes,
    // "-" fails, and a hex value must match that entry.
    auto check = [](const QList<QByteArray>& sent, qsizetype before, const QByteArray& expect) {
        const QList<QByteArray> now = sent.mid(before);
        if (expect == "-")
            return now.isEmpty();
        if (expect == "*")
            return now.size() == 1;
        return now.size() == 1 && now.first().toHex() == expect;
    };
    QVERIFY2(check(rig.uty.sent, utyCount, utySent), "utility port sends");
    QVERIFY2(check(rig.deboot.sent, debootCount, debootSent), "load port sends");
    QCOMPARE(rig.model[El::ConnectButton].enabled, connectEnabled);
    // Teardowns never leave a load file held.
    if (next == SessionState::Idle)
        QVERIFY(!rig.session->loadFileOpen());
}

// Runs the test without a GUI application object, since nothing here needs widgets.
QTEST_GUILESS_MAIN(TestSessionTransitions)
#include "test_sessiontransitions.moc"

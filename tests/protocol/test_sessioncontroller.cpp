// The session controller's own mechanisms: the receive buffer, the send tick, the wait bound, the
// connection start (numeric and through the name server), and ending the program.
#include "SessionRig.h"
#include "protocol/Messages.h"

#include <QSignalSpy>
#include <QTest>
#include <arpa/inet.h>
#include <cerrno>

class TestSessionController : public QObject
{
    Q_OBJECT
private slots:
    void startUpScreen();
    void longReceiptIsCutAtTheBuffer();
    void shortReceiptReadsZerosBehindIt();
    void tickSendsOnlyWhileTransferring();
    void everyResetClearsTheTick_data();
    void everyResetClearsTheTick();
    void waitBoundBeforeReady_data();
    void waitBoundBeforeReady();
    void noBoundFromReadyOn();
    void numericConnect_data();
    void numericConnect();
    void refusedAddresses_data();
    void refusedAddresses();
    void nameServerPath_data();
    void nameServerPath();
    void lateDnsAnswerAfterTimeoutIsIgnored();
    void immediateConnectFailure_data();
    void immediateConnectFailure();
    void endButtonDuringSession();
    void closeWithoutSession();
    void sendPendingPicksSocketByState();
    void detailsPanel();
};

void TestSessionController::startUpScreen()
{
    SessionRig rig;
    QCOMPARE(rig.model[El::CallAddrEdit].text, QStringLiteral("192.168.10.1"));
    QCOMPARE(rig.model[El::PortEdit].text, QStringLiteral("9100"));
    QCOMPARE(rig.model[El::Edit1].text, QStringLiteral("admin"));
    QCOMPARE(rig.model[El::MaskEdit2].text, QStringLiteral("tulip"));
    QCOMPARE(rig.model[El::DnsEdit].text, QString());
    QCOMPARE(Cp932::decode(rig.msg()), QString::fromUtf8(Msg::kSpecifyAddress));
    QVERIFY(rig.model[El::MsgLabel].visible);
    QVERIFY(rig.model[El::PanelStep1].visible);
    QVERIFY(!rig.model[El::PanelStep2].visible);
    QVERIFY(!QFile::exists(rig.settingsPath)); // nothing is created at start
}

// Sends a 1100-byte receipt while Ready. The receive buffer keeps the first 1030 bytes and ends in
// one zero byte, which makes 1031 in all. The other 70 bytes are dropped, and the session stays
// Ready instead of treating the overflow as an error.
void TestSessionController::longReceiptIsCutAtTheBuffer()
{
    SessionRig rig;
    rig.toReady();
    QByteArray big(1100, '\x5A');
    rig.deboot.deliver(big);
    const QByteArrayView buf = rig.session->rxBuf();
    // 1031 is 1030 data bytes plus the trailing zero byte checked two lines below.
    QCOMPARE(buf.size(), 1031);
    QCOMPARE(buf.first(1030), QByteArrayView(big).first(1030));
    QCOMPARE(buf[1030], '\0');
    QCOMPARE(rig.state(), SessionState::Ready);
}

// A full 1030-byte receipt of 0x7F first fills the buffer. A 2-byte receipt must then leave only
// zeros behind its own bytes, so each receipt clears the buffer and never just overwrites its
// front.
void TestSessionController::shortReceiptReadsZerosBehindIt()
{
    SessionRig rig;
    rig.toReady();
    rig.deboot.deliver(QByteArray(1030, '\x7F'));
    rig.deboot.deliver(QByteArray("\x01\x02", 2));
    const QByteArrayView buf = rig.session->rxBuf();
    QCOMPARE(buf[0], '\x01');
    QCOMPARE(buf[1], '\x02');
    // The loop runs to buf.size(), so it also covers the trailing byte at index 1030.
    for (int i = 2; i < buf.size(); ++i)
        QCOMPARE(buf[i], '\0');
}

// Checks that one tick sends at most one pending frame, and only after the device's reply has
// armed sendOnTick.
void TestSessionController::tickSendsOnlyWhileTransferring()
{
    SessionRig rig;
    rig.toTransferring(QByteArray(100, 'x'));
    rig.deboot.deliver("OK"); // the first frame always waits for the tick
    QVERIFY(rig.session->sendOnTick());
    // This counts every frame sent so far, including those of the rig's own steps, so the checks
    // below are relative to it.
    const qsizetype before = rig.deboot.sent.size();
    rig.session->Timer1Timer();
    QCOMPARE(rig.deboot.sent.size(), before + 1);
    // Only the first four bytes of the frame are compared, as hex.
    QCOMPARE(rig.deboot.sent.last().left(4).toHex(), QByteArray("aaaa0001"));
    rig.session->Timer1Timer(); // nothing more is pending
    QCOMPARE(rig.deboot.sent.size(), before + 1);
}

// Four ways a transfer can end. Each row's number only selects a branch of the switch in
// everyResetClearsTheTick.
void TestSessionController::everyResetClearsTheTick_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("disconnect button") << 0;
    QTest::newRow("device closes") << 1;
    QTest::newRow("load error") << 2;
    QTest::newRow("new load start") << 3;
}

// After each kind of reset, sendOnTick must be false and a later tick must send nothing, even
// though most of the 5000 bytes were still unsent.
void TestSessionController::everyResetClearsTheTick()
{
    QFETCH(int, how);
    SessionRig rig;
    // The payload is longer than the 100 bytes used in tickSendsOnlyWhileTransferring.
    rig.toTransferring(QByteArray(5000, 'x'));
    rig.deboot.deliver("OK");
    QVERIFY(rig.session->sendOnTick());
    switch (how) {
    case 0:
        rig.session->DisconnectButtonClick();
        break;
    case 1:
        rig.deboot.peerClose();
        break;
    case 2:
        // the tick is still pending; a second reply is not due, so force the error through a restart
        rig.session->Timer1Timer();
        rig.deboot.deliver("NG");
        rig.deboot.deliver("OK"); // after a load error no frame follows
        break;
    case 3:
        rig.session->LoadButtonClick();
        break;
    }
    // This is taken after the reset, so any frame the reset itself sends is not counted against
    // the tick.
    const qsizetype before = rig.deboot.sent.size();
    QVERIFY(!rig.session->sendOnTick());
    rig.session->Timer1Timer();
    QCOMPARE(rig.deboot.sent.size(), before);
}

// Every stage before Ready that the rig can reach. The numbers only select branches in
// waitBoundBeforeReady, and the missing values are not used here.
void TestSessionController::waitBoundBeforeReady_data()
{
    QTest::addColumn<int>("stage");
    QTest::newRow("connecting") << 0;
    QTest::newRow("UtyAwaitChallenge") << 1;
    QTest::newRow("UtyAwaitResult") << 2;
    QTest::newRow("LoadConnecting") << 4;
    QTest::newRow("LoadAwaitChallenge") << 5;
    QTest::newRow("LoadAwaitInfo") << 6;
    QTest::newRow("name lookup") << 10;
}

// Each early stage survives 29,900 time units and falls back to Idle at 30,100.
// lateDnsAnswerAfterTimeoutIsIgnored shows that exactly 30,000 already fires. When the bound
// fires, both sockets close, the buttons return to their start state, and a name lookup is
// cancelled.
void TestSessionController::waitBoundBeforeReady()
{
    QFETCH(int, stage);
    SessionRig rig;
    // A name server is set so the "name lookup" row takes the name path instead of being refused.
    // The numeric rows do not use it.
    rig.model.setText(El::DnsEdit, QStringLiteral("127.0.0.1"));
    switch (stage) {
    case 0:
        rig.connect();
        break;
    case 1:
        rig.toUtyAwaitChallenge();
        break;
    case 2:
        rig.toUtyAwaitResult();
        break;
    case 4:
        rig.toLoadConnecting();
        break;
    case 5:
        rig.toLoadAwaitChallenge();
        break;
    case 6:
        rig.toLoadAwaitInfo();
        break;
    case 10:
        rig.connect(QStringLiteral("device1"));
        break;
    }
    // Keeps the stage's own state, so the first check proves that nothing changed before the
    // bound.
    const SessionState reached = rig.state();
    // 29,900 is just under the bound, and the next 200 take it to 30,100, just past it.
    rig.now += 29'900;
    rig.session->Timer1Timer();
    QCOMPARE(rig.state(), reached);
    rig.now += 200;
    rig.session->Timer1Timer();
    QCOMPARE(rig.state(), SessionState::Idle);
    QCOMPARE(Cp932::decode(rig.msg()), QString::fromUtf8(Msg::kNoResponse));
    QVERIFY(rig.model[El::ConnectButton].enabled);
    QVERIFY(!rig.model[El::DisconnectButton].enabled);
    QCOMPARE(rig.uty.State(), wsClosed);
    QCOMPARE(rig.deboot.State(), wsClosed);
    // Only the name-lookup stage has a query to cancel. Testing for more than zero allows repeated
    // cancel calls.
    if (stage == 10)
        QVERIFY(rig.dns.cancels > 0);
}

// An hour's worth (3,600,000) past the bound leaves Ready and Transferring untouched, so the bound
// applies only before Ready.
void TestSessionController::noBoundFromReadyOn()
{
    SessionRig rig;
    rig.toReady();
    rig.now += 3'600'000;
    rig.session->Timer1Timer();
    QCOMPARE(rig.state(), SessionState::Ready);

    SessionRig silent; // a transfer whose reply never comes waits for the operator
    // No reply is ever delivered to this transfer's frame.
    silent.toTransferring();
    silent.now += 3'600'000;
    silent.session->Timer1Timer();
    QCOMPARE(silent.state(), SessionState::Transferring);
    QCOMPARE(silent.deboot.State(), wsConnected);
}

// utyTarget is what the utility socket is given: the address with its typed port, or 9000 when
// none is typed. Leading zeros of the port are dropped, while zero-padded address groups pass
// through as typed. 32767 is the largest port accepted; refusedAddresses shows 32768 refused.
void TestSessionController::numericConnect_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("utyTarget");
    QTest::newRow("default port") << "192.168.10.1"
                                  << "192.168.10.1:9000";
    QTest::newRow("port 8000") << "192.168.10.1:8000"
                               << "192.168.10.1:8000";
    QTest::newRow("leading zeros") << "127.0.0.1:00080"
                                   << "127.0.0.1:80";
    QTest::newRow("largest port") << "127.0.0.1:32767"
                                  << "127.0.0.1:32767";
    QTest::newRow("zero-padded groups as typed") << "001.002.003.004"
                                                 << "001.002.003.004:9000";
}

// PortEdit is set to 9200 to show it feeds only the load socket. The port in the address, or 9000,
// goes to the utility socket, and the load socket gets the host part alone.
void TestSessionController::numericConnect()
{
    QFETCH(QString, address);
    QFETCH(QString, utyTarget);
    SessionRig rig;
    rig.model.setText(El::PortEdit, QStringLiteral("9200"));
    rig.connect(address);
    QCOMPARE(rig.uty.connectedTo, QStringList{utyTarget});
    // section(':', 0, 0) drops the port, leaving the host part the load socket must match.
    QCOMPARE(rig.deboot.addr(), utyTarget.section(QLatin1Char(':'), 0, 0));
    QCOMPARE(rig.deboot.port(), QStringLiteral("9200"));
    // The credential is the MaskEdit2 and Edit1 defaults joined by "@".
    QCOMPARE(rig.model[El::PwEdit].text, QStringLiteral("tulip@admin"));
    QVERIFY(!rig.model[El::ConnectButton].enabled);
    QVERIFY(rig.model[El::DisconnectButton].enabled);
    // The numeric path sets sessionActive at once. nameServerPath shows that the name path does
    // not.
    QVERIFY(rig.session->sessionActive());
    QCOMPARE(Cp932::decode(rig.msg()), QString::fromUtf8(Msg::kConnecting));
}

// Each row gives an address, a name-server field and the message expected. The port is checked
// before the address and must be digits from 1 to 32767 after exactly one colon. Strings of digits
// and dots must be four groups of 0 to 255. Any other character, including a letter or a leading
// blank, makes the text a name, and a name needs a name server.
void TestSessionController::refusedAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("dns");
    QTest::addColumn<QString>("message");
    const QString port = QString::fromUtf8(Msg::kPortWrong);
    const QString ip = QString::fromUtf8(Msg::kNotValidIp);
    const QString ns = QString::fromUtf8(Msg::kNameServerAddrWrong);
    QTest::newRow("empty port") << "1.2.3.4:"
                                << "" << port;
    QTest::newRow("port 0") << "1.2.3.4:0"
                            << "" << port;
    QTest::newRow("port 32768") << "1.2.3.4:32768"
                                << "" << port;
    QTest::newRow("port 12a") << "1.2.3.4:12a"
                              << "" << port;
    QTest::newRow("port 80:81") << "1.2.3.4:80:81"
                                << "" << port;
    QTest::newRow("port checked before address") << "1.2.3:0"
                                                 << "" << port;
    QTest::newRow("three groups") << "1.2.3"
                                  << "" << ip;
    QTest::newRow("trailing dot") << "1.2.3.4."
                                  << "" << ip;
    QTest::newRow("empty group") << "1..2.3"
                                 << "" << ip;
    QTest::newRow("group over 255") << "256.1.1.1"
                                    << "" << ip;
    QTest::newRow("empty address") << ""
                                   << "" << ip;
    QTest::newRow("name without name server") << "device1"
                                              << "" << ns;
    QTest::newRow("dotted name without name server") << "192.168.10.x"
                                                     << "" << ns;
    QTest::newRow("leading blank takes the name path") << " 1.2.3.4"
                                                       << "" << ns;
    // 300 characters is more than a DNS name can hold, so it is refused before any query is made.
    QTest::newRow("name too long for DNS")
        << QString(300, QLatin1Char('a')) << "127.0.0.1" << QString::fromUtf8(Msg::kDomainNotFound);
    // A letter followed by a combining accent.
    QTest::newRow("character without a CP932 form") << "dev\u00e9\u0301"
                                                    << "127.0.0.1" << QString::fromUtf8(Msg::kBadCharacter);
}

// Every refusal leaves the session at its start: no connect, no lookup, Connect enabled,
// Disconnect disabled, and state Idle.
void TestSessionController::refusedAddresses()
{
    QFETCH(QString, address);
    QFETCH(QString, dns);
    QFETCH(QString, message);
    SessionRig rig;
    rig.model.setText(El::DnsEdit, dns);
    rig.connect(address);
    QCOMPARE(Cp932::decode(rig.msg()), message);
    QCOMPARE(rig.uty.connects, 0);
    QVERIFY(rig.dns.lookups.isEmpty());
    QVERIFY(rig.model[El::ConnectButton].enabled);
    QVERIFY(!rig.model[El::DisconnectButton].enabled);
    QCOMPARE(rig.state(), SessionState::Idle);
}

// rcode values are DNS response codes: 0 is no error, 2 is server failure and 3 is no such name. A
// success that carries no address is reported like an unknown name.
void TestSessionController::nameServerPath_data()
{
    QTest::addColumn<int>("rcode");
    QTest::addColumn<bool>("withAddress");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("connects");
    QTest::newRow("answer") << 0 << true << QString::fromUtf8(Msg::kConnecting) << true;
    QTest::newRow("no such name") << 3 << false << QString::fromUtf8(Msg::kDomainNotFound) << false;
    QTest::newRow("server failure") << 2 << false << QString::fromUtf8(Msg::kNameServerError) << false;
    QTest::newRow("success without an address")
        << 0 << false << QString::fromUtf8(Msg::kDomainNotFound) << false;
}

// Only the name part is queried, and the typed port 8001 is kept for the utility connect after the
// answer. The query goes to the server typed in DnsEdit, and nothing connects until the answer
// arrives.
void TestSessionController::nameServerPath()
{
    QFETCH(int, rcode);
    QFETCH(bool, withAddress);
    QFETCH(QString, message);
    QFETCH(bool, connects);
    SessionRig rig;
    rig.model.setText(El::DnsEdit, QStringLiteral("127.0.0.53"));
    rig.connect(QStringLiteral("device1:8001"));
    QCOMPARE(rig.dns.lookups, QList<QByteArray>{"device1"});
    QCOMPARE(rig.dns.addr(), QStringLiteral("127.0.0.53"));
    QCOMPARE(rig.uty.connects, 0);
    QVERIFY(!rig.session->sessionActive()); // the name path never sets it
    QList<std::uint32_t> addrs;
    if (withAddress)
        addrs.append(htonl(0x7F000002));
    rig.dns.answer(static_cast<std::uint8_t>(rcode), addrs);
    QCOMPARE(Cp932::decode(rig.msg()), message);
    if (connects) {
        QCOMPARE(rig.uty.connectedTo, QStringList{QStringLiteral("127.0.0.2:8001")});
        QCOMPARE(rig.deboot.addr(), QStringLiteral("127.0.0.2"));
        QVERIFY(!rig.model[El::ConnectButton].enabled);
    } else {
        QCOMPARE(rig.uty.connects, 0);
        QVERIFY(rig.model[El::ConnectButton].enabled);
        QVERIFY(!rig.model[El::DisconnectButton].enabled);
    }
}

// The bound fires at exactly 30,000. An answer that arrives after it must not start a utility
// connect.
void TestSessionController::lateDnsAnswerAfterTimeoutIsIgnored()
{
    SessionRig rig;
    rig.model.setText(El::DnsEdit, QStringLiteral("127.0.0.53"));
    rig.connect(QStringLiteral("device1"));
    rig.now += 30'000;
    rig.session->Timer1Timer();
    QCOMPARE(Cp932::decode(rig.msg()), QString::fromUtf8(Msg::kNoResponse));
    rig.dns.answer(0, {htonl(0x7F000002)});
    QCOMPARE(rig.uty.connects, 0);
}

// A connect or a name-server query that the system fails at once ends the attempt at once, with the
// system's reason on the message line, not when the wait bound runs out.
void TestSessionController::immediateConnectFailure_data()
{
    // "where" picks what fails at once: the utility socket on the numeric path, the utility socket
    // after a lookup, the load port, or the name-server query. "code" is an errno value, and the
    // message is the fixed text followed by the system's text for that code in parentheses.
    QTest::addColumn<QString>("where");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    const QString failed = QString::fromUtf8(Msg::kConnectFailed);
    QTest::newRow("utility, no route") << "uty" << ENETUNREACH << failed + " (Network is unreachable)";
    QTest::newRow("utility, no descriptor") << "uty" << EMFILE << failed + " (Too many open files)";
    QTest::newRow("utility after a name lookup")
        << "uty-dns" << ENETUNREACH << failed + " (Network is unreachable)";
    QTest::newRow("load port") << "deboot" << ENETUNREACH << failed + " (Network is unreachable)";
    QTest::newRow("load port, no descriptor") << "deboot" << EMFILE << failed + " (Too many open files)";
    QTest::newRow("name server port refused")
        << "dns" << ECONNREFUSED << QString::fromUtf8(Msg::kNameServerError) + " (Connection refused)";
}

void TestSessionController::immediateConnectFailure()
{
    QFETCH(QString, where);
    QFETCH(int, code);
    QFETCH(QString, message);
    SessionRig rig;
    // Created before the attempt, so it records every state change the attempt makes.
    QSignalSpy states(rig.session.get(), &SessionController::stateChanged);
    rig.model.setText(El::DnsEdit, QStringLiteral("127.0.0.53"));
    if (where == "uty") {
        rig.uty.failConnect = code;
        rig.connect();
    } else if (where == "uty-dns") {
        rig.uty.failConnect = code;
        rig.connect(QStringLiteral("device1"));
        rig.dns.answer(0, {htonl(0x7F000002)});
    } else if (where == "deboot") {
        rig.deboot.failConnect = code;
        // toLoadConnecting passes the utility login first, so only the load port's connect fails.
        rig.toLoadConnecting();
    } else {
        rig.connect(QStringLiteral("device1"));
        // An empty address list with an error code as the third argument makes the query itself
        // fail.
        rig.dns.answer(0, {}, static_cast<std::uint16_t>(code));
    }
    QCOMPARE(Cp932::decode(rig.msg()), message);
    QCOMPARE(rig.state(), SessionState::Idle);
    // The last emission is checked, so the controller announced Idle and did not just set it.
    QCOMPARE(states.last().at(0).value<SessionState>(), SessionState::Idle);
    QCOMPARE(rig.uty.State(), wsClosed);
    QCOMPARE(rig.deboot.State(), wsClosed);
    QVERIFY(rig.model[El::ConnectButton].enabled);
    QVERIFY(!rig.model[El::DisconnectButton].enabled);
    QVERIFY(!rig.session->sessionActive());
    // Nothing is left waiting: the bound does not fire later over the reason.
    rig.now += 3'600'000;
    rig.session->Timer1Timer();
    QCOMPARE(Cp932::decode(rig.msg()), message);
    // And the next attempt starts cleanly.
    rig.uty.failConnect = 0;
    rig.deboot.failConnect = 0;
    // Clearing both failure codes and reaching LoadAwaitChallenge proves that no state from the
    // failed attempt blocks a new one.
    rig.toLoadAwaitChallenge();
    QCOMPARE(rig.state(), SessionState::LoadAwaitChallenge);
}

// End closes the load socket once and emits closeRequested once.
void TestSessionController::endButtonDuringSession()
{
    SessionRig rig;
    rig.toReady();
    QSignalSpy closeAsked(rig.session.get(), &SessionController::closeRequested);
    rig.session->EndButtonClick();
    QCOMPARE(rig.deboot.closes, 1);
    QCOMPARE(closeAsked.count(), 1);
    rig.session->FormCloseQuery(); // the window's close query: a second Close finds it closed
    QCOMPARE(rig.deboot.closes, 1);
    QCOMPARE(rig.deboot.errors, 0);
    // The rig's own steps to Ready sent one frame, so this proves nothing further goes out at the
    // end.
    QCOMPARE(rig.deboot.sent.size(), 1); // nothing but the digest was ever sent: nothing at exit
}

void TestSessionController::closeWithoutSession()
{
    SessionRig rig;
    rig.session->FormCloseQuery();
    // The four counters are summed, so any close or connect on either socket fails the check.
    QCOMPARE(rig.deboot.closes + rig.uty.closes + rig.deboot.connects + rig.uty.connects, 0);
}

void TestSessionController::sendPendingPicksSocketByState()
{
    // The area change goes to whichever socket the state belongs to, also in the utility phase.
    SessionRig rig;
    rig.toUtyAwaitResult();
    const qsizetype utyBefore = rig.uty.sent.size();
    // During the utility phase, the frame must go out on the utility socket.
    rig.session->designateArea(2);
    QCOMPARE(rig.uty.sent.size(), utyBefore + 1);
    // The whole frame is compared. Its last byte follows the area number, 2 here and 1 in the load
    // case below.
    QCOMPARE(rig.uty.sent.last().toHex(), QByteArray("cc0202"));

    SessionRig load;
    load.toLoadAwaitInfo();
    load.session->designateArea(1);
    QCOMPARE(load.deboot.sent.last().toHex(), QByteArray("cc0201"));
}

// One button opens the network settings panel and another closes it, bringing back the step 1
// panel.
void TestSessionController::detailsPanel()
{
    SessionRig rig;
    rig.session->BitBtnWithColor3Click();
    QVERIFY(rig.model[El::PanelNetSet].visible);
    rig.model.setText(El::PortEdit, QStringLiteral("12a"));
    rig.session->BitBtnWithColor6Click();
    QVERIFY(!rig.model[El::PanelNetSet].visible);
    QVERIFY(rig.model[El::PanelStep1].visible);
    // refusedAddresses shows the port is checked only when a connect uses it.
    QCOMPARE(rig.model[El::PortEdit].text, QStringLiteral("12a")); // kept, unchecked, until used
}

QTEST_GUILESS_MAIN(TestSessionController)
#include "test_sessioncontroller.moc"

/*
 * Tests TAsyncSocket against real loopback peers (QTcpServer, QTcpSocket, QUdpSocket). Where one
 * system call has to fail, the socket is given a SocketCalls table with that entry replaced. A
 * Recorder attached to the socket writes each event as text such as "connected:0" or "data:0:5",
 * so a test can compare the whole sequence at once; its data handler drains the socket through
 * ReceiveStr. Link and open() build the usual starting point, a connected socket plus the accepted
 * peer end, and tests then replace single handlers to check failures, re-entry and destruction
 * from inside a handler. The checks cover errors raised before any socket exists, send queueing
 * and send failure codes, the order of data and close events, synchronous Close and Abort,
 * dotted-address parsing and UDP mode.
 */
#include "net/ESocketException.h"
#include "net/TAsyncSocket.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <sys/socket.h>

namespace {

// Upper bound in milliseconds for every QTRY_* wait and qWaitFor below, except the drain in
// sendBacksUpAndResumes, which gets 30 s.
constexpr int kWait = 5000;

// Returns n bytes of (i * 31 + i / 251) & 0xFF, for example byte 1 is 31 and byte 251 is 7782 &
// 255 = 102. The i / 251 term keeps two 256-byte stretches at different offsets from being equal,
// so bytes delivered at the wrong offset fail the comparison.
QByteArray pattern(qsizetype n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
    return bytes;
}

// Records every event of a socket as text, in order; a data event reads what waits.
struct Recorder
{
    // One entry per event, in the order the handlers ran; tests compare the whole list or look for
    // one entry with has().
    QStringList events;
    // Every byte the data handler took, joined, so content can be checked apart from how it was
    // split.
    QByteArray received;
    // Each ReceiveStr result as a separate element; this is how tests count receipts and check
    // their boundaries.
    QList<QByteArray> receipts;

    // Overwrites all four handlers of s, so it must run before a test replaces any one of them.
    // The lambdas keep pointers to this Recorder and to s, so both have to outlive any event s
    // raises.
    void attach(TAsyncSocket& s)
    {
        s.OnSessionConnected = [this](std::uint16_t e) { events << QStringLiteral("connected:%1").arg(e); };
        // The event code is recorded together with the size of what ReceiveStr returned. A zero
        // size, "data:0:0", is how the peer's close shows up in peerCloses.
        s.OnDataAvailable = [this, &s](std::uint16_t e) {
            const QByteArray bytes = s.ReceiveStr();
            received += bytes;
            receipts << bytes;
            events << QStringLiteral("data:%1:%2").arg(e).arg(bytes.size());
        };
        s.OnSessionClosed = [this](std::uint16_t e) { events << QStringLiteral("closed:%1").arg(e); };
        s.OnError = [this] { events << QStringLiteral("error"); };
    }
    // Matches whole entries only, so "closed:0" does not match "closed:104".
    bool has(const QString& event) const { return events.contains(event); }
};

// System calls with one of them failing at once, as the system fails it (-1, errno set).
int g_failCode = 0;

// Starts from the system table and swaps in, for the named call, a lambda that sets errno to
// g_failCode and returns -1 through the comma operator. The lambdas capture nothing and read
// g_failCode when they are called, so it has to be set before the socket makes that call. A name
// not listed leaves every call the system one.
SocketCalls failing(const QString& call)
{
    SocketCalls calls = SocketCalls::system();
    if (call == "socket")
        calls.socket = [](int, int, int) { return errno = g_failCode, -1; };
    else if (call == "setsockopt")
        calls.setsockopt = [](int, int, int, const void*, socklen_t) { return errno = g_failCode, -1; };
    else if (call == "connect")
        calls.connect = [](int, const sockaddr*, socklen_t) { return errno = g_failCode, -1; };
    else if (call == "send")
        calls.send = [](int, const void*, size_t, int) -> ssize_t { return errno = g_failCode, -1; };
    return calls;
}

// Binds port 0 so the system picks a free port, then returns that port. The probe stops listening
// when it goes out of scope, which is why refusedConnect expects a connect to this port to be
// refused.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

class TestTAsyncSocket : public QObject
{
    Q_OBJECT
private:
    // A listener on loopback and a socket connected to it; `peer` is the accepted end.
    struct Link
    {
        // Listens on loopback with a port the system chose; peer is taken from its pending
        // connections.
        QTcpServer server;
        // Kept behind a unique_ptr so tests can destroy the socket on purpose, including from
        // inside its own handler.
        std::unique_ptr<TAsyncSocket> socket = std::make_unique<TAsyncSocket>();
        Recorder rec;
        // Stays null until open() succeeds. Qt makes the accepted socket a child of server, so it
        // is freed together with server.
        QTcpSocket* peer = nullptr;
    };

    // Returns false if the listen fails, if the socket or the server is not ready within kWait, or
    // if any event other than one "connected:0" was recorded. A test that installs SocketCalls
    // must do so before calling this, because Connect runs here.
    static bool open(Link& link)
    {
        if (!link.server.listen(QHostAddress::LocalHost, 0))
            return false;
        // Attached before Connect so the connected event is not missed.
        link.rec.attach(*link.socket);
        link.socket->setAddr(QStringLiteral("127.0.0.1"));
        link.socket->setPort(QString::number(link.server.serverPort()));
        link.socket->Connect();
        // Waits for both sides: the socket reporting wsConnected and the server holding the
        // accepted connection, which is needed before nextPendingConnection can return it.
        if (!QTest::qWaitFor(
                [&] { return link.socket->State() == wsConnected && link.server.hasPendingConnections(); },
                kWait))
            return false;
        link.peer = link.server.nextPendingConnection();
        // The event list must be exactly one "connected:0"; an extra data or error event at this
        // point counts as a failed open.
        return link.peer != nullptr && link.rec.events == QStringList{QStringLiteral("connected:0")};
    }

private slots:
    // A connect the peer refuses is reported through the connected event with the error code, then
    // closed:0, and leaves the socket cleared.
    void refusedConnect()
    {
        TAsyncSocket s;
        Recorder rec;
        rec.attach(s);
        s.setAddr(QStringLiteral("127.0.0.1"));
        s.setPort(QString::number(freePort()));
        s.Connect();
        // Connect returns before the outcome is known; the refusal only arrives once the event
        // loop runs.
        QCOMPARE(s.State(), wsConnecting);
        QTRY_VERIFY_WITH_TIMEOUT(s.State() == wsClosed, kWait);
        // ECONNREFUSED comes through OnSessionConnected, not OnError. The close that follows
        // carries code 0.
        QCOMPARE(rec.events, (QStringList{QStringLiteral("connected:%1").arg(ECONNREFUSED), "closed:0"}));
        // Closing clears Addr and Port. With both empty the next Connect reports the port first,
        // so the port is checked before the address.
        QVERIFY(s.addr().isEmpty());
        QVERIFY(s.port().isEmpty());
        // Addr and Port must be set again: the next Connect is refused without a socket.
        s.Connect();
        QCOMPARE(rec.events.last(), QStringLiteral("error"));
        QCOMPARE(s.lastErrorText(), QStringLiteral("Connect: No Port Specified"));
        QCOMPARE(s.State(), wsClosed);
    }

    // Each row fails inside Connect before any system socket exists. The text column is the exact
    // lastErrorText and also the ESocketException text.
    void connectRefusedBeforeAnySocket_data()
    {
        QTest::addColumn<QString>("addr");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("text");
        QTest::newRow("no port") << "127.0.0.1"
                                 << ""
                                 << "Connect: No Port Specified";
        QTest::newRow("no address") << ""
                                    << "9000"
                                    << "Connect: No IP Address Specified";
        // Names are not looked up here; only dotted IPv4 text is accepted, so a name gives the
        // same error as badly formed text.
        QTest::newRow("host name") << "device1"
                                   << "9000"
                                   << "connect: ResolveHost: Cannot convert host address 'device1', Error #1";
        QTest::newRow("two dots") << "1.2.3"
                                  << "9000"
                                  << "connect: ResolveHost: Cannot convert host address '1.2.3', Error #1";
        QTest::newRow("part above 255")
            << "1.2.3.256"
            << "9000"
            << "connect: ResolveHost: Cannot convert host address '1.2.3.256', Error #1";
        // dottedForm accepts leading zeros, so this text reads as 255.255.255.255. It is still
        // refused, with a message different from the one for text that cannot be read at all.
        QTest::newRow("broadcast not written as such")
            << "0255.255.255.255"
            << "9000"
            << "connect: ResolveHost: '0255.255.255.255' Invalid IP address.";
        // A number above 65535 gets its own message, while text that is not a number goes to a
        // service lookup and fails there with Error #2.
        QTest::newRow("port above 65535") << "127.0.0.1"
                                          << "65536"
                                          << "connect: ResolvePort: Invalid Port.";
        QTest::newRow("unknown service")
            << "127.0.0.1"
            << "no-such-service"
            << "connect: ResolvePort: Cannot convert port 'no-such-service', Error #2";
    }
    // The same input is run twice: once with an OnError handler, which takes the failure, and once
    // without, where Connect throws.
    void connectRefusedBeforeAnySocket()
    {
        QFETCH(QString, addr);
        QFETCH(QString, port);
        QFETCH(QString, text);
        {
            TAsyncSocket s;
            Recorder rec;
            rec.attach(s);
            s.setAddr(addr);
            s.setPort(port);
            s.Connect();
            // The error is the only event: no connected or closed event follows, because nothing
            // was opened.
            QCOMPARE(rec.events, QStringList{"error"});
            QCOMPARE(s.lastErrorText(), text);
            QCOMPARE(s.State(), wsClosed);
        }
        {
            // Without an OnError handler the failure travels back to the caller.
            TAsyncSocket s;
            s.setAddr(addr);
            s.setPort(port);
            // No handlers are attached in this block, so the ESocketException leaves Connect and
            // reaches this catch.
            try {
                s.Connect();
                QFAIL("no exception");
            } catch (const ESocketException& e) {
                QCOMPARE(e.text(), text);
            }
            QCOMPARE(s.State(), wsClosed);
        }
    }

    // A connect the system refuses at once: no event but the error; a socket that was made stays open
    // in wsOpened until Close, which reports it closed.
    void connectFailsAtOnce_data()
    {
        // The state column is the state right after the failed Connect. A failure in socket()
        // leaves wsClosed, because no descriptor exists. A failure after the descriptor was made
        // leaves wsOpened.
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("function");
        QTest::addColumn<int>("state");
        QTest::newRow("no descriptor") << "socket" << EMFILE << "Connect (socket)" << int(wsClosed);
        QTest::newRow("socket option")
            << "setsockopt" << ENOMEM << "setsockopt(SO_REUSEADDR)" << int(wsOpened);
        QTest::newRow("no route") << "connect" << ENETUNREACH << "Connect" << int(wsOpened);
    }
    // LastError is the errno the fake set. lastErrorText puts the function name and the glibc
    // description of that errno into one fixed format.
    void connectFailsAtOnce()
    {
        QFETCH(QString, call);
        QFETCH(int, code);
        QFETCH(QString, function);
        QFETCH(int, state);
        // Read by the failing lambda when the socket makes the call, so it must be set before
        // Connect.
        g_failCode = code;
        const SocketCalls calls = failing(call);
        TAsyncSocket s;
        // The socket keeps a pointer to calls. calls is declared before s, so it is destroyed
        // after s and outlives every call s makes.
        s.setSocketCalls(&calls);
        Recorder rec;
        rec.attach(s);
        s.setAddr(QStringLiteral("127.0.0.1"));
        s.setPort(QString::number(freePort()));
        s.Connect();
        QCOMPARE(rec.events, QStringList{"error"});
        QCOMPARE(s.LastError(), code);
        QCOMPARE(s.lastErrorText(), QStringLiteral("Error %1 in function %2\r\n%3")
                                        .arg(code)
                                        .arg(function, QString::fromLocal8Bit(strerrordesc_np(code))));
        // Cast to int because the data column holds the state as an int.
        QCOMPARE(int(s.State()), state);
        s.Close();
        // Close from wsOpened reports closed:0; from wsClosed it reports nothing, so the list
        // stays as it was.
        QCOMPARE(rec.events, state == wsClosed ? QStringList{"error"} : (QStringList{"error", "closed:0"}));
        QCOMPARE(s.State(), wsClosed);
    }

    void settingsLockedWhileOpen_data()
    {
        QTest::addColumn<bool>("waitConnected");
        QTest::newRow("connecting") << false;
        QTest::newRow("connected") << true;
    }
    // While connecting or connected, each setter and a second Connect raise an error event and
    // change nothing.
    void settingsLockedWhileOpen()
    {
        QFETCH(bool, waitConnected);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        const QString port = QString::number(server.serverPort());
        TAsyncSocket s;
        Recorder rec;
        rec.attach(s);
        s.setAddr(QStringLiteral("127.0.0.1"));
        s.setPort(port);
        s.Connect();
        if (waitConnected)
            QTRY_COMPARE_WITH_TIMEOUT(s.State(), wsConnected, kWait);
        // Drops the connected event of the waited row, so both rows start counting errors from
        // zero.
        rec.events.clear();

        // The attempt is refused, one error event is raised, and addr() keeps the old value.
        s.setAddr(QStringLiteral("127.0.0.2"));
        QCOMPARE(rec.events, QStringList{"error"});
        QCOMPARE(s.lastErrorText(), QStringLiteral("Cannot change Addr if not closed"));
        QCOMPARE(s.addr(), QStringLiteral("127.0.0.1"));
        s.setPort(QStringLiteral("1"));
        QCOMPARE(s.lastErrorText(), QStringLiteral("Cannot change Port if not closed"));
        QCOMPARE(s.port(), port);
        s.setProto(QStringLiteral("udp"));
        QCOMPARE(s.lastErrorText(), QStringLiteral("Cannot change Proto if not closed"));
        // A second Connect on an open socket is refused with its own message, not by opening a new
        // socket.
        s.Connect();
        QCOMPARE(s.lastErrorText(), QStringLiteral("Connect: Socket already in use"));
        // Four refusals (Addr, Port, Proto, Connect) give four error events.
        QCOMPARE(rec.events.size(), 4);
        // The same value again is no change.
        s.setAddr(QStringLiteral(" 127.0.0.1 "));
        s.setPort(port);
        QCOMPARE(rec.events.size(), 4);
    }

    // 4000 bytes to a peer that reads go out at once: SendStr returns the full size and nothing is
    // left queued.
    void sendArrivesWhole()
    {
        Link link;
        QVERIFY(open(link));
        const QByteArray bytes = pattern(4000);
        QCOMPARE(link.socket->SendStr(bytes), 4000);
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT((got += link.peer->readAll()).size() >= 4000, kWait);
        QCOMPARE(got, bytes);
        QVERIFY(link.socket->queuedBlockSizes().isEmpty());
    }

    // A peer that does not read: the rest waits in the queue, in blocks of at most 1460 bytes, and
    // goes out on writability once the peer reads again.
    void sendBacksUpAndResumes()
    {
        Link link;
        QVERIFY(open(link));
        // With Qt's buffer capped at 4096, the kernel buffers on both ends fill up, and the socket
        // then has to queue.
        link.peer->setReadBufferSize(4096); // stop Qt from reading ahead
        const QByteArray chunk = pattern(64 * 1024);
        QByteArray sent;
        // Sends 64 KiB chunks until the first bytes are queued. The 256 MiB limit ends the loop if
        // no queueing ever happens, and the check after the loop then fails.
        while (link.socket->queuedBlockSizes().isEmpty() && sent.size() < 256 * 1024 * 1024) {
            // SendStr returns the whole chunk size even for the chunk whose tail was queued, so
            // its result counts bytes accepted, whether sent or queued.
            QCOMPARE(link.socket->SendStr(chunk), chunk.size());
            sent += chunk;
        }
        // The queue is read as a list of block sizes, each between 1 and 1460 bytes.
        const QList<int> blocks = link.socket->queuedBlockSizes();
        QVERIFY(!blocks.isEmpty());
        for (int b : blocks)
            QVERIFY(b > 0 && b <= 1460);
        // Bytes sent while data is queued are accepted in full as well; they go behind the queue,
        // so order is kept.
        QCOMPARE(link.socket->SendStr(QByteArray("tail")), 4);
        sent += "tail";

        // A size of 0 lets Qt read without limit again, so the peer drains the kernel buffer, the
        // socket becomes writable and the queue goes out.
        link.peer->setReadBufferSize(0);
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT((got += link.peer->readAll()).size() >= sent.size(), 30000);
        QCOMPARE(got.size(), sent.size());
        QVERIFY(got == sent);
        QVERIFY(link.socket->queuedBlockSizes().isEmpty());
        // Draining the queue raises no event of its own: only the first connected event is in the
        // list.
        QCOMPARE(link.rec.events, QStringList{"connected:0"});
    }

    void emptySendDoesNothing()
    {
        Link link;
        QVERIFY(open(link));
        // An empty send returns 0 and queues nothing, both through SendStr and through Send with a
        // zero length.
        QCOMPARE(link.socket->SendStr(QByteArray()), 0);
        QCOMPARE(link.socket->Send("x", 0), 0);
        QVERIFY(link.socket->queuedBlockSizes().isEmpty());
        QCOMPARE(link.rec.events, QStringList{"connected:0"});
        // A socket that was never opened also returns 0 for an empty send, without the error that
        // sendWhenNotConnected gets for "x".
        TAsyncSocket closed;
        Recorder rec;
        rec.attach(closed);
        QCOMPARE(closed.SendStr(QByteArray()), 0);
        QVERIFY(rec.events.isEmpty());
    }

    // A send error that means the connection is gone closes the socket and reports it closed with that
    // code; any other is reported as a failure and the connection stays.
    void sendFails_data()
    {
        // The lost-connection codes give one closed event with that code and wsClosed. ENOBUFS
        // gives an error event and the connection stays.
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<int>("state");
        // Row names use the glibc errno name, for example "lost, ECONNRESET".
        for (int code : {ECONNRESET, EPIPE, ENOTCONN, ECONNABORTED})
            QTest::addRow("lost, %s", strerrorname_np(code))
                << code << QStringList{QStringLiteral("closed:%1").arg(code)} << int(wsClosed);
        QTest::newRow("no buffer space") << ENOBUFS << QStringList{"error"} << int(wsConnected);
    }
    void sendFails()
    {
        QFETCH(int, code);
        QFETCH(QStringList, events);
        QFETCH(int, state);
        g_failCode = code;
        // Only send fails; socket, setsockopt and connect are the system ones, so open() still
        // connects.
        const SocketCalls calls = failing("send");
        Link link;
        // Installed before open() so that the socket created by Connect uses the failing send.
        link.socket->setSocketCalls(&calls);
        QVERIFY(open(link));
        link.rec.events.clear();
        // SendStr still returns 1 for the one byte; the failure shows only in the events and the
        // state checked next.
        QCOMPARE(link.socket->SendStr(QByteArray("x")), 1);
        QCOMPARE(link.rec.events, events);
        QCOMPARE(int(link.socket->State()), state);
        // On ENOBUFS the text names TryToSend and starts with the errno, for example "Error 105 in
        // function TryToSend failed".
        if (state == wsConnected)
            QVERIFY(link.socket->lastErrorText().startsWith(
                QStringLiteral("Error %1 in function TryToSend failed").arg(code)));
    }

    // A send before the connection is up returns -1 and sets LastError to ENOTCONN in both rows.
    void sendWhenNotConnected_data()
    {
        QTest::addColumn<bool>("connecting");
        QTest::addColumn<QStringList>("events");
        // While connecting, the socket is closed first, with ENOTCONN as the close code, and the
        // error follows. A closed socket raises only the error.
        QTest::newRow("connecting") << true
                                    << QStringList{QStringLiteral("closed:%1").arg(ENOTCONN), "error"};
        QTest::newRow("closed") << false << QStringList{"error"};
    }
    void sendWhenNotConnected()
    {
        QFETCH(bool, connecting);
        QFETCH(QStringList, events);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TAsyncSocket s;
        Recorder rec;
        rec.attach(s);
        if (connecting) {
            s.setAddr(QStringLiteral("127.0.0.1"));
            s.setPort(QString::number(server.serverPort()));
            s.Connect();
            QCOMPARE(s.State(), wsConnecting);
        }
        QCOMPARE(s.SendStr(QByteArray("x")), -1);
        QCOMPARE(rec.events, events);
        QCOMPARE(s.LastError(), ENOTCONN);
        QCOMPARE(s.State(), wsClosed);
        // The send already left the socket closed, so this Close adds no event.
        s.Close();
        QCOMPARE(rec.events, events);
    }

    // The closed event runs inside Close; a second Close finds the socket closed and does nothing.
    void closeTwice()
    {
        Link link;
        QVERIFY(open(link));
        link.socket->Close();
        // The closed event ran inside the call.
        QCOMPARE(link.rec.events, (QStringList{"connected:0", "closed:0"}));
        link.socket->Close();
        QCOMPARE(link.rec.events, (QStringList{"connected:0", "closed:0"}));
        QCOMPARE(link.socket->State(), wsClosed);
        // Close clears Addr and Port, so they must be set again before the next Connect.
        QVERIFY(link.socket->addr().isEmpty());
        QVERIFY(link.socket->port().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(link.peer->state(), QAbstractSocket::UnconnectedState, kWait);
    }

    // A handler may connect again from inside the closed event of Close.
    void reconnectFromClosedHandler()
    {
        Link link;
        QVERIFY(open(link));
        // Taken before Close, because Close clears the socket's own port.
        const QString port = QString::number(link.server.serverPort());
        TAsyncSocket& s = *link.socket;
        // Replaces the Recorder's closed handler, so this close adds no "closed" entry to the
        // events.
        s.OnSessionClosed = [&](std::uint16_t) {
            s.setAddr(QStringLiteral("127.0.0.1"));
            s.setPort(port);
            s.Connect();
        };
        s.Close();
        // The handler's Connect has already run when Close returns. The setters inside it were
        // accepted, which shows that the state was wsClosed before the handler was called.
        QCOMPARE(s.State(), wsConnecting);
        // addr() holds the value set by the handler: Close cleared Addr before calling the
        // handler, not after.
        QCOMPARE(s.addr(), QStringLiteral("127.0.0.1"));
        QTRY_COMPARE_WITH_TIMEOUT(s.State(), wsConnected, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(link.server.hasPendingConnections(), kWait);
    }

    // closeCode is the code carried by the closed event: 0 for an orderly close, ECONNRESET when
    // the peer resets.
    void peerCloses_data()
    {
        QTest::addColumn<QByteArray>("unread");
        QTest::addColumn<bool>("reset");
        QTest::addColumn<int>("closeCode");
        QTest::newRow("10 unread bytes") << QByteArray("0123456789") << false << 0;
        QTest::newRow("nothing unread") << QByteArray() << false << 0;
        QTest::newRow("reset") << QByteArray() << true << ECONNRESET;
    }
    void peerCloses()
    {
        QFETCH(QByteArray, unread);
        QFETCH(bool, reset);
        QFETCH(int, closeCode);
        Link link;
        QVERIFY(open(link));
        if (!unread.isEmpty()) {
            link.peer->write(unread);
            QVERIFY(link.peer->waitForBytesWritten(kWait));
        }
        if (reset) {
            // A linger time of 0 makes the peer's close send a reset instead of an orderly
            // shutdown, which the socket then reports as ECONNRESET.
            const linger lingerOpt{1, 0};
            QCOMPARE(::setsockopt(static_cast<int>(link.peer->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                                  &lingerOpt, sizeof lingerOpt),
                     0);
        }
        link.peer->close();
        const QString closed = QStringLiteral("closed:%1").arg(closeCode);
        QTRY_VERIFY_WITH_TIMEOUT(link.rec.has(closed), kWait);

        const QStringList& ev = link.rec.events;
        QCOMPARE(ev.first(), QStringLiteral("connected:0"));
        QCOMPARE(ev.last(), closed);
        QCOMPARE(ev.count(closed), 1);
        // Remaining data comes first, then one empty receipt for the close, then the closed event.
        QVERIFY(ev.size() >= 3);
        // The last data event has size 0: the read that found the stream ended.
        QCOMPARE(ev[ev.size() - 2], QStringLiteral("data:0:0"));
        // Every byte written before the close was delivered. With 10 bytes, they arrive as one
        // receipt, ahead of the empty one.
        QCOMPARE(link.rec.received, unread);
        if (!unread.isEmpty())
            QCOMPARE(link.rec.receipts.first(), unread);
        QCOMPARE(link.socket->State(), wsClosed);
        QVERIFY(link.socket->addr().isEmpty());
    }

    // A data handler that fails ends that receive loop: no further data event in the same dispatch, no
    // report, and the connection stays open. A handler that does not fail is called again at once while
    // bytes wait.
    void failingDataHandler_data()
    {
        QTest::addColumn<bool>("fail");
        QTest::newRow("fails") << true;
        QTest::newRow("does not fail") << false;
    }
    // Each call reads one byte. The queued lambda sets firstDispatch back to false, so
    // callsInFirstDispatch counts only the calls made before the loop dispatches anything else.
    void failingDataHandler()
    {
        QFETCH(bool, fail);
        Link link;
        QVERIFY(open(link));
        TAsyncSocket& s = *link.socket;
        int calls = 0;
        int callsInFirstDispatch = 0;
        bool firstDispatch = false;
        QByteArray got;
        s.OnDataAvailable = [&](std::uint16_t) {
            // Only the first call queues the reset; later calls see whatever the queued lambda has
            // set.
            if (calls++ == 0) {
                firstDispatch = true;
                // Runs before the next socket notification is dispatched.
                QMetaObject::invokeMethod(
                    this, [&] { firstDispatch = false; }, Qt::QueuedConnection);
            }
            if (firstDispatch)
                ++callsInFirstDispatch;
            char c = 0;
            if (s.Receive(&c, 1) == 1)
                got += c;
            // Thrown after the byte was taken, so got holds it even though the handler fails.
            if (fail)
                throw std::runtime_error("handler failed");
        };
        link.peer->write("abc");
        QTRY_COMPARE_WITH_TIMEOUT(got, QByteArray("abc"), kWait);
        // A failing handler is called once and the rest of "abc" waits for later dispatches. A
        // handler that succeeds is called three times in a row, once per byte, while bytes wait.
        QCOMPARE(callsInFirstDispatch, fail ? 1 : 3);
        QCOMPARE(s.State(), wsConnected);
        QCOMPARE(link.rec.events, QStringList{"connected:0"});
        // After the failures the connection still receives: "d" arrives through the same handler.
        link.peer->write("d");
        QTRY_COMPARE_WITH_TIMEOUT(got, QByteArray("abcd"), kWait);
        s.Close();
        // Close adds closed:0. The failures added no error event, since the list held only
        // connected:0 before.
        QCOMPARE(link.rec.events, (QStringList{"connected:0", "closed:0"}));
    }

    // A data handler that reads nothing is not called again until somebody reads.
    void handlerThatReadsNothingDoesNotSpin()
    {
        Link link;
        QVERIFY(open(link));
        TAsyncSocket& s = *link.socket;
        int calls = 0;
        s.OnDataAvailable = [&](std::uint16_t) { ++calls; };
        link.peer->write("abc");
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kWait);
        // 200 loop turns with unread data and no further call: the socket does not raise the event
        // again on its own.
        for (int i = 0; i < 200; ++i)
            QCoreApplication::processEvents();
        QCOMPARE(calls, 1);
        // Reading is what allows the next event: after this, new bytes raise the second call.
        QCOMPARE(s.ReceiveStr(), QByteArray("abc"));
        link.peer->write("de");
        QTRY_COMPARE_WITH_TIMEOUT(calls, 2, kWait);
    }

    // Bytes read for an event whose handler did not take them are handed out together with what arrived
    // later, as one receipt of everything waiting.
    void heldBytesJoinLaterOnes()
    {
        Link link;
        QVERIFY(open(link));
        TAsyncSocket& s = *link.socket;
        int calls = 0;
        // The handler takes nothing, so the "abc" the socket read for that event stays held.
        s.OnDataAvailable = [&](std::uint16_t) { ++calls; };
        link.peer->write("abc");
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kWait);
        link.peer->write("de"); // on loopback, written is arrived
        QVERIFY(link.peer->waitForBytesWritten(kWait));
        // One ReceiveStr returns the held "abc" together with "de", which arrived later, as a
        // single receipt.
        QCOMPARE(s.ReceiveStr(), QByteArray("abcde"));
        // ReadCount counts bytes handed out by receives: here 3 + 2 = 5.
        QCOMPARE(s.ReadCount(), 5);
    }

    // A burst bigger than one read arrives as one receipt of everything waiting; receipts the handler
    // keeps stay as they were when later ones arrive.
    void burstIsOneReceiptAndKeptReceiptsStay()
    {
        Link link;
        QVERIFY(open(link));
        // 48 KiB, 49152 bytes, more than a single read takes; the test checks that it still comes
        // as one receipt.
        const QByteArray burst = pattern(48 * 1024);
        link.peer->write(burst); // the event loop does not run until all of it is in the socket
        while (link.peer->bytesToWrite() > 0)
            QVERIFY(link.peer->waitForBytesWritten(kWait));
        QTRY_VERIFY_WITH_TIMEOUT(link.rec.received.size() >= burst.size(), kWait);
        // The bytes arrive whole and in order, and the first receipt equals the full burst, so all
        // of it came in a single ReceiveStr.
        QCOMPARE(link.rec.received, burst);
        QCOMPARE(link.rec.receipts.first(), burst);
        for (const QByteArray& word : {QByteArray("first"), QByteArray("second")}) {
            link.peer->write(word);
            QTRY_COMPARE_WITH_TIMEOUT(link.rec.receipts.last(), word, kWait);
        }
        QCOMPARE(link.rec.receipts.size(), 3);
        QCOMPARE(link.rec.receipts[0], burst);
        QCOMPARE(link.rec.receipts[1], QByteArray("first"));
        // Every byte handed out is counted: 49152 for the burst plus 5 for "first" and 6 for
        // "second", 49163.
        QCOMPARE(link.socket->ReadCount(), burst.size() + 11);
    }

    // A failure in another handler during a socket event aborts the socket; nothing leaves the event loop.
    void failingConnectedHandlerAborts()
    {
        // A failure in a non-data handler closes the socket, unlike a failing data handler, which
        // keeps the connection.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TAsyncSocket s;
        Recorder rec;
        rec.attach(s);
        // Replaces the Recorder's connected handler and writes its own entry first, so the list
        // shows that the handler ran before the socket closed.
        s.OnSessionConnected = [&](std::uint16_t) {
            rec.events << "connected";
            throw std::runtime_error("handler failed");
        };
        s.setAddr(QStringLiteral("127.0.0.1"));
        s.setPort(QString::number(server.serverPort()));
        s.Connect();
        QTRY_COMPARE_WITH_TIMEOUT(s.State(), wsClosed, kWait);
        // Only the handler's entry and closed:0: the exception is caught inside the socket,
        // produces no error event, and ends in a closed event with code 0.
        QCOMPARE(rec.events, (QStringList{"connected", "closed:0"}));
    }

    // Destroying a connected socket closes the connection, as the peer sees, but no closed event
    // is raised, neither during the reset nor later.
    void destroyingRaisesNoEvent()
    {
        Link link;
        QVERIFY(open(link));
        link.rec.events.clear();
        link.socket.reset();
        QVERIFY(link.rec.events.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(link.peer->state(), QAbstractSocket::UnconnectedState, kWait);
        QVERIFY(link.rec.events.isEmpty());
    }

    // A handler may destroy its own socket (a session that ends on a receipt or on the peer's close):
    // nothing of the socket is touched afterwards.
    void destroyedInsideItsOwnHandler_data()
    {
        QTest::addColumn<bool>("onClose");
        QTest::newRow("on data") << false;
        QTest::newRow("on the peer's close") << true;
    }
    // The socket is freed from inside its own data or closed handler, and the loop must keep
    // running afterwards without touching it.
    void destroyedInsideItsOwnHandler()
    {
        QFETCH(bool, onClose);
        Link link;
        QVERIFY(open(link));
        bool destroyed = false;
        // The lambda is copied into the socket's handler, so the copy that runs is destroyed by
        // link.socket.reset().
        const auto destroy = [&link, &destroyed](std::uint16_t) {
            bool* done = &destroyed; // the handler goes with the socket: nothing captured is read after
            link.socket.reset();
            *done = true;
        };
        if (onClose) {
            // The peer writes "ab" and then closes. The Recorder's data handler still takes the
            // bytes, and the destroying handler runs when the close is reported.
            link.socket->OnSessionClosed = destroy;
            link.peer->write("ab");
            link.peer->close();
        } else {
            link.socket->OnDataAvailable = destroy;
            link.peer->write("ab");
        }
        QTRY_VERIFY_WITH_TIMEOUT(destroyed, kWait);
        // The socket was freed inside its own event; the loop turns on afterwards and link.socket
        // stays null.
        QTest::qWait(20); // the loop runs on without the socket
        QVERIFY(!link.socket);
    }

    // Abort, like Close, reports closed:0 inside the call; a second Abort on the closed socket
    // raises nothing.
    void abortClosesAtOnce()
    {
        Link link;
        QVERIFY(open(link));
        link.socket->Abort();
        QCOMPARE(link.rec.events, (QStringList{"connected:0", "closed:0"}));
        QCOMPARE(link.socket->State(), wsClosed);
        link.socket->Abort();
        QCOMPARE(link.rec.events.size(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(link.peer->state(), QAbstractSocket::UnconnectedState, kWait);
    }

    // Exactly four parts, each 0 to 255 and read as decimal even with leading zeros, with blanks
    // at either end trimmed. The address comes back in network byte order.
    void dottedForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("address");
        QTest::newRow("plain") << "192.168.10.1" << true << "192.168.10.1";
        // Leading zeros do not switch to octal: "010" reads as ten, giving 10.0.0.10.
        QTest::newRow("leading zeros are decimal") << "010.0.0.010" << true << "10.0.0.10";
        QTest::newRow("zero-padded") << "001.002.003.004" << true << "1.2.3.4";
        QTest::newRow("long zero run") << "0000000255.0.0.1" << true << "255.0.0.1";
        QTest::newRow("leading blank") << " 1.2.3.4" << true << "1.2.3.4";
        QTest::newRow("trailing blank") << "1.2.3.4 " << true << "1.2.3.4";
        QTest::newRow("two dots") << "1.2.3" << false << "";
        QTest::newRow("four dots") << "1.2.3.4.5" << false << "";
        QTest::newRow("part above 255") << "256.1.1.1" << false << "";
        // A part too large for any integer type is refused like any part above 255.
        QTest::newRow("huge part") << "1.2.3.99999999999999999999" << false << "";
        QTest::newRow("trailing dot") << "1.2.3.4." << false << "";
        QTest::newRow("empty part") << "1..2.3" << false << "";
        QTest::newRow("leading dot") << ".1.2.3" << false << "";
        QTest::newRow("letter") << "1.2.3.4a" << false << "";
        QTest::newRow("name") << "device1" << false << "";
        QTest::newRow("empty") << "" << false << "";
    }
    void dottedForm()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, address);
        std::uint32_t addr = 0;
        // The address column is only checked when parsing succeeds.
        QCOMPARE(TAsyncSocket::dottedToIPv4(text, &addr), ok);
        if (ok)
            QCOMPARE(QHostAddress(ntohl(addr)).toString(), address);
    }

    // "127.000.000.010" is 127.0.0.10 (an octal reading would give 127.0.0.8).
    void connectsThroughZeroPaddedAddress()
    {
        QTcpServer server;
        if (!server.listen(QHostAddress(QStringLiteral("127.0.0.10")), 0))
            QSKIP("cannot listen on 127.0.0.10");
        TAsyncSocket s;
        Recorder rec;
        rec.attach(s);
        s.setAddr(QStringLiteral("127.000.000.010"));
        s.setPort(QString::number(server.serverPort()));
        s.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(rec.events, QStringList{"connected:0"}, kWait);
    }

    // With proto "udp", Connect completes inside the call, and data moves as datagrams to and from
    // the peer.
    void datagramMode()
    {
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
        TAsyncSocket s;
        Recorder rec;
        rec.attach(s);
        s.setProto(QStringLiteral("udp"));
        s.setAddr(QStringLiteral("127.0.0.1"));
        s.setPort(QString::number(peer.localPort()));
        s.Connect();
        // Connected inside the call, bound to a port the system chose.
        QCOMPARE(rec.events, QStringList{"connected:0"});
        QCOMPARE(s.State(), wsConnected);
        // The socket is bound to a port the system chose; the peer's reply goes back to that port.
        QVERIFY(s.localPort().toInt() > 0);

        QCOMPARE(s.SendStr(QByteArray("ping")), 4);
        QTRY_VERIFY_WITH_TIMEOUT(peer.hasPendingDatagrams(), kWait);
        QHostAddress from;
        quint16 fromPort = 0;
        QByteArray datagram(64, '\0');
        datagram.truncate(peer.readDatagram(datagram.data(), datagram.size(), &from, &fromPort));
        QCOMPARE(datagram, QByteArray("ping"));
        // The datagram's source port equals localPort(), so the local port reported is the one
        // actually used.
        QCOMPARE(fromPort, s.localPort().toUShort());

        peer.writeDatagram(QByteArray("pong"), from, fromPort);
        QTRY_COMPARE_WITH_TIMEOUT(rec.received, QByteArray("pong"), kWait);

        s.Abort();
        QCOMPARE(s.State(), wsClosed);
        // Abort returns Proto to "tcp", so a reused socket has to be set to "udp" again.
        QCOMPARE(s.proto(), QStringLiteral("tcp"));
    }
};

// Makes a QCoreApplication without a GUI and runs each private slot as a test; the _data slots
// feed rows to the slot of the same name.
QTEST_GUILESS_MAIN(TestTAsyncSocket)
#include "test_tasyncsocket.moc"

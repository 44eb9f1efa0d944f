/*
 * Exercises TDnsQuery as a UDP DNS client for IPv4 addresses, driven by the Qt event loop, against
 * a local fake server and, when installed, a real dnsmasq. Each test points the client at the
 * server with setAddr and setPort, calls LookupHost, takes the query bytes the server received,
 * and sends back built or deliberately damaged replies. Outcomes arrive through OnRequestDone,
 * whose error codes Events collects in order; ReplyCode, ResultAddress, reply and lastErrorText
 * are then read for the last lookup. Request numbers grow with each lookup on one TDnsQuery, and
 * the done handler may itself start the next lookup.
 */
#include "FakeNameServer.h"
#include "net/DnsMessage.h"
#include "net/TDnsQuery.h"

#include <QFileInfo>
#include <QProcess>

#include <cerrno>

namespace {

// Tests compare the whole list, so an extra, missing or reordered done event fails the check, not
// just a wrong code.
struct Events
{
    QList<int> errors;
    void attach(TDnsQuery& dns)
    {
        // The lambda captures this, so each OnRequestDone call appends its error code to this
        // object's list.
        dns.OnRequestDone = [this](std::uint16_t e) { errors << e; };
    }
};

} // namespace

class TestTDnsQuery : public QObject
{
    Q_OBJECT
private slots:
    void requestNumbersCountFromOne()
    {
        Responder srv;
        QVERIFY(srv.start());
        TDnsQuery dns;
        // Before setPort the client uses port "53".
        QCOMPARE(dns.port(), QStringLiteral("53"));
        dns.setAddr(QStringLiteral("127.0.0.1"));
        dns.setPort(srv.port());

        // Starts as true so the check below proves LookupHost actively clears it for an accepted
        // name.
        bool refused = true;
        QCOMPARE(dns.LookupHost("ab.c", &refused), 1);
        QVERIFY(!refused);
        QVERIFY(dns.isPending());
        const QByteArray first = srv.nextQuery();
        // 22 bytes = 12-byte header + 6 for "ab.c" as labels (2 'a' 'b', 1 'c', 0 terminator) + 2
        // for QTYPE + 2 for QCLASS; the header carries ID 1, the recursion-desired flag and one
        // question.
        QCOMPARE(first.size(), 22);
        QCOMPARE(first.toHex(' '),
                 QByteArray("00 01 01 00 00 01 00 00 00 00 00 00 02 61 62 01 63 00 00 01 00 01"));

        // A second lookup without waiting for the first reply gets the next number, 2.
        QCOMPARE(dns.LookupHost("ab.c"), 2);
        const QByteArray second = srv.nextQuery();
        QCOMPARE(second, buildQuery(2, "ab.c"));
    }

    void replyAccepted()
    {
        Responder srv;
        QVERIFY(srv.start());
        TDnsQuery dns;
        Events ev;
        ev.attach(dns);
        dns.setAddr(QStringLiteral("127.0.0.1"));
        dns.setPort(srv.port());

        dns.LookupHost("device.example");
        const QByteArray q = srv.nextQuery();
        QVERIFY(!q.isEmpty());
        // -1 means no reply has been accepted yet for this lookup.
        QCOMPARE(dns.replyLength(), -1);
        const QByteArray reply = replyTo(q, 0, {"127.0.0.1", "10.1.2.3"});
        srv.send(reply);
        QTRY_COMPARE_WITH_TIMEOUT(ev.errors, QList<int>{0}, kWait);
        QCOMPARE(dns.ReplyCode(), 0);
        QCOMPARE(dns.ResultAddressCount(), 2);
        QCOMPARE(dns.ResultAddress(0), ipv4("127.0.0.1"));
        QCOMPARE(dns.ResultAddress(1), ipv4("10.1.2.3"));
        // Indexes past the last address, and negative ones, give 0 instead of failing.
        QCOMPARE(dns.ResultAddress(2), 0u);
        QCOMPARE(dns.ResultAddress(50), 0u);
        QCOMPARE(dns.ResultAddress(-1), 0u);
        QCOMPARE(dns.replyLength(), reply.size());
        QCOMPARE(dns.reply().question.name, QByteArray("device.example"));
        QVERIFY(!dns.isPending());

        // RCODE 3 is reported as an answer; nothing of the earlier addresses is left to read.
        dns.LookupHost("missing.example");
        // An RCODE 3 reply still completes with error 0; the not-found result shows only in
        // ReplyCode.
        srv.send(replyTo(srv.nextQuery(), 3, {}));
        QTRY_COMPARE_WITH_TIMEOUT(ev.errors, (QList<int>{0, 0}), kWait);
        QCOMPARE(dns.ReplyCode(), 3);
        QCOMPARE(dns.ResultAddressCount(), 0);
        QCOMPARE(dns.ResultAddress(0), 0u);
    }

    // Each row's datagram arrives before the real answer and must be ignored without an event.
    void ignoredDatagrams_data()
    {
        // Each kind names one way the datagram before the real answer is damaged.
        QTest::addColumn<QString>("kind");
        QTest::newRow("wrong ID") << "wrong id";
        QTest::newRow("10 bytes") << "short";
        QTest::newRow("QR 0") << "query";
        QTest::newRow("looping pointer") << "loop";
        QTest::newRow("ANCOUNT too large") << "count";
        QTest::newRow("from another port") << "other port";
    }
    void ignoredDatagrams()
    {
        QFETCH(QString, kind);
        Responder srv;
        QVERIFY(srv.start());
        TDnsQuery dns;
        Events ev;
        ev.attach(dns);
        dns.setAddr(QStringLiteral("127.0.0.1"));
        dns.setPort(srv.port());
        const quint16 id = dns.LookupHost("ab.c");
        const QByteArray q = srv.nextQuery();
        QVERIFY(!q.isEmpty());

        QByteArray bad = replyTo(q, 0, {"10.0.0.66"});
        if (kind == "wrong id") {
            // Offset 0 holds the ID, so this reply answers a request number that is not pending.
            putU16(&bad, 0, id + 1);
        } else if (kind == "short") {
            // Ten bytes is shorter than the 12-byte DNS header.
            bad.truncate(10);
        } else if (kind == "query") {
            // Offset 2 holds the flags; 0x0180 keeps RD and RA but clears QR, making the datagram
            // look like a query.
            putU16(&bad, 2, 0x0180);
        } else if (kind == "loop") {
            // The reply echoes the 22-byte query, so the answer's owner name starts at offset 22;
            // a compression pointer 0xC0 0x16 points back to that same spot.
            bad[22] = '\xC0';
            bad[23] = 22; // the answer's owner points at itself
        } else if (kind == "count") {
            // Offset 6 is ANCOUNT; claiming 2 answers when only one follows makes the parser run
            // off the end.
            putU16(&bad, 6, 2);
        }
        if (kind == "other port") {
            QUdpSocket other;
            QVERIFY(other.bind(QHostAddress::LocalHost, 0));
            // srv.peer and srv.peerPort are where the client's query came from, so the right
            // datagram reaches the client from an unexpected source port.
            other.writeDatagram(bad, srv.peer, srv.peerPort);
        } else {
            srv.send(bad);
        }
        srv.send(replyTo(q, 0, {"10.0.0.2"}));
        QTRY_COMPARE_WITH_TIMEOUT(ev.errors, QList<int>{0}, kWait);
        QCOMPARE(dns.ResultAddress(0), ipv4("10.0.0.2"));
        QCOMPARE(dns.ResultAddressCount(), 1);
    }

    // Addresses the loader never connects to are skipped; an answer of nothing else fails the lookup and
    // names what came. The reply itself is kept as it came.
    void refusedAddresses_data()
    {
        QTest::addColumn<int>("rcode");
        QTest::addColumn<QStringList>("answer");
        QTest::addColumn<int>("error");
        QTest::addColumn<QStringList>("usable");
        QTest::addColumn<QString>("text");
        // %1 takes the one refused address; with several, they are joined as "a, b and c" and the
        // noun is plural.
        const QString one = "the name server answered %1, an address the loader never connects to";
        QTest::newRow("0.0.0.0") << 0 << QStringList{"0.0.0.0"} << EPERM << QStringList{}
                                 << one.arg("0.0.0.0");
        QTest::newRow("multicast") << 0 << QStringList{"224.0.0.251"} << EPERM << QStringList{}
                                   << one.arg("224.0.0.251");
        QTest::newRow("broadcast") << 0 << QStringList{"255.255.255.255"} << EPERM << QStringList{}
                                   << one.arg("255.255.255.255");
        QTest::newRow("only refused ones")
            << 0 << QStringList{"0.0.0.0", "239.1.2.3", "255.255.255.255"} << EPERM << QStringList{}
            << "the name server answered 0.0.0.0, 239.1.2.3 and 255.255.255.255, addresses the loader never "
               "connects to";
        QTest::newRow("usable after a refused one")
            << 0 << QStringList{"0.0.0.0", "10.0.0.2"} << 0 << QStringList{"10.0.0.2"} << "";
        QTest::newRow("refused between usable ones") << 0 << QStringList{"10.0.0.1", "224.0.0.1", "10.0.0.2"}
                                                     << 0 << QStringList{"10.0.0.1", "10.0.0.2"} << "";
        // Not found is not found, whatever records came with it.
        QTest::newRow("not found, with 0.0.0.0") << 3 << QStringList{"0.0.0.0"} << 0 << QStringList{} << "";
    }
    void refusedAddresses()
    {
        QFETCH(int, rcode);
        QFETCH(QStringList, answer);
        QFETCH(int, error);
        QFETCH(QStringList, usable);
        QFETCH(QString, text);
        Responder srv;
        QVERIFY(srv.start());
        TDnsQuery dns;
        Events ev;
        ev.attach(dns);
        dns.setAddr(QStringLiteral("127.0.0.1"));
        dns.setPort(srv.port());

        // An earlier lookup's usable address must not show through.
        dns.LookupHost("first.example");
        srv.send(replyTo(srv.nextQuery(), 0, {"10.9.9.9"}));
        QTRY_COMPARE_WITH_TIMEOUT(ev.errors, QList<int>{0}, kWait);

        dns.LookupHost("device.example");
        srv.send(replyTo(srv.nextQuery(), rcode, answer));
        QTRY_COMPARE_WITH_TIMEOUT(ev.errors, (QList<int>{0, error}), kWait);
        QVERIFY(!dns.isPending());
        QCOMPARE(dns.lastErrorText(), text);
        QCOMPARE(dns.ReplyCode(), rcode);
        QCOMPARE(dns.ResultAddressCount(), usable.size());
        for (int i = 0; i < usable.size(); ++i)
            QCOMPARE(dns.ResultAddress(i), ipv4(qPrintable(usable[i])));
        // The index one past the usable list must give 0, proving refused addresses were not kept
        // in the results.
        QCOMPARE(dns.ResultAddress(static_cast<int>(usable.size())), 0u);
        // reply().addressCount counts every answer record, refused ones included, as the reply was
        // received.
        QCOMPARE(dns.reply().addressCount, answer.size());
    }

    // An unreadable reply is dropped, as a good one may follow, but the last one's reason stays for the
    // caller's time-out; an accepted reply or a new lookup clears it.
    void unreadableReplyIsRemembered()
    {
        Responder srv;
        QVERIFY(srv.start());
        TDnsQuery dns;
        Events ev;
        ev.attach(dns);
        dns.setAddr(QStringLiteral("127.0.0.1"));
        dns.setPort(srv.port());
        // The reason text names the server's address and port the reply came from.
        const QString came =
            QStringLiteral("a reply came from 127.0.0.1:%1 but could not be read: ").arg(srv.port());

        dns.LookupHost("ab.c");
        QByteArray q = srv.nextQuery();
        QVERIFY(!q.isEmpty());
        // q.left(10) is the query's first ten bytes, enough to be a datagram but not a whole
        // header.
        srv.send(q.left(10));
        QTRY_COMPARE_WITH_TIMEOUT(dns.lastErrorText(), came + "10 bytes, shorter than a DNS header", kWait);
        QByteArray cut = replyTo(q, 0, {"10.0.0.2"});
        putU16(&cut, 6, 2); // ANCOUNT 2, one record there
        srv.send(cut);
        QTRY_COMPARE_WITH_TIMEOUT(dns.lastErrorText(), came + "truncated answer (record 2 of 2)", kWait);
        // Unreadable replies neither finish the lookup nor raise an event; only the remembered
        // text changes, each time to the latest reason.
        QVERIFY(dns.isPending());
        QVERIFY(ev.errors.isEmpty());
        dns.Cancel(); // what the caller's time-out does
        // Cancel leaves the last reason readable, so a time-out handler can still report why no
        // answer counted.
        QCOMPARE(dns.lastErrorText(), came + "truncated answer (record 2 of 2)");

        // A good reply after a bad one: the lookup succeeds and nothing is left to report.
        dns.LookupHost("ab.c");
        // Starting a new lookup clears the remembered reason at once, before any reply arrives.
        QCOMPARE(dns.lastErrorText(), QString());
        q = srv.nextQuery();
        srv.send(q.left(10));
        // The bad datagram sets a reason again, which the good reply below must clear.
        QTRY_VERIFY_WITH_TIMEOUT(!dns.lastErrorText().isEmpty(), kWait);
        srv.send(replyTo(q, 0, {"10.0.0.2"}));
        QTRY_COMPARE_WITH_TIMEOUT(ev.errors, QList<int>{0}, kWait);
        QCOMPARE(dns.lastErrorText(), QString());
        QCOMPARE(dns.ResultAddress(0), ipv4("10.0.0.2"));
    }

    // A cancelled lookup never reports, and its late answer cannot complete the next lookup.
    void cancelDropsLateReply()
    {
        Responder srv;
        QVERIFY(srv.start());
        TDnsQuery dns;
        Events ev;
        ev.attach(dns);
        dns.setAddr(QStringLiteral("127.0.0.1"));
        dns.setPort(srv.port());

        QCOMPARE(dns.LookupHost("ab.c"), 1);
        const QByteArray q1 = srv.nextQuery();
        QVERIFY(!q1.isEmpty());
        // Cancel drops the pending request and its socket, so no done event can follow for request
        // 1.
        dns.Cancel();
        QVERIFY(!dns.isPending());
        srv.send(replyTo(q1, 0, {"10.0.0.66"})); // to the dropped socket

        // The number keeps counting after a cancel, so the next query is 2, not 1 again.
        QCOMPARE(dns.LookupHost("ab.c"), 2);
        const QByteArray q2 = srv.nextQuery();
        QVERIFY(!q2.isEmpty());
        srv.send(replyTo(q1, 0, {"10.0.0.66"})); // the late answer, now at the new socket
        srv.send(replyTo(q2, 0, {"10.0.0.2"}));
        QTRY_COMPARE_WITH_TIMEOUT(ev.errors, QList<int>{0}, kWait);
        QCOMPARE(dns.ResultAddress(0), ipv4("10.0.0.2"));
    }

    // The done handler may start the next lookup at once; the socket is replaced inside its own event.
    void lookupFromDoneHandler()
    {
        Responder srv;
        QVERIFY(srv.start());
        TDnsQuery dns;
        QList<quint32> results;
        // A failing QCOMPARE inside the lambda only returns from the lambda, so such a failure
        // shows up as the time-out on the results check below.
        dns.OnRequestDone = [&](std::uint16_t error) {
            QCOMPARE(error, 0);
            results << dns.ResultAddress(0);
            if (results.size() == 1)
                QCOMPARE(dns.LookupHost("second.example"), 2);
        };
        dns.setAddr(QStringLiteral("127.0.0.1"));
        dns.setPort(srv.port());
        dns.LookupHost("first.example");
        srv.send(replyTo(srv.nextQuery(), 0, {"10.0.0.1"}));
        // The second query is sent from inside the first done handler and must carry number 2.
        const QByteArray q2 = srv.nextQuery();
        QCOMPARE(q2, buildQuery(2, "second.example"));
        srv.send(replyTo(q2, 0, {"10.0.0.2"}));
        QTRY_COMPARE_WITH_TIMEOUT(results, (QList<quint32>{ipv4("10.0.0.1"), ipv4("10.0.0.2")}), kWait);
    }

    void refusedNamesSendNothing_data()
    {
        QTest::addColumn<QByteArray>("name");
        // 64 bytes is one more than the 63-byte label limit.
        QTest::newRow("64-byte label") << QByteArray(64, 'x') + ".example";
        QTest::newRow("empty label") << QByteArray("device..example");
        // 254 bytes is one more than the 253-byte limit for a whole name.
        QTest::newRow("254 bytes") << QByteArray(254, 'x');
        QTest::newRow("empty") << QByteArray();
    }
    void refusedNamesSendNothing()
    {
        QFETCH(QByteArray, name);
        Responder srv;
        QVERIFY(srv.start());
        TDnsQuery dns;
        dns.setAddr(QStringLiteral("127.0.0.1"));
        dns.setPort(srv.port());
        bool refused = false;
        // A refused name gets 0, sets the flag, sends nothing and leaves nothing pending.
        QCOMPARE(dns.LookupHost(name, &refused), 0);
        QVERIFY(refused);
        QVERIFY(!dns.isPending());
        // The next query is the first one the server sees, and it carries number 1.
        QCOMPARE(dns.LookupHost("ab.c", &refused), 1);
        QVERIFY(!refused);
        QCOMPARE(srv.nextQuery(), buildQuery(1, "ab.c"));
    }

    // A query that cannot be sent is reported with an error on a later turn, unless cancelled first.
    void sendFailureReported_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("reported") << false;
        QTest::newRow("cancelled") << true;
    }
    void sendFailureReported()
    {
        QFETCH(bool, cancel);
        TDnsQuery dns;
        Events ev;
        ev.attach(dns);
        // A host name instead of a numeric address cannot be converted, so no query is sent.
        dns.setAddr(QStringLiteral("ns.example"));
        // The lookup still takes number 1 and sets its error text at once, but the event is held
        // for a later turn, so it never fires inside LookupHost.
        QCOMPARE(dns.LookupHost("ab.c"), 1);
        QVERIFY(ev.errors.isEmpty());
        QVERIFY(!dns.isPending());
        QVERIFY(dns.lastErrorText().contains(QStringLiteral("Cannot convert host address 'ns.example'")));
        if (cancel) {
            dns.Cancel();
            // Two event-loop turns give a queued report the chance to fire if Cancel had not
            // dropped it.
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
            QVERIFY(ev.errors.isEmpty());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(ev.errors.size(), 1, kWait);
            QVERIFY(ev.errors[0] != 0);
        }
    }

    // A server port where nothing listens answers with ICMP: the lookup fails at once with the reason,
    // instead of waiting for a reply that never comes.
    void refusedPortReportedAtOnce()
    {
        // Binding an ephemeral port and closing the socket at the end of the block leaves a port
        // where nothing listens.
        quint16 port = 0;
        {
            QUdpSocket probe;
            QVERIFY(probe.bind(QHostAddress::LocalHost, 0));
            port = probe.localPort();
        }
        TDnsQuery dns;
        Events ev;
        ev.attach(dns);
        dns.setAddr(QStringLiteral("127.0.0.1"));
        dns.setPort(QString::number(port));
        QCOMPARE(dns.LookupHost("ab.c"), 1);
        // The server port answers with ICMP port unreachable, which arrives as ECONNREFUSED well
        // before kWait runs out.
        QTRY_COMPARE_WITH_TIMEOUT(ev.errors, QList<int>{ECONNREFUSED}, kWait);
        QVERIFY(!dns.isPending());
        QVERIFY2(dns.lastErrorText().contains(QStringLiteral("Connection refused")),
                 qPrintable(dns.lastErrorText()));
    }

    void realServer()
    {
        const QString binary = QStringLiteral("/usr/sbin/dnsmasq");
        // Skipped rather than failed where dnsmasq is absent.
        if (!QFileInfo(binary).isExecutable())
            QSKIP("dnsmasq is not installed");
        quint16 port = 0;
        {
            QUdpSocket probe;
            QVERIFY(probe.bind(QHostAddress::LocalHost, 0));
            port = probe.localPort();
        }
        QProcess server;
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start(binary,
                     {"--keep-in-foreground", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                      "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                      QStringLiteral("--port=%1").arg(port), "--address=/qb47ldx-test.example/127.0.0.1",
                      "--pid-file=", "--log-facility=-"});
        QVERIFY(server.waitForStarted(kWait));
        QByteArray log;
        // Output is gathered until dnsmasq logs "started" or exits; if it exited, the log is
        // printed by the check below.
        QTRY_VERIFY_WITH_TIMEOUT(
            (log += server.readAll()).contains("started") || server.state() == QProcess::NotRunning, kWait);
        QVERIFY2(server.state() == QProcess::Running, log.constData());

        TDnsQuery dns;
        Events ev;
        ev.attach(dns);
        dns.setAddr(QStringLiteral("127.0.0.1"));
        dns.setPort(QString::number(port));
        dns.LookupHost("device.qb47ldx-test.example");
        QTRY_COMPARE_WITH_TIMEOUT(ev.errors, QList<int>{0}, kWait);
        QCOMPARE(dns.ReplyCode(), 0);
        QCOMPARE(dns.ResultAddressCount(), 1);
        QCOMPARE(dns.ResultAddress(0), ipv4("127.0.0.1"));

        server.terminate();
        QVERIFY(server.waitForFinished(kWait));
    }
};

// GUILESS main supplies the QCoreApplication event loop that the UDP sockets and queued reports
// need.
QTEST_GUILESS_MAIN(TestTDnsQuery)
#include "test_tdnsquery.moc"

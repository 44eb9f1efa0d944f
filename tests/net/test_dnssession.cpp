// The connect operation with the real DNS client and a name server on 127.0.0.1 that the test answers
// by hand (the device sockets are scripted): what the operator is shown when an address is one the
// loader never connects to, typed or answered, and when the name server's reply cannot be read.
#include "FakeNameServer.h"
#include "FakeSocket.h"
#include "app/Cp932.h"
#include "net/TDnsQuery.h"
#include "protocol/DisplayModel.h"
#include "protocol/Messages.h"
#include "protocol/SessionController.h"

#include <QTemporaryDir>
#include <memory>

namespace {

struct Rig
{
    Rig()
    {
        SessionOptions options;
        options.runTimer = false;
        session = std::make_unique<SessionController>(model, uty, deboot, dns, prompts, options);
        session->setClock([this] { return now; });
        session->FormCreate(dir.filePath(QStringLiteral("qb47ldx.Ini")), dir.path());
    }
    void connect(const QString& address, const QString& nameServer)
    {
        model.setText(El::DnsEdit, nameServer);
        model.setText(El::CallAddrEdit, address);
        session->ConnectButtonClick();
    }
    QString msg() const { return Cp932::decode(model[El::MsgLabel].caption); }

    QTemporaryDir dir;
    DisplayModel model;
    FakeSocket uty;
    FakeSocket deboot;
    TDnsQuery dns;
    FakePrompts prompts;
    qint64 now = 0;
    std::unique_ptr<SessionController> session; // last: it goes first
};

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

class TestDnsSession : public QObject
{
    Q_OBJECT
private slots:
    void refusedAddresses_data()
    {
        QTest::addColumn<QString>("address");    // what the operator types
        QTest::addColumn<QStringList>("answer"); // none: no lookup may be sent
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("dnsText"); // the DNS client's lastErrorText()
        QTest::addColumn<QStringList>("connectedTo");
        QTest::addColumn<QString>("nameServer");
        const QString ns = QStringLiteral("127.0.0.1"); // the test's own
        const QString nsError = text(Msg::kNameServerError) + " (Operation not permitted)";
        const QString one = "the name server answered %1, an address the loader never connects to";
        const QStringList none;
        QTest::newRow("answer 0.0.0.0")
            << "device1:9001" << QStringList{"0.0.0.0"} << nsError << one.arg("0.0.0.0") << none << ns;
        QTest::newRow("answer multicast") << "device1:9001" << QStringList{"239.255.255.250"} << nsError
                                          << one.arg("239.255.255.250") << none << ns;
        QTest::newRow("answer broadcast") << "device1:9001" << QStringList{"255.255.255.255"} << nsError
                                          << one.arg("255.255.255.255") << none << ns;
        QTest::newRow("usable answer after a refused one")
            << "device1:9001" << QStringList{"0.0.0.0", "127.0.0.2"} << text(Msg::kConnecting) << QString()
            << QStringList{"127.0.0.2:9001"} << ns;
        QTest::newRow("typed 0.0.0.0")
            << "0.0.0.0:9001" << none << text(Msg::kNotValidIp) << QString() << none << ns;
        QTest::newRow("typed multicast")
            << "224.0.0.1" << none << text(Msg::kNotValidIp) << QString() << none << ns;
        QTest::newRow("typed broadcast")
            << "255.255.255.255" << none << text(Msg::kNotValidIp) << QString() << none << ns;
        QTest::newRow("name server 0.0.0.0") << "device1" << none << text(Msg::kNameServerAddrWrong)
                                             << QString() << none << QStringLiteral("0.0.0.0");
    }
    void refusedAddresses()
    {
        QFETCH(QString, address);
        QFETCH(QStringList, answer);
        QFETCH(QString, message);
        QFETCH(QString, dnsText);
        QFETCH(QStringList, connectedTo);
        QFETCH(QString, nameServer);
        Responder srv;
        QVERIFY(srv.start());
        Rig rig;
        rig.dns.setPort(srv.port());
        rig.connect(address, nameServer);
        if (answer.isEmpty()) {
            QCOMPARE(rig.dns.requestId(), 0);
        } else {
            const QByteArray q = srv.nextQuery();
            QVERIFY(!q.isEmpty());
            srv.send(replyTo(q, 0, answer));
            QTRY_VERIFY_WITH_TIMEOUT(!rig.dns.isPending(), kWait);
        }
        QCOMPARE(rig.msg(), message);
        QCOMPARE(rig.dns.lastErrorText(), dnsText);
        QCOMPARE(rig.uty.connectedTo, connectedTo);
        QCOMPARE(rig.deboot.connects, 0);
        QCOMPARE(rig.model[El::ConnectButton].enabled, connectedTo.isEmpty());
    }

    // The session's wait runs out after an unreadable reply: its message is the usual one, and the DNS
    // client says that a reply did come, and why it was not used.
    void unreadableReplyThenTimeOut()
    {
        Responder srv;
        QVERIFY(srv.start());
        Rig rig;
        rig.dns.setPort(srv.port());
        rig.connect(QStringLiteral("device1"), QStringLiteral("127.0.0.1"));
        const QByteArray q = srv.nextQuery();
        QVERIFY(!q.isEmpty());
        QByteArray cut = replyTo(q, 0, {"127.0.0.2"});
        putU16(&cut, 6, 2); // ANCOUNT 2, one record there
        srv.send(cut);
        const QString why =
            QStringLiteral(
                "a reply came from 127.0.0.1:%1 but could not be read: truncated answer (record 2 of 2)")
                .arg(srv.port());
        QTRY_COMPARE_WITH_TIMEOUT(rig.dns.lastErrorText(), why, kWait);
        QCOMPARE(rig.msg(), text(Msg::kConnecting));

        rig.now += 30'000;
        rig.session->Timer1Timer();
        QCOMPARE(rig.msg(), text(Msg::kNoResponse));
        QCOMPARE(rig.dns.lastErrorText(), why);
        QVERIFY(!rig.dns.isPending());
        QCOMPARE(rig.uty.connects, 0);
    }
};

QTEST_GUILESS_MAIN(TestDnsSession)
#include "test_dnssession.moc"

// Every truncation of every valid message a peer sends is refused cleanly by its decoder: never read past
// the bytes received, never taken for the whole message.

#include "net/DnsMessage.h"
#include "protocol/Codecs.h"

#include <QTest>
#include <vector>

namespace {

// A DNS reply for "dev.example" with one A record, written out field by field (RFC 1035, 4.1).
QByteArray dnsReply()
{
    QByteArray r;
    r += QByteArray("\x12\x34", 2); // ID
    r += QByteArray("\x81\x80", 2); // QR, RD, RA; RCODE 0
    r += QByteArray("\x00\x01", 2); // QDCOUNT 1
    r += QByteArray("\x00\x01", 2); // ANCOUNT 1
    r += QByteArray("\x00\x00", 2); // NSCOUNT
    r += QByteArray("\x00\x00", 2); // ARCOUNT
    r += QByteArray("\x03"
                    "dev"
                    "\x07"
                    "example"
                    "\x00",
                    13);                    // QNAME
    r += QByteArray("\x00\x01\x00\x01", 4); // QTYPE A, QCLASS IN
    r += QByteArray("\xC0\x0C", 2);         // NAME: pointer to the question's name
    r += QByteArray("\x00\x01\x00\x01", 4); // TYPE A, CLASS IN
    r += QByteArray("\x00\x00\x0E\x10", 4); // TTL 3600
    r += QByteArray("\x00\x04", 2);         // RDLENGTH 4
    r += QByteArray("\x7F\x00\x00\x07", 4); // 127.0.0.7
    return r;
}

enum class Decoder
{
    UtilityChallenge,
    LoginResult,
    LoadChallenge,
    Dns,
};

bool accepts(Decoder d, QByteArrayView bytes)
{
    switch (d) {
    case Decoder::UtilityChallenge:
        return Login::checkChallenge(bytes).has_value();
    case Decoder::LoginResult:
        return Login::readResult(bytes).has_value();
    case Decoder::LoadChallenge:
        return LoadPort::checkChallenge(bytes);
    case Decoder::Dns:
        return parseReply(bytes).has_value();
    }
    return false;
}

} // namespace

Q_DECLARE_METATYPE(Decoder)

class TestTruncation : public QObject
{
    Q_OBJECT
private slots:
    void everyTruncationRefused_data();
    void everyTruncationRefused();
};

void TestTruncation::everyTruncationRefused_data()
{
    QTest::addColumn<Decoder>("decoder");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("utility challenge")
        << Decoder::UtilityChallenge << Login::buildChallenge({0x11, 0x22, 0x33, 0x44}, 0x81);
    QTest::newRow("login result") << Decoder::LoginResult
                                  << Login::buildResult(Login::Result::Accepted, {1, 2, 3, 4});
    QTest::newRow("load challenge") << Decoder::LoadChallenge << LoadPort::buildChallenge({9, 8, 7, 6});
    QTest::newRow("dns reply") << Decoder::Dns << dnsReply();
}

void TestTruncation::everyTruncationRefused()
{
    QFETCH(Decoder, decoder);
    QFETCH(QByteArray, message);
    QVERIFY2(accepts(decoder, message), "the whole message is valid");
    for (qsizetype n = 0; n < message.size(); ++n) {
        // A heap copy of exactly n bytes: a read past them is a read past the allocation (ASan sees it).
        const std::vector<char> cut(message.cbegin(), message.cbegin() + n);
        QVERIFY2(!accepts(decoder, QByteArrayView(cut.data(), n)), qPrintable(QString::number(n)));
    }
}

QTEST_GUILESS_MAIN(TestTruncation)
#include "test_truncation.moc"

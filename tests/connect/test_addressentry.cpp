/*
 * Tests the address-entry helpers behind a connection form: a strict ASCII digit test, the split
 * of "host:port" text, the dotted-quad check, the digits-and-dots test that tells names from
 * addresses, the ranges never connected to, and checkAddressEntry, which runs those checks in a
 * fixed order and maps each problem to its message. Most cases are tables whose rows sit on the
 * edges of each accepted range, including very long and wrapping digit strings.
 */
#include "connect/AddressEntry.h"

#include <QTest>

class TestAddressEntry : public QObject
{
    Q_OBJECT

private slots:
    void isDigitIsExactlyAsciiDigits();
    void procAddrAndPort_data();
    void procAddrAndPort();
    void ipAddrCheck_data();
    void ipAddrCheck();
    void isHostName_data();
    void isHostName();
    void neverConnect_data();
    void neverConnect();
    void checkOrder_data();
    void checkOrder();
};

void TestAddressEntry::isDigitIsExactlyAsciiDigits()
{
    // All 256 byte values are tried, so bytes from 0x80 up, such as CP932 lead bytes, must not
    // pass as digits whether char is signed or not.
    for (int b = 0; b < 256; ++b)
        QCOMPARE(IsDigit(static_cast<char>(b)), b >= 0x30 && b <= 0x39);
}

// Port 0 means no colon was given, -1 a suffix that is not a plain decimal in 1..32767; the host
// is the text before the first colon and is set even when the port is refused. Leading zeros are
// skipped, so ":00080" gives 80 while ":00000" is refused as 0.
void TestAddressEntry::procAddrAndPort_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<qint32>("port");

    const QByteArray a = "192.168.10.1";
    QTest::newRow("no port") << a << a << 0;
    QTest::newRow("empty field") << QByteArray() << QByteArray() << 0;
    QTest::newRow("8000") << a + ":8000" << a << 8000;
    QTest::newRow("leading zeros 00080") << a + ":00080" << a << 80;
    QTest::newRow("32767 highest") << a + ":32767" << a << 32767;
    QTest::newRow("1 lowest") << a + ":1" << a << 1;
    QTest::newRow("name with port") << QByteArray("device1:9001") << QByteArray("device1") << 9001;
    QTest::newRow("empty suffix") << a + ":" << a << -1;
    QTest::newRow("0") << a + ":0" << a << -1;
    QTest::newRow("00000") << a + ":00000" << a << -1;
    QTest::newRow("32768") << a + ":32768" << a << -1;
    QTest::newRow("12a") << a + ":12a" << a << -1;
    QTest::newRow("80:81 second colon") << a + ":80:81" << a << -1;
    QTest::newRow("blank before digits") << a + ": 80" << a << -1;
    QTest::newRow("trailing blank") << a + ":80 " << a << -1;
    QTest::newRow("minus sign") << a + ":-1" << a << -1;
    QTest::newRow("full-width digit") << a + ":\x82\x4F" << a << -1; // CP932 "０"
    // Values that wrap to a valid port in 16, 32 or 64 bits must still be refused.
    QTest::newRow("65537 wraps to 1 in 16 bits") << a + ":65537" << a << -1;
    QTest::newRow("4294967297 wraps to 1 in 32 bits") << a + ":4294967297" << a << -1;
    QTest::newRow("18446744073709551617") << a + ":18446744073709551617" << a << -1;
    // A 100000-digit port must be refused without wrapping, while the same number of leading zeros
    // before 80 must still give 80.
    QTest::newRow("huge digit string") << a + ":" + QByteArray(100000, '9') << a << -1;
    QTest::newRow("huge run of leading zeros") << a + ":" + QByteArray(100000, '0') + "80" << a << 80;
    QTest::newRow("colon first") << QByteArray(":80") << QByteArray() << 80;
}

void TestAddressEntry::procAddrAndPort()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, host);
    QFETCH(qint32, port);
    // Both outputs start with values no row expects, so every row proves host and port are written
    // each time, empty input included.
    QByteArray gotHost = "stale";
    qint32 gotPort = 12345;
    ProcAddrAndPort(text, &gotHost, &gotPort);
    QCOMPARE(gotPort, port);
    QCOMPARE(gotHost, host);
}

// IpAddrCheck returns true for rejected text. Accepted text is exactly four dot-separated groups
// of ASCII digits, each of any length but with a value up to 255, so "000255" passes and "000256"
// fails; blanks, a port, letters or an extra or empty group reject.
void TestAddressEntry::ipAddrCheck_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("rejected");

    QTest::newRow("192.168.10.1") << QByteArray("192.168.10.1") << false;
    QTest::newRow("0.0.0.0") << QByteArray("0.0.0.0") << false;
    QTest::newRow("255.255.255.255") << QByteArray("255.255.255.255") << false;
    QTest::newRow("001.002.003.004") << QByteArray("001.002.003.004") << false;
    QTest::newRow("group 000255") << QByteArray("1.2.3.000255") << false;
    QTest::newRow("group 010") << QByteArray("010.1.1.1") << false;
    QTest::newRow("long zero group") << QByteArray("1.2.3." + QByteArray(100000, '0') + "7") << false;

    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("1.2.3") << QByteArray("1.2.3") << true;
    QTest::newRow("1.2.3.4. trailing dot") << QByteArray("1.2.3.4.") << true;
    QTest::newRow("1.2.3.4.5") << QByteArray("1.2.3.4.5") << true;
    QTest::newRow("1..2.3 empty group") << QByteArray("1..2.3") << true;
    QTest::newRow(".1.2.3 empty first") << QByteArray(".1.2.3") << true;
    QTest::newRow("1.2.3. empty last") << QByteArray("1.2.3.") << true;
    QTest::newRow("...") << QByteArray("...") << true;
    QTest::newRow("256.1.1.1") << QByteArray("256.1.1.1") << true;
    QTest::newRow("1.1.1.256") << QByteArray("1.1.1.256") << true;
    QTest::newRow("group 000256") << QByteArray("1.2.3.000256") << true;
    QTest::newRow("leading blank") << QByteArray(" 1.2.3.4") << true;
    QTest::newRow("trailing blank") << QByteArray("1.2.3.4 ") << true;
    QTest::newRow("with port") << QByteArray("1.2.3.4:80") << true;
    QTest::newRow("letter") << QByteArray("192.168.10.x") << true;
    QTest::newRow("full-width digits") << QByteArray("\x82\x50.\x82\x51.\x82\x52.\x82\x53") << true;
    // Values that wrap below 256 in 8, 16 or 32 bits.
    QTest::newRow("257 wraps to 1 in 8 bits") << QByteArray("257.1.1.1") << true;
    QTest::newRow("65537") << QByteArray("65537.1.1.1") << true;
    QTest::newRow("4294967297") << QByteArray("1.4294967297.1.1") << true;
    QTest::newRow("huge group") << QByteArray("1.2.3." + QByteArray(100000, '9')) << true;
}

void TestAddressEntry::ipAddrCheck()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, rejected);
    QCOMPARE(IpAddrCheck(text), rejected);
}

// A host counts as a name as soon as it holds any byte other than a digit or a dot; validity plays
// no part, so "1..2.3" is not a name, and neither is the empty string.
void TestAddressEntry::isHostName_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("name");

    QTest::newRow("device1") << QByteArray("device1") << true;
    QTest::newRow("192.168.10.x") << QByteArray("192.168.10.x") << true;
    QTest::newRow("blank makes a name") << QByteArray(" 1.2.3.4") << true;
    QTest::newRow("CP932 name") << QByteArray("\x8B\x40\x8A\xED") << true; // "機器"
    QTest::newRow("dotted address") << QByteArray("192.168.10.1") << false;
    QTest::newRow("digits and dots only") << QByteArray("1..2.3") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestAddressEntry::isHostName()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, name);
    QCOMPARE(::isHostName(host), name);
}

// The edges of each refused range, and the usable addresses just beside them.
void TestAddressEntry::neverConnect_data()
{
    QTest::addColumn<quint32>("address"); // host byte order
    QTest::addColumn<bool>("refused");
    QTest::newRow("0.0.0.0") << 0x00000000u << true;
    QTest::newRow("0.255.255.255") << 0x00FFFFFFu << true;
    QTest::newRow("1.0.0.0") << 0x01000000u << false;
    QTest::newRow("127.0.0.1 loopback") << 0x7F000001u << false;
    QTest::newRow("223.255.255.255") << 0xDFFFFFFFu << false;
    QTest::newRow("224.0.0.0") << 0xE0000000u << true;
    QTest::newRow("239.255.255.255") << 0xEFFFFFFFu << true;
    QTest::newRow("240.0.0.0") << 0xF0000000u << false;
    QTest::newRow("255.255.255.254") << 0xFFFFFFFEu << false;
    QTest::newRow("255.255.255.255") << 0xFFFFFFFFu << true;
}

void TestAddressEntry::neverConnect()
{
    QFETCH(quint32, address);
    QFETCH(bool, refused);
    QCOMPARE(isNeverConnectAddress(address), refused);
}

// AddressProblem must be registered with Qt's meta-type system to serve as a QTest column type.
Q_DECLARE_METATYPE(AddressProblem)

void TestAddressEntry::checkOrder_data()
{
    // The rows fix the order: a bad port is reported first, even for a name with an unusable
    // server; the name server is checked only for names and only when one is passed; dotted text
    // that fails the format or hits a never-connect address gives NotValidIp with one shared
    // message; a name server in a never-connect range counts as a wrong server.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("haveDns"); // false: the caller resolves names itself
    QTest::addColumn<QByteArray>("dns");
    QTest::addColumn<AddressProblem>("problem");
    QTest::addColumn<QString>("message");
    using P = AddressProblem;
    // Each expected message is the exact text addressProblemText gives; None has an empty one.
    QTest::newRow("address") << QByteArray("10.0.0.1:9001") << true << QByteArray() << P::None << "";
    QTest::newRow("port before all") << QByteArray("host:0") << true << QByteArray("x") << P::PortWrong
                                     << "ポート番号が間違いです。";
    QTest::newRow("name, bad server") << QByteArray("dev.example") << true << QByteArray("1.2.3")
                                      << P::NameServerAddrWrong << "ネームサーバのIPアドレスが間違いです。";
    QTest::newRow("name, own resolver")
        << QByteArray("dev.example") << false << QByteArray() << P::None << "";
    QTest::newRow("name, good server")
        << QByteArray("dev.example") << true << QByteArray("10.0.0.53") << P::None << "";
    QTest::newRow("bad dotted") << QByteArray("10.0.0.256") << true << QByteArray() << P::NotValidIp
                                << "正しいＩＰアドレスではありません。";
    // Well formed, but an address the loader never connects to: refused like a malformed one.
    const QString notValid = "正しいＩＰアドレスではありません。";
    QTest::newRow("0.0.0.0") << QByteArray("0.0.0.0") << true << QByteArray() << P::NotValidIp << notValid;
    QTest::newRow("000.0.00.0 with port")
        << QByteArray("000.0.00.0:9001") << true << QByteArray() << P::NotValidIp << notValid;
    QTest::newRow("multicast") << QByteArray("224.0.0.1") << true << QByteArray() << P::NotValidIp
                               << notValid;
    QTest::newRow("broadcast") << QByteArray("255.255.255.255") << true << QByteArray() << P::NotValidIp
                               << notValid;
    QTest::newRow("loopback") << QByteArray("127.0.0.1") << true << QByteArray() << P::None << "";
    QTest::newRow("name, server 0.0.0.0")
        << QByteArray("dev.example") << true << QByteArray("0.0.0.0") << P::NameServerAddrWrong
        << "ネームサーバのIPアドレスが間違いです。";
    QTest::newRow("name, multicast server")
        << QByteArray("dev.example") << true << QByteArray("224.0.0.251") << P::NameServerAddrWrong
        << "ネームサーバのIPアドレスが間違いです。";
}

void TestAddressEntry::checkOrder()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, haveDns);
    QFETCH(QByteArray, dns);
    QFETCH(AddressProblem, problem);
    QFETCH(QString, message);
    const AddressEntry e = checkAddressEntry(text, haveDns ? std::optional<QByteArray>(dns) : std::nullopt);
    QCOMPARE(e.problem, problem);
    // addressProblemText yields UTF-8 bytes, so they are decoded before comparing with the row's
    // QString.
    QCOMPARE(QString::fromUtf8(addressProblemText(e.problem)), message);
}

QTEST_GUILESS_MAIN(TestAddressEntry)
#include "test_addressentry.moc"

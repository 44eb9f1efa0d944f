/*
 * Tests the DNS message codec: buildQuery turns an ID and a name into a query datagram,
 * isSendableName decides which names may be sent, and parseReply turns a datagram into a DnsReply
 * or refuses it with a reason. Fixtures are built by hand from hex: a 12-byte header, the question
 * "ab.c" at offset 12 (ending at 21), then answer records from offset 22 whose owner names point
 * back into the message by compression pointers. Data-driven slots pair a row table with one
 * check. Other slots cover CNAME chains, the per-type stores and the table bounds.
 */
#include "net/DnsMessage.h"

#include <QTest>
#include <arpa/inet.h>

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text); // blanks between bytes are skipped
}

// The question "ab.c", type A, class IN; starts at offset 12 of every fixture below.
const QByteArray kQuestion = hex("02 6162 01 63 00") // name: "ab" "c" root
                             + hex("0001")           // QTYPE A
                             + hex("0001");          // QCLASS IN

// A reply header: ID 1, QR RD RA, the given RCODE, one question and `answers` answer records.
QByteArray header(int rcode, int answers, int id = 1, bool qr = true)
{
    // Example: header(3, 0) gives 00 01 81 83 00 01 00 00 00 00 00 00. An rcode above 15 would
    // spill into flag bits outside RCODE.
    QByteArray h;
    h += static_cast<char>(id >> 8);
    h += static_cast<char>(id & 0xFF);                 // ID
    // qr false clears only the response bit, which is how the "QR 0" row builds a query posing as
    // a reply.
    h += static_cast<char>((qr ? 0x80 : 0x00) | 0x01); // QR, opcode 0, RD
    h += static_cast<char>(0x80 | rcode);              // RA, RCODE
    h += hex("0001");                                  // QDCOUNT
    h += static_cast<char>(answers >> 8);
    h += static_cast<char>(answers & 0xFF); // ANCOUNT
    h += hex("0000 0000");                  // NSCOUNT, ARCOUNT
    return h;
}

// An A record owned by the question's name (pointer to offset 12).
QByteArray aRecord(const char* addressHex)
{
    // Always 16 bytes. addressHex must be exactly 8 hex digits, or the RDATA disagrees with the
    // RDLENGTH of 4 and every later record shifts.
    return hex("C00C")        // owner: pointer to "ab.c"
           + hex("0001 0001") // TYPE A, CLASS IN
           + hex("0000 0E10") // TTL 3600
           + hex("0004")      // RDLENGTH 4
           + hex(addressHex); // RDATA
}

quint32 ipv4(const char* dotted)
{
    // The address stays in network byte order as inet_pton stores it, so it compares byte for byte
    // with the parsed addresses. An unparsable string leaves 0.
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

} // namespace

class TestDnsMessage : public QObject
{
    Q_OBJECT
private slots:
    void query_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("expected");
        // The reference query every row below is built from; the rows differ from it only where
        // the input differs.
        const QByteArray abc = hex("0001")                  // ID 1
                               + hex("0100")                // flags: RD
                               + hex("0001 0000 0000 0000") // QD 1, AN 0, NS 0, AR 0
                               + hex("02 6162 01 63 00")    // "ab" "c" root
                               + hex("0001 0001");          // QTYPE A, QCLASS IN
        QTest::newRow("ab.c") << 1 << QByteArray("ab.c") << abc;
        // A trailing dot is the explicit root, so it must yield the same bytes as the name without
        // it.
        QTest::newRow("final dot adds nothing") << 1 << QByteArray("ab.c.") << abc;
        QByteArray wrapped = abc;
        // ID 0xFFFF fills both ID bytes; it checks the top byte is not lost when the ID is split.
        wrapped[0] = '\xFF';
        wrapped[1] = '\xFF';
        QTest::newRow("ID 65535") << 0xFFFF << QByteArray("ab.c") << wrapped;
        QByteArray upper = abc;
        // Offset 13 is the first letter of "ab": offset 12 holds its length byte 02.
        upper[13] = 'A'; // case is kept as typed
        QTest::newRow("case kept") << 1 << QByteArray("Ab.c") << upper;
        const QByteArray label63(63, 'x');
        // 63 is the largest label length; the length byte is written as the plain value 63.
        QTest::newRow("63-byte label")
            << 2 << label63
            << hex("0002 0100 0001 0000 0000 0000") + char(63) + label63 + hex("00 0001 0001");
    }
    void query()
    {
        QFETCH(int, id);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, expected);
        // The int column is narrowed to 16 bits, which is all the ID field holds.
        const QByteArray q = buildQuery(static_cast<std::uint16_t>(id), name);
        // Comparing spaced hex makes a failure print the differing bytes.
        QCOMPARE(q.toHex(' '), expected.toHex(' '));
    }

    void refusedNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("root only") << QByteArray(".");
        QTest::newRow("empty label inside") << QByteArray("a..b");
        QTest::newRow("leading dot") << QByteArray(".a");
        // One byte past the 63-byte label limit.
        QTest::newRow("64-byte label") << QByteArray(64, 'x') + ".c";
        // Each chunk is a 49-byte label plus a dot. Five chunks make 250 bytes, six make 300, cut
        // to 254. Every label is legal, so only the total length can refuse it.
        QByteArray long254;
        while (long254.size() < 254)
            long254 += QByteArray(49, 'x') + '.';
        long254.truncate(254);
        QTest::newRow("254 bytes") << long254;
    }
    void refusedNames()
    {
        QFETCH(QByteArray, name);
        QVERIFY(!isSendableName(name));
        // A refused name must also yield an empty query, so a caller can test for emptiness alone.
        QVERIFY(buildQuery(1, name).isEmpty());
    }

    void longestNameIsSent()
    {
        // 63+1+63+1+63+1+61 = 253 characters, the longest sendable text.
        QByteArray name = QByteArray(63, 'a') + '.' + QByteArray(63, 'b') + '.' + QByteArray(63, 'c') + '.' +
                          QByteArray(61, 'd');
        QCOMPARE(name.size(), 253);
        QVERIFY(isSendableName(name));
        // Encoded, that is four length bytes, 250 letters and the root byte: 255. With 12 header
        // bytes and 4 for type and class, 271. The final dot adds nothing.
        QCOMPARE(buildQuery(1, name + '.').size(), 12 + 255 + 4);
    }

    void replies_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("rcode");
        QTest::addColumn<int>("addresses");
        QTest::addColumn<quint32>("first");
        // Empty for an accepted reply; otherwise the exact text parseReply reports.
        QTest::addColumn<QString>("why"); // what the operator is told of a refused reply

        // An error RCODE is reported in the reply, not a reason to refuse it.
        QTest::newRow("RCODE 3, no answers")
            << header(3, 0) + kQuestion << true << 3 << 0 << 0u << QString("");
        QTest::newRow("one A") << header(0, 1) + kQuestion + aRecord("7F000001") << true << 0 << 1
                               << ipv4("127.0.0.1") << QString("");
        // Offsets: the first answer's owner sits at 22, its RDATA at 34, where "host" is followed
        // by a pointer to offset 15, the "c" label of the question. The A record's owner C022
        // points at that CNAME target.
        QTest::newRow("CNAME then A") << header(0, 2) + kQuestion      //
                                             + hex("C00C")             // owner: "ab.c"
                                             + hex("0005 0001")        // TYPE CNAME, CLASS IN
                                             + hex("0000 003C")        // TTL 60
                                             + hex("0007")             // RDLENGTH 7
                                             + hex("04 686F7374 C00F") // "host" + pointer to "c" (offset 15)
                                             + hex("C022") // owner: pointer to the CNAME's target (34)
                                             + hex("0001 0001 0000 003C 0004") // A, IN, TTL 60, RDLENGTH 4
                                             + hex("0A000007")                 // 10.0.0.7
                                      << true << 0 << 1 << ipv4("10.0.0.7") << QString("");
        // Ten bytes cannot hold the 12-byte header, so parsing stops before any field is read.
        QTest::newRow("10 bytes") << header(0, 0).left(10) << false << 0 << 0 << 0u
                                  << QString("10 bytes, shorter than a DNS header");
        QTest::newRow("header only, no question")
            << header(0, 0).left(12) << false << 0 << 0 << 0u << QString("truncated question");
        QTest::newRow("QR 0") << header(0, 1, 1, false) + kQuestion + aRecord("7F000001") << false << 0 << 0
                              << 0u << QString("not a response (QR 0)");
        // C016 is offset 22, the pointer's own position, so following it never ends.
        QTest::newRow("pointer to itself")
            << header(0, 1) + kQuestion + hex("C016") // owner: pointer to its own offset 22
                   + hex("0001 0001 0000 0E10 0004 7F000001")
            << false << 0 << 0 << 0u << QString("answer name: compression pointers loop (record 1 of 1)");
        // The owner at 22 points to 34, whose RDATA points back to 22: a two-step cycle.
        QTest::newRow("two pointers in a loop")
            << header(0, 1) + kQuestion         //
                   + hex("C022")                // owner: pointer to offset 34, the RDATA below
                   + hex("0005 0001 0000 0E10") // CNAME, IN, TTL 3600
                   + hex("0002")                // RDLENGTH 2
                   + hex("C016")                // RDATA at 34: pointer back to the owner at 22
            << false << 0 << 0 << 0u << QString("answer name: compression pointers loop (record 1 of 1)");
        // C0FF is offset 255, far past the end of this short message.
        QTest::newRow("pointer outside")
            << header(0, 1) + kQuestion + hex("C0FF") // owner: offset 255
                   + hex("0001 0001 0000 0E10 0004 7F000001")
            << false << 0 << 0 << 0u
            << QString("answer name: compression pointer outside the message (record 1 of 1)");
        // ANCOUNT says 2 but only one record follows; the reason counts from 1.
        QTest::newRow("ANCOUNT larger than present")
            << header(0, 2) + kQuestion + aRecord("7F000001") << false << 0 << 0 << 0u
            << QString("truncated answer (record 2 of 2)");
        // Dropping the last two bytes leaves an RDLENGTH of 4 with only 2 bytes behind it.
        QTest::newRow("truncated RDATA") << header(0, 1) + kQuestion + aRecord("7F000001").chopped(2) << false
                                         << 0 << 0 << 0u << QString("truncated answer (record 1 of 1)");
        QTest::newRow("A with RDLENGTH 2")
            << header(0, 1) + kQuestion + hex("C00C 0001 0001 0000 0E10") + hex("0002 7F00") // RDLENGTH 2
            << false << 0 << 0 << 0u << QString("A record of 2 bytes, not 4 (record 1 of 1)");
        // The length byte promises 5 bytes but only 2 follow before the datagram ends.
        QTest::newRow("label past the end") << header(0, 0) + hex("05 6162") // label of 5, 2 bytes there
                                            << false << 0 << 0 << 0u << QString("truncated question");
        QTest::newRow("question cut short")
            << header(0, 0) + kQuestion.chopped(1) << false << 0 << 0 << 0u << QString("truncated question");
        QByteArray longName;
        // Five labels of 1+63 bytes are 320 bytes before the root, past the 255-byte limit.
        for (int i = 0; i < 5; ++i)
            longName += char(63) + QByteArray(63, 'x');
        QTest::newRow("question name over 255 bytes")
            << header(0, 0) + longName + hex("00 0001 0001") << false << 0 << 0 << 0u
            << QString("question name: longer than 255 bytes");
        // RDLENGTH 1, but the pointer C00C needs 2 bytes. The MX row below has RDLENGTH 3: 2 for
        // the preference, leaving 1 for a 2-byte pointer.
        QTest::newRow("PTR name past its RDLENGTH")
            << header(0, 1) + kQuestion + hex("C00C 000C 0001 0000 0E10 0001 C00C") << false << 0 << 0 << 0u
            << QString("PTR name longer than its record (record 1 of 1)");
        QTest::newRow("MX name past its RDLENGTH")
            << header(0, 1) + kQuestion + hex("C00C 000F 0001 0000 0E10 0003 000A C00C") << false << 0 << 0
            << 0u << QString("MX name longer than its record (record 1 of 1)");
    }
    void replies()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, accepted);
        QFETCH(int, rcode);
        QFETCH(int, addresses);
        QFETCH(quint32, first);
        QFETCH(QString, why);
        QString gotWhy;
        // The reason is checked on every row, so an accepted reply must report no reason at all.
        const std::optional<DnsReply> r = parseReply(datagram, &gotWhy);
        QCOMPARE(r.has_value(), accepted);
        QCOMPARE(gotWhy, why);
        if (!accepted)
            return;
        // Every accepted fixture uses ID 1 and the question "ab.c" A IN. For the RCODE 3 row the
        // first address slot is expected to read 0.
        QCOMPARE(r->id, 1);
        QCOMPARE(r->replyCode, rcode);
        QCOMPARE(r->addressCount, addresses);
        QCOMPARE(r->addresses[0], first);
        QCOMPARE(r->question.name, QByteArray("ab.c"));
        QCOMPARE(r->question.type, 1);
        QCOMPARE(r->question.qclass, 1);
    }

    void cnameChainIsListed()
    {
        // The same bytes as the "CNAME then A" row.
        const QByteArray d = header(0, 2) + kQuestion + hex("C00C 0005 0001 0000 003C 0007 04686F7374C00F") +
                             hex("C022 0001 0001 0000 003C 0004 0A000007");
        const std::optional<DnsReply> r = parseReply(d);
        QVERIFY(r);
        QCOMPARE(r->answers.size(), 2);
        QCOMPARE(r->answers[0].name, QByteArray("ab.c"));
        QCOMPARE(r->answers[0].type, 5);
        QCOMPARE(r->answers[0].ttl, 60u);
        // Tag -1 marks a record with no slot in the address table; the A record's tag 0 is its
        // index there.
        QCOMPARE(r->answers[0].tag, -1);
        // Resolved from offset 34: the label "host", a dot, then "c" reached by the pointer to 15.
        QCOMPARE(r->answers[1].name, QByteArray("host.c")); // label, dot, then the pointed-to name
        QCOMPARE(r->answers[1].tag, 0);
    }

    // MX, PTR and AAAA records go to their own stores; a later AAAA replaces an earlier one.
    void typedStores()
    {
        // Five records: MX, PTR, then AAAA records of 16, 4 and 16 bytes.
        const QByteArray d = header(0, 5) + kQuestion                  //
                             + hex("C00C 000F 0001 0000 0E10 0009")    // MX, RDLENGTH 9
                             + hex("000A 04 6D61696C C00C")            // preference 10, "mail" + "ab.c"
                             + hex("C00C 000C 0001 0000 0E10 0002")    // PTR, RDLENGTH 2
                             + hex("C00F")                             // "c"
                             + hex("C00C 001C 0001 0000 0E10 0010")    // AAAA, RDLENGTH 16
                             + hex("20010DB8000000000000000000000001") //
                             + hex("C00C 001C 0001 0000 0E10 0004")    // AAAA, RDLENGTH 4
                             + hex("01020304")                         //
                             + hex("C00C 001C 0001 0000 0E10 0010")    // AAAA, RDLENGTH 16
                             + hex("20010DB8000000000000000000000002");
        const std::optional<DnsReply> r = parseReply(d);
        QVERIFY(r);
        QCOMPARE(r->mx.size(), 1);
        QCOMPARE(r->mx[0].preference, 10);
        // The exchange name is "mail" followed by the pointer to the question's name.
        QCOMPARE(r->mx[0].exchange, QByteArray("mail.ab.c"));
        QCOMPARE(r->ptr, QList<QByteArray>{"c"});
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(r->aaaa.data()), 16),
                 hex("20010DB8000000000000000000000002"));
        QCOMPARE(r->answers.size(), 5);
        // The MX and PTR records each carry tag 0; the first AAAA carries -1.
        QCOMPARE(r->answers[0].tag, 0);
        QCOMPARE(r->answers[1].tag, 0);
        QCOMPARE(r->answers[2].tag, -1);
        // No A record is present, so the address table stays empty.
        QCOMPARE(r->addressCount, 0);

        // A short AAAA leaves 16 zero bytes.
        const std::optional<DnsReply> s =
            parseReply(header(0, 1) + kQuestion + hex("C00C 001C 0001 0000 0E10 0004 01020304"));
        QVERIFY(s);
        QCOMPARE(s->aaaa, (std::array<std::uint8_t, 16>{}));
    }

    // More records than the tables hold: every record is still read, nothing is stored past a table.
    void tablesAreBounded()
    {
        const int records = 60;
        QByteArray d = header(0, records) + kQuestion;
        for (int i = 0; i < records; ++i)
            d += aRecord(QByteArray::number(0x0A000000 + i, 16).rightJustified(8, '0').constData());
        QByteArray ptrs = header(0, 12) + kQuestion;
        for (int i = 0; i < 12; ++i)
            ptrs += hex("C00C 000C 0001 0000 0E10 0002 C00C");

        const std::optional<DnsReply> r = parseReply(d);
        QVERIFY(r);
        // anCount keeps the header's count even though the tables stop short of it.
        QCOMPARE(r->anCount, records);
        QCOMPARE(r->answers.size(), DnsReply::kMaxAnswers);
        QCOMPARE(r->addressCount, DnsReply::kMaxAddresses);
        QCOMPARE(r->addresses[49], htonl(0x0A000000 + 49));
        QCOMPARE(r->answers[49].tag, 49);

        const std::optional<DnsReply> p = parseReply(ptrs);
        QVERIFY(p);
        QCOMPARE(p->ptr.size(), DnsReply::kMaxPtr);
        // Record 10 still appears in the answers but finds no free PTR slot, so its tag is -1.
        QCOMPARE(p->answers[10].tag, -1);
    }
};

// The tests run without an application object: the codec is called directly, with no event loop.
QTEST_APPLESS_MAIN(TestDnsMessage)
#include "test_dnsmessage.moc"

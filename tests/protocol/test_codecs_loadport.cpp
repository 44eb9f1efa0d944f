// Load-port codecs: challenge, digest, device information record, commands and frames.

#include "protocol/Codecs.h"

#include <QCryptographicHash>
#include <QtTest>

namespace {

// The receive buffer as the session holds it: the receipt, then zero bytes up to 1,031.
QByteArray rxBuf(const QByteArray& receipt)
{
    // Reads may run past the record's n bytes, as the texts do. Padding with zeros up to the
    // session's buffer size makes such runs stop where they would in the session.
    QByteArray buf = receipt;
    buf.append(QByteArray(1031 - receipt.size(), '\0'));
    return buf;
}

// A 16-byte text gets no zero byte at all, which the run-on tests rely on.
QByteArray field16(const QByteArray& text)
{
    return text + QByteArray(16 - text.size(), '\0');
}

} // namespace

class TestLoadPortCodecs : public QObject
{
    Q_OBJECT

private slots:
    // A receipt is valid when its first four bytes C1 and the next four C2 pair up as C2[i] =
    // C1[i] ^ 0xEE, e.g. 0x03 ^ 0xEE = 0xED. Bytes after the eighth are ignored, and fewer than
    // eight fail.
    void challenge_data()
    {
        QTest::addColumn<QByteArray>("receipt");
        QTest::addColumn<bool>("valid");
        //                                      C1         C2 = C1 ^ EE
        QTest::newRow("00010203") << QByteArray::fromHex("00010203"
                                                         "EEEFECED")
                                  << true;
        QTest::newRow("longer receipt") << QByteArray::fromHex("00010203"
                                                               "EEEFECED"
                                                               "99")
                                        << true;
        // 0x03 ^ 0xEE is 0xED, so a last byte of 0xEC breaks the fourth pair.
        QTest::newRow("pair 3 wrong") << QByteArray::fromHex("00010203"
                                                             "EEEFECEC")
                                      << false;
        QTest::newRow("pair 0 wrong") << QByteArray::fromHex("00010203"
                                                             "FFEFECED")
                                      << false;
        QTest::newRow("7 bytes") << QByteArray::fromHex("00010203"
                                                        "EEEFEC")
                                 << false;
    }
    void challenge()
    {
        QFETCH(QByteArray, receipt);
        QTEST(LoadPort::checkChallenge(receipt), "valid");
    }

    // buildChallenge appends the four 0xEE complements to C1, giving exactly the eight bytes
    // checkChallenge accepts.
    void deviceChallenge()
    {
        QCOMPARE(LoadPort::buildChallenge({0x00, 0x01, 0x02, 0x03}), QByteArray::fromHex("00010203EEEFECED"));
    }

    // The expected value is hashed here directly: MD5 over C1, the fixed secret, C2, then C1 and
    // C2 again. digest() must use only the first eight input bytes and return an empty array when
    // given fewer.
    void digestForC1_00010203()
    {
        const QByteArray c1 = QByteArray::fromHex("00010203");
        const QByteArray c2 = QByteArray::fromHex("EEEFECED");
        QCryptographicHash md5(QCryptographicHash::Md5);
        md5.addData(c1);                             // C1
        md5.addData(QByteArray("Korano5182730469")); // secret
        md5.addData(c2);                             // C2
        md5.addData(QByteArray::fromHex("000102"
                                        "03EEEFECED")); // C1, C2 in the 3 + 5 byte runs
        const QByteArray expected = md5.result();
        QCOMPARE(LoadPort::secret(), QByteArray("Korano5182730469"));
        QCOMPARE(LoadPort::digest(c1 + c2), expected);
        QCOMPARE(LoadPort::digest(c1 + c2 + "trailing"), expected);
        QVERIFY(LoadPort::digest(QByteArray::fromHex("00010203EEEFEC")).isEmpty());
    }

    // n = 180 selects the five-area form: five 32-byte areas, each a 16-byte A and a 16-byte B
    // field, then the active and running area bytes.
    void fiveAreaRecordOf180Bytes()
    {
        QByteArray r;
        r += field16("V1.00") + field16("2024-01-01"); // 0-31 program area 1, A and B
        r += field16("V2.00") + field16("");           // 32-63 program area 2
        r += field16("") + field16("");                // 64-95 SSH, both empty
        r += field16("SSL1") + field16("b");           // 96-127 SSL
        r += field16("HTML") + field16("h");           // 128-159 HTML
        r += QByteArray::fromHex("02");                // 160 active area
        r += QByteArray::fromHex("01");                // 161 running area
        r += QByteArray(18, 'x');                      // 162-179 not interpreted
        QCOMPARE(r.size(), 180);

        // Each text is A, one space, then B, each read up to its zero byte.
        const LoadPort::DeviceRecord d = LoadPort::readDeviceRecord(rxBuf(r), r.size());
        QVERIFY(d.fiveArea);
        QCOMPARE(*d.texts[0], QByteArray("V1.00 2024-01-01"));
        QCOMPARE(*d.texts[1], QByteArray("V2.00 "));
        QCOMPARE(*d.texts[2], QByteArray(" ")); // both empty: one blank
        QCOMPARE(*d.texts[3], QByteArray("SSL1 b"));
        QCOMPARE(*d.texts[4], QByteArray("HTML h"));
        QCOMPARE(d.activeArea, std::uint8_t(2));
        QCOMPARE(d.runningArea, std::uint8_t(1));
    }

    // n = 179 selects the four-area form: four areas with no SSL entry, the flags at 128 and 129,
    // and the fourth area read into texts[4].
    void fourAreaRecordOf179Bytes()
    {
        QByteArray r;
        r += field16("P1") + field16("a");   // 0-31 program area 1
        r += field16("P2") + field16("b");   // 32-63 program area 2
        r += field16("SSH") + field16("c");  // 64-95 SSH
        r += field16("HTML") + field16("d"); // 96-127 HTML (no SSL entry)
        r += QByteArray::fromHex("01");      // 128 active area
        r += QByteArray::fromHex("02");      // 129 running area
        r += QByteArray(30, '\x07');         // 130-159 not interpreted
        // These bytes differ from the ones at 128 and 129, so the test shows the flags are taken
        // from the four-area offsets.
        r += QByteArray::fromHex("0202");    // 160, 161: not the flags in this form
        r += QByteArray(17, '\x07');         // up to 179 bytes
        QCOMPARE(r.size(), 179);

        const LoadPort::DeviceRecord d = LoadPort::readDeviceRecord(rxBuf(r), r.size());
        QVERIFY(!d.fiveArea);
        QCOMPARE(*d.texts[0], QByteArray("P1 a"));
        QCOMPARE(*d.texts[1], QByteArray("P2 b"));
        QCOMPARE(*d.texts[2], QByteArray("SSH c"));
        QVERIFY(!d.texts[3].has_value()); // SSL keeps whatever the display had
        QCOMPARE(*d.texts[4], QByteArray("HTML d"));
        QCOMPARE(d.activeArea, std::uint8_t(1));
        QCOMPARE(d.runningArea, std::uint8_t(2));
    }

    // A text starts at its field and stops at the first zero byte or after 33 bytes, so a full
    // 16-byte field reads on into the next field.
    void textRunsOnAndIsCutAt33()
    {
        QByteArray r;
        r += QByteArray("ABCDEFGHIJKLMNOP"); // 0-15 text A, 16 bytes, no zero byte
        r += field16("B-TEXT");              // 16-31 text B
        r += QByteArray(16, 'x');            // 32-47 program area 2 A: 16 bytes, runs on
        r += QByteArray(16, 'y');            // 48-63 B: 16 bytes, runs on into SSH
        r += QByteArray(16, 'z');            // 64-79 SSH A
        r += QByteArray(112, '\0');          // up to 191
        const LoadPort::DeviceRecord d = LoadPort::readDeviceRecord(rxBuf(r), 180);
        // A runs on into B and stops at B's zero byte; B then shows again.
        QCOMPARE(*d.texts[0], QByteArray("ABCDEFGHIJKLMNOPB-TEXT B-TEXT"));
        // Without a zero byte in reach each text is cut at 33 bytes.
        const QByteArray a2 = QByteArray(16, 'x') + QByteArray(16, 'y') + 'z';
        // B of area 2 starts at 48 and meets the zero byte at 80 after 32 bytes, so it ends before
        // the 33-byte cut.
        const QByteArray b2 = QByteArray(16, 'y') + QByteArray(16, 'z');
        QCOMPARE(*d.texts[1], a2 + ' ' + b2);
    }

    // With n = 180 and a 20-byte buffer, A at 0 stops at the buffer's end after 20 bytes and B at
    // 16 after 4. Areas and flags lying wholly outside read as empty texts and zero.
    void recordReadStaysInsideTheBuffer()
    {
        // The form comes from n, but every position is read against the buffer actually given.
        const QByteArray shortBuf = QByteArray(20, 'q');
        const LoadPort::DeviceRecord d = LoadPort::readDeviceRecord(shortBuf, 180);
        QVERIFY(d.fiveArea);
        QCOMPARE(*d.texts[0],
                 QByteArray(20, 'q') + ' ' + QByteArray(4, 'q')); // A runs on to the buffer's end
        QCOMPARE(*d.texts[4], QByteArray(" "));
        QCOMPARE(d.activeArea, std::uint8_t(0));
        QCOMPARE(d.runningArea, std::uint8_t(0));
        // An empty view with n = 0 gives the four-area form, and each text is just the separating
        // space.
        const LoadPort::DeviceRecord e = LoadPort::readDeviceRecord(QByteArrayView(), 0);
        QVERIFY(!e.fiveArea);
        QCOMPARE(*e.texts[0], QByteArray(" "));
    }

    void deviceRecordRoundTrip_data()
    {
        QTest::addColumn<bool>("fiveArea");
        QTest::newRow("five areas") << true;
        QTest::newRow("four areas") << false;
    }
    // The five-area record is 180 bytes. The four-area one is 130: four 32-byte areas plus the two
    // flags, with the SSL texts a[3] and b[3] left out.
    void deviceRecordRoundTrip()
    {
        QFETCH(bool, fiveArea);
        // a[1] is longer than 16 bytes and must be cut to its field. b[1] is empty, so its field
        // starts with a zero byte.
        const std::array<QByteArray, 5> a{"A1", "A2-TOO-LONG-FOR-ITS-FIELD", "AS", "AL", "AH"};
        const std::array<QByteArray, 5> b{"B1", "", "BS", "BL", "BH"};
        const QByteArray rec = LoadPort::buildDeviceRecord(a, b, 2, 1, fiveArea);
        QCOMPARE(rec.size(), fiveArea ? 180 : 130);
        const LoadPort::DeviceRecord d = LoadPort::readDeviceRecord(rxBuf(rec), rec.size());
        QCOMPARE(d.fiveArea, fiveArea);
        QCOMPARE(*d.texts[0], QByteArray("A1 B1"));
        // Cut to 16 bytes, and the full field runs on into the empty B (a zero byte).
        QCOMPARE(*d.texts[1], QByteArray("A2-TOO-LONG-FOR- "));
        QCOMPARE(*d.texts[2], QByteArray("AS BS"));
        QCOMPARE(d.texts[3].has_value(), fiveArea);
        if (fiveArea)
            QCOMPARE(*d.texts[3], QByteArray("AL BL"));
        QCOMPARE(*d.texts[4], QByteArray("AH BH"));
        QCOMPARE(d.activeArea, std::uint8_t(2));
        QCOMPARE(d.runningArea, std::uint8_t(1));
    }

    // Names ending in .A01, .A02, .A0S, .A0L or .A0H give areas 1 to 5. Matching is
    // case-sensitive, and any other name, or an empty one, gives area 0.
    void targetAreaAndStartCode_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("area");
        QTest::addColumn<int>("code");
        QTest::newRow("1") << QByteArray("FILE2.A01") << 1 << 0x01;
        QTest::newRow("2") << QByteArray("FILE3.A02") << 2 << 0x04;
        QTest::newRow("S") << QByteArray("ssh.A0S") << 3 << 0x02;
        QTest::newRow("L") << QByteArray("ssl.A0L") << 4 << 0x03;
        QTest::newRow("H") << QByteArray("html.A0H") << 5 << 0x00;
        QTest::newRow("lower h") << QByteArray("html.a0h") << 0 << -1;
        QTest::newRow("3") << QByteArray("x.A03") << 0 << -1;
        QTest::newRow("empty") << QByteArray() << 0 << -1;
    }
    void targetAreaAndStartCode()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, area);
        QFETCH(int, code);
        QCOMPARE(LoadPort::targetArea(name), area);
        if (area == 0)
            return;
        // startCode maps areas 1–5 to 0x01, 0x04, 0x02, 0x03 and 0x00, areaOfStartCode maps back,
        // and startCommand sends the code after CC 01.
        QCOMPARE(int(LoadPort::startCode(area)), code);
        QCOMPARE(LoadPort::areaOfStartCode(std::uint8_t(code)), area);
        QCOMPARE(LoadPort::startCommand(std::uint8_t(code)), QByteArray("\xCC\x01", 2) + char(code));
    }

    // Codes 0x00 to 0x04 belong to areas 5, 1, 3, 4 and 2, so startCode(0) must give some other
    // byte for it to read back as area 0.
    void unknownStartCodeNamesNoArea()
    {
        QCOMPARE(LoadPort::areaOfStartCode(0x05), 0);
        QCOMPARE(LoadPort::areaOfStartCode(0xFF), 0);
        QCOMPARE(LoadPort::areaOfStartCode(LoadPort::startCode(0)), 0);
    }

    void commands()
    {
        QCOMPARE(LoadPort::endMarker(), QByteArray::fromHex("FFFF"));
        // The area byte follows CC 02 unchanged, including 0.
        QCOMPARE(LoadPort::areaChange(2), QByteArray::fromHex("CC0202"));
        QCOMPARE(LoadPort::areaChange(0), QByteArray::fromHex("CC0200"));
        QCOMPARE(LoadPort::cpuReset(), QByteArray::fromHex("CC03"));
    }

    // A frame is the mark AA AA, then the counter's low 16 bits in big-endian order, then the
    // data. For example, 1001 becomes 0x03E9, and 65536 keeps only its zero low bits.
    void frame_data()
    {
        QTest::addColumn<quint32>("counter");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("expected");
        //                                         mark  hi lo  data
        QTest::newRow("1") << quint32(1) << QByteArray("ab")
                           << QByteArray::fromHex("AAAA"
                                                  "0001"
                                                  "6162");
        QTest::newRow("256") << quint32(256) << QByteArray("c")
                             << QByteArray::fromHex("AAAA"
                                                    "0100"
                                                    "63");
        QTest::newRow("1001") << quint32(1001) << QByteArray("d")
                              << QByteArray::fromHex("AAAA"
                                                     "03E9"
                                                     "64");
        QTest::newRow("65535") << quint32(65535) << QByteArray("e")
                               << QByteArray::fromHex("AAAA"
                                                      "FFFF"
                                                      "65");
        QTest::newRow("65536 wraps") << quint32(65536) << QByteArray("f")
                                     << QByteArray::fromHex("AAAA"
                                                            "0000"
                                                            "66");
        const QByteArray full(512, '\x5A');
        QTest::newRow("full 512") << quint32(2) << full << QByteArray::fromHex("AAAA0002") + full;
    }
    void frame()
    {
        QFETCH(quint32, counter);
        QFETCH(QByteArray, data);
        // Stale bytes in out must not survive, so buildFrame has to replace the contents rather
        // than append to them.
        QByteArray out("previous frame's bytes that must not survive");
        LoadPort::buildFrame(counter, data, &out);
        QTEST(out, "expected");
    }

    // isOk needs the receipt to begin with upper-case "OK". Anything after that is ignored, and a
    // shorter or empty receipt fails.
    void isOk_data()
    {
        QTest::addColumn<QByteArray>("receipt");
        QTest::addColumn<bool>("ok");
        QTest::newRow("OK") << QByteArray("OK") << true;
        QTest::newRow("OK and more") << QByteArray("OK\r\nxyz") << true;
        QTest::newRow("lower case") << QByteArray("ok") << false;
        QTest::newRow("NG") << QByteArray("NG") << false;
        QTest::newRow("single O") << QByteArray("O") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void isOk()
    {
        QFETCH(QByteArray, receipt);
        QTEST(LoadPort::isOk(receipt), "ok");
    }
};

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestLoadPortCodecs)
#include "test_codecs_loadport.moc"

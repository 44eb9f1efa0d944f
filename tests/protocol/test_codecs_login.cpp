// Utility-port login codecs. Expected digests are computed here from the raw input bytes, never by the
// functions under test.

#include "protocol/Codecs.h"

#include <QCryptographicHash>
#include <QtTest>

namespace {

// Hashes the parts in order with Qt's MD5, so the expected digests do not pass through Codecs.
QByteArray md5(std::initializer_list<QByteArray> parts)
{
    QCryptographicHash h(QCryptographicHash::Md5);
    for (const QByteArray& p : parts)
        h.addData(p);
    return h.result();
}

// Copies all 16 bytes so that QCOMPARE shows a mismatch as byte arrays.
QByteArray bytes(const Login::Bytes16& b)
{
    return QByteArray(reinterpret_cast<const char*>(b.data()), 16);
}

// QByteArray::fromHex skips characters that are not hex digits, so spaces are harmless. Input
// shorter than 16 bytes leaves zeros, and anything past 16 is ignored.
Login::Bytes16 bytes16(const QByteArray& hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    Login::Bytes16 out{};
    for (int i = 0; i < 16 && i < raw.size(); ++i)
        out[std::size_t(i)] = std::uint8_t(raw[i]);
    return out;
}

// Login::salt() must return these four bytes, and each D1 below hashes them last.
const QByteArray kSaltBytes("\x4E\x6B\x33\x24", 4); // "Nk3$"

// A key file whose 16 bytes unchain (from 0x3C) to values that hit the table's edges.
const QByteArray kKeyFile = QByteArray::fromHex("5E 01 07 03 0D 95 02 07 7A 10 30 10 70 10 30 10");
// 0x3C^5E=62, 62^01=63, 63^07=64, 64^03=67, 67^0D=6A, 6A^95=FF, FF^02=FD, FD^07=FA,
// FA^7A=80, 80^10=90, 90^30=A0, A0^10=B0, B0^70=C0, C0^10=D0, D0^30=E0, E0^10=F0
const QByteArray kUnchained = QByteArray::fromHex("62 63 64 67 6A FF FD FA 80 90 A0 B0 C0 D0 E0 F0");
// (b - 100) / 3 truncated: 98,99 → 0 "A" (toward zero), 100 → 0, 103 → 1, 106 → 2, 255/253 → 51 "z",
// 250 → 50 "y", 128 → 9 "J", 144 → 14 "O", 160 → 20 "U", 176 → 25 "Z", 192 → 30 "e", 208 → 36 "k",
// 224 → 41 "p", 240 → 46 "u"
const QByteArray kLetters("AAABCzzyJOUZekpu");

} // namespace

class TestLoginCodecs : public QObject
{
    Q_OBJECT

private slots:
    void saltIsFourPrintableBytes() { QCOMPARE(Login::salt(), kSaltBytes); }

    // A challenge is exactly nine bytes: a four-byte nonce, its bitwise complement (0x12 → 0xED),
    // then one options byte. Per the rows, keyModeBits() is options & 3 and sendUserId() is bit
    // 0x80: 0x7E gives mode 2 without a user id, and 0x83 gives mode 3 with one.
    void challenge_data()
    {
        QTest::addColumn<QByteArray>("receipt");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("nonce");
        QTest::addColumn<int>("keyMode");
        QTest::addColumn<bool>("userId");
        //                                  nonce        complement   options
        QTest::newRow("user id, no key") << QByteArray::fromHex("12345678"
                                                                "EDCBA987"
                                                                "80")
                                         << true << QByteArray::fromHex("12345678") << 0 << true;
        QTest::newRow("key file") << QByteArray::fromHex("00000000"
                                                         "FFFFFFFF"
                                                         "01")
                                  << true << QByteArray::fromHex("00000000") << 1 << false;
        QTest::newRow("key code, unused bits") << QByteArray::fromHex("FF00FF00"
                                                                      "00FF00FF"
                                                                      "7E")
                                               << true << QByteArray::fromHex("FF00FF00") << 2 << false;
        QTest::newRow("keep mode") << QByteArray::fromHex("01020304"
                                                          "FEFDFCFB"
                                                          "83")
                                   << true << QByteArray::fromHex("01020304") << 3 << true;
        // The complement of 0x12 is 0xED, so 0xEE fails on the first pair.
        QTest::newRow("byte 4 not complement") << QByteArray::fromHex("12345678"
                                                                      "EECBA987"
                                                                      "80")
                                               << false << QByteArray() << 0 << false;
        QTest::newRow("byte 7 not complement") << QByteArray::fromHex("12345678"
                                                                      "EDCBA986"
                                                                      "80")
                                               << false << QByteArray() << 0 << false;
        // Eight and ten bytes both fail, so the length must be exactly nine, not merely at least
        // nine.
        QTest::newRow("8 bytes") << QByteArray::fromHex("12345678"
                                                        "EDCBA987")
                                 << false << QByteArray() << 0 << false;
        QTest::newRow("10 bytes") << QByteArray::fromHex("12345678"
                                                         "EDCBA987"
                                                         "80"
                                                         "00")
                                  << false << QByteArray() << 0 << false;
        QTest::newRow("empty") << QByteArray() << false << QByteArray() << 0 << false;
    }
    // Beyond parsing, buildChallenge must rebuild each valid receipt byte for byte from its nonce
    // and options.
    void challenge()
    {
        QFETCH(QByteArray, receipt);
        QFETCH(bool, valid);
        const auto c = Login::checkChallenge(receipt);
        QCOMPARE(c.has_value(), valid);
        if (!valid)
            return;
        QFETCH(QByteArray, nonce);
        QFETCH(int, keyMode);
        QFETCH(bool, userId);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(c->nonce.data()), 4), nonce);
        QCOMPARE(c->keyModeBits(), keyMode);
        QCOMPARE(c->sendUserId(), userId);
        // The device side builds the very bytes the loader accepts.
        QCOMPARE(Login::buildChallenge(c->nonce, c->options), receipt);
    }

    // A default-constructed generator must give these two 16-byte blocks on its first two calls,
    // so its state carries over from one login to the next.
    void randomSequences()
    {
        // The first two logins of a run with N3 = 0.
        Login::RandomGenerator rng;
        QCOMPARE(bytes(Login::drawLoginRandom(rng, 0)),
                 QByteArray::fromHex("17 DE 40 51 B1 5C 36 69 76 23 81 20 D9 1E 56 EC"));
        QCOMPARE(bytes(Login::drawLoginRandom(rng, 0)),
                 QByteArray::fromHex("C9 5E B7 DA BC 59 37 5F 7F 4B D6 52 83 33 E1 54"));
    }

    // drawLoginRandom discards N3 + 1 draws, then makes each of the 16 bytes draw() + 16.
    // Generator b repeats this by hand, and both must end in the same state.
    void randomDrawsStayInRangeAndN3Discards()
    {
        // N3 + 1 draws are discarded: N3 = 255 discards 256.
        Login::RandomGenerator a;
        Login::RandomGenerator b;
        const Login::Bytes16 r = Login::drawLoginRandom(a, 255);
        for (int i = 0; i < 256; ++i)
            b.draw();
        for (std::uint8_t v : r) {
            QVERIFY(v >= 16);
            QCOMPARE(v, std::uint8_t(b.draw() + 16));
        }
        QCOMPARE(a.state(), b.state());
    }

    // With the flag set, the credential splits at its first '@': the password comes before it and
    // the user id after. Without an '@', or without the flag, the whole text is the password and
    // the user id comes back empty.
    void splitCredential_data()
    {
        QTest::addColumn<QByteArray>("credential");
        QTest::addColumn<bool>("sendUserId");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("userId");
        QTest::newRow("flag") << QByteArray("pw@admin") << true << QByteArray("pw") << QByteArray("admin");
        QTest::newRow("flag, @ in password")
            << QByteArray("p@w@admin") << true << QByteArray("p") << QByteArray("w@admin");
        QTest::newRow("flag, no @") << QByteArray("pwadmin") << true << QByteArray("pwadmin") << QByteArray();
        QTest::newRow("no flag") << QByteArray("pw@admin") << false << QByteArray("pw@admin") << QByteArray();
    }
    void splitCredential()
    {
        QFETCH(QByteArray, credential);
        QFETCH(bool, sendUserId);
        QByteArray p;
        // Starting from "stale" shows that splitCredential clears the user id rather than leaving
        // it as it was.
        QByteArray u("stale");
        Login::splitCredential(credential, sendUserId, &p, &u);
        QTEST(p, "password");
        QTEST(u, "userId");
    }

    // With a user id the record is 40 bytes: the user id zero-padded to 8 with each byte XOR 0xFF,
    // then D1 = MD5(nonce, password, salt), then the 16 random bytes.
    void recordWithUserId()
    {
        const Login::Nonce nonce{0x12, 0x34, 0x56, 0x78};
        // fromHex skips the space inside the hex, so this still gives 16 bytes.
        const Login::Bytes16 random = bytes16("17DE4051B15C3669762381 20D91E56EC");
        QByteArray p;
        QByteArray u;
        Login::splitCredential("pw@admin", true, &p, &u);
        QByteArray record;
        QCOMPARE(Login::buildRecord(nonce, p, u, random, &record), Login::RecordError::None);

        QByteArray expected;
        expected += QByteArray::fromHex("9E 9B 92 96 91"); // "admin" each XOR 0xFF
        expected += QByteArray::fromHex("FF FF FF");       // zero padding to 8, XOR 0xFF
        expected += md5({QByteArray::fromHex("12345678"), QByteArray("pw"), kSaltBytes}); // D1
        expected += bytes(random);                                                        // random
        QCOMPARE(record.size(), 40);
        QCOMPARE(record, expected);
    }

    // Without a user id the 8-byte field is left out, giving 16 + 16 = 32 bytes, and D1 hashes the
    // whole unsplit credential.
    void recordWithoutUserIdHashesWholeCredential()
    {
        const Login::Nonce nonce{0x00, 0x00, 0x00, 0x00};
        const Login::Bytes16 random = bytes16("C95EB7DABC59375F7F4BD6528333E154");
        QByteArray p;
        QByteArray u;
        Login::splitCredential("pw@admin", false, &p, &u);
        QByteArray record;
        QCOMPARE(Login::buildRecord(nonce, p, std::nullopt, random, &record), Login::RecordError::None);

        QByteArray expected;
        expected += md5({QByteArray(4, '\0'), QByteArray("pw@admin"), kSaltBytes}); // D1 over the whole text
        expected += bytes(random);                                                  // random
        QCOMPARE(record.size(), 32);
        QCOMPARE(record, expected);
    }

    // Passwords of up to 64 bytes and user ids of up to 8 are accepted, and one byte more must
    // fail.
    void recordLimits_data()
    {
        QTest::addColumn<int>("passwordLength");
        QTest::addColumn<int>("userIdLength");
        QTest::addColumn<bool>("ok");
        QTest::newRow("64 and 8 fit") << 64 << 8 << true;
        QTest::newRow("password 65") << 65 << 8 << false;
        QTest::newRow("user id 9") << 64 << 9 << false;
        QTest::newRow("empty") << 0 << 0 << true;
    }
    void recordLimits()
    {
        QFETCH(int, passwordLength);
        QFETCH(int, userIdLength);
        QFETCH(bool, ok);
        QByteArray record("untouched");
        // The user id is always passed as a present value, so even the empty row gets the 8-byte
        // field, all 0xFF.
        const auto err = Login::buildRecord({1, 2, 3, 4}, QByteArray(passwordLength, 'p'),
                                            QByteArray(userIdLength, 'u'), {}, &record);
        QCOMPARE(err == Login::RecordError::None, ok);
        if (ok) {
            QCOMPARE(record.size(), 40);
            QCOMPARE(record.left(8),
                     QByteArray(userIdLength, char('u' ^ 0xFF)) + QByteArray(8 - userIdLength, char(0xFF)));
        } else {
            QCOMPARE(record, QByteArray("untouched")); // nothing built, nothing cut
        }
    }

    // The key file is unchained as the table above shows, turned into letters, and then used in
    // two modes. In mode 2, for example, the first unchained byte gives 0x62 ^ 0xA5 = 0xC7.
    void keyPartModes()
    {
        Login::Bytes16 file{};
        for (int i = 0; i < 16; ++i)
            file[std::size_t(i)] = std::uint8_t(kKeyFile[i]);
        const Login::Bytes16 unchained = Login::unchainKey(file);
        QCOMPARE(bytes(unchained), kUnchained);

        Login::Bytes16 letters{};
        QVERIFY(Login::keyLetters(unchained, &letters));
        QCOMPARE(bytes(letters), kLetters);

        // Mode 1: D2 = MD5(nonce ‖ letters).
        const Login::Nonce nonce{0xDE, 0xAD, 0xBE, 0xEF};
        QCOMPARE(Login::keyPartMode1(nonce, letters), md5({QByteArray::fromHex("DEADBEEF"), kLetters}));
        // Mode 2: each unchained byte XOR 0xA5.
        QCOMPARE(Login::keyPartMode2(unchained),
                 QByteArray::fromHex("C7 C6 C1 C2 CF 5A 58 5F 25 35 05 15 65 75 45 55"));
    }

    // 98 is the lowest byte accepted, since (98 - 100) / 3 truncates to 0, while 97 gives -1 and
    // keyLetters must return false. One bad byte rejects the whole key and leaves the output
    // untouched, even for the fifteen valid bytes before it.
    void keyLettersRefuseBytesBelow98()
    {
        Login::Bytes16 unchained;
        unchained.fill(98);
        Login::Bytes16 letters{};
        QVERIFY(Login::keyLetters(unchained, &letters));
        QCOMPARE(bytes(letters), QByteArray(16, 'A'));

        unchained[15] = 97;
        Login::Bytes16 untouched{};
        QVERIFY(!Login::keyLetters(unchained, &untouched));
        QCOMPARE(bytes(untouched), QByteArray(16, '\0'));
    }

    // Bytes 0–3 are E and bytes 4–7 are F. If F[i] = E[i] ^ 0x7F for some i from 0 to 2 the result
    // is PasswordWrong, ^ 0x7E gives KeyWrong, and the lowest such i decides (0x11 ^ 0x7F = 0x6E,
    // 0x11 ^ 0x7E = 0x6F). Otherwise the rows expect Accepted when E[3] ^ F[3] is 0xFF or 0x02,
    // and NoAccess when it is 0xFD or 0x00.
    void result_data()
    {
        QTest::addColumn<QByteArray>("receipt");
        QTest::addColumn<int>("result"); // -1: unreadable
        const int pw = int(Login::Result::PasswordWrong);
        const int key = int(Login::Result::KeyWrong);
        const int ok = int(Login::Result::Accepted);
        const int no = int(Login::Result::NoAccess);
        //                                E0..E3     F0..F3
        QTest::newRow("complements") << QByteArray::fromHex("11223344"
                                                            "EEDDCCBB")
                                     << ok;
        QTest::newRow("byte 7 = byte 3 ^ FD") << QByteArray::fromHex("11223344"
                                                                     "EEDDCCB9")
                                              << no;
        QTest::newRow("0x7F at 0") << QByteArray::fromHex("11223344"
                                                          "6EDDCCBB")
                                   << pw;
        QTest::newRow("0x7E at 0") << QByteArray::fromHex("11223344"
                                                          "6FDDCCBB")
                                   << key;
        QTest::newRow("0x7F at 2") << QByteArray::fromHex("11223344"
                                                          "EEDD4CBB")
                                   << pw;
        QTest::newRow("0x7E at 0 beats 0x7F at 1") << QByteArray::fromHex("11223344"
                                                                          "6F5DCCBB")
                                                   << key;
        QTest::newRow("0x7F at 0 beats 0x7E at 1") << QByteArray::fromHex("11223344"
                                                                          "6E5CCCBB")
                                                   << pw;
        // 0x44 ^ 0x7F = 0x3B, yet the result is Accepted, because refusal codes are only looked
        // for in bytes 0 to 2.
        QTest::newRow("code at 3 is not a refusal") << QByteArray::fromHex("11223344"
                                                                           "EEDDCC3B")
                                                    << ok;
        QTest::newRow("other values pass") << QByteArray::fromHex("00000002"
                                                                  "00000000")
                                           << ok;
        QTest::newRow("all zero") << QByteArray(8, '\0') << no;
        // Only the first eight bytes are read, and fewer than eight give no result at all.
        QTest::newRow("longer receipt") << QByteArray::fromHex("11223344"
                                                               "EEDDCCBB"
                                                               "FFFF")
                                        << ok;
        QTest::newRow("7 bytes") << QByteArray::fromHex("11223344"
                                                        "EEDDCC")
                                 << -1;
        QTest::newRow("empty") << QByteArray() << -1;
    }
    void result()
    {
        QFETCH(QByteArray, receipt);
        QFETCH(int, result);
        const auto r = Login::readResult(receipt);
        QCOMPARE(r.has_value(), result >= 0);
        if (r)
            QCOMPARE(int(*r), result);
    }

    void deviceResultReadsBack_data()
    {
        QTest::addColumn<int>("result");
        for (auto r : {Login::Result::PasswordWrong, Login::Result::KeyWrong, Login::Result::Accepted,
                       Login::Result::NoAccess})
            QTest::addRow("%d", int(r)) << int(r);
    }
    // buildResult puts the nonce unchanged in bytes 0–3 and encodes the result in bytes 4–7 so
    // that readResult recovers it. Two nonces are tried for each result code.
    void deviceResultReadsBack()
    {
        QFETCH(int, result);
        for (const Login::Nonce& e : {Login::Nonce{0, 0, 0, 0}, Login::Nonce{0xFF, 0x80, 0x7F, 0xFD}}) {
            const QByteArray bytes = Login::buildResult(Login::Result(result), e);
            QCOMPARE(bytes.size(), 8);
            QCOMPARE(QByteArray(bytes.left(4)), QByteArray(reinterpret_cast<const char*>(e.data()), 4));
            QCOMPARE(int(*Login::readResult(bytes)), result);
        }
    }
};

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestLoginCodecs)
#include "test_codecs_login.moc"

// The utility-port login as the session runs it: records sent for each challenge option, key files,
// the random bytes, and every refusal.
#include "SessionRig.h"
#include "protocol/Messages.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// D1 computed here from its parts: MD5(nonce ‖ P ‖ "Nk3$").
QByteArray d1(const QByteArray& nonce, const QByteArray& p)
{
    // Produces the 16-byte MD5 digest that recordForOptions compares with bytes offset to
    // offset+16 of the record.
    QCryptographicHash h(QCryptographicHash::Md5);
    h.addData(nonce);
    h.addData(p);
    h.addData(QByteArrayLiteral("Nk3$"));
    return h.result();
}

// The four nonce bytes the tests pass to buildChallenge. The explicit length keeps the trailing
// zero byte, which would otherwise end the literal.
const QByteArray kNonce("\x11\x22\x33\x00", 4);

} // namespace

class TestSessionLogin : public QObject
{
    Q_OBJECT
private slots:
    void recordForOptions_data();
    void recordForOptions();
    void randomBytesOfARun();
    void keyModeThreeKeepsThePrevious();
    void missingKeyFile_data();
    void missingKeyFile();
    void keyFileTests_data();
    void keyFileTests();
    void keyFileNotRegular_data();
    void keyFileNotRegular();
    void results_data();
    void results();
    void challengeRefusals_data();
    void challengeRefusals();
    void credentialsTooLong_data();
    void credentialsTooLong();
    void credentialFollowsTheFields();
};

// Bit 0x80 of the options selects the user ID form. The record then starts with an 8-byte user
// field, and only the password is hashed. Without that bit there is no user field, and the whole
// "password@user" credential is hashed. A five-letter and an eight-letter user both give an 8-byte
// field.
void TestSessionLogin::recordForOptions_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("options");
    QTest::addColumn<QByteArray>("userField"); // hex, empty without the user ID
    QTest::addColumn<QByteArray>("hashed");    // P as the device hashes it
    QTest::newRow("no user ID: whole credential hashed")
        << "pw"
        << "admin" << 0x00 << QByteArray() << QByteArray("pw@admin");
    QTest::newRow("user ID admin") << "pw"
                                   << "admin" << 0x80 << QByteArray("9e9b929691ffffff") << QByteArray("pw");
    QTest::newRow("eight-byte user") << "x"
                                     << "abcdefgh" << 0x80 << QByteArray("9e9d9c9b9a999897")
                                     << QByteArray("x");
}

void TestSessionLogin::recordForOptions()
{
    QFETCH(QString, password);
    QFETCH(QString, user);
    QFETCH(int, options);
    QFETCH(QByteArray, userField);
    QFETCH(QByteArray, hashed);
    SessionRig rig;
    rig.model.setText(El::MaskEdit2, password);
    rig.model.setText(El::Edit1, user);
    rig.toUtyAwaitChallenge();
    // The challenge carries kNonce's bytes and the option byte of the row.
    rig.uty.deliver(Login::buildChallenge({0x11, 0x22, 0x33, 0x00}, static_cast<std::uint8_t>(options)));
    QCOMPARE(rig.state(), SessionState::UtyAwaitResult);
    QCOMPARE(rig.uty.sent.size(), 1);
    const QByteArray record = rig.uty.sent.first();
    // The record is the 8-byte user field if present, a 16-byte D1 and 16 random bytes, so its
    // size is offset + 32.
    const int offset = userField.isEmpty() ? 0 : 8;
    QCOMPARE(record.size(), offset + 32);
    QCOMPARE(record.left(offset).toHex(), userField);
    QCOMPARE(record.mid(offset, 16), d1(kNonce, hashed));
    // No random byte may be below 16.
    for (int i = offset + 16; i < offset + 32; ++i)
        QVERIFY(static_cast<std::uint8_t>(record[i]) >= 16);
}

void TestSessionLogin::randomBytesOfARun()
{
    // The generator starts at 0 for every run and is shared by the run's logins.
    SessionRig rig;
    rig.toUtyAwaitResult(0x00);
    QCOMPARE(rig.uty.sent.last().mid(16).toHex(' '),
             QByteArray("17 de 40 51 b1 5c 36 69 76 23 81 20 d9 1e 56 ec"));
    // A PasswordWrong result ends this login. The next toUtyAwaitResult then logs in again in the
    // same run, and its 16 bytes continue the generator rather than restarting it.
    rig.uty.deliver(Login::buildResult(Login::Result::PasswordWrong, {0, 0, 0, 0}));
    rig.toUtyAwaitResult(0x00);
    QCOMPARE(rig.uty.sent.last().mid(16).toHex(' '),
             QByteArray("c9 5e b7 da bc 59 37 5f 7f 4b d6 52 83 33 e1 54"));
}

// The low two option bits pick the key mode. A value of 3 keeps the previous login's mode, which
// is 0 at the start of a run. 0x03 first gives 32 bytes with no key part. 0x02 adds a 16-byte key
// part for 48 bytes. 0x83 keeps that mode and adds the 8-byte user field for 56.
void TestSessionLogin::keyModeThreeKeepsThePrevious()
{
    SessionRig rig;
    rig.writeFile(QStringLiteral("keyfile.KYF"), QByteArray(16, '\x7F'));
    rig.toUtyAwaitResult(0x03); // first login of the run: mode 0
    QCOMPARE(rig.uty.sent.last().size(), 32);
    rig.uty.deliver(Login::buildResult(Login::Result::PasswordWrong, {0, 0, 0, 0}));
    rig.toUtyAwaitResult(0x02);
    QCOMPARE(rig.uty.sent.last().size(), 48);
    rig.uty.deliver(Login::buildResult(Login::Result::PasswordWrong, {0, 0, 0, 0}));
    rig.toUtyAwaitResult(0x83); // keeps key code mode
    QCOMPARE(rig.uty.sent.last().size(), 56);
}

void TestSessionLogin::missingKeyFile_data()
{
    QTest::addColumn<int>("options");
    QTest::addColumn<QString>("message");
    QTest::newRow("key file mode") << 0x01 << QString::fromUtf8(Msg::kNoKeyFile);
    QTest::newRow("key code mode") << 0x02 << QString::fromUtf8(Msg::kNoKeyCode);
}

// With no key file, mode 1 and mode 2 give their own messages. Nothing is sent, the session
// returns to Idle, and the utility socket closes.
void TestSessionLogin::missingKeyFile()
{
    QFETCH(int, options);
    QFETCH(QString, message);
    SessionRig rig;
    rig.toUtyAwaitResult(static_cast<std::uint8_t>(options));
    QCOMPARE(Cp932::decode(rig.msg()), message);
    QVERIFY(rig.uty.sent.isEmpty());
    QCOMPARE(rig.state(), SessionState::Idle);
    QCOMPARE(rig.uty.State(), wsClosed);
}

// The file's bytes are chained. An all-zero file unchains to 0x3C, and a zero byte repeats the
// value before it. So a first byte of 0x3C ^ 0x7F followed by zeros unchains to sixteen 0x7F
// bytes.
void TestSessionLogin::keyFileTests_data()
{
    QTest::addColumn<QByteArray>("fileBytes");
    QTest::addColumn<int>("options");
    QTest::addColumn<QByteArray>("keyPart"); // hex; empty when refused
    QTest::addColumn<QString>("message");

    // A key file whose unchained bytes are all 0x7F: letters (0x7F - 100) / 3 = 9 -> "J".
    QByteArray chain(16, '\0');
    chain[0] = static_cast<char>(0x3C ^ 0x7F);
    QCryptographicHash h(QCryptographicHash::Md5);
    h.addData(kNonce);
    h.addData(QByteArray(16, 'J'));
    // In key file mode, the key part is MD5 over the nonce and the sixteen letters.
    QTest::newRow("key file, 16 letters J") << chain << 0x01 << h.result().toHex() << QString();
    // Mode 2: unchained bytes XOR 0xA5.
    QTest::newRow("key code") << chain << 0x02
                              << QByteArray(16, '\0').fill(static_cast<char>(0x7F ^ 0xA5)).toHex()
                              << QString();
    // Only the first 16 bytes count.
    QTest::newRow("longer key file") << chain + QByteArray("tail") << 0x02
                                     << QByteArray(16, '\0').fill(static_cast<char>(0x7F ^ 0xA5)).toHex()
                                     << QString();
    // A short file: missing bytes are zero, so the chain stays at the last value.
    QTest::newRow("short key file") << chain.left(1) << 0x02
                                    << QByteArray(16, '\0').fill(static_cast<char>(0x7F ^ 0xA5)).toHex()
                                    << QString();
    // Unchains to 0x3C (below 98): no letter for it.
    QTest::newRow("key below the letter table")
        << QByteArray(16, '\0') << 0x01 << QByteArray() << QString::fromUtf8(Msg::kKeyFileInvalid);
}

// Accepted rows must give one 48-byte record whose last 16 bytes are the key part. Refused rows
// must send nothing and end Idle with the row's message.
void TestSessionLogin::keyFileTests()
{
    QFETCH(QByteArray, fileBytes);
    QFETCH(int, options);
    QFETCH(QByteArray, keyPart);
    QFETCH(QString, message);
    SessionRig rig;
    rig.writeFile(QStringLiteral("keyfile.KYF"), fileBytes);
    rig.toUtyAwaitResult(static_cast<std::uint8_t>(options));
    if (keyPart.isEmpty()) {
        QCOMPARE(Cp932::decode(rig.msg()), message);
        QVERIFY(rig.uty.sent.isEmpty());
        QCOMPARE(rig.state(), SessionState::Idle);
        return;
    }
    QCOMPARE(rig.uty.sent.size(), 1);
    QCOMPARE(rig.uty.sent.first().size(), 48);
    QCOMPARE(rig.uty.sent.first().mid(32).toHex(), keyPart);
}

void TestSessionLogin::keyFileNotRegular_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("options");
    QTest::addColumn<QString>("message");
    const QString invalid = QString::fromUtf8(Msg::kKeyFileInvalid);
    const QString noCode = QString::fromUtf8(Msg::kNoKeyCode);
    QTest::newRow("FIFO, key file mode") << "fifo" << 0x01 << invalid;
    QTest::newRow("FIFO, key code mode") << "fifo" << 0x02 << noCode;
    QTest::newRow("folder") << "dir" << 0x01 << invalid;
    QTest::newRow("device") << "device" << 0x02 << noCode;
}

// Only a regular file is a key file. Anything else is refused at once: a FIFO without a writer would
// otherwise block the event thread at its open for ever.
void TestSessionLogin::keyFileNotRegular()
{
    QFETCH(QString, kind);
    QFETCH(int, options);
    QFETCH(QString, message);
    SessionRig rig;
    // The path as local bytes, for the POSIX calls below.
    const QByteArray path = QFile::encodeName(rig.path(QStringLiteral("keyfile.KYF")));
    if (kind == "fifo")
        QVERIFY(::mkfifo(path.constData(), 0600) == 0);
    else if (kind == "dir")
        QVERIFY(QDir().mkdir(rig.path(QStringLiteral("keyfile.KYF"))));
    else
        QVERIFY(::symlink("/dev/zero", path.constData()) == 0);

    // Should the open block, a writer comes after a while and lets it go on, and the test fails.
    std::atomic<bool> done{false};
    std::atomic<bool> rescued{false};
    // Polls done every 100 ms for up to 50 rounds, about 5 seconds. Only a FIFO can hold the
    // controller's open, so for other kinds the thread simply returns.
    std::thread watchdog([&] {
        for (int i = 0; i < 50 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done || kind != "fifo")
            return;
        rescued = true;
        // Opening the write end lets a reader blocked in open go on. O_NONBLOCK keeps this open
        // from waiting, and with no reader it fails, hence the fd check.
        const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    });
    rig.toUtyAwaitResult(static_cast<std::uint8_t>(options));
    done = true;
    watchdog.join();
    // rescued staying false proves that the controller's check returned without the watchdog's
    // help.
    QVERIFY(!rescued);
    QCOMPARE(Cp932::decode(rig.msg()), message);
    QVERIFY(rig.uty.sent.isEmpty());
    QCOMPARE(rig.state(), SessionState::Idle);
    QCOMPARE(rig.uty.State(), wsClosed);
}

// A result is four bytes followed by a second four. It is accepted when each byte of the second
// half is the complement of the byte four places before. A pair XORed with 0x7F instead means
// password wrong, 0x7E means key wrong, and 0xFD means no access. The first differing position
// decides the message, and bytes after the eighth are ignored.
void TestSessionLogin::results_data()
{
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QString>("message");
    QTest::addColumn<SessionState>("next");
    const auto bytes = [](std::initializer_list<int> b) {
        QByteArray out;
        for (int v : b)
            out.append(static_cast<char>(v));
        return out;
    };
    QTest::newRow("complements accepted") << bytes({0x10, 0x20, 0x30, 0x40, 0xEF, 0xDF, 0xCF, 0xBF})
                                          << QString() << SessionState::LoadConnecting;
    QTest::newRow("no access bit") << bytes({0x10, 0x20, 0x30, 0x40, 0xEF, 0xDF, 0xCF, 0x40 ^ 0xFD})
                                   << QString::fromUtf8(Msg::kNoAccess) << SessionState::Idle;
    QTest::newRow("password wrong") << bytes({0x10, 0x20, 0x30, 0x40, 0x10 ^ 0x7F, 0xDF, 0xCF, 0xBF})
                                    << QString::fromUtf8(Msg::kPasswordWrong) << SessionState::Idle;
    QTest::newRow("key wrong at 0 beats password at 1")
        << bytes({0x10, 0x20, 0x30, 0x40, 0x10 ^ 0x7E, 0x20 ^ 0x7F, 0xCF, 0xBF})
        << QString::fromUtf8(Msg::kKeyWrong) << SessionState::Idle;
    QTest::newRow("code at position 2") << bytes({0x10, 0x20, 0x30, 0x40, 0xEF, 0xDF, 0x30 ^ 0x7F, 0xBF})
                                        << QString::fromUtf8(Msg::kPasswordWrong) << SessionState::Idle;
    QTest::newRow("longer receipt read from 8 bytes")
        << bytes({0x10, 0x20, 0x30, 0x40, 0xEF, 0xDF, 0xCF, 0xBF, 1, 2, 3}) << QString()
        << SessionState::LoadConnecting;
}

// After every result the utility socket closes. On acceptance the message line is left as it was,
// and the load port opens once.
void TestSessionLogin::results()
{
    QFETCH(QByteArray, result);
    QFETCH(QString, message);
    QFETCH(SessionState, next);
    SessionRig rig;
    rig.toUtyAwaitResult();
    const QByteArray before = rig.msg();
    rig.uty.deliver(result);
    QCOMPARE(rig.state(), next);
    QCOMPARE(rig.uty.State(), wsClosed);
    if (message.isEmpty()) {
        QCOMPARE(rig.msg(), before);
        QCOMPARE(rig.deboot.connects, 1); // the load port opens on the same address
        QCOMPARE(rig.deboot.State(), wsConnecting);
    } else {
        QCOMPARE(Cp932::decode(rig.msg()), message); // no "切断しました。" after a refusal
    }
}

void TestSessionLogin::challengeRefusals_data()
{
    QTest::addColumn<QByteArray>("challenge");
    const QByteArray good = SessionRig::challenge();
    QByteArray badComplement = good;
    // Flipping one bit of byte 4 breaks its complement check.
    badComplement[4] = static_cast<char>(badComplement[4] ^ 1);
    QTest::newRow("complement wrong") << badComplement;
    // One extra byte makes a 10-byte challenge, so a challenge is refused unless it has exactly
    // the length it is built with.
    QTest::newRow("10 bytes") << good + QByteArray(1, '\0');
}

// Both refused challenges give the wrong-peer message. The session returns to Idle, the utility
// socket closes, and nothing is sent.
void TestSessionLogin::challengeRefusals()
{
    QFETCH(QByteArray, challenge);
    SessionRig rig;
    rig.toUtyAwaitChallenge();
    rig.uty.deliver(challenge);
    QCOMPARE(Cp932::decode(rig.msg()), QString::fromUtf8(Msg::kWrongPeer));
    QCOMPARE(rig.state(), SessionState::Idle);
    QCOMPARE(rig.uty.State(), wsClosed);
    QVERIFY(rig.uty.sent.isEmpty());
}

void TestSessionLogin::credentialsTooLong_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("options");
    QTest::addColumn<QString>("message");
    const QString tooLong = QString::fromUtf8(Msg::kTooLong);
    // With the user ID, "administrator" is 13 bytes and the field holds 8.
    QTest::newRow("user ID over 8 bytes") << "pw"
                                          << "administrator" << 0x80 << tooLong;
    // Without the user ID, the hashed part is 60 p's plus "@admin", 66 bytes, which is over 64.
    QTest::newRow("hashed part over 64 bytes") << QString(60, QLatin1Char('p')) << "admin" << 0x00 << tooLong;
    // With the user ID only the password is hashed, and 65 is over the 64-byte limit.
    QTest::newRow("password over 64 bytes") << QString(65, QLatin1Char('p')) << "admin" << 0x80 << tooLong;
    // With the user ID the first "@" ends the password: one in the password would cut it in two.
    QTest::newRow("@ in the password with the user ID")
        << "p@w"
        << "ad" << 0x80 << QString::fromUtf8(Msg::kBadCharacter);
}

void TestSessionLogin::credentialsTooLong()
{
    QFETCH(QString, password);
    QFETCH(QString, user);
    QFETCH(int, options);
    QFETCH(QString, message);
    SessionRig rig;
    // The spy captures the message emitted, so the "@" row can check that its detail quotes the
    // character.
    QSignalSpy shown(rig.session.get(), &SessionController::sessionMessage);
    rig.model.setText(El::MaskEdit2, password);
    rig.model.setText(El::Edit1, user);
    rig.toUtyAwaitResult(static_cast<std::uint8_t>(options));
    QCOMPARE(Cp932::decode(rig.msg()), message);
    QVERIFY(rig.uty.sent.isEmpty());
    QCOMPARE(rig.state(), SessionState::Idle);
    QCOMPARE(rig.uty.State(), wsClosed);
    if (password.contains(QLatin1Char('@')))
        QVERIFY(shown.last().first().value<SessionMessage>().detail.contains(QStringLiteral("\"@\"")));
}

void TestSessionLogin::credentialFollowsTheFields()
{
    // The credential string is rebuilt on every utility receipt from what the fields hold then.
    SessionRig rig;
    rig.toUtyAwaitChallenge();
    rig.model.setText(El::MaskEdit2, QStringLiteral("new"));
    // Option 0 hashes the whole credential. The record's D1 must use the credential rebuilt from
    // the changed field, not the one built at connect.
    rig.uty.deliver(SessionRig::challenge(0x00));
    QCOMPARE(rig.model[El::PwEdit].text, QStringLiteral("new@admin"));
    QCOMPARE(rig.uty.sent.first().left(16), d1(kNonce, "new@admin"));
}

QTEST_GUILESS_MAIN(TestSessionLogin)
#include "test_sessionlogin.moc"

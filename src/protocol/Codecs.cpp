/*
 * Implements both byte-level exchanges, login and load port, as stateless functions called by the
 * loader and the device side alike. For login, a 9-byte challenge yields a nonce and option bits.
 * The loader's record combines an optional masked user ID, an MD5 over nonce, password and salt,
 * and 16 bytes from a deterministic generator. The device answers with an 8-byte verdict. Key
 * files are unchained into letters or masked bytes. For the load port, an 8-byte challenge is
 * answered with an MD5 over it and the shared secret, and helpers build or read device records,
 * commands and numbered data frames.
 */
#include "protocol/Codecs.h"

#include "net/ByteReader.h"

#include <QCryptographicHash>
#include <cstring>

// ---------------------------------------------------------------------------------------------------
// Fixed values shared with the devices. They must equal the devices' own values; a deployment that
// talks to real devices replaces them here (and nowhere else).
namespace {
// Login salt "Nk3$", kept as four separate bytes so the text never appears whole in the binary.
constexpr char kSalt0 = 0x4E; // 'N'
constexpr char kSalt1 = 0x6B; // 'k'
constexpr char kSalt2 = 0x33; // '3'
constexpr char kSalt3 = 0x24; // '$'
// Key-file chain start and key-code mask: Login::kKeyChainStart (0x3C), Login::kKeyCodeMask (0xA5).
// Load-port shared secret.
constexpr char kLoadSecret[] = "Korano5182730469";
} // namespace
// ---------------------------------------------------------------------------------------------------

namespace Login {

const char kLetterTable[53] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Built byte by byte from separate constants, so the result is always exactly four bytes.
QByteArray salt()
{
    QByteArray s;
    s.reserve(4);
    s.append(kSalt0);
    s.append(kSalt1);
    s.append(kSalt2);
    s.append(kSalt3);
    return s;
}

std::optional<Challenge> checkChallenge(QByteArrayView receipt)
{
    // Any other size is refused, even a longer buffer whose first 9 bytes are valid.
    if (receipt.size() != kChallengeSize)
        return std::nullopt;
    ByteReader r(receipt);
    Challenge c;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t b = r.byteAt(i);
        // Nonce 12 34 56 78 needs bytes 4..7 to be ED CB A9 87.
        if ((b ^ r.byteAt(4 + i)) != 0xFF)
            return std::nullopt;
        c.nonce[static_cast<std::size_t>(i)] = b;
    }
    c.options = r.byteAt(8);
    return c;
}

QByteArray buildChallenge(const Nonce& nonce, std::uint8_t options)
{
    QByteArray out;
    out.reserve(kChallengeSize);
    for (std::uint8_t b : nonce)
        out.append(static_cast<char>(b));
    for (std::uint8_t b : nonce)
        out.append(static_cast<char>(b ^ 0xFF));
    out.append(static_cast<char>(options));
    return out;
}

std::uint8_t RandomGenerator::draw()
{
    // From state 0 the first step gives state 1.
    m_state = m_state * 134775813u + 1u; // wraps mod 2^32
    // Takes the top 32 bits of state × 240: state 1 gives 0, state 0x80000000 gives 120.
    return static_cast<std::uint8_t>((static_cast<std::uint64_t>(m_state) * 240u) >> 32);
}

Bytes16 drawLoginRandom(RandomGenerator& rng, std::uint8_t n3)
{
    // The counter is an int, so n3 = 255 still ends after 256 discarded draws.
    for (int i = 0; i <= n3; ++i)
        rng.draw();
    Bytes16 out{};
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng.draw() + 16);
    return out;
}

void splitCredential(const QByteArray& credential, bool sendUserId, QByteArray* password, QByteArray* userId)
{
    // Only the first '@' splits: "pw@a@b" gives password "pw" and user "a@b"; without the flag,
    // '@' stays in the password.
    const qsizetype at = sendUserId ? credential.indexOf('@') : -1;
    if (at < 0) {
        *password = credential;
        userId->clear();
        return;
    }
    *password = credential.left(at);
    *userId = credential.mid(at + 1);
}

static void addNonce(QCryptographicHash& md5, const Nonce& nonce)
{
    md5.addData(QByteArrayView(reinterpret_cast<const char*>(nonce.data()), qsizetype(nonce.size())));
}

QByteArray d1(const Nonce& nonce, const QByteArray& password)
{
    QCryptographicHash md5(QCryptographicHash::Md5); // RFC 1321
    addNonce(md5, nonce);
    md5.addData(password);
    md5.addData(salt());
    return md5.result();
}

QByteArray userIdField(const QByteArray& userId)
{
    // Unused positions stay 0xFF; user "ab" gives 9E 9D FF FF FF FF FF FF.
    QByteArray field(kUserIdFieldSize, char(0xFF));
    const qsizetype n = qMin<qsizetype>(userId.size(), kUserIdFieldSize);
    for (qsizetype i = 0; i < n; ++i)
        field[i] = static_cast<char>(static_cast<std::uint8_t>(userId[i]) ^ 0xFF);
    return field;
}

RecordError buildRecord(const Nonce& nonce, const QByteArray& password,
                        const std::optional<QByteArray>& userId, const Bytes16& random, QByteArray* record)
{
    // Lengths are checked before hashing, so nothing is cut and *record is left untouched on
    // failure.
    if (password.size() > kMaxHashedBytes || (userId && userId->size() > kUserIdFieldSize))
        return RecordError::TooLong;
    QByteArray out;
    out.reserve(kUserIdFieldSize + 32);
    if (userId)
        out.append(userIdField(*userId));
    out.append(d1(nonce, password));
    // After the 16-byte D1 come the 16 random bytes.
    out.append(reinterpret_cast<const char*>(random.data()), qsizetype(random.size()));
    *record = out;
    return RecordError::None;
}

Bytes16 unchainKey(const Bytes16& fileBytes)
{
    Bytes16 out{};
    // Running XOR: file bytes 3C 01 give 00 01.
    std::uint8_t c = kKeyChainStart;
    for (std::size_t k = 0; k < out.size(); ++k) {
        c ^= fileBytes[k];
        out[k] = c;
    }
    return out;
}

bool keyLetters(const Bytes16& unchained, Bytes16* letters)
{
    Bytes16 out{};
    for (std::size_t k = 0; k < out.size(); ++k) {
        // Byte 97 would give index −1; 98 and 99 are the lowest that map to the first letter.
        if (unchained[k] < 98)
            return false;
        // The largest byte 255 gives 155 / 3 = 51, the last index, so every accepted byte stays
        // within the table.
        const int q = (int(unchained[k]) - 100) / 3; // truncates toward zero: 98 and 99 give 0
        out[k] = static_cast<std::uint8_t>(kLetterTable[q]);
    }
    *letters = out;
    return true;
}

QByteArray keyPartMode1(const Nonce& nonce, const Bytes16& letters)
{
    QCryptographicHash md5(QCryptographicHash::Md5); // RFC 1321
    addNonce(md5, nonce);
    md5.addData(QByteArrayView(reinterpret_cast<const char*>(letters.data()), qsizetype(letters.size())));
    return md5.result();
}

QByteArray keyPartMode2(const Bytes16& unchained)
{
    QByteArray out;
    out.reserve(16);
    for (std::uint8_t b : unchained)
        out.append(static_cast<char>(b ^ kKeyCodeMask));
    return out;
}

std::optional<Result> readResult(QByteArrayView receipt)
{
    if (receipt.size() < 8)
        return std::nullopt;
    ByteReader r(receipt);
    for (int i = 0; i < 3; ++i) {
        // Positions are checked in order, and the first one holding 0x7F or 0x7E decides; 0xFF at
        // a position carries no code.
        const std::uint8_t code = r.byteAt(i) ^ r.byteAt(4 + i);
        if (code == 0x7F)
            return Result::PasswordWrong;
        if (code == 0x7E)
            return Result::KeyWrong;
    }
    // Plain complements (0xFF) have bit 1 set, so an unaltered reply reads as Accepted.
    if (((r.byteAt(3) ^ r.byteAt(7)) & 0x02) != 0)
        return Result::Accepted;
    return Result::NoAccess;
}

QByteArray buildResult(Result result, const Nonce& e)
{
    // Complements everywhere pass positions 0..2 and carry the access bit; each refusal changes one pair.
    std::array<std::uint8_t, 4> f{};
    // Starting from complements gives the Accepted form; each case below changes only one pair.
    for (std::size_t i = 0; i < 4; ++i)
        f[i] = e[i] ^ 0xFF;
    switch (result) {
    case Result::PasswordWrong:
        f[0] = e[0] ^ 0x7F;
        break;
    case Result::KeyWrong:
        f[0] = e[0] ^ 0x7E;
        break;
    case Result::Accepted:
        break;
    case Result::NoAccess:
        // 0xFD has bit 1 clear, so readResult finds neither a refusal code nor the access bit and
        // returns NoAccess.
        f[3] = e[3] ^ 0xFD; // access bit (value 2) clear
        break;
    }
    QByteArray out;
    out.reserve(8);
    for (std::uint8_t b : e)
        out.append(static_cast<char>(b));
    for (std::uint8_t b : f)
        out.append(static_cast<char>(b));
    return out;
}

} // namespace Login

namespace LoadPort {

QByteArray secret()
{
    return QByteArray(kLoadSecret);
}

bool checkChallenge(QByteArrayView receipt)
{
    // Unlike the login challenge, a longer receipt passes; only its first 8 bytes are checked.
    if (receipt.size() < kChallengeSize)
        return false;
    ByteReader r(receipt);
    for (int i = 0; i < 4; ++i) {
        if ((r.byteAt(i) ^ r.byteAt(4 + i)) != 0xEE)
            return false;
    }
    return true;
}

QByteArray buildChallenge(const std::array<std::uint8_t, 4>& c1)
{
    QByteArray out;
    out.reserve(kChallengeSize);
    for (std::uint8_t b : c1)
        out.append(static_cast<char>(b));
    for (std::uint8_t b : c1)
        out.append(static_cast<char>(b ^ 0xEE));
    return out;
}

QByteArray digest(QByteArrayView challenge8)
{
    // A short challenge yields an empty digest instead of hashing partial input.
    if (challenge8.size() < kChallengeSize)
        return {};
    const QByteArrayView c1 = challenge8.first(4);
    const QByteArrayView c2 = challenge8.sliced(4, 4);
    QCryptographicHash md5(QCryptographicHash::Md5); // RFC 1321
    // The order matters: C1, secret, C2, C1, C2, and any other order gives a different digest.
    md5.addData(c1);
    md5.addData(secret());
    md5.addData(c2);
    md5.addData(c1);
    md5.addData(c2);
    return md5.result();
}

DeviceRecord readDeviceRecord(QByteArrayView buffer, int n)
{
    // Here n alone decides: 180 or more bytes read the five-area form.
    return readDeviceRecord(buffer, n, n >= kFiveAreaRecord);
}

DeviceRecord readDeviceRecord(QByteArrayView buffer, int, bool fiveArea)
{
    const ByteReader r(buffer);
    DeviceRecord rec;
    rec.fiveArea = fiveArea;
    // Entry index in the record → area index (0 program 1, 1 program 2, 2 SSH, 3 SSL, 4 HTML).
    static constexpr int kFive[] = {0, 1, 2, 3, 4};
    // The four-area form has no SSL entry, so its fourth entry is HTML and texts[3] stays unset.
    static constexpr int kFour[] = {0, 1, 2, 4};
    const int entries = rec.fiveArea ? 5 : 4;
    for (int e = 0; e < entries; ++e) {
        const int area = rec.fiveArea ? kFive[e] : kFour[e];
        // Each entry is 32 bytes, text A at 0 and text B at 16; the flag bytes follow at 160 or
        // 128.
        const qsizetype base = qsizetype(e) * 32;
        const QByteArray a = r.textAt(base, kTextCut);
        const QByteArray b = r.textAt(base + 16, kTextCut);
        rec.texts[static_cast<std::size_t>(area)] = a + ' ' + b;
    }
    const qsizetype flags = rec.fiveArea ? 160 : 128;
    rec.activeArea = r.byteAt(flags);
    rec.runningArea = r.byteAt(flags + 1);
    return rec;
}

QByteArray buildDeviceRecord(const std::array<QByteArray, 5>& textA, const std::array<QByteArray, 5>& textB,
                             std::uint8_t activeArea, std::uint8_t runningArea, bool fiveArea)
{
    // The record starts zeroed, so a text shorter than 16 bytes is followed by zero bytes within
    // its field.
    QByteArray out(fiveArea ? kFiveAreaRecord : kFourAreaRecord, '\0');
    static constexpr std::size_t kFive[] = {0, 1, 2, 3, 4};
    static constexpr std::size_t kFour[] = {0, 1, 2, 4};
    const int entries = fiveArea ? 5 : 4;
    for (int e = 0; e < entries; ++e) {
        const std::size_t area = fiveArea ? kFive[e] : kFour[e];
        const qsizetype base = qsizetype(e) * 32;
        const QByteArray a = textA[area].left(16);
        const QByteArray b = textB[area].left(16);
        out.replace(base, a.size(), a);
        out.replace(base + 16, b.size(), b);
    }
    const qsizetype flags = fiveArea ? 160 : 128;
    // The five-area record leaves 18 zero bytes after the flags; the four-area one ends with them
    // at 130.
    out[flags] = static_cast<char>(activeArea);
    out[flags + 1] = static_cast<char>(runningArea);
    return out;
}

int targetArea(QByteArrayView fileName)
{
    if (fileName.isEmpty())
        return 0;
    // Only the last character counts, case-sensitively: "loadH" gives 5, "loadh" gives 0.
    switch (fileName.back()) {
    case '1':
        return 1;
    case '2':
        return 2;
    case 'S':
        return 3;
    case 'L':
        return 4;
    case 'H':
        return 5;
    default:
        return 0;
    }
}

std::uint8_t startCode(int area)
{
    switch (area) {
    case 1:
        return 0x01;
    case 2:
        return 0x04;
    case 3:
        return 0x02;
    case 4:
        return 0x03;
    case 5:
        return 0x00;
    default:
        return 0xFF; // names no area
    }
}

int areaOfStartCode(std::uint8_t code)
{
    // Inverts startCode by searching: code 0x03 gives area 4, and 0xFF matches none.
    for (int area = 1; area <= 5; ++area) {
        if (startCode(area) == code)
            return area;
    }
    return 0;
}

QByteArray startCommand(std::uint8_t code)
{
    return QByteArray("\xCC\x01", 2) + char(code);
}

void buildFrame(std::uint32_t blockCounter, QByteArrayView data, QByteArray* out)
{
    out->resize(4 + data.size());
    char* p = out->data();
    p[0] = char(0xAA);
    p[1] = char(0xAA);
    // Low 16 bits of the counter, high byte first: 0x10203 gives 02 03.
    p[2] = static_cast<char>((blockCounter / 256) % 256);
    p[3] = static_cast<char>(blockCounter % 256);
    if (!data.isEmpty())
        std::memcpy(p + 4, data.data(), size_t(data.size()));
}

QByteArray endMarker()
{
    return QByteArray("\xFF\xFF", 2);
}

QByteArray areaChange(std::uint8_t area)
{
    return QByteArray("\xCC\x02", 2) + char(area);
}

QByteArray cpuReset()
{
    return QByteArray("\xCC\x03", 2);
}

bool isOk(QByteArrayView receipt)
{
    // Only the first two bytes are compared, so "OKAY" also counts.
    return receipt.size() >= 2 && receipt[0] == 'O' && receipt[1] == 'K';
}

} // namespace LoadPort

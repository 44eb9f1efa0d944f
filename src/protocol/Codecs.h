#pragma once

// What the loader and the device say to each other, as plain functions over bytes. Shared by the
// loader's session and the device simulator so both speak exactly the same bytes. No sockets, no state
// beyond what is passed in.

#include <QByteArray>
#include <QByteArrayView>
#include <array>
#include <cstdint>
#include <optional>

namespace Login {

using Nonce = std::array<std::uint8_t, 4>;
using Bytes16 = std::array<std::uint8_t, 16>;

constexpr int kChallengeSize = 9;
constexpr int kUserIdFieldSize = 8;
constexpr int kMaxHashedBytes = 64;

// Fixed values shared with the devices. A deployment must use its devices' own values.
QByteArray salt();                            // 4 printable ASCII bytes after the password in D1
constexpr std::uint8_t kKeyChainStart = 0x3C; // starts the key-file unchaining
constexpr std::uint8_t kKeyCodeMask = 0xA5;   // XORed onto every key byte in key-code mode

// The utility challenge: exactly 9 bytes, bytes 4..7 the complement of bytes 0..3.
struct Challenge
{
    Nonce nonce{};
    std::uint8_t options = 0;
    int keyModeBits() const { return options & 0x03; } // 0 none, 1 key file, 2 key code, 3 keep
    bool sendUserId() const { return (options & 0x80) != 0; }
};
std::optional<Challenge> checkChallenge(QByteArrayView receipt);
QByteArray buildChallenge(const Nonce& nonce, std::uint8_t options); // device side

// The login's random generator: a 32-bit linear congruential generator that starts at 0 and is never
// seeded from anything else.
class RandomGenerator
{
public:
    std::uint8_t draw(); // 0..239
    std::uint32_t state() const { return m_state; }

private:
    std::uint32_t m_state = 0;
};
// N3 + 1 discarded draws, then 16 draws each plus 16.
Bytes16 drawLoginRandom(RandomGenerator& rng, std::uint8_t n3);

// Splits the credential string "password@user". With the user-ID flag P is the text before the first
// "@" and the user ID the text after it; without it P is the whole string.
void splitCredential(const QByteArray& credential, bool sendUserId, QByteArray* password, QByteArray* userId);

enum class RecordError
{
    None,
    TooLong, // user ID over 8 bytes or hashed part over 64 bytes: never cut silently
};

// D1 = MD5(nonce ‖ P ‖ salt), per RFC 1321.
QByteArray d1(const Nonce& nonce, const QByteArray& password);
// The user ID zero-padded to 8 bytes, each byte XOR 0xFF.
QByteArray userIdField(const QByteArray& userId);
// [user ID field] ‖ D1 ‖ random: 40 bytes with a user ID, 32 without.
RecordError buildRecord(const Nonce& nonce, const QByteArray& password,
                        const std::optional<QByteArray>& userId, const Bytes16& random, QByteArray* record);

// Key file: each byte becomes the XOR of the chain start and all file bytes up to its own position.
Bytes16 unchainKey(const Bytes16& fileBytes);
// Key mode 1: each unchained byte maps to a letter of the 52-letter table, (b - 100) / 3 truncated.
// False when a byte is below 98 (no letter for it).
bool keyLetters(const Bytes16& unchained, Bytes16* letters);
QByteArray keyPartMode1(const Nonce& nonce, const Bytes16& letters); // MD5(nonce ‖ letters)
QByteArray keyPartMode2(const Bytes16& unchained);                   // each byte XOR the key-code mask
// Device side: the letters a key file gives, so the device can check the key part.
extern const char kLetterTable[53];

enum class Result
{
    PasswordWrong, // Ei XOR Fi = 0x7F, first position 0..2 that carries a code decides
    KeyWrong,      // Ei XOR Fi = 0x7E
    Accepted,      // bit 1 of E3 XOR F3
    NoAccess,
};
// Reads bytes 0..7 of the receipt; nullopt when it is shorter than 8 bytes.
std::optional<Result> readResult(QByteArrayView receipt);
// Device side: 8 bytes E0..E3 F0..F3 from the given E bytes (random on a real device).
QByteArray buildResult(Result result, const Nonce& e);

} // namespace Login

namespace LoadPort {

constexpr int kChallengeSize = 8;
constexpr int kDigestSize = 16;
constexpr int kFrameData = 512;
constexpr int kFiveAreaRecord = 180;
constexpr int kFourAreaRecord = 130;
constexpr int kTextCut = 33;

// The 16-character shared secret of the load port.
QByteArray secret();

// C2 = C1 XOR 0xEE byte by byte. Reads bytes 0..7; false when shorter or a pair does not match.
bool checkChallenge(QByteArrayView receipt);
QByteArray buildChallenge(const std::array<std::uint8_t, 4>& c1); // device side
// MD5 over C1, secret, C2, C1, C2 (32 bytes), per RFC 1321. Needs 8 bytes of challenge.
QByteArray digest(QByteArrayView challenge8);

// Device information record. `buffer` is the receive buffer (the receipt followed by zero bytes), `n`
// the receipt's length, which chooses the form: n >= 180 five areas, else four (SSL absent).
struct DeviceRecord
{
    bool fiveArea = false;
    // Texts shown for program area 1, program area 2, SSH, SSL, HTML: text A, one blank, text B, each
    // text read to its first zero byte and cut at 33 bytes. texts[3] is unset in the four-area form.
    std::array<std::optional<QByteArray>, 5> texts;
    std::uint8_t activeArea = 0;
    std::uint8_t runningArea = 0;
};
DeviceRecord readDeviceRecord(QByteArrayView buffer, int n);
// The same in the form given (the session decides it from the device, not from n alone).
DeviceRecord readDeviceRecord(QByteArrayView buffer, int n, bool fiveArea);
// Device side: builds a record. Each text is cut to 16 bytes per field.
QByteArray buildDeviceRecord(const std::array<QByteArray, 5>& textA, const std::array<QByteArray, 5>& textB,
                             std::uint8_t activeArea, std::uint8_t runningArea, bool fiveArea);

// Target area from the last character of a load file name: "1" 1, "2" 2, "S" 3, "L" 4, "H" 5, else 0.
int targetArea(QByteArrayView fileName);
// Start code of an area 1..5: 0x01, 0x04, 0x02, 0x03, 0x00.
std::uint8_t startCode(int area);
// The area a start code names (device side); 0 for an unknown code.
int areaOfStartCode(std::uint8_t code);

QByteArray startCommand(std::uint8_t startCode);                                   // CC 01 code
void buildFrame(std::uint32_t blockCounter, QByteArrayView data, QByteArray* out); // AA AA hi lo data
QByteArray endMarker();                                                            // FF FF
QByteArray areaChange(std::uint8_t area);                                          // CC 02 area
QByteArray cpuReset();                                                             // CC 03
// A reply whose first two bytes are "OK".
bool isOk(QByteArrayView receipt);

} // namespace LoadPort

// The utility login's steps on arbitrary bytes: the challenge check, the result check and the password
// record built from an arbitrary credential and key file.
#include "FuzzSupport.h"
#include "protocol/Codecs.h"

// Reads the same input three ways at once: as a login challenge, as a login result, and, through
// FuzzInput from byte 0 again, as the options, nonce, key file and credential of a password
// record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView receipt = viewOf(data, size);

    // Challenge: exactly 9 bytes, bytes 4..7 the complement of bytes 0..3.
    const std::optional<Login::Challenge> challenge = Login::checkChallenge(receipt);
    bool wellFormed = size == Login::kChallengeSize;
    // The loop reads data[0..7] only once the size test has passed, and it stops at the first pair
    // that fails; 0x12 and 0xED, for example, form a valid pair.
    for (std::size_t i = 0; wellFormed && i < 4; ++i)
        wellFormed = (data[i] ^ data[4 + i]) == 0xFF;
    FUZZ_CHECK(challenge.has_value() == wellFormed);
    if (challenge) {
        for (std::size_t i = 0; i < 4; ++i)
            FUZZ_CHECK(challenge->nonce[i] == data[i]);
        FUZZ_CHECK(challenge->options == data[8]);
    }

    // Result: bytes 0..7; shorter is refused.
    const std::optional<Login::Result> result = Login::readResult(receipt);
    FUZZ_CHECK(result.has_value() == (size >= 8));
    if (result) {
        // Bit 1 of byte 3 XOR byte 7 picks Accepted or NoAccess by default. For example, 0x00 and
        // 0x02 give Accepted.
        Login::Result expected =
            (((data[3] ^ data[7]) & 0x02) != 0) ? Login::Result::Accepted : Login::Result::NoAccess;
        // The first of pairs 0..2 whose XOR is 0x7F or 0x7E overrides the default. If pair 0 gives
        // 0x7E and pair 1 gives 0x7F, the result is KeyWrong.
        for (std::size_t i = 0; i < 3; ++i) {
            const int code = data[i] ^ data[4 + i];
            if (code == 0x7F) {
                expected = Login::Result::PasswordWrong;
                break;
            }
            if (code == 0x7E) {
                expected = Login::Result::KeyWrong;
                break;
            }
        }
        FUZZ_CHECK(*result == expected);
    }

    // The record from what follows: options, nonce, key file bytes, then the credential string.
    FuzzInput in(data, size);
    // Past the end of the input, byte() yields zeros, so a short input gives a zero nonce and a
    // zero key file rather than a refusal.
    const std::uint8_t options = in.byte();
    Login::Nonce nonce{};
    for (auto& b : nonce)
        b = in.byte();
    Login::Bytes16 keyFile{};
    for (auto& b : keyFile)
        b = in.byte();
    const QByteArray credential = in.bytes(200);
    const bool userIdFlag = (options & 0x80) != 0;

    Login::RandomGenerator rng;
    const Login::Bytes16 random = Login::drawLoginRandom(rng, nonce[3]);
    for (std::uint8_t b : random)
        FUZZ_CHECK(b >= 16);

    QByteArray password, userId;
    Login::splitCredential(credential, userIdFlag, &password, &userId);
    FUZZ_CHECK(password.size() <= credential.size());
    const std::optional<QByteArray> uid = userIdFlag ? std::optional<QByteArray>(userId) : std::nullopt;
    QByteArray record;
    const Login::RecordError error = Login::buildRecord(nonce, password, uid, random, &record);
    // The record is refused exactly when the password or the present user id is over its limit;
    // otherwise it is 32 bytes, plus 8 for the user id.
    const bool tooLong =
        password.size() > Login::kMaxHashedBytes || (userIdFlag && userId.size() > Login::kUserIdFieldSize);
    FUZZ_CHECK((error == Login::RecordError::TooLong) == tooLong);
    if (!tooLong)
        FUZZ_CHECK(record.size() == (userIdFlag ? 40 : 32));

    const Login::Bytes16 unchained = Login::unchainKey(keyFile);
    Login::Bytes16 letters{};
    bool allMapped = true;
    // Letters come out only when every unchained key byte is at least 98.
    for (std::uint8_t b : unchained)
        allMapped = allMapped && b >= 98;
    FUZZ_CHECK(Login::keyLetters(unchained, &letters) == allMapped);
    if (allMapped) {
        for (std::uint8_t l : letters)
            FUZZ_CHECK((l >= 'A' && l <= 'Z') || (l >= 'a' && l <= 'z'));
        FUZZ_CHECK(Login::keyPartMode1(nonce, letters).size() == 16);
    }
    FUZZ_CHECK(Login::keyPartMode2(unchained).size() == 16);
    return 0;
}

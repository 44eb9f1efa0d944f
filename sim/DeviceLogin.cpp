#include "DeviceLogin.h"

#include <algorithm>

namespace DeviceLogin {

namespace {
constexpr int kD1Size = 16;
constexpr int kRandomSize = 16;

QByteArray keyPart(const Account& account, const Asked& asked)
{
    if (!account.keyFile)
        return {}; // no key to compare with: every key part is wrong
    const Login::Bytes16 unchained = Login::unchainKey(*account.keyFile);
    if (asked.keyMode == 2)
        return Login::keyPartMode2(unchained);
    Login::Bytes16 letters{};
    if (!Login::keyLetters(unchained, &letters))
        return {};
    return Login::keyPartMode1(asked.nonce, letters);
}
} // namespace

int recordLength(const Asked& asked)
{
    return (asked.userId ? Login::kUserIdFieldSize : 0) + kD1Size + kRandomSize +
           (asked.keyMode == 1 || asked.keyMode == 2 ? kKeyPartSize : 0);
}

int resolveKeyMode(int modeBits, int previousMode)
{
    return modeBits == 3 ? previousMode : modeBits;
}

Verdict check(const Account& account, const Asked& asked, QByteArrayView record)
{
    Verdict v;
    v.expectedLength = recordLength(asked);
    const bool keyAsked = asked.keyMode == 1 || asked.keyMode == 2;
    const int base = v.expectedLength - (keyAsked ? kKeyPartSize : 0);
    // A key part where none was asked, or none where one was: the key is wrong, not the password.
    const bool keyPartSent = record.size() == base + kKeyPartSize;
    v.lengthOk = record.size() == v.expectedLength;
    if (!v.lengthOk && record.size() != base && !keyPartSent) {
        v.reason = "record length";
        return v;
    }
    qsizetype at = 0;
    if (asked.userId) {
        // The device's own user name in the field, not whatever the loader took for one.
        v.userOk = record.sliced(0, Login::kUserIdFieldSize) == Login::userIdField(account.user) &&
                   account.user.size() <= Login::kUserIdFieldSize;
        at = Login::kUserIdFieldSize;
    } else {
        v.userOk = true;
    }
    // With the user ID apart, the password alone is hashed; without it the device's documented form
    // "password@user".
    const QByteArray hashed = asked.userId ? account.password : account.password + '@' + account.user;
    v.passwordOk = record.sliced(at, kD1Size) == Login::d1(asked.nonce, hashed);
    at += kD1Size;
    const QByteArrayView random = record.sliced(at, kRandomSize);
    v.randomInRange =
        std::all_of(random.begin(), random.end(), [](char c) { return static_cast<std::uint8_t>(c) >= 16; });
    at += kRandomSize;
    if (keyPartSent)
        v.keyOk = keyAsked && record.sliced(at, kKeyPartSize) == keyPart(account, asked);

    if (!v.userOk || !v.passwordOk) {
        v.reason = !v.userOk ? "user" : "password";
        return v;
    }
    if (!v.lengthOk || (v.keyOk && !*v.keyOk)) {
        v.result = Login::Result::KeyWrong;
        v.reason = !keyAsked ? "key part not asked for" : !keyPartSent ? "key part missing" : "key";
        return v;
    }
    v.result = Login::Result::Accepted;
    return v;
}

} // namespace DeviceLogin

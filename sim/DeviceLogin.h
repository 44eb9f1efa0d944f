#pragma once

// The device's check of a password record, from what the device itself holds: its user name, its
// password and its copy of the key file, and what its own challenge asked for. Nothing here knows how a
// loader builds the record; the codecs are used only to hash and to lay out bytes.

#include "protocol/Codecs.h"

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

namespace DeviceLogin {

struct Account
{
    QByteArray user;
    QByteArray password;
    std::optional<Login::Bytes16> keyFile; // the first 16 bytes of the device's key file
};

// What the device's challenge asked: the nonce, the user-ID flag and the key mode in force for this
// login (1 or 2 for a key part, 0 for none; mode bits 3 already resolved to the previous login's mode).
struct Asked
{
    Login::Nonce nonce{};
    bool userId = false;
    int keyMode = 0;
};

struct Verdict
{
    Login::Result result = Login::Result::PasswordWrong;
    int expectedLength = 0;
    bool lengthOk = false;
    bool userOk = false;
    bool passwordOk = false;
    bool randomInRange = false;
    std::optional<bool> keyOk; // set when the record carries a key part
    const char* reason = "";   // why it was refused, for the log
};

constexpr int kKeyPartSize = 16;

// 32 bytes, 8 more for the user ID, 16 more for a key part.
int recordLength(const Asked& asked);
// The key-mode bits of a challenge resolved against the previous login's mode (0 before any login).
int resolveKeyMode(int modeBits, int previousMode);

Verdict check(const Account& account, const Asked& asked, QByteArrayView record);

} // namespace DeviceLogin

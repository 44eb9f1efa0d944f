/*
 * Decides whether a failed device attempt is worth another try and how long to wait before it.
 * Both are pure functions of their arguments and share no state.
 */
#include "cli/RetryPolicy.h"

#include <algorithm>

namespace {

constexpr int kFirstDelayMs = 1000;
// The longest wait, spread included: the doubling stops at five sixths of it.
constexpr int kMaxDelayMs = 30000;
// 25000 ms, so a base of 25 s spread by a fifth either way stays within 20..30 s.
constexpr int kMaxBaseMs = kMaxDelayMs * 5 / 6;

} // namespace

bool RetryPolicy::retryable(DeviceRun::Phase phase, std::optional<MsgId> message)
{
    using Phase = DeviceRun::Phase;
    // Only failures in these early phases qualify; every other phase is final whatever the
    // message.
    switch (phase) {
    case Phase::Resolve:
    case Phase::Connect:
    case Phase::Login:
    case Phase::LoadConnect:
    case Phase::Authenticate:
        break;
    default:
        return false;
    }
    // A failure with no message is retried whenever its phase allows.
    if (!message)
        return true;
    switch (*message) {
    case MsgId::PasswordWrong:
    case MsgId::KeyWrong:
    case MsgId::NoAccess:
    case MsgId::NoKeyFile:
    case MsgId::NoKeyCode:
    case MsgId::KeyFileInvalid:
    case MsgId::DomainNotFound:
    case MsgId::NameServerAddrWrong:
    case MsgId::NotValidIp:
    case MsgId::PortWrong:
    case MsgId::BadCharacter:
        return false;
    default:
        return true;
    }
}

int RetryPolicy::delayMs(int retry, std::uint32_t random)
{
    // Retry 1 waits 800..1200 ms (base 1000, spread 200). From retry 6 on, 1000<<5 = 32000 is
    // capped to 25000, giving 20000..30000 ms. The clamp also keeps retry 0 and huge values from
    // shifting too far.
    const int shift = std::clamp(retry - 1, 0, 5);
    const int base = std::min(kMaxBaseMs, kFirstDelayMs << shift);
    const int spread = base / 5;
    return base - spread + int(random % std::uint32_t(2 * spread + 1));
}

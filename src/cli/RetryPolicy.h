#pragma once

#include "cli/DeviceRun.h"
#include "protocol/Messages.h"

#include <cstdint>
#include <optional>

// Which failures another attempt may cure, and how long to wait before it. Only failures before the
// device's area table is in are retried: up to then nothing on the device has changed. A refusal the
// device means (a wrong password or key, no access right) or a name that does not exist is final.
class RetryPolicy
{
public:
    static constexpr int kMaxRetries = 100;

    static bool retryable(DeviceRun::Phase phase, std::optional<MsgId> message);
    // The wait before retry `retry` (1, 2, ...): about 1 s, 2 s, 4 s ..., never more than 30 s, each spread
    // by up to a fifth either way (`random`, any value) so a fleet that failed together does not come
    // back together.
    static int delayMs(int retry, std::uint32_t random);
};

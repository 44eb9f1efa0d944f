#pragma once

#include <cstdint>

// Which step of a device session is under way. 0 to 3 belong to the utility connection, 4 to 9 to the
// load connection.
enum class SessionState : std::uint8_t
{
    Idle = 0,
    UtyAwaitChallenge = 1,
    UtyAwaitResult = 2,
    UtyClosing = 3,
    LoadConnecting = 4,
    LoadAwaitChallenge = 5,
    LoadAwaitInfo = 6,
    Ready = 7,
    Transferring = 8,
    Finishing = 9,
};

const char* sessionStateName(SessionState s);

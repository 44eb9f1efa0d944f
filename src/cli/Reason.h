#pragma once

#include "protocol/Messages.h"

#include <optional>

// Why a device's run failed, as a stable word a script can match (the device's own Japanese message
// stays beside it). The words never change meaning; new ones may be added.
enum class Reason
{
    None,
    BadAddress,         // the address, port or name server typed cannot be used
    NameNotFound,       // the name server says the name does not exist
    NameServerError,    // the name server failed or answered what cannot be used
    ResolveTimeout,     // no answer from the name server in time
    ConnectRefused,     // the device's port refused the connection
    ConnectFailed,      // the system could not start the connection (no route, no descriptor)
    ConnectTimeout,     // no connection in time
    WrongPeer,          // what answered is not such a device (bad challenge)
    LoginRefused,       // password, key or access right refused by the device
    KeyFileMissing,     // the device asks for a key file or key code the loader does not have
    KeyFileInvalid,     // the key file cannot be used
    CredentialsInvalid, // user name or password too long or holding a character that cannot be sent
    NotTarget,          // the device fails the target check (CHECK word)
    ShortRecord,        // the device's area table came short
    NothingToWrite,     // no program area runs: the version-up has no file to choose
    RunningArea,        // load into the running program area without --force
    FileMissing,        // the load file is not there
    FileUnusable,       // the load file cannot be opened, or its name names no area
    ReplyTimeout,       // the device stopped answering
    DeviceNg,           // the device refused a message of the load
    ConnectionLost,     // the connection ended in the middle of the work
    ImageChanged,       // the image changed or could not be read while it was sent
    NotDesignated,      // the device did not designate the area asked for
    DidNotReset,        // the device kept its connection after the CPU reset
    VerifyTimeout,      // the device did not come back after the reset in time
    VerifyMismatch,     // after the reset the device runs or holds something else than planned
    Interrupted,        // the operator interrupted the run
};

namespace Reasons {
// The stable word ("connect-refused") and a one-line English explanation.
const char* code(Reason r);
const char* explanation(Reason r);
// The reason a message of the session stands for, where it names one.
std::optional<Reason> ofMessage(MsgId id);
} // namespace Reasons

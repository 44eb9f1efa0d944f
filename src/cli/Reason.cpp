/*
 * Gives each Reason its stable word and English explanation from one constexpr table indexed by
 * the enum's value, and maps session message ids onto reasons. A compile-time check makes sure the
 * table has one row per enumerator in the enum's order, so code() and explanation() index it
 * directly instead of searching. ofMessage maps many message ids to the same reason; ids that
 * stand for no failure, such as progress and completion messages, give no reason.
 */
#include "cli/Reason.h"

#include <array>

namespace {

// One table row; the reason field exists only so inEnumOrder() can check at compile time that the
// row sits at its enumerator's index.
struct Row
{
    Reason reason;
    const char* code;
    const char* explanation;
};

// One table: the word and its explanation side by side, in the enum's order.
constexpr std::array<Row, 28> kRows{{
    {Reason::None, "", ""},
    {Reason::BadAddress, "bad-address", "the address, port or name server cannot be used"},
    {Reason::NameNotFound, "name-not-found", "the name server says the host name does not exist"},
    {Reason::NameServerError, "name-server-error", "the name server failed or gave an unusable answer"},
    {Reason::ResolveTimeout, "resolve-timeout", "no answer from the name server in time"},
    {Reason::ConnectRefused, "connect-refused", "the device's port refused the connection"},
    {Reason::ConnectFailed, "connect-failed", "the system could not start the connection"},
    {Reason::ConnectTimeout, "connect-timeout", "no connection to the device in time"},
    {Reason::WrongPeer, "wrong-peer", "what answered is not such a device"},
    {Reason::LoginRefused, "login-refused", "the device refused the login (password, key or access right)"},
    {Reason::KeyFileMissing, "key-file-missing",
     "the device asks for a key file or key code that is not there"},
    {Reason::KeyFileInvalid, "key-file-invalid", "the key file cannot be used"},
    {Reason::CredentialsInvalid, "credentials-invalid",
     "the user name or password is too long or holds a character that cannot be sent"},
    {Reason::NotTarget, "not-target", "the device fails the target check (the settings' CHECK word)"},
    {Reason::ShortRecord, "short-record", "the device's area table came short"},
    {Reason::NothingToWrite, "nothing-to-write", "no program area runs, so the version-up chooses no file"},
    {Reason::RunningArea, "running-area", "the load would replace the firmware that runs"},
    {Reason::FileMissing, "file-missing", "the load file is not there"},
    {Reason::FileUnusable, "file-unusable", "the load file cannot be opened or names no area"},
    {Reason::ReplyTimeout, "reply-timeout", "the device stopped answering"},
    {Reason::DeviceNg, "device-ng", "the device refused the load"},
    {Reason::ConnectionLost, "connection-lost", "the connection ended in the middle of the work"},
    {Reason::ImageChanged, "image-changed", "the image changed or could not be read while it was sent"},
    {Reason::NotDesignated, "not-designated", "the device did not designate the program area asked for"},
    {Reason::DidNotReset, "did-not-reset", "the device kept its connection after the CPU reset"},
    {Reason::VerifyTimeout, "verify-timeout", "the device did not come back after the reset in time"},
    {Reason::VerifyMismatch, "verify-mismatch",
     "after the reset the device runs or holds something else than planned"},
    {Reason::Interrupted, "interrupted", "the operator interrupted the run"},
}};

// Each row's reason must equal its index: row 5 must be ConnectRefused, for example. A row
// inserted, dropped or swapped breaks the chain. The last check ties the table's end to
// Interrupted, so growing the array for a new reason also needs this check changed.
constexpr bool inEnumOrder()
{
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (kRows[i].reason != static_cast<Reason>(i))
            return false;
    }
    return kRows.back().reason == Reason::Interrupted;
}
// Checked at compile time, so a table out of step with the enum stops the build instead of
// printing the wrong word.
static_assert(inEnumOrder(), "one row per reason, in the enum's order");

// Indexes by the enum's integer value, which the static_assert makes correct; r must be one of the
// declared enumerators, since a bare integer cast to Reason outside 0..27 has no row.
const Row& row(Reason r)
{
    return kRows[static_cast<std::size_t>(r)];
}

} // namespace

namespace Reasons {

// Reason::None gives an empty word and an empty explanation.
const char* code(Reason r)
{
    return row(r).code;
}

const char* explanation(Reason r)
{
    return row(r).explanation;
}

// Several ids can collapse into one reason: PortWrong, NameServerAddrWrong, NotValidIp and
// SpecifyAddress all give BadAddress.
std::optional<Reason> ofMessage(MsgId id)
{
    switch (id) {
    case MsgId::PortWrong:
    case MsgId::NameServerAddrWrong:
    case MsgId::NotValidIp:
    case MsgId::SpecifyAddress:
        return Reason::BadAddress;
    case MsgId::DomainNotFound:
        return Reason::NameNotFound;
    case MsgId::NameServerError:
        return Reason::NameServerError;
    case MsgId::ConnectFailed:
        return Reason::ConnectFailed;
    case MsgId::Disconnected:
        return Reason::ConnectionLost;
    case MsgId::WrongPeer0:
    case MsgId::WrongPeer:
        return Reason::WrongPeer;
    case MsgId::PasswordWrong:
    case MsgId::KeyWrong:
    case MsgId::NoAccess:
        return Reason::LoginRefused;
    case MsgId::NoKeyFile:
    case MsgId::NoKeyCode:
        return Reason::KeyFileMissing;
    case MsgId::KeyFileInvalid:
        return Reason::KeyFileInvalid;
    case MsgId::TooLong:
    case MsgId::BadCharacter:
        return Reason::CredentialsInvalid;
    case MsgId::NotTarget:
        return Reason::NotTarget;
    case MsgId::LoadError:
        return Reason::DeviceNg;
    case MsgId::NoResponse:
        return Reason::ReplyTimeout;
    case MsgId::BadLoadFileName:
    case MsgId::FileCannotOpen:
        return Reason::FileUnusable;
    case MsgId::FileMissing:
        return Reason::FileMissing;
    case MsgId::FileChanged:
        return Reason::ImageChanged;
    case MsgId::NotDesignated1:
    case MsgId::NotDesignated2:
        return Reason::NotDesignated;
    // These ids report progress, completion or state, not a failure, so they give no reason.
    case MsgId::HalfWritten1:
    case MsgId::HalfWritten2:
    case MsgId::DesignationRestored1:
    case MsgId::DesignationRestored2:
    case MsgId::Connecting:
    case MsgId::Connected:
    case MsgId::StartingLoad:
    case MsgId::LoadDone:
    case MsgId::VersionUpDone:
    case MsgId::FirmwareRewritten:
    case MsgId::WriteFw1:
    case MsgId::WriteFw2:
    case MsgId::SettingsNotSaved:
        return std::nullopt;
    }
    // Reached only for a value outside the listed ids, such as an integer cast to MsgId; the
    // switch lists every id with no default, so compilers that check switches can warn when a new
    // one is left unmapped.
    return std::nullopt;
}

} // namespace Reasons

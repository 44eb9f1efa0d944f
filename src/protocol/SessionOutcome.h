#pragma once

#include "protocol/Messages.h"
#include "protocol/VersionUpPlan.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

// What a session did, as data. The window shows it through the display model; the command line and the
// history read these and never a caption or a message string.

// A text the session put on the message line. `text` is CP932, as shown (with a file name where the
// id takes one).
struct SessionMessage
{
    MsgId id = MsgId::SpecifyAddress;
    QByteArray text;
    QString detail; // what else the session knows of it (not shown on the message line)
};

// A device record as the device sent it.
struct DeviceRecordInfo
{
    int areas = 5; // 5, or 4 when the record has no SSL area
    // "A B" per area (program 1, program 2, SSH, SSL, HTML), CP932; SSL unset in the four-area form.
    std::array<std::optional<QByteArray>, 5> texts;
    std::uint8_t designated = 0; // program area marked to run (0: none)
    std::uint8_t running = 0;    // program area running (0: none)
    int length = 0;              // bytes the device sent
    // Fewer bytes than its form holds: taken as it stood after the device fell quiet.
    bool isShort() const { return length < (areas == 5 ? 180 : 130); }
};

// Why a record arrived.
enum class RecordCause
{
    Acceptance, // the first record of a load connection
    Refresh,    // any later record while Ready (the answer to an area change, among others)
    Completion, // the answer to the end marker
    Designate,  // the answer to the area change that follows a whole load
    Restore,    // the answer to the area change that undid a failed load's designation
};

// The device accepted on the load port: its record, the target check and, when the automatic
// version-up was prepared, its plan.
struct Acceptance
{
    DeviceRecordInfo record;
    bool target = false;
    QByteArray checkWord;  // the CHECK setting
    bool prepared = false; // the automatic version-up choice ran
    VersionUpPlan plan;
    bool fileHeld = false; // the plan's file is the load file now
};

struct LoadImage
{
    QString path;
    int targetArea = 0; // 1..5
    std::int64_t size = 0;
};

enum class LoadEnd
{
    Completed,      // the device answered the end marker; the CPU reset went out
    Refused,        // the device did not answer "OK" (or answered the end marker with too little)
    ImageChanged,   // the file was rewritten, truncated or replaced while it was sent: no end marker
    ReadFailed,     // the file could not be read: no end marker
    ConnectionLost, // the connection ended during the load
    NotDesignated,  // the load is whole but the device did not designate the area asked: no CPU reset
    TimedOut,       // the front end stopped waiting for the device
    Interrupted,    // the operator ended the load
};

// What a load leaves the device designated to run. Every way a load ends settles one of these.
enum class Designation
{
    Unchanged,   // as before the load, and not the area written in part
    Designated,  // the device confirmed the area asked for, after the load was whole
    Unconfirmed, // an area change to the wholly written area went out unanswered: either area is whole
    Restoring,   // the designation is being set back to the running area
    Restored,    // the device confirmed the running area is designated again
    HalfWritten, // the device stays designated to the half-written area
};

// The designation's name in results and records ("unchanged", "half-written", ...).
inline const char* designationName(Designation d)
{
    switch (d) {
    case Designation::Unchanged:
        return "unchanged";
    case Designation::Designated:
        return "designated";
    case Designation::Unconfirmed:
        return "unconfirmed";
    case Designation::Restoring:
    case Designation::HalfWritten:
        return "half-written";
    case Designation::Restored:
        return "restored";
    }
    return "?";
}

struct LoadOutcome
{
    LoadEnd end = LoadEnd::Completed;
    SessionMessage message; // what the message line says about it
    QString detail;         // what else is known (why the file was refused)
    LoadImage image;
    std::int64_t sent = 0; // file bytes handed to the device
    QByteArray sha256;     // raw 32 bytes, for a completed load only
    Designation designation = Designation::Unchanged;
    // The area designated (Unchanged, Designated, Restored), written in part (HalfWritten, Restoring),
    // or asked for (Unconfirmed); 0 when the device designates none.
    int designatedArea = 0;
};

Q_DECLARE_METATYPE(SessionMessage)
Q_DECLARE_METATYPE(DeviceRecordInfo)
Q_DECLARE_METATYPE(Acceptance)
Q_DECLARE_METATYPE(LoadImage)
Q_DECLARE_METATYPE(LoadOutcome)
Q_DECLARE_METATYPE(Designation)
Q_DECLARE_METATYPE(RecordCause)

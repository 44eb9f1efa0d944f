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
};

// A device record as the device sent it.
struct DeviceRecordInfo
{
    int areas = 5; // 5, or 4 when the record has no SSL area
    // "A B" per area (program 1, program 2, SSH, SSL, HTML), CP932; SSL unset in the four-area form.
    std::array<std::optional<QByteArray>, 5> texts;
    std::uint8_t designated = 0; // program area marked to run (0: none)
    std::uint8_t running = 0;    // program area running (0: none)
};

// Why a record arrived.
enum class RecordCause
{
    Acceptance, // the first record of a load connection
    Refresh,    // any later record while Ready (the answer to an area change, among others)
    Completion, // the answer to the end marker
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
};

// What a failed load leaves the device designated to run.
enum class Designation
{
    Unaffected,  // the area written is not the designated one, or the load completed
    Restoring,   // the designation is being set back to the running area
    Restored,    // the device confirmed the running area is designated again
    HalfWritten, // the device stays designated to the half-written area
};

struct LoadOutcome
{
    LoadEnd end = LoadEnd::Completed;
    SessionMessage message; // what the message line says about it
    QString detail;         // what else is known (why the file was refused)
    LoadImage image;
    std::int64_t sent = 0; // file bytes handed to the device
    QByteArray sha256;     // raw 32 bytes, for a completed load only
    Designation designation = Designation::Unaffected;
    int designatedArea = 0; // with Restoring, Restored or HalfWritten: the area concerned
};

Q_DECLARE_METATYPE(SessionMessage)
Q_DECLARE_METATYPE(DeviceRecordInfo)
Q_DECLARE_METATYPE(Acceptance)
Q_DECLARE_METATYPE(LoadImage)
Q_DECLARE_METATYPE(LoadOutcome)
Q_DECLARE_METATYPE(Designation)
Q_DECLARE_METATYPE(RecordCause)

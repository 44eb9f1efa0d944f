#pragma once

// Command line of qb47ldx-devsim: what the simulated devices are and which faults they inject.

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

class SimOptions
{
public:
    enum class Refusal
    {
        None,
        PasswordWrong,
        KeyWrong,
        NoAccess,
    };
    enum class ChallengeFault
    {
        None,
        Complement, // utility: byte 4 not the complement of byte 0; load: pair 3 not XOR 0xEE
        Short,      // one byte too few
        Long,       // one byte too many (utility only)
    };
    // Which records the record faults hit: after the digest, after a load, after an area change.
    enum RecordWhich : unsigned
    {
        RecordInfo = 1,
        RecordLoad = 2,
        RecordArea = 4,
    };
    // --fault POINT=KIND: what the device does at one of its messages instead of sending it as it is.
    enum class FaultPoint
    {
        Challenge,     // the utility challenge
        Result,        // the login result
        LoadChallenge, // the load-port challenge
        Record,        // the record after the digest
        Start,         // the "OK" to the load start
        Frame,         // the "OK" to frame faultFrame
        End,           // the record after the end marker
        Reset,         // after the CPU reset (normally: the connection closes)
    };
    static constexpr int kFaultPoints = 8;
    enum class FaultKind
    {
        None,
        Close,   // close the connection instead
        Silent,  // send nothing, keep the connection
        Garbage, // 97 fixed garbage bytes instead
        Long,    // the message padded with zero bytes to 1,100 bytes
    };
    struct TextOverride
    {
        int area = 0; // 1..5
        QByteArray textA;
        QByteArray textB;
    };

    // Parses the arguments (argv[0] included). On failure returns nullopt and sets *error; for --help
    // and --version returns nullopt with *error empty after printing.
    static std::optional<SimOptions> fromArguments(const QStringList& arguments, QString* error);

    QHostAddress address{QHostAddress::LocalHost};
    quint16 utilityPort = 9000;
    quint16 loadPort = 9100;
    int devices = 1;
    QString stateDir; // empty: a temporary directory removed at exit
    QString logFile;
    bool frameLog = true;

    QByteArray user = "admin";
    QByteArray password = "password";
    std::optional<std::array<std::uint8_t, 16>> keyFile;
    // The options byte of each successive challenge; the last one repeats.
    std::vector<std::uint8_t> challengeOptions{0x80};
    std::uint8_t optionsOfLogin(int login) const
    {
        return challengeOptions[std::min(std::size_t(login), challengeOptions.size() - 1)];
    }
    std::optional<std::array<std::uint8_t, 4>> utilityNonce;
    std::optional<std::array<std::uint8_t, 4>> loadNonce;

    Refusal refusal = Refusal::None;
    ChallengeFault utilityChallengeFault = ChallengeFault::None;
    ChallengeFault loadChallengeFault = ChallengeFault::None;
    bool fourArea = false;
    bool garbageRecord = false;
    int padRecord = 0; // total record size after zero padding; 0 = none
    unsigned recordFaultOn = RecordInfo | RecordLoad | RecordArea;
    int ngAt = -1; // frame number (0 = start command); -1 = never
    int closeAt = -1;
    int silentAt = -1;
    bool faultOnce = false;
    std::array<FaultKind, kFaultPoints> faults{};
    int faultFrame = 1;
    FaultKind faultAt(FaultPoint point) const { return faults[static_cast<std::size_t>(point)]; }
    int frameDelayMs = 0;
    int frameIdleMs = 20;
    int utilityIdleMs = 10000; // a quiet utility peer is dropped after this
    int bootTimeMs = 500;      // a CPU reset refuses connections this long
    int segment = 0;           // send in pieces of this many bytes; 0 = whole
    int segmentGapUs = 1000;   // between the pieces
    int timerSpinUs = 100;     // timers wake this early and wait out the rest on the CPU

    QList<TextOverride> texts;
    int setActive = -1;
    int setRunning = -1;
};

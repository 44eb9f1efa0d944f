#pragma once

// Command line of qb47ldx-devsim: what the simulated devices are and which faults they inject.

#include "FaultTable.h"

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

    bool fourArea = false;
    // Every fault option, the old spellings included, as POINT=KIND entries.
    FaultTable faults;
    bool faultOnce = false; // the load-port frame faults fire on the first transfer only
    int frameDelayMs = 0;
    int frameIdleMs = 20;
    int utilityIdleMs = 10000; // a quiet utility peer is dropped after this
    int bootTimeMs = 500;      // a CPU reset refuses connections this long
    int segment = 0;           // send in pieces of this many bytes; 0 = whole
    int splitAt = 0;           // send each longer message in two pieces cut after this byte; 0 = whole
    int segmentGapUs = 1000;   // between the pieces (of --segment or --split-at)
    int timerSpinUs = 100;     // timers wake this early and wait out the rest on the CPU

    QList<TextOverride> texts;
    int setActive = -1;
    int setRunning = -1;

    // Which program area runs after a reboot; the designation itself stays as it is.
    enum class BootRuns
    {
        Designated, // the designated area (unless none is designated: then the one that ran)
        Previous,   // the one that ran before the reset (the device refused the new image)
        Fixed,      // bootRunsArea, whatever the designation
    };
    BootRuns bootRuns = BootRuns::Designated;
    int bootRunsArea = 0; // for Fixed: 0 (no program area), 1 or 2
    QString bootRunsName() const;

    bool ignoreReset = false;      // the CPU reset is taken and nothing happens
    bool ignoreAreaChange = false; // an area change is answered but the designation stays
    int resetTrickleMs = 0;        // > 0: after the CPU reset one byte every this many ms, no reboot
};

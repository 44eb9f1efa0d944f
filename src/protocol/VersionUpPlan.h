#pragma once

#include "app/Settings.h"

#include <QByteArray>
#include <array>
#include <cstdint>

// What the automatic version-up choice would do for a device, decided without touching the device: the
// same rule the session's acceptance step follows, so a dry run can show it and change nothing.
struct VersionUpPlan
{
    // One version pair of the step-2 panel: the device's text beside the text the settings announce.
    struct Pair
    {
        QByteArray device;    // "A B" as the version label shows it
        QByteArray announced; // F1MEMO, F2MEMO, SHMEMO or HTMEMO
        bool differs = false; // announced text not empty and not byte for byte the device's
    };

    int loadMode = 0;    // 3: program area 1 runs, FILE3; 2: program area 2 runs, FILE2; 0: nothing
    QByteArray fileName; // the FILE2 or FILE3 setting; empty for mode 0
    int targetArea = 0;  // area the file's name names (1..5), 0 when it names none
    // Program area designated once the load is whole, just before the CPU reset: 1 when a file is chosen
    // (the window's rule), or the area written when the plan runs what it writes.
    int designatedArea = 0;
    // The target area's device text and announced text (announced is empty for SSL, which has no memo).
    QByteArray oldVersion;
    QByteArray newVersion;
    // Program area 1, program area 2, SSH, HTML, in the panel order.
    std::array<Pair, 4> pairs;

    bool hasFile() const { return loadMode != 0; }
    // The program area the device runs after its reset when the plan goes through.
    int runsAfterReset() const { return designatedArea; }

    // `deviceTexts` are the five version-label captions (program 1, program 2, SSH, SSL, HTML) as the
    // device record gave them. `runWritten`: designate the program area written instead of area 1.
    static VersionUpPlan decide(std::uint8_t runningArea, const SettingsRecord& settings,
                                const std::array<QByteArray, 5>& deviceTexts, bool runWritten = false);
};

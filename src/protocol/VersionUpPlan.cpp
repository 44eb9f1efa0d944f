#include "protocol/VersionUpPlan.h"

#include "protocol/Codecs.h"

VersionUpPlan VersionUpPlan::decide(std::uint8_t runningArea, const SettingsRecord& settings,
                                    const std::array<QByteArray, 5>& deviceTexts, bool runWritten)
{
    VersionUpPlan plan;
    // Pairs in the panel order; the SSL area has no announced text.
    const std::array<QByteArray, 4> announced = {settings.f1memo, settings.f2memo, settings.shmemo,
                                                 settings.htmemo};
    const std::array<int, 4> pairArea = {0, 1, 2, 4};
    for (std::size_t i = 0; i < plan.pairs.size(); ++i) {
        Pair& p = plan.pairs[i];
        p.device = deviceTexts[static_cast<std::size_t>(pairArea[i])];
        p.announced = announced[i];
        p.differs = !p.announced.isEmpty() && p.announced != p.device;
    }

    // The file for the program area that is not running.
    plan.loadMode = runningArea == 1 ? 3 : runningArea == 2 ? 2 : 0;
    if (plan.loadMode == 0)
        return plan;
    plan.fileName = plan.loadMode == 2 ? settings.file2 : settings.file3;
    plan.targetArea = LoadPort::targetArea(plan.fileName);
    // Only a program area can be designated; a file for another area leaves the window's rule.
    plan.designatedArea = runWritten && (plan.targetArea == 1 || plan.targetArea == 2) ? plan.targetArea : 1;
    if (plan.targetArea >= 1 && plan.targetArea <= 5) {
        const auto t = static_cast<std::size_t>(plan.targetArea - 1);
        plan.oldVersion = deviceTexts[t];
        const std::array<const QByteArray*, 5> memoOfArea = {&settings.f1memo, &settings.f2memo,
                                                             &settings.shmemo, nullptr, &settings.htmemo};
        if (memoOfArea[t])
            plan.newVersion = *memoOfArea[t];
    }
    return plan;
}

#pragma once

#include <QJsonObject>

struct AreaTable;
class DeviceRun;

// A device's result as one JSON object: the `--json` output's `result` event and the history's
// `result` line are both this object, each with only its own envelope around it, so the two can
// never drift apart. doc/json.md describes every field and what may change.
class ResultJson
{
public:
    // Bumped when a field changes its meaning; fields are only ever added within one version.
    static constexpr int kSchema = 1;

    static QJsonObject result(const DeviceRun& run);
    // An area table as the device sent it, the same shape wherever one is written.
    static QJsonObject areaTable(const AreaTable& table);
    // The load port the hosts file or --load-port named for the device; 0: the settings' PORT.
    static int loadPort(const DeviceRun& run);
};

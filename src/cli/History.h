#pragma once

#include "cli/CliOptions.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <cstdio>

class DeviceRun;
struct RunConfig;

// What was written where: one JSON line per device and command, appended to a file that outlives the
// run (fwupd keeps such a history too). Lines are whole writes on a file opened for appending and
// held under an advisory lock, so two runs at once do not interleave their lines.
class History
{
public:
    // Reading never takes more than this from the end of the file, nor lines longer than kMaxLine.
    static constexpr qint64 kMaxReadBytes = 32 * 1024 * 1024;
    static constexpr qint64 kMaxLine = 64 * 1024;

    History() = default;
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // The file of the user's runs, under the application's data folder.
    static QString defaultPath();

    // Creates the folder when needed and opens the file for appending.
    bool open(const QString& path, QString* error);
    const QString& path() const { return m_path; }

    // Appends the device's line; false with the reason when it could not be written.
    bool append(const DeviceRun& run, const RunConfig& config, QString* error);

    // The line of one device's run.
    static QJsonObject entry(const DeviceRun& run, const RunConfig& config);

    struct Contents
    {
        QList<QJsonObject> entries;
        int damaged = 0;        // lines that are not a JSON object, or too long
        bool truncated = false; // only the end of a larger file was read
    };
    // Reads the file (its last kMaxReadBytes). A missing file has no entries.
    static bool read(const QString& path, Contents* contents, QString* error);

    // "qb47ldx-cli history": the entries, of one device when `host` is not empty; returns the exit code.
    static int show(const QString& path, const QString& host, bool json, std::FILE* out, std::FILE* err);

private:
    QString m_path;
    int m_fd = -1;
};

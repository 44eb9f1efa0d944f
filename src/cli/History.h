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
//
// An intent log as well: before the first command that changes a device a `started` line is written
// and synced to the disk, and the device's result line completes it (both carry the run's id and the
// device's index in the run). A `started` line without its result is a device the run left unfinished
// (killed, power cut): `history` names it so the operator knows which devices to check.
class History
{
public:
    // Reading never takes more than this from the end of the file, nor lines longer than kMaxLine.
    static constexpr qint64 kMaxReadBytes = 32 * 1024 * 1024;
    static constexpr qint64 kMaxLine = 64 * 1024;

    History();
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // The file of the user's runs, under the application's data folder.
    static QString defaultPath();

    // Creates the folder when needed and opens the file for appending.
    bool open(const QString& path, QString* error);
    const QString& path() const { return m_path; }

    // Appends the device's result line; false with the reason when it could not be written.
    bool append(const DeviceRun& run, const RunConfig& config, QString* error);
    // Appends the line of what is about to be done to the device and waits until it is on the disk.
    bool appendStarted(const DeviceRun& run, const RunConfig& config, QString* error);
    // Puts every line appended so far on the disk (the results are not synced one by one).
    bool sync(QString* error);

    // The line of one device's run: its result (see ResultJson) and the time.
    static QJsonObject entry(const DeviceRun& run);
    // The line of a device about to be changed.
    static QJsonObject startedEntry(const DeviceRun& run, const RunConfig& config);
    // This process's run: pairs a device's `started` line with its result.
    const QString& runId() const { return m_runId; }

    struct Contents
    {
        QList<QJsonObject> entries;
        int damaged = 0;        // lines that are not a JSON object, or too long
        bool truncated = false; // only the end of a larger file was read
    };
    // Reads the file (its last kMaxReadBytes). A missing file has no entries. Lines that older versions
    // wrote come in today's names and shapes (see upgrade); the file itself is never rewritten.
    static bool read(const QString& path, Contents* contents, QString* error);

    // A line as an older version wrote it (no `schema`), in the current schema; others as they are.
    static QJsonObject upgrade(QJsonObject line);

    // "qb47ldx-cli history": the entries, of one device when `host` is not empty; returns the exit code.
    static int show(const QString& path, const QString& host, bool json, std::FILE* out, std::FILE* err);

private:
    bool appendLine(QJsonObject entry, const DeviceRun& run, QString* error, bool durable);

    QString m_path;
    int m_fd = -1;
    bool m_unsynced = false; // result lines written since the last fdatasync
    QString m_runId;
};

#pragma once

#include "cli/CliOptions.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdio>

struct AreaTable;
struct VersionUpPlan;
class DeviceRun;

// Everything the command line tells its user. Three forms: plain lines (a pipe or a file), a live
// block with one progress line per device (a terminal), or one JSON object per event (--json). Events
// come from the devices as they happen; progress is read from them on the ticker only, so the
// per-frame path prints nothing.
class Reporter
{
public:
    enum class Mode
    {
        Plain,
        Live,
        Json,
    };

    Reporter(Mode mode, CliOptions::Command command, bool dryRun, std::FILE* out = stdout,
             std::FILE* err = stderr);

    void begin(const QList<DeviceRun*>& devices, int parallel);
    // The copy of a load file that the whole run sends.
    void snapshot(const QString& path, qint64 size, const QByteArray& sha256);
    // The private copy of that file was made in `folder` (or could not be, for `reason`), when the first
    // device needed it.
    void imageCopy(const QString& path, const QString& folder, bool ok, bool reflink, const QString& reason);
    void phaseChanged(const DeviceRun& run);
    void message(const DeviceRun& run, const QString& text);
    void areaTable(const DeviceRun& run, const AreaTable& table, bool target, const char* when);
    void plan(const DeviceRun& run, const VersionUpPlan& plan, bool fileExists);
    void trace(const DeviceRun& run, bool loadPort, bool outgoing, QByteArrayView bytes);
    void finished(const DeviceRun& run);
    // A failure before the area table that another attempt follows after `delayMs`.
    void retry(const DeviceRun& run, int attempt, int retries, int delayMs, int phase, const QString& message,
               const QString& detail);
    // The run was interrupted (1: no new devices, 2: abort).
    void interrupted(int level, int running);
    // The rollout's rules, said at the start: canary devices, and the failure limit as given ("2", "10%").
    void setRollout(int canary, const QString& maxFailures)
    {
        m_canary = canary;
        m_maxFailures = maxFailures;
    }
    // The rollout stopped: no further device starts; `left` devices stay undone.
    void rolloutStopped(const QString& reason, int left);
    // Progress, at most ten times a second.
    void tick(qint64 nowMs);
    // The final summary; returns the exit code. `interruptLevel`: 0, or the interrupts received.
    int summary(qint64 elapsedMs, int interruptLevel = 0);

    // Text views: `brief` one line per device (info), `quiet` only failures and the summary.
    void setView(bool brief, bool quiet)
    {
        m_brief = brief;
        m_quiet = quiet;
    }
    // Images (absolute paths) whose SHA-256 was checked against --expect-sha256 before the run.
    void setExpectedImages(const QStringList& paths) { m_expected = paths; }

    // Where each device's result is kept besides the output (the history file), for the note when the
    // output fails; empty: nowhere.
    void setRecordPath(const QString& path) { m_recordPath = path; }
    // The output could not be written (a closed pipe, a terminal gone, a full disk): nothing more goes
    // there, the run's exit code is not 0 and the summary goes to the error output instead.
    bool outputFailed() const { return m_outFailed; }
    // A record the operator relies on (a history line, the --failed-hosts file) could not be written:
    // the summary names it and the exit code is at least `exitCode` (an interrupt's code stays).
    void recordFailed(const QString& text, int exitCode);

private:
    struct Progress
    {
        int lastTenth = -1;     // plain: last 10 % step printed
        qint64 lastJsonMs = -1; // json: when progress was last written
        qint64 lastSent = -1;
    };

    // How the devices of the run ended.
    struct Counts
    {
        int total = 0;
        int ok = 0;
        int skipped = 0;
        int failed = 0;
        int notStarted = 0;
        int stopped = 0;
        int aborted = 0;
    };
    Counts count() const;
    void jsonSummary(const Counts& c, qint64 elapsedMs, int interruptLevel, int code);
    QString plainSummaryText(const Counts& c, qint64 elapsedMs, int interruptLevel) const;
    void json(const DeviceRun* run, const char* event, QJsonObject fields = {});
    void line(const QString& text);
    // Every byte of the output goes through these two, which notice when it fails.
    void write(const QByteArray& bytes);
    void flush();
    void failOutput(int error);
    void clearBlock();
    void drawBlock();
    QString progressText(const DeviceRun& run, qint64 nowMs) const;
    QString resultText(const DeviceRun& run) const;
    QString briefText(const DeviceRun& run) const;
    bool textView() const { return m_mode != Mode::Json; }

    Mode m_mode;
    CliOptions::Command m_command;
    bool m_dryRun;
    std::FILE* m_out;
    std::FILE* m_err;
    QList<DeviceRun*> m_devices;
    QVector<Progress> m_progress;
    QVector<QString> m_status; // live: the device's last message
    int m_blockLines = 0;
    bool m_blockDirty = false;
    qint64 m_startMs = 0;
    int m_done = 0;
    int m_failed = 0;
    QString m_recordPath;
    QString m_stopReason; // why the rollout stopped, if it did
    int m_canary = 0;
    QString m_maxFailures;
    bool m_outFailed = false;
    QString m_outError; // the system's reason
    QStringList m_recordErrors;
    int m_recordExitCode = 0;
    bool m_brief = false;
    bool m_quiet = false;
    QStringList m_expected;
    QVector<QString> m_briefTable; // brief: each device's line, from its table
};

#pragma once

#include "cli/DeviceRun.h"

#include <QList>
#include <QObject>
#include <QTimer>
#include <memory>
#include <vector>

class Reporter;

// Many devices on one event loop: at most `parallel` at once, the next one started as soon as one
// ends. One ticker drives every device's time-outs and the progress output.
class Fleet : public QObject
{
    Q_OBJECT
public:
    Fleet(const QList<HostSpec>& hosts, const RunConfig& config, int parallel, Reporter& reporter,
          QObject* parent = nullptr);
    ~Fleet() override;

    void start();
    // The operator interrupted the run: 1 starts no further device and stops those that have changed
    // nothing yet, letting the others finish; 2 aborts every device still running.
    void interrupt(int level);

    // Every device of the run, in the order given.
    QList<const DeviceRun*> devices() const;

    // Rollout control: the first `canary` devices alone, the others only if all of them succeeded; no new
    // device once `maxFailures` devices have failed (0: no limit).
    void setRollout(int canary, int maxFailures);
    // Why no further device was started, when the rollout stopped ("" while it goes on).
    const QString& stopReason() const { return m_stopReason; }

signals:
    // One device is about to be changed (see DeviceRun::changing).
    void deviceChanging(const DeviceRun* run);
    // One device has ended (its result is final).
    void deviceFinished(const DeviceRun* run);
    // Every started device has ended and the summary comes next: the moment for the run's last records,
    // so that the summary and the exit code can say when they failed.
    void ending();
    // Every started device has ended; the exit code of the run.
    void finished(int exitCode);

private:
    void launch();
    void onDeviceFinished(DeviceRun* run);
    void onTick();
    void finish();
    // Whether the device at the next place may start now; stops the rollout when it may never.
    bool mayLaunchNext();
    void stopRollout(const QString& reason);

    RunConfig m_config;
    int m_parallel;
    Reporter& m_reporter;
    std::vector<std::unique_ptr<DeviceRun>> m_devices;
    int m_next = 0;
    int m_running = 0;
    int m_finished = 0;
    int m_interruptLevel = 0;
    int m_canary = 0;
    int m_maxFailures = 0;
    int m_failures = 0;
    int m_canaryFinished = 0;
    bool m_canaryFailed = false;
    QString m_stopReason;
    bool m_done = false;
    qint64 m_startMs = 0;
    QTimer m_ticker;
};

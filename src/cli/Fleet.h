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

signals:
    // Every device has ended; the exit code of the run.
    void finished(int exitCode);

private:
    void launch();
    void onDeviceFinished(DeviceRun* run);
    void onTick();

    RunConfig m_config;
    int m_parallel;
    Reporter& m_reporter;
    std::vector<std::unique_ptr<DeviceRun>> m_devices;
    int m_next = 0;
    int m_running = 0;
    int m_finished = 0;
    qint64 m_startMs = 0;
    QTimer m_ticker;
};

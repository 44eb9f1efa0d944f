/*
 * Owns one DeviceRun per host and starts them in host order, at most m_parallel at a time. When a
 * device ends, the next launch is queued on the event loop. A 100 ms ticker hands one clock
 * reading to every device's tick and to the reporter. The canary gate, the failure limit and
 * interrupts all decide whether launch may go on. finish runs once, after the last running device
 * has ended: it stops the ticker, emits ending, takes the exit code from the reporter's summary
 * and emits finished.
 */
#include "cli/Fleet.h"

#include "cli/Reporter.h"

Fleet::Fleet(const QList<HostSpec>& hosts, const RunConfig& config, int parallel, Reporter& reporter,
             QObject* parent)
    : QObject(parent), m_config(config), m_parallel(parallel), m_reporter(reporter)
{
    m_devices.reserve(size_t(hosts.size()));
    for (int i = 0; i < hosts.size(); ++i) {
        // Each device keeps a reference to m_config, the Fleet's own copy. m_config is declared
        // before m_devices, so it is destroyed after them.
        m_devices.push_back(std::make_unique<DeviceRun>(i, hosts[i], m_config, m_reporter));
        connect(m_devices.back().get(), &DeviceRun::finished, this, &Fleet::onDeviceFinished);
        connect(m_devices.back().get(), &DeviceRun::changing, this, &Fleet::deviceChanging);
    }
    // Time-outs are checked at this 100 ms granularity.
    m_ticker.setInterval(100);
    connect(&m_ticker, &QTimer::timeout, this, &Fleet::onTick);
}

Fleet::~Fleet() = default;

void Fleet::start()
{
    QList<DeviceRun*> all;
    for (const auto& d : m_devices)
        all.append(d.get());
    // Taken before the first device starts, so the summary's duration covers the whole run.
    m_startMs = DeviceRun::clockMs();
    m_reporter.begin(all, m_parallel);
    m_ticker.start();
    launch();
}

QList<const DeviceRun*> Fleet::devices() const
{
    QList<const DeviceRun*> all;
    for (const auto& d : m_devices)
        all.append(d.get());
    return all;
}

void Fleet::setRollout(int canary, int maxFailures)
{
    // Clamped so that a canary larger than the fleet can still be passed once every device has
    // ended. For example, 3 devices with --canary 5 give a canary of 3.
    m_canary = std::min(canary, int(m_devices.size()));
    m_maxFailures = maxFailures;
}

void Fleet::launch()
{
    // Launching stops at the first interrupt, when m_parallel devices are running, when every
    // device has been started, or when the rollout gate says no.
    while (m_interruptLevel == 0 && m_running < m_parallel && m_next < int(m_devices.size()) &&
           mayLaunchNext()) {
        DeviceRun* run = m_devices[size_t(m_next++)].get();
        ++m_running;
        // m_running is raised before start, so a device that finishes inside start is balanced by
        // onDeviceFinished, which lowers it again.
        run->start(); // may end at once (an address the checks refuse)
    }
}

bool Fleet::mayLaunchNext()
{
    if (!m_stopReason.isEmpty())
        return false;
    // Past the canary only once every canary device has ended, and none failed.
    if (m_canary > 0 && m_next >= m_canary && m_canaryFinished < m_canary)
        return false;
    return true;
}

void Fleet::stopRollout(const QString& reason)
{
    if (!m_stopReason.isEmpty())
        return;
    m_stopReason = reason;
    // The count passed on is the number of devices never started.
    m_reporter.rolloutStopped(reason, int(m_devices.size()) - m_next);
}

void Fleet::onDeviceFinished(DeviceRun* run)
{
    --m_running;
    ++m_finished;
    const bool failed = !run->result().ok;
    m_failures += failed ? 1 : 0;
    if (run->index() < m_canary) {
        ++m_canaryFinished;
        m_canaryFailed = m_canaryFailed || failed;
        // The canary stop is reported only when the last canary device ends, even if an earlier
        // one failed.
        if (m_canaryFailed && m_canaryFinished == m_canary)
            stopRollout(QStringLiteral("a canary device failed (--canary %1)").arg(m_canary));
    }
    // With --max-failures 3, the third failure stops new launches; devices already running carry
    // on to their end.
    if (m_maxFailures > 0 && m_failures >= m_maxFailures)
        stopRollout(
            QStringLiteral("%1 device(s) failed (--max-failures %2)").arg(m_failures).arg(m_maxFailures));
    emit deviceFinished(run);
    // The run ends when nothing is running and nothing more will start: every device launched, an
    // interrupt, or a stopped rollout.
    if (m_running == 0 &&
        (m_next == int(m_devices.size()) || m_interruptLevel > 0 || !m_stopReason.isEmpty())) {
        finish();
        return;
    }
    // Started from the event loop, not from inside the finished device's handler.
    if (m_interruptLevel == 0)
        QTimer::singleShot(0, this, &Fleet::launch);
}

void Fleet::interrupt(int level)
{
    // The level only rises, so a repeated interrupt at the same level does nothing. Level 2 and
    // above aborts devices.
    if (m_done || level <= m_interruptLevel)
        return;
    m_interruptLevel = level;
    m_reporter.interrupted(level, m_running);
    // A device may end inside its interrupt (and so change m_running); walk by index.
    for (size_t i = 0; i < m_devices.size(); ++i)
        m_devices[i]->interrupt(level >= 2);
    // Also covers a run where every device ended inside its own interrupt call.
    if (m_running == 0)
        finish();
}

void Fleet::finish()
{
    // Guards against a second call, for example from interrupt after onDeviceFinished has already
    // finished the run.
    if (m_done)
        return;
    m_done = true;
    m_ticker.stop();
    emit ending();
    const int code = m_reporter.summary(DeviceRun::clockMs() - m_startMs, m_interruptLevel);
    emit finished(code);
}

void Fleet::onTick()
{
    // One reading per tick, so every device judges its time-out against the same instant.
    const qint64 now = DeviceRun::clockMs();
    for (const auto& d : m_devices)
        d->tick(now);
    m_reporter.tick(now);
}

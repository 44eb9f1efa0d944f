#include "SimDevice.h"

#include "DeviceLogin.h"
#include "EventLog.h"
#include "LoadSession.h"
#include "SimLogging.h"
#include "SimOptions.h"
#include "SimSocket.h"
#include "UtilitySession.h"

#include <QFile>
#include <QJsonObject>

namespace {
constexpr int kRelistenRetryMs = 100;

} // namespace

SimDevice::SimDevice(int index, const SimOptions& options, const QString& stateDir, EventLog& log,
                     QObject* parent)
    : QObject(parent), m_index(index), m_options(options), m_log(log), m_state(stateDir),
      m_utilityListener([this](int fd) { takeUtility(fd); }),
      m_loadListener([this](int fd) { takeLoad(fd); }), m_bootTimer([this] { boot(); })
{
}

SimDevice::~SimDevice()
{
    // Sessions first: they still use the state and the log.
    delete m_utility;
    delete m_load;
}

bool SimDevice::start(QString* error)
{
    if (!m_state.load(error))
        return false;
    removeStalePart();
    for (const SimOptions::TextOverride& t : m_options.texts)
        m_state.setTexts(t.area, t.textA, t.textB);
    if (m_options.setActive >= 0)
        m_state.activeArea = std::uint8_t(m_options.setActive);
    if (m_options.setRunning >= 0)
        m_state.runningArea = std::uint8_t(m_options.setRunning);
    if (!m_state.save(error))
        return false;

    const auto port = [this](quint16 base) { return base == 0 ? quint16(0) : quint16(base + m_index); };
    m_utilityPort = port(m_options.utilityPort);
    m_loadPort = port(m_options.loadPort);
    if (!listen(error))
        return false;
    QJsonObject f;
    f.insert("address", m_options.address.toString());
    f.insert("utility", utilityPort());
    f.insert("load", loadPort());
    f.insert("state", m_state.dir());
    f.insert("active", m_state.activeArea);
    f.insert("running", m_state.runningArea);
    m_log.write(m_index, "sim", "listening", f);
    return true;
}

// A half-received image left by a simulator that was killed: no load can go on from it.
void SimDevice::removeStalePart()
{
    QFile part(m_state.incomingPath());
    if (!part.exists())
        return;
    QJsonObject f;
    f.insert("file", part.fileName());
    f.insert("size", part.size());
    f.insert("removed", part.remove());
    if (!f.value("removed").toBool())
        f.insert("reason", part.errorString());
    m_log.write(m_index, "sim", "stale_part", f);
    if (!f.value("removed").toBool())
        qCWarning(lcSim).noquote() << "device" << m_index << "cannot remove" << part.fileName();
}

bool SimDevice::listen(QString* error)
{
    QString why;
    if (!m_utilityListener.open(m_options.address, m_utilityPort, &why)) {
        *error = QString("device %1: utility port %2: %3").arg(m_index).arg(m_utilityPort).arg(why);
        return false;
    }
    if (!m_loadListener.open(m_options.address, m_loadPort, &why)) {
        m_utilityListener.close();
        *error = QString("device %1: load port %2: %3").arg(m_index).arg(m_loadPort).arg(why);
        return false;
    }
    // Chosen by the system on the first start; the same ports again after every reboot.
    m_utilityPort = m_utilityListener.port();
    m_loadPort = m_loadListener.port();
    m_utilityListener.setAccepting(m_utility == nullptr);
    m_loadListener.setAccepting(m_load == nullptr);
    return true;
}

FaultsAt SimDevice::takeFaults(FaultPoint point)
{
    const FaultsAt faults = m_options.faults.at(point);
    bool& fired = m_faultFired[static_cast<std::size_t>(point)];
    if (faults.empty() || (m_options.faultOnce && fired))
        return {};
    fired = true;
    return faults;
}

std::uint8_t SimDevice::nextChallenge(bool valid, int* keyMode)
{
    const std::uint8_t options = m_options.optionsOfLogin(m_logins++);
    *keyMode = DeviceLogin::resolveKeyMode(options & 0x03, m_previousKeyMode);
    // A loader takes over the mode of a challenge it accepts, and only of such a one.
    if (valid)
        m_previousKeyMode = *keyMode;
    return options;
}

void SimDevice::reboot()
{
    // Closed before any connection ends, so a loader that sees the close and reconnects is refused.
    m_utilityListener.close();
    m_loadListener.close();
    m_booting = true;
    m_runningBeforeReset = m_state.runningArea;
    QJsonObject f;
    f.insert("bootMs", m_options.bootTimeMs);
    f.insert("active", m_state.activeArea);
    m_log.write(m_index, "sim", "reboot", f);
    // Without a boot time the ports are back before the connections end, so a loader that reconnects
    // at once is served.
    if (m_options.bootTimeMs == 0)
        boot();
    else
        m_bootTimer.startMs(m_options.bootTimeMs);
    if (m_utility)
        m_utility->abortForReboot();
    if (m_load)
        m_load->abortForReboot();
}

void SimDevice::runAfterReset()
{
    switch (m_options.bootRuns) {
    case SimOptions::BootRuns::Designated:
        // Without a program area designated, the one that ran runs again.
        if (m_state.activeArea == 1 || m_state.activeArea == 2)
            m_state.runningArea = m_state.activeArea;
        break;
    case SimOptions::BootRuns::Previous:
        break;
    case SimOptions::BootRuns::Fixed:
        m_state.runningArea = std::uint8_t(m_options.bootRunsArea);
        break;
    }
    QString error;
    if (!m_state.save(&error)) {
        QJsonObject f;
        f.insert("reason", error);
        m_log.write(m_index, "sim", "state_not_saved", f);
        qCWarning(lcSim).noquote() << "device" << m_index << error;
    }
}

void SimDevice::boot()
{
    // Idempotent: a retry after a failed listen runs the same area.
    runAfterReset();
    QString error;
    if (!listen(&error)) {
        // Someone took the port meanwhile: the device is not back until it has it again.
        QJsonObject f;
        f.insert("reason", error);
        m_log.write(m_index, "sim", "boot_listen_failed", f);
        m_bootTimer.startMs(kRelistenRetryMs);
        return;
    }
    m_booting = false;
    QJsonObject f;
    f.insert("active", m_state.activeArea);
    f.insert("running", m_state.runningArea);
    f.insert("before", m_runningBeforeReset);
    f.insert("bootRuns", m_options.bootRunsName());
    m_log.write(m_index, "sim", "booted", f);
}

void SimDevice::takeUtility(int fd)
{
    auto* socket = new SimSocket(fd);
    // One session at a time: later connections wait in the backlog until this one ends.
    m_utilityListener.setAccepting(false);
    m_utility = new UtilitySession(socket, *this, this);
    connect(m_utility, &UtilitySession::finished, this, [this] {
        m_utility->deleteLater();
        m_utility = nullptr;
        m_utilityListener.setAccepting(true);
    });
    m_utility->start();
}

void SimDevice::takeLoad(int fd)
{
    auto* socket = new SimSocket(fd);
    m_loadListener.setAccepting(false);
    m_load = new LoadSession(socket, *this, this);
    connect(m_load, &LoadSession::finished, this, [this] {
        m_load->deleteLater();
        m_load = nullptr;
        m_loadListener.setAccepting(true);
    });
    m_load->start();
}

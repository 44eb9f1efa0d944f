#include "SimDevice.h"

#include "EventLog.h"
#include "LoadSession.h"
#include "SimOptions.h"
#include "UtilitySession.h"

#include <QJsonObject>
#include <QTcpSocket>

SimDevice::SimDevice(int index, const SimOptions& options, const QString& stateDir, EventLog& log,
                     QObject* parent)
    : QObject(parent), m_index(index), m_options(options), m_log(log), m_state(stateDir)
{
    connect(&m_utilityServer, &QTcpServer::newConnection, this, &SimDevice::takeNextUtility);
    connect(&m_loadServer, &QTcpServer::newConnection, this, &SimDevice::takeNextLoad);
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
    for (const SimOptions::TextOverride& t : m_options.texts)
        m_state.setTexts(t.area, t.textA, t.textB);
    if (m_options.setActive >= 0)
        m_state.activeArea = std::uint8_t(m_options.setActive);
    if (m_options.setRunning >= 0)
        m_state.runningArea = std::uint8_t(m_options.setRunning);
    if (!m_state.save(error))
        return false;

    const auto port = [this](quint16 base) { return base == 0 ? quint16(0) : quint16(base + m_index); };
    if (!m_utilityServer.listen(m_options.address, port(m_options.utilityPort))) {
        *error = QString("device %1: utility port %2: %3")
                     .arg(m_index)
                     .arg(port(m_options.utilityPort))
                     .arg(m_utilityServer.errorString());
        return false;
    }
    if (!m_loadServer.listen(m_options.address, port(m_options.loadPort))) {
        *error = QString("device %1: load port %2: %3")
                     .arg(m_index)
                     .arg(port(m_options.loadPort))
                     .arg(m_loadServer.errorString());
        return false;
    }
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

void SimDevice::takeNextUtility()
{
    // One session at a time: later connections wait in the queue until this one ends.
    if (m_utility || !m_utilityServer.hasPendingConnections())
        return;
    QTcpSocket* socket = m_utilityServer.nextPendingConnection();
    m_utility = new UtilitySession(socket, *this, this);
    connect(m_utility, &UtilitySession::finished, this, [this] {
        m_utility->deleteLater();
        m_utility = nullptr;
        takeNextUtility();
    });
    m_utility->start();
}

void SimDevice::takeNextLoad()
{
    if (m_load || !m_loadServer.hasPendingConnections())
        return;
    QTcpSocket* socket = m_loadServer.nextPendingConnection();
    m_load = new LoadSession(socket, *this, this);
    connect(m_load, &LoadSession::finished, this, [this] {
        m_load->deleteLater();
        m_load = nullptr;
        takeNextLoad();
    });
    m_load->start();
}

#pragma once

// One simulated device: a utility port and a load port on a loopback address, each serving one session
// after another, and the device state behind them.

#include "DeviceState.h"

#include <QObject>
#include <QTcpServer>

class EventLog;
class LoadSession;
class SimOptions;
class UtilitySession;

class SimDevice : public QObject
{
    Q_OBJECT

public:
    SimDevice(int index, const SimOptions& options, const QString& stateDir, EventLog& log,
              QObject* parent = nullptr);
    ~SimDevice() override;

    // Loads the state, applies the start-up overrides and starts listening.
    bool start(QString* error);

    quint16 utilityPort() const { return m_utilityServer.serverPort(); }
    quint16 loadPort() const { return m_loadServer.serverPort(); }

    int index() const { return m_index; }
    const SimOptions& options() const { return m_options; }
    EventLog& log() { return m_log; }
    DeviceState& state() { return m_state; }
    // Counts load starts on this device; the first is 1.
    int beginTransfer() { return ++m_transfers; }

private:
    void takeNextUtility();
    void takeNextLoad();

    int m_index;
    const SimOptions& m_options;
    EventLog& m_log;
    DeviceState m_state;
    QTcpServer m_utilityServer;
    QTcpServer m_loadServer;
    UtilitySession* m_utility = nullptr;
    LoadSession* m_load = nullptr;
    int m_transfers = 0;
};

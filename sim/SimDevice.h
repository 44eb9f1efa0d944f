#pragma once

// One simulated device: a utility port and a load port on a loopback address, each serving one session
// after another, and the device state behind them. A CPU reset reboots it: the connections end, both
// ports refuse connections for the boot time, then the device serves again running its designated area
// (or another one, with --boot-runs).

#include "DeviceState.h"
#include "Listener.h"
#include "SimOptions.h"
#include "SimTimers.h"

#include <QObject>
#include <array>

class EventLog;
class LoadSession;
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

    quint16 utilityPort() const { return m_utilityPort; }
    quint16 loadPort() const { return m_loadPort; }

    int index() const { return m_index; }
    const SimOptions& options() const { return m_options; }
    EventLog& log() { return m_log; }
    DeviceState& state() { return m_state; }
    // Counts load starts on this device; the first is 1.
    int beginTransfer() { return ++m_transfers; }
    // The --fault at a message point, as it applies now: with --fault-once a point's fault fires the
    // first time this device reaches that point only, so a loader's retry meets a sound device.
    // (Frame faults count transfers instead; see LoadSession.)
    FaultsAt takeFaults(FaultPoint point);

    // The options byte for the next login's challenge, and the key mode that login is held to (mode
    // bits 3: the mode of the previous login, none before the first). `valid`: the challenge goes out
    // well-formed, so a loader takes its mode over.
    std::uint8_t nextChallenge(bool valid, int* keyMode);

    // The CPU reset: connections end and the ports close now; the device is back after the boot time.
    void reboot();
    bool booting() const { return m_booting; }
    // The program area that runs once a CPU reset takes effect (--boot-runs); saved with the state.
    void runAfterReset();

private:
    bool listen(QString* error);
    void removeStalePart();
    void boot();
    void takeUtility(int fd);
    void takeLoad(int fd);

    int m_index;
    const SimOptions& m_options;
    EventLog& m_log;
    DeviceState m_state;
    Listener m_utilityListener;
    Listener m_loadListener;
    quint16 m_utilityPort = 0;
    quint16 m_loadPort = 0;
    UtilitySession* m_utility = nullptr;
    LoadSession* m_load = nullptr;
    int m_transfers = 0;
    std::array<bool, 16> m_faultFired{}; // by FaultPoint
    int m_logins = 0;
    int m_previousKeyMode = 0;
    bool m_booting = false;
    std::uint8_t m_runningBeforeReset = 0;
    SimTimer m_bootTimer;
};

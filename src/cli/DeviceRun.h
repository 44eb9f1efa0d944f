#pragma once

#include "cli/CliOptions.h"
#include "protocol/SessionState.h"
#include "protocol/VersionUpPlan.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

class Reporter;

// What every device of one run shares.
struct RunConfig
{
    CliOptions::Command command = CliOptions::Command::Info;
    bool dryRun = false;
    QString settingsPath;
    QString workingDir;
    std::optional<QString> keyFile;
    std::optional<QString> user;
    std::optional<QString> dns;
    QString dnsPort;
    std::optional<QString> loadPort;
    QString password;
    QString loadFile;
    int area = 0;
    int connectTimeoutMs = 10000;
    int replyTimeoutMs = 30000;
    int eraseTimeoutMs = 120000;
    bool trace = false;
};

// The device's area table as the last device record gave it.
struct AreaTable
{
    std::array<QByteArray, 5> texts; // CP932: program 1, program 2, SSH, SSL, HTML
    std::uint8_t active = 0;
    std::uint8_t running = 0;
    bool valid = false;
};

// One device worked on by one command: its own session controller, display model, sockets and DNS
// client, driven the way the window's operator would drive them. Runs on the shared event loop.
class DeviceRun : public QObject
{
    Q_OBJECT
public:
    enum class Phase
    {
        Waiting,
        Resolve,
        Connect,
        Login,
        LoadConnect,
        Authenticate,
        Info,
        Plan,
        Designate,
        Transfer,
        Finish,
        Reset,
        Done,
    };
    static const char* phaseName(Phase p);

    struct Result
    {
        bool ok = false;
        Phase phase = Phase::Waiting; // where it ended (for a failure: where it failed)
        QString message;              // the system's own text, when there is one
        QString detail;               // what else is known (the system error, the time-out)
    };

    DeviceRun(int index, const HostSpec& host, const RunConfig& config, Reporter& reporter,
              QObject* parent = nullptr);
    ~DeviceRun() override;

    void start();
    // Called by the fleet's ticker: ends a wait that has run past its time-out.
    void tick(qint64 nowMs);

    int index() const { return m_index; }
    const QString& name() const { return m_host.address; }
    Phase phase() const { return m_phase; }
    bool isFinished() const { return m_phase == Phase::Done; }
    const Result& result() const { return m_result; }
    const AreaTable& table() const { return m_table; }
    // File bytes handed to the device in the transfer, and the file's size (read, not signalled: the
    // per-frame path stays the session's own).
    qint64 bytesSent() const;
    qint64 bytesTotal() const;
    // When the transfer phase began, on the fleet's clock.
    qint64 transferStartMs() const { return m_transferStartMs; }

    // Milliseconds of a monotonic clock shared by the whole run.
    static qint64 clockMs();

signals:
    void finished(DeviceRun* run);

private:
    struct Parts;

    void setPhase(Phase p);
    void onStateChanged(SessionState s);
    void onMessage(const QByteArray& text);
    void onDeviceInfo();
    void afterAcceptance();
    void afterDesignation();
    void checkIdle();
    void startLoad();
    void captureTable();
    int timeoutFor(Phase p) const;
    std::uint64_t activity() const;

    void succeed(const QString& detail = {});
    void fail(Phase phase, const QString& message, const QString& detail = {});
    void failWithLastMessage(Phase phase);
    QString socketDetail() const;
    void teardown();

    int m_index;
    HostSpec m_host;
    const RunConfig& m_config;
    Reporter& m_reporter;
    std::unique_ptr<Parts> m_parts;

    Phase m_phase = Phase::Waiting;
    Result m_result;
    AreaTable m_table;
    QByteArray m_lastMessage; // CP932, as the session showed it
    bool m_inConnect = false;
    bool m_accepted = false;
    bool m_notTarget = false;
    bool m_idleCheckPosted = false;
    std::uint64_t m_acceptReceipts = 0; // load-port receipts up to the one that was accepted
    std::optional<VersionUpPlan> m_plan;

    qint64 m_bytesSent = 0; // kept from the session when it goes
    qint64 m_bytesTotal = 0;
    qint64 m_transferStartMs = 0;

    // Time-outs: the wait restarts whenever something happens.
    std::uint64_t m_events = 0;
    std::uint64_t m_seenActivity = ~std::uint64_t(0);
    qint64 m_waitSinceMs = 0;
};

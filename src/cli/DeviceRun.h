#pragma once

#include "app/Settings.h"
#include "cli/CliOptions.h"
#include "cli/Reason.h"
#include "protocol/LoadFile.h"
#include "protocol/SessionController.h"
#include "protocol/SessionOutcome.h"
#include "protocol/SessionState.h"
#include "protocol/VersionUpPlan.h"

#include <QHash>

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

class Reporter;
struct ConnectionInput;

// What every device of one run shares.
struct RunConfig
{
    CliOptions::Command command = CliOptions::Command::Info;
    bool dryRun = false;
    QString settingsPath;
    SettingsRecord settings; // read once for the whole run
    // Load files by absolute path, copied once at the start of the run: every device gets these bytes.
    QHash<QString, std::shared_ptr<const ImageSnapshot>> snapshots;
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
    int verifyTimeoutMs = 120000;
    bool verify = false;
    bool force = false;
    bool trace = false;
    int retries = 0;          // further attempts after a failure before the area table is in
    bool skipCurrent = false; // versionup, load: leave a device whose target area holds the announced version
    bool runWritten = false;  // versionup: designate the area written instead of program area 1
    bool systemResolver = false; // host names through the system's resolver (no DNS server named)
};

// The device's area table as the last device record gave it.
struct AreaTable
{
    int areas = 5; // 4: the record carries no SSL area
    // CP932: program 1, program 2, SSH, SSL, HTML; unset where the record has no text for the area.
    std::array<std::optional<QByteArray>, 5> texts;
    std::uint8_t active = 0;
    std::uint8_t running = 0;
    bool valid = false;
    int length = 0;       // bytes the device sent
    bool isShort = false; // fewer than its form holds: shown as it came
};

// What the check after the CPU reset found.
struct Verification
{
    bool done = false;      // the device came back and sent its record
    int writtenArea = 0;    // 1..5
    QByteArray writtenText; // CP932, the area's "A B" (empty when the record has no text for it)
    QByteArray announced;   // CP932, F1MEMO/F2MEMO/SHMEMO/HTMEMO for the area; empty: none announced
    bool matches = false;   // writtenText equals announced (only meaningful with an announced text)
    std::uint8_t designated = 0;
    std::uint8_t running = 0;
    QByteArray runningText; // CP932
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
        Verify,
        Done,
    };
    static const char* phaseName(Phase p);
    // What a designation means for the operator, as the result's text says it.
    static QString designationNote(Designation d, int area);
    // The reason a load that ended so stands for.
    static Reason reasonOf(LoadEnd end);

    // How an interrupt of the run ended a device.
    enum class Interrupt
    {
        None,
        Stopped, // the first: before anything on the device changed
        Aborted, // the second: whatever it was doing
    };

    struct Result
    {
        bool ok = false;
        Phase phase = Phase::Waiting; // where it ended (for a failure: where it failed)
        QString message;              // the system's own text, when there is one
        QString detail;               // what else is known (the system error, the time-out)
        Reason reason = Reason::None; // a failure's stable word
        // The image the device was given: its path, size and SHA-256 (hex), and the area written.
        QString imagePath;
        qint64 imageSize = -1;
        QString sha256;
        int writtenArea = 0;
        // After a load began: what the device is designated to run (see Designation), and the area.
        Designation designation = Designation::Unchanged;
        int designationArea = 0;
        // The area that runs after the reset is not the one written (the designation stayed elsewhere).
        int runsAfterReset = 0;
        std::optional<Verification> verification;
        bool skipped = false; // --skip-current: the target area already held the announced version
        Interrupt interrupt = Interrupt::None;
    };

    DeviceRun(int index, const HostSpec& host, const RunConfig& config, Reporter& reporter,
              QObject* parent = nullptr);
    ~DeviceRun() override;

    void start();
    // Called by the fleet's ticker: ends a wait that has run past its time-out.
    void tick(qint64 nowMs);
    // The run is interrupted. The first interrupt (abort false) ends a device that has changed nothing
    // yet and lets every other one go on to its end; the second ends it whatever it is doing.
    void interrupt(bool abort);

    int index() const { return m_index; }
    const QString& name() const { return m_host.address; }
    const HostSpec& host() const { return m_host; }
    const RunConfig& config() const { return m_config; }
    bool started() const { return m_started; }
    // Attempts made (retries included).
    int attempts() const { return m_attempt; }
    // The area table as the device first sent it, and the last one it sent after that (after a load,
    // an area change or the check after the reset).
    const std::optional<AreaTable>& tableBefore() const { return m_before; }
    std::optional<AreaTable> tableAfter() const
    {
        return m_afterSeen ? std::optional<AreaTable>(m_table) : std::nullopt;
    }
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

    // The plan of a versionup, once decided.
    const std::optional<VersionUpPlan>& plan() const { return m_plan; }

signals:
    // Emitted once, just before the first command that changes the device (a load start, an area
    // change, a CPU reset): a record of the intent can be written before anything can go wrong.
    void changing(DeviceRun* run);
    void finished(DeviceRun* run);

private:
    struct Parts;

    void setPhase(Phase p);
    void beginAttempt();
    void onSystemAnswer(const QString& address, bool notFound, const QString& error);
    void pressConnect();
    ConnectionInput connectionInput(const QString& address) const;
    void skip(const QString& detail);
    QString notTargetHint(const Acceptance& acceptance) const;
    void connectSession();
    void onStateChanged(SessionState s);
    void onMessage(const SessionMessage& message);
    void onRecord(const DeviceRecordInfo& record, RecordCause cause);
    void onAccepted(const Acceptance& acceptance);
    void onLoadEnded(const LoadOutcome& outcome);
    void onDesignationSettled(Designation designation, int area);
    void failLoad(const LoadOutcome& outcome);
    // Ends the session's load, if one is under way, as `end`: the one road to a result for a load.
    bool abandonLoad(LoadEnd end, const QString& detail);
    void afterAcceptance();
    void decidePlan();
    void acceptVersionUp();
    void acceptLoad();
    void startVerify();
    void verifyAttempt();
    void verifyAttemptFailed(const QString& why);
    void verifyAccepted();
    void finishSuccess();
    void afterDesignation();
    void checkIdle();
    void startLoad();
    // Emits `changing` once per device, before the first command that changes it.
    void announceChange();

    int timeoutFor(Phase p) const;
    int resetWaitMs() const;
    void resetNotSeen();
    std::uint64_t activity() const;

    void succeed(const QString& detail = {});
    // `reason` None: the reason the last message of the session stands for.
    void fail(Phase phase, const QString& message, const QString& detail = {}, Reason reason = Reason::None);
    void failWithLastMessage(Phase phase);
    QString socketDetail() const;
    // The session ended the attempt because the system refused a connect at once.
    bool connectRefused() const;
    Reason lastMessageReason() const;
    void teardown();
    // Keeps what the session learnt of the device for the next session to it (a retry, the check after
    // the reset), as the window keeps it across 切断 and 接続.
    void keepSessionMemory();

    int m_index;
    HostSpec m_host;
    const RunConfig& m_config;
    Reporter& m_reporter;
    std::unique_ptr<Parts> m_parts;

    bool m_started = false;
    int m_attempt = 0;
    bool m_retryPending = false;
    QTimer m_retryTimer;
    bool m_finalFailure = false; // this failure is final whatever the retries (a name that does not exist)
    QString m_resolvedAddress;   // the system resolver's answer, kept for the check after the reset
    std::optional<AreaTable> m_before;
    bool m_afterSeen = false;

    Phase m_phase = Phase::Waiting;
    Result m_result;
    AreaTable m_table;
    SessionMessage m_lastMessage; // as the session showed it
    bool m_hasMessage = false;
    bool m_inConnect = false;
    bool m_accepted = false;
    Acceptance m_acceptance;
    std::optional<LoadOutcome> m_pendingFailure; // a failed load whose designation is being restored
    bool m_idleCheckPosted = false;
    std::optional<VersionUpPlan> m_plan;
    bool m_changeAnnounced = false;
    std::optional<SessionController::LoginState> m_login;
    SessionController::RecordForm m_recordForm = SessionController::RecordForm::Unknown;

    // Verification after the reset: attempts until the deadline.
    bool m_verifying = false;
    qint64 m_verifyDeadlineMs = 0;
    QString m_verifyLastFailure;
    int m_verifyAttempts = 0;
    bool m_verifyRetryPending = false;
    QString m_resetNote;

    qint64 m_bytesSent = 0; // kept from the session when it goes
    qint64 m_bytesTotal = 0;
    qint64 m_transferStartMs = 0;
    qint64 m_resetAtMs = 0; // when the CPU reset went out

    // Time-outs: the wait restarts whenever something happens.
    std::uint64_t m_events = 0;
    std::uint64_t m_seenActivity = ~std::uint64_t(0);
    qint64 m_waitSinceMs = 0;
};

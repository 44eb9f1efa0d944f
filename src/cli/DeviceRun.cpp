#include "cli/DeviceRun.h"

#include "app/Cp932.h"
#include "cli/CliPrompts.h"
#include "cli/CliSocket.h"
#include "cli/Reporter.h"
#include "cli/RetryPolicy.h"
#include "cli/SystemResolver.h"
#include "connect/AddressEntry.h"
#include "net/TDnsQuery.h"
#include "protocol/Codecs.h"
#include "protocol/Messages.h"
#include "protocol/SessionController.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QTimer>
#include <chrono>

namespace {

constexpr int kResetWaitMs = 5000;
constexpr int kVerifyRetryMs = 300;

QString seconds(int ms)
{
    return ms % 1000 == 0 ? QString::number(ms / 1000) : QString::number(ms / 1000.0, 'f', 1);
}

QString fileText(MsgId id, const QString& file)
{
    return QString::fromUtf8(Msg::kFilePrefix) + file + QString::fromUtf8(Msg::text(id));
}

// The version the settings announce for an area (none for SSL).
QByteArray announcedFor(const SettingsRecord& s, int area)
{
    switch (area) {
    case 1:
        return s.f1memo;
    case 2:
        return s.f2memo;
    case 3:
        return s.shmemo;
    case 5:
        return s.htmemo;
    default:
        return {};
    }
}

} // namespace

struct DeviceRun::Parts
{
    CliPrompts prompts;
    CliSocket uty;
    CliSocket deboot;
    TDnsQuery dns;
    SystemResolver resolver;
    // Last member: destroyed first, so no socket event can reach it while the rest goes.
    std::unique_ptr<SessionController> session;
};

const char* DeviceRun::phaseName(Phase p)
{
    switch (p) {
    case Phase::Waiting:
        return "waiting";
    case Phase::Resolve:
        return "resolve";
    case Phase::Connect:
        return "connect";
    case Phase::Login:
        return "login";
    case Phase::LoadConnect:
        return "load-connect";
    case Phase::Authenticate:
        return "authenticate";
    case Phase::Info:
        return "info";
    case Phase::Plan:
        return "plan";
    case Phase::Designate:
        return "designate";
    case Phase::Transfer:
        return "transfer";
    case Phase::Finish:
        return "finish";
    case Phase::Reset:
        return "reset";
    case Phase::Verify:
        return "verify";
    case Phase::Done:
        return "done";
    }
    return "?";
}

qint64 DeviceRun::clockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

DeviceRun::DeviceRun(int index, const HostSpec& host, const RunConfig& config, Reporter& reporter,
                     QObject* parent)
    : QObject(parent), m_index(index), m_host(host), m_config(config), m_reporter(reporter)
{
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &DeviceRun::beginAttempt);
}

DeviceRun::~DeviceRun() = default;

void DeviceRun::start()
{
    m_started = true;
    beginAttempt();
}

// One attempt from the start: the first, or a retry after a failure before the area table was in.
// Runs from the fleet or from a timer, never inside a socket handler.
void DeviceRun::beginAttempt()
{
    if (isFinished())
        return;
    ++m_attempt;
    m_retryPending = false;
    m_finalFailure = false;
    m_accepted = false;
    m_hasMessage = false;
    m_lastMessage = {};
    m_pendingFailure.reset();
    m_plan.reset();
    keepSessionMemory();
    m_parts.reset();
    m_parts = std::make_unique<Parts>();
    connectSession();

    QByteArray host;
    qint32 port = 0;
    ProcAddrAndPort(Cp932::encode(m_host.address), &host, &port);
    setPhase(isHostName(host) ? Phase::Resolve : Phase::Connect);
    m_seenActivity = activity();
    m_waitSinceMs = clockMs();

    if (isHostName(host) && m_config.systemResolver && port >= 0) {
        const QString suffix = port > 0 ? QStringLiteral(":%1").arg(port) : QString();
        m_parts->resolver.lookup(Cp932::decode(host), [this, suffix](const SystemResolver::Answer& a) {
            onSystemAnswer(a.address.isEmpty() ? QString() : a.address + suffix, a.notFound, a.error);
        });
        return;
    }
    pressConnect();
}

void DeviceRun::pressConnect()
{
    Parts& p = *m_parts;
    SessionController& s = *p.session;
    m_inConnect = true;
    s.ConnectButtonClick();
    m_inConnect = false;
    // The address checks, and a connect the system refuses at once, end without any event to follow:
    // the message line says why.
    if (!isFinished() && (p.uty.connects() == 0 || connectRefused()) && !p.dns.isPending() &&
        s.sessionState() == SessionState::Idle)
        failWithLastMessage(m_phase);
}

void DeviceRun::onSystemAnswer(const QString& address, bool notFound, const QString& error)
{
    if (isFinished() || m_retryPending || m_phase != Phase::Resolve || !m_parts)
        return;
    ++m_events;
    if (address.isEmpty()) {
        // A name that does not exist will not exist on the next attempt either.
        m_finalFailure = notFound;
        fail(Phase::Resolve, QString::fromUtf8(notFound ? Msg::kDomainNotFound : Msg::kNameServerError),
             QStringLiteral("system resolver: %1").arg(error),
             notFound ? Reason::NameNotFound : Reason::NameServerError);
        return;
    }
    m_resolvedAddress = address;
    m_parts->session->setConnection(connectionInput(address));
    pressConnect();
}

ConnectionInput DeviceRun::connectionInput(const QString& address) const
{
    ConnectionInput input;
    input.address = address;
    input.user = m_config.user;
    input.password = m_config.password;
    if (!m_host.loadPort.isEmpty())
        input.loadPort = m_host.loadPort;
    else
        input.loadPort = m_config.loadPort;
    input.dnsServer = m_config.dns;
    return input;
}

// A fresh session for this device (the first, or the one that checks after the reset).
void DeviceRun::connectSession()
{
    using Command = CliOptions::Command;
    Parts& p = *m_parts;
    SessionOptions options;
    options.deferFrames = false; // each frame leaves as soon as its "OK" is in
    // Only versionup sends the automatic area change; a dry run computes the plan itself instead.
    // --skip-current decides first whether there is anything to do, so the session must not choose.
    options.autoVersionUp =
        m_config.command == Command::VersionUp && !m_config.dryRun && !m_verifying && !m_config.skipCurrent;
    options.saveSettings = false; // the settings file stays the window's
    options.runTimer = false;     // the fleet's one ticker drives every session's Timer1 (tick below)
    // Our own time-outs end every wait; the session's bound stays behind them as a backstop.
    options.responseBoundMs = std::max(m_config.connectTimeoutMs, m_config.replyTimeoutMs) + 5000;
    options.shareLoadFile = true; // a fleet reads one file in many sessions at once
    options.runWritten = m_config.runWritten;
    p.session = std::make_unique<SessionController>(p.uty, p.deboot, p.dns, p.prompts, options);
    SessionController& s = *p.session;

    s.FormCreateFrom(m_config.settings, m_config.settingsPath, m_config.workingDir);
    if (m_login)
        s.setLoginState(*m_login);
    s.setRecordForm(m_recordForm);
    if (m_config.keyFile)
        s.setKeyFilePath(*m_config.keyFile);
    s.setSnapshots(m_config.snapshots);
    // After the reset the device is asked at the address the system resolver gave for it.
    s.setConnection(
        connectionInput(m_verifying && !m_resolvedAddress.isEmpty() ? m_resolvedAddress : m_host.address));
    if (!m_config.dnsPort.isEmpty())
        p.dns.setPort(m_config.dnsPort);

    connect(&s, &SessionController::stateChanged, this, &DeviceRun::onStateChanged);
    connect(&s, &SessionController::sessionMessage, this, &DeviceRun::onMessage);
    connect(&s, &SessionController::deviceRecord, this, &DeviceRun::onRecord);
    connect(&s, &SessionController::accepted, this, &DeviceRun::onAccepted);
    connect(&s, &SessionController::loadEnded, this, &DeviceRun::onLoadEnded);
    connect(&s, &SessionController::designationSettled, this, &DeviceRun::onDesignationSettled);
    // The load is whole and the version-up's area change is out: its answer decides the CPU reset.
    connect(&s, &SessionController::designating, this, [this] { setPhase(Phase::Designate); });
    connect(&s, &SessionController::loadStarted, this, [this](const LoadImage& image) {
        m_result.imagePath = image.path;
        m_result.imageSize = image.size;
        m_result.writtenArea = image.targetArea;
    });
    if (m_config.trace) {
        connect(&s, &SessionController::sent, this, [this](bool loadPort, const QByteArray& bytes) {
            m_reporter.trace(*this, loadPort, true, bytes);
        });
        connect(&s, &SessionController::received, this, [this](bool loadPort, QByteArrayView bytes) {
            m_reporter.trace(*this, loadPort, false, bytes);
        });
    }
    p.uty.onConnect = [this] {
        if (m_phase == Phase::Resolve)
            setPhase(Phase::Connect);
    };
}

std::uint64_t DeviceRun::activity() const
{
    if (!m_parts)
        return m_events;
    return m_events + m_parts->uty.receipts() + m_parts->deboot.receipts() +
           std::uint64_t(m_parts->uty.connects()) + std::uint64_t(m_parts->deboot.connects());
}

void DeviceRun::setPhase(Phase p)
{
    if (p == m_phase)
        return;
    m_phase = p;
    ++m_events;
    if (p == Phase::Transfer)
        m_transferStartMs = clockMs();
    m_reporter.phaseChanged(*this);
}

void DeviceRun::onStateChanged(SessionState s)
{
    if (isFinished())
        return;
    ++m_events;
    if (m_verifying) {
        if (s == SessionState::Idle && !m_inConnect && !m_idleCheckPosted) {
            m_idleCheckPosted = true;
            QMetaObject::invokeMethod(this, &DeviceRun::checkIdle, Qt::QueuedConnection);
        }
        return;
    }
    switch (s) {
    case SessionState::Idle:
        if (m_inConnect || m_idleCheckPosted)
            return;
        // Whatever the session still shows in this handler (a refusal, 応答がありません。) comes first.
        m_idleCheckPosted = true;
        QMetaObject::invokeMethod(this, &DeviceRun::checkIdle, Qt::QueuedConnection);
        return;
    case SessionState::UtyAwaitChallenge:
    case SessionState::UtyAwaitResult:
    case SessionState::UtyClosing:
        // A refused connection also passes through UtyAwaitChallenge on its way back to Idle.
        if (m_phase < Phase::Login && !m_parts->uty.connectFailed())
            setPhase(Phase::Login);
        return;
    case SessionState::LoadConnecting:
        setPhase(Phase::LoadConnect);
        return;
    case SessionState::LoadAwaitChallenge:
    case SessionState::LoadAwaitInfo:
        if (!m_parts->deboot.connectFailed())
            setPhase(Phase::Authenticate);
        return;
    case SessionState::Ready:
        return; // the acceptance is reported by its own event
    case SessionState::Transferring:
        // A load error after the end marker returns to Transferring; the failure belongs to the finish.
        if (m_phase != Phase::Finish)
            setPhase(Phase::Transfer);
        return;
    case SessionState::Finishing:
        setPhase(Phase::Finish);
        return;
    }
}

void DeviceRun::onMessage(const SessionMessage& message)
{
    if (isFinished())
        return;
    m_lastMessage = message;
    m_hasMessage = true;
    ++m_events;
    m_reporter.message(*this, Cp932::decode(message.text));
    // A name lookup that fails ends the attempt without any state change.
    if ((message.id == MsgId::DomainNotFound || message.id == MsgId::NameServerError) &&
        m_phase == Phase::Resolve && !m_verifying)
        QMetaObject::invokeMethod(
            this, [this] { failWithLastMessage(Phase::Resolve); }, Qt::QueuedConnection);
}

void DeviceRun::onRecord(const DeviceRecordInfo& record, RecordCause cause)
{
    if (isFinished())
        return;
    ++m_events;
    m_table.areas = record.areas;
    m_table.texts = record.texts;
    m_table.active = record.designated;
    m_table.running = record.running;
    m_table.valid = true;
    m_table.length = record.length;
    m_table.isShort = record.isShort();
    // Before: the table at the first acceptance. After: what the device reported once the command had
    // acted (the answer to the end marker or to an undone designation, an activation's answer, the
    // check after the reset), not the answer to the version-up's own area change before its load.
    if (cause == RecordCause::Acceptance && !m_verifying && !m_before)
        m_before = m_table;
    else if (m_verifying || cause == RecordCause::Completion || cause == RecordCause::Restore ||
             m_config.command == CliOptions::Command::Activate)
        m_afterSeen = true;
    if (cause == RecordCause::Refresh && m_phase == Phase::Designate)
        QMetaObject::invokeMethod(this, &DeviceRun::afterDesignation, Qt::QueuedConnection);
}

void DeviceRun::onAccepted(const Acceptance& acceptance)
{
    if (isFinished() || m_accepted)
        return;
    ++m_events;
    m_accepted = true;
    m_acceptance = acceptance;
    if (m_verifying) {
        QMetaObject::invokeMethod(this, &DeviceRun::verifyAccepted, Qt::QueuedConnection);
        return;
    }
    setPhase(Phase::Info);
    // The acceptance step is still running (it may close the connection): look at it afterwards.
    QMetaObject::invokeMethod(this, &DeviceRun::afterAcceptance, Qt::QueuedConnection);
}

void DeviceRun::onLoadEnded(const LoadOutcome& outcome)
{
    if (isFinished())
        return;
    ++m_events;
    m_result.imagePath = outcome.image.path;
    m_result.imageSize = outcome.image.size;
    m_result.writtenArea = outcome.image.targetArea;
    if (outcome.end == LoadEnd::Completed) {
        m_result.sha256 = QString::fromLatin1(outcome.sha256.toHex());
        m_result.designation = outcome.designation;
        m_result.designationArea = outcome.designatedArea;
        m_reporter.areaTable(*this, m_table, true, "after load");
        // The session has sent the CPU reset; the device restarts and closes. The wait for that is
        // bounded from here, whatever the device still sends.
        m_resetAtMs = clockMs();
        setPhase(Phase::Reset);
        return;
    }
    if (outcome.designation == Designation::Restoring) {
        // Report once the device has answered the area change that undoes the designation.
        m_pendingFailure = outcome;
        return;
    }
    failLoad(outcome);
}

void DeviceRun::onDesignationSettled(Designation designation, int area)
{
    if (isFinished() || !m_pendingFailure)
        return;
    LoadOutcome outcome = *m_pendingFailure;
    m_pendingFailure.reset();
    outcome.designation = designation;
    outcome.designatedArea = area;
    failLoad(outcome);
}

void DeviceRun::failLoad(const LoadOutcome& outcome)
{
    m_result.designation = outcome.designation;
    m_result.designationArea = outcome.designatedArea;
    QString detail;
    if (outcome.end == LoadEnd::NotDesignated)
        detail = QStringLiteral("the load of %1 bytes is whole; no CPU reset was sent").arg(outcome.sent);
    else if (outcome.end == LoadEnd::Refused && outcome.sent == 0 && m_phase == Phase::Transfer)
        detail = QStringLiteral("the device refused the load start");
    else
        detail = QStringLiteral("after %1 of %2 bytes sent").arg(outcome.sent).arg(outcome.image.size);
    if (!outcome.detail.isEmpty())
        detail = outcome.detail + QLatin1String("; ") + detail;
    if (outcome.end == LoadEnd::ImageChanged || outcome.end == LoadEnd::ReadFailed)
        detail += QStringLiteral("; no end marker and no CPU reset were sent");
    detail += QLatin1String("; ") + designationNote(outcome.designation, outcome.designatedArea);
    const Phase phase = m_phase == Phase::Finish || m_phase == Phase::Designate ? m_phase : Phase::Transfer;
    fail(phase, Cp932::decode(outcome.message.text), detail, reasonOf(outcome.end));
}

Reason DeviceRun::reasonOf(LoadEnd end)
{
    switch (end) {
    case LoadEnd::Completed:
        return Reason::None;
    case LoadEnd::Refused:
        return Reason::DeviceNg;
    case LoadEnd::ImageChanged:
    case LoadEnd::ReadFailed:
        return Reason::ImageChanged;
    case LoadEnd::ConnectionLost:
        return Reason::ConnectionLost;
    case LoadEnd::NotDesignated:
        return Reason::NotDesignated;
    case LoadEnd::TimedOut:
        return Reason::ReplyTimeout;
    case LoadEnd::Interrupted:
        return Reason::Interrupted;
    }
    return Reason::None;
}

QString DeviceRun::designationNote(Designation d, int area)
{
    const QString designated = area == 1 || area == 2 ? QStringLiteral("program area %1").arg(area)
                                                      : QStringLiteral("no program area");
    switch (d) {
    case Designation::Unchanged:
        return QStringLiteral("designation unchanged: %1 is designated to run").arg(designated);
    case Designation::Designated:
        return QStringLiteral("%1 is designated to run").arg(designated);
    case Designation::Unconfirmed:
        return QStringLiteral("designation unconfirmed: the change to %1 (written whole) got no answer, so "
                              "the device runs either it or the area designated before")
            .arg(designated);
    case Designation::Restored:
        return QStringLiteral("designation restored: %1 is designated to run again").arg(designated);
    case Designation::Restoring:
    case Designation::HalfWritten:
        return QStringLiteral("WARNING: the device is designated to run the half-written %1").arg(designated);
    }
    return {};
}

void DeviceRun::afterAcceptance()
{
    using Command = CliOptions::Command;
    if (isFinished())
        return;
    const Acceptance& a = m_acceptance;
    m_reporter.areaTable(*this, m_table, a.target, "connected");
    if (!a.target) {
        if (m_config.command == Command::Info)
            succeed(QStringLiteral("not a target device: ") + notTargetHint(a));
        else
            fail(Phase::Info, QString::fromUtf8(Msg::kNotTarget),
                 QStringLiteral("refused: not a target device: ") + notTargetHint(a), Reason::NotTarget);
        return;
    }
    SessionController& s = *m_parts->session;
    if (s.sessionState() != SessionState::Ready) {
        failWithLastMessage(Phase::Info);
        return;
    }
    if (m_table.isShort) {
        // Shown as it came; nothing is written on the strength of a record that was cut short.
        const QString note =
            QStringLiteral("the device's record was short: %1 of %2 bytes")
                .arg(m_table.length)
                .arg(m_table.areas == 5 ? LoadPort::kFiveAreaRecord : LoadPort::kFourAreaRecord);
        if (m_config.command == Command::Info)
            succeed(note);
        else
            fail(Phase::Info, {}, note + QStringLiteral("; nothing was sent"), Reason::ShortRecord);
        return;
    }

    switch (m_config.command) {
    case Command::Info:
        succeed();
        return;
    case Command::VersionUp:
        acceptVersionUp();
        return;
    case Command::Load:
        acceptLoad();
        return;
    case Command::Activate:
        setPhase(Phase::Designate);
        announceChange();
        s.designateArea(m_config.area);
        return;
    case Command::Reset:
        setPhase(Phase::Reset);
        announceChange();
        s.CpuResetButtonClick(); // the prompt answers OK; nothing is awaited but the device's restart
        return;
    case Command::History:
        break; // reads a file; no device is worked on
    }
}

// The plan: the session's own when it prepared the version-up, else (a dry run, --skip-current) the
// same rule decided here. Reported before anything is sent.
void DeviceRun::decidePlan()
{
    const Acceptance& a = m_acceptance;
    if (a.prepared) {
        m_plan = a.plan;
    } else {
        std::array<QByteArray, 5> texts;
        for (std::size_t i = 0; i < texts.size(); ++i)
            texts[i] = a.record.texts[i].value_or(QByteArray());
        m_plan = VersionUpPlan::decide(a.record.running, m_config.settings, texts, m_config.runWritten);
    }
    if (m_plan->hasFile() && m_plan->targetArea != m_plan->designatedArea)
        m_result.runsAfterReset = m_plan->designatedArea;
}

void DeviceRun::acceptVersionUp()
{
    const Acceptance& a = m_acceptance;
    SessionController& s = *m_parts->session;
    setPhase(Phase::Plan);
    decidePlan();
    const QString file = Cp932::decode(m_plan->fileName);
    const bool exists =
        m_plan->hasFile() &&
        (m_config.snapshots.contains(QFileInfo(file).absoluteFilePath()) || QFileInfo::exists(file));
    m_reporter.plan(*this, *m_plan, exists);
    if (!m_plan->hasFile()) {
        fail(Phase::Plan, {},
             QStringLiteral("no program area is running (running area %1): no version-up to choose")
                 .arg(m_table.running),
             Reason::NothingToWrite);
        return;
    }
    if (m_config.skipCurrent && !m_plan->newVersion.isEmpty() && m_plan->oldVersion == m_plan->newVersion) {
        skip(QStringLiteral("%1 already holds the announced version \"%2\"")
                 .arg(m_plan->targetArea >= 1 && m_plan->targetArea <= 2
                          ? QStringLiteral("program area %1").arg(m_plan->targetArea)
                          : QStringLiteral("area %1").arg(m_plan->targetArea),
                      Cp932::decode(m_plan->newVersion)));
        return;
    }
    if (m_config.dryRun) {
        if (!exists)
            fail(Phase::Plan, fileText(MsgId::FileMissing, file), {}, Reason::FileMissing);
        else if (m_plan->targetArea == 0)
            fail(Phase::Plan, QString::fromUtf8(Msg::kBadLoadFileName), file, Reason::FileUnusable);
        else
            succeed(QStringLiteral("dry run: nothing sent"));
        return;
    }
    if (!a.prepared) {
        // --skip-current left the choice to us: make it as the session does (the file, then program
        // area 1 designated, then the load once the device has answered the area change).
        QString reason;
        if (!exists) {
            fail(Phase::Plan, fileText(MsgId::FileMissing, file), {}, Reason::FileMissing);
            return;
        }
        if (!s.chooseLoadFile(file, &reason)) {
            fail(Phase::Plan, fileText(MsgId::FileCannotOpen, file), reason, Reason::FileUnusable);
            return;
        }
        s.designateAfterLoad(m_plan->designatedArea);
        startLoad();
        return;
    }
    // The session's own choice has run: it holds the file and designates once the load is whole.
    if (!a.fileHeld) {
        if (!m_parts->prompts.lastError().isEmpty())
            fail(Phase::Plan, m_parts->prompts.lastError(), {}, Reason::FileUnusable);
        else if (exists)
            fail(Phase::Plan, fileText(MsgId::FileCannotOpen, file), {}, Reason::FileUnusable);
        else
            failWithLastMessage(Phase::Plan);
        return;
    }
    startLoad();
}

void DeviceRun::acceptLoad()
{
    const Acceptance& a = m_acceptance;
    const int area = LoadPort::targetArea(Cp932::encode(m_config.loadFile));
    if (m_config.skipCurrent && area >= 1 && area <= 5) {
        const QByteArray announced = announcedFor(m_config.settings, area);
        if (!announced.isEmpty() && a.record.texts[std::size_t(area - 1)] == announced) {
            skip(QStringLiteral("area %1 already holds the announced version \"%2\"")
                     .arg(area)
                     .arg(Cp932::decode(announced)));
            return;
        }
    }
    if ((area == 1 || area == 2) && area == a.record.running && !m_config.force) {
        fail(Phase::Plan, {},
             QStringLiteral("program area %1 is running: writing it would replace the firmware in use "
                            "(--force writes it all the same)")
                 .arg(area),
             Reason::RunningArea);
        return;
    }
    if ((area == 1 || area == 2) && area != a.record.designated && a.record.designated != 0)
        m_result.runsAfterReset = a.record.designated;
    QString reason;
    if (!m_parts->session->chooseLoadFile(m_config.loadFile, &reason)) {
        fail(Phase::Info, fileText(MsgId::FileCannotOpen, m_config.loadFile), reason, Reason::FileUnusable);
        return;
    }
    startLoad();
}

// activate: the device's answer to the area change.
void DeviceRun::afterDesignation()
{
    if (isFinished() || m_phase != Phase::Designate || m_config.command != CliOptions::Command::Activate)
        return;
    if (m_table.active == m_config.area)
        succeed(QStringLiteral("program area %1 designated").arg(m_config.area));
    else
        fail(Phase::Designate, {},
             QStringLiteral("the device designates area %1 after the change to %2")
                 .arg(m_table.active)
                 .arg(m_config.area),
             Reason::NotDesignated);
}

void DeviceRun::announceChange()
{
    if (std::exchange(m_changeAnnounced, true))
        return;
    emit changing(this);
}

void DeviceRun::startLoad()
{
    SessionController& s = *m_parts->session;
    announceChange();
    s.LoadButtonClick();
    // A refused start (a name that names no area, a file that cannot be opened) sends nothing.
    if (!isFinished() && s.sessionState() != SessionState::Transferring) {
        if (!m_parts->prompts.lastError().isEmpty())
            fail(m_phase, m_parts->prompts.lastError(), {}, Reason::FileUnusable);
        else
            failWithLastMessage(m_phase);
    }
}

void DeviceRun::checkIdle()
{
    m_idleCheckPosted = false;
    if (isFinished() || !m_parts)
        return;
    if (m_parts->session->sessionState() != SessionState::Idle)
        return;
    if (m_verifying) {
        if (!m_accepted)
            verifyAttemptFailed(m_hasMessage ? Cp932::decode(m_lastMessage.text) : QString());
        return;
    }
    if (m_phase == Phase::Reset) {
        finishSuccess(); // the device restarted and closed the connection
        return;
    }
    if (m_pendingFailure) {
        // The connection ended before the device answered the area change.
        LoadOutcome outcome = *m_pendingFailure;
        m_pendingFailure.reset();
        outcome.designation = Designation::HalfWritten;
        failLoad(outcome);
        return;
    }
    if (m_accepted && !m_acceptance.target)
        return; // afterAcceptance reports it
    failWithLastMessage(m_phase);
}

// The load and the reset are done: check what the device holds, or say what is known.
void DeviceRun::finishSuccess()
{
    if (m_config.verify && !m_result.sha256.isEmpty()) {
        QMetaObject::invokeMethod(this, &DeviceRun::startVerify, Qt::QueuedConnection);
        return;
    }
    succeed(m_resetNote);
}

int DeviceRun::resetWaitMs() const
{
    return std::min(
        {m_config.replyTimeoutMs, kResetWaitMs, m_config.verify ? m_config.verifyTimeoutMs : kResetWaitMs});
}

// The load connection stayed open through the whole wait after the CPU reset.
void DeviceRun::resetNotSeen()
{
    const QString open = QStringLiteral("the load connection stayed open %1 s after the CPU reset")
                             .arg(seconds(resetWaitMs()));
    if (m_config.verify) {
        // A device that restarts ends its connections: one that keeps it did not run the reset.
        fail(Phase::Reset, {}, QStringLiteral("the device did not reset: ") + open, Reason::DidNotReset);
        return;
    }
    m_resetNote = open + QStringLiteral("; whether the device restarted is not known");
    finishSuccess();
}

void DeviceRun::startVerify()
{
    if (isFinished())
        return;
    m_verifying = true;
    setPhase(Phase::Verify);
    // The whole wait after the reset is bounded, the wait for the restart included.
    m_verifyDeadlineMs = m_resetAtMs + m_config.verifyTimeoutMs;
    verifyAttempt();
}

void DeviceRun::verifyAttempt()
{
    if (isFinished())
        return;
    ++m_verifyAttempts;
    m_verifyRetryPending = false;
    if (m_parts && m_verifyAttempts == 1) { // the load's session
        m_bytesSent = m_parts->session->bytesSent();
        m_bytesTotal = m_parts->session->transferSize();
    }
    keepSessionMemory();
    m_parts.reset(); // outside every handler: queued or timer-driven
    m_parts = std::make_unique<Parts>();
    m_accepted = false;
    m_hasMessage = false;
    connectSession();
    m_seenActivity = activity();
    m_waitSinceMs = clockMs();
    m_inConnect = true;
    m_parts->session->ConnectButtonClick();
    m_inConnect = false;
    if ((m_parts->uty.connects() == 0 || connectRefused()) && !m_parts->dns.isPending() &&
        m_parts->session->sessionState() == SessionState::Idle)
        verifyAttemptFailed(m_hasMessage ? Cp932::decode(m_lastMessage.text) : QString());
}

void DeviceRun::verifyAttemptFailed(const QString& why)
{
    if (isFinished() || !m_verifying || m_verifyRetryPending)
        return;
    const QString detail = socketDetail();
    m_verifyLastFailure = detail.isEmpty() ? why : (why.isEmpty() ? detail : why + " (" + detail + ")");
    // A login the device refuses will not pass by waiting.
    const MsgId id = m_lastMessage.id;
    const bool refused =
        m_hasMessage && (id == MsgId::PasswordWrong || id == MsgId::KeyWrong || id == MsgId::NoAccess ||
                         id == MsgId::NoKeyFile || id == MsgId::NoKeyCode || id == MsgId::KeyFileInvalid);
    if (refused) {
        fail(
            Phase::Verify, Cp932::decode(m_lastMessage.text),
            QStringLiteral("the device refused the login after the reset (attempt %1)").arg(m_verifyAttempts),
            Reason::LoginRefused);
        return;
    }
    if (clockMs() + kVerifyRetryMs >= m_verifyDeadlineMs) {
        fail(Phase::Verify, QString(),
             QStringLiteral("the device did not come back after the reset within %1 s (%2 attempts%3)")
                 .arg(seconds(m_config.verifyTimeoutMs))
                 .arg(m_verifyAttempts)
                 .arg(m_verifyLastFailure.isEmpty() ? QString()
                                                    : QLatin1String("; last: ") + m_verifyLastFailure),
             Reason::VerifyTimeout);
        return;
    }
    m_verifyRetryPending = true;
    QTimer::singleShot(kVerifyRetryMs, this, &DeviceRun::verifyAttempt);
}

void DeviceRun::verifyAccepted()
{
    if (isFinished())
        return;
    const Acceptance& a = m_acceptance;
    m_reporter.areaTable(*this, m_table, a.target, "after reset");
    Verification v;
    v.done = true;
    v.writtenArea = m_result.writtenArea;
    if (v.writtenArea >= 1 && v.writtenArea <= 5)
        v.writtenText = a.record.texts[std::size_t(v.writtenArea - 1)].value_or(QByteArray());
    v.announced = announcedFor(m_config.settings, v.writtenArea);
    v.matches = !v.announced.isEmpty() && v.announced == v.writtenText;
    v.designated = a.record.designated;
    v.running = a.record.running;
    if (v.running == 1 || v.running == 2)
        v.runningText = a.record.texts[std::size_t(v.running - 1)].value_or(QByteArray());
    m_result.verification = v;
    if (!a.target) {
        fail(Phase::Verify, QString::fromUtf8(Msg::kNotTarget),
             QStringLiteral("after the reset the device no longer passes the target check: ") +
                 notTargetHint(a),
             Reason::VerifyMismatch);
        return;
    }
    // What the plan said runs after the reset: the designation the device confirmed before it.
    const int planned = m_result.designationArea;
    const auto area = [](int a) {
        return a == 1 || a == 2 ? QStringLiteral("program area %1").arg(a)
                                : QStringLiteral("no program area");
    };
    if (v.running != planned) {
        fail(Phase::Verify, {},
             QStringLiteral("the device came back running %1, not %2").arg(area(v.running), area(planned)),
             Reason::VerifyMismatch);
        return;
    }
    if (v.designated != planned) {
        fail(Phase::Verify, {},
             QStringLiteral("the device came back designating %1, not %2")
                 .arg(area(v.designated), area(planned)),
             Reason::VerifyMismatch);
        return;
    }
    if (!v.announced.isEmpty() && !v.matches) {
        fail(Phase::Verify, {},
             QStringLiteral("area %1 holds \"%2\", the settings announce \"%3\"")
                 .arg(v.writtenArea)
                 .arg(Cp932::decode(v.writtenText), Cp932::decode(v.announced)),
             Reason::VerifyMismatch);
        return;
    }
    QString note = v.announced.isEmpty()
                       ? QStringLiteral("verified: the device is back; no version is announced "
                                        "for area %1, so its text was not checked")
                             .arg(v.writtenArea)
                       : QStringLiteral("verified: area %1 holds the announced version").arg(v.writtenArea);
    if ((v.writtenArea == 1 || v.writtenArea == 2) && v.running != v.writtenArea)
        note += QStringLiteral("; program area %1 runs as planned, not the area written").arg(v.running);
    else
        note += QStringLiteral("; it runs %1 as planned").arg(area(v.running));
    succeed(note);
}

// What the target check compared, so a wrong or missing CHECK word is seen at once.
QString DeviceRun::notTargetHint(const Acceptance& a) const
{
    const QString area1 = Cp932::decode(a.record.texts[0].value_or(QByteArray()));
    if (a.checkWord.isEmpty())
        return QStringLiteral("the settings hold no CHECK word (CHECK= in [SYSTEM] of %1); program area 1 "
                              "holds \"%2\"")
            .arg(m_config.settingsPath, area1);
    return QStringLiteral("the CHECK word \"%1\" is not in program area 1's text \"%2\"")
        .arg(Cp932::decode(a.checkWord), area1);
}

void DeviceRun::skip(const QString& detail)
{
    m_result.skipped = true;
    succeed(QStringLiteral("skipped: ") + detail);
}

void DeviceRun::interrupt(bool abort)
{
    if (!m_started || isFinished())
        return;
    // Up to the area table nothing on the device has changed; from there on the command goes to its end
    // unless the operator insists.
    const bool untouched = m_retryPending || (!m_verifying && m_phase >= Phase::Resolve &&
                                              m_phase <= Phase::Authenticate && !m_accepted);
    if (!abort && !untouched)
        return;
    m_retryTimer.stop();
    m_retryPending = false;
    m_result.interrupt = abort && !untouched ? Interrupt::Aborted : Interrupt::Stopped;
    const Phase phase = m_phase;
    if (untouched) {
        fail(phase, {}, QStringLiteral("interrupted before the device was changed; nothing was sent to it"),
             Reason::Interrupted);
        return;
    }
    if (abandonLoad(LoadEnd::Interrupted, QStringLiteral("load aborted by a second interrupt")))
        return;
    if (phase == Phase::Reset || phase == Phase::Verify) {
        fail(phase, {},
             QStringLiteral("the load and the CPU reset were complete; the wait for the device after the "
                            "reset was aborted by a second interrupt, so what it runs is not known"),
             Reason::Interrupted);
        return;
    }
    fail(phase, {},
         QStringLiteral("aborted by a second interrupt in phase %1").arg(QLatin1String(phaseName(phase))),
         Reason::Interrupted);
}

bool DeviceRun::abandonLoad(LoadEnd end, const QString& detail)
{
    if (!m_parts || m_verifying)
        return false;
    SessionController& s = *m_parts->session;
    if (!s.loadInFlight() && !m_pendingFailure)
        return false;
    // The session settles the designation and reports the load's end; failLoad makes it the result.
    s.abandonLoad(end, detail);
    return isFinished();
}

int DeviceRun::timeoutFor(Phase p) const
{
    switch (p) {
    case Phase::Resolve:
    case Phase::Connect:
    case Phase::LoadConnect:
        return m_config.connectTimeoutMs;
    case Phase::Reset:
        // Nothing is awaited after a CPU reset; the device's restart normally closes the connection.
        return resetWaitMs();
    case Phase::Verify:
        return std::max(m_config.connectTimeoutMs, m_config.replyTimeoutMs);
    case Phase::Transfer:
        // Before the first frame the device erases the area, which takes longer than a frame.
        return bytesSent() == 0 ? m_config.eraseTimeoutMs : m_config.replyTimeoutMs;
    default:
        return m_config.replyTimeoutMs;
    }
}

void DeviceRun::tick(qint64 nowMs)
{
    if (m_phase == Phase::Waiting || isFinished() || m_retryPending || !m_parts)
        return;
    m_parts->session->Timer1Timer(); // its 30 s bound before Ready; frames are never deferred here
    if (isFinished())
        return;
    if (m_verifying && nowMs >= m_verifyDeadlineMs && !m_verifyRetryPending) {
        verifyAttemptFailed(QStringLiteral("no login within the time left"));
        return;
    }
    if (m_phase == Phase::Reset) {
        // Bounded from the reset itself: a device that keeps sending must not keep the run alive.
        if (nowMs - m_resetAtMs >= resetWaitMs())
            resetNotSeen();
        return;
    }
    const std::uint64_t a = activity();
    if (a != m_seenActivity) {
        m_seenActivity = a;
        m_waitSinceMs = nowMs;
        return;
    }
    const int limit = timeoutFor(m_phase);
    if (nowMs - m_waitSinceMs < limit)
        return;
    if (m_phase == Phase::Verify) {
        verifyAttemptFailed(QStringLiteral("no answer within %1 s").arg(seconds(limit)));
        return;
    }
    const bool connecting =
        m_phase == Phase::Resolve || m_phase == Phase::Connect || m_phase == Phase::LoadConnect;
    // A reply that came but could not be read is not "no answer": the name server's words say which.
    const QString dnsWhy = m_phase == Phase::Resolve ? m_parts->dns.lastErrorText() : QString();
    QString detail =
        m_phase == Phase::Resolve
            ? QStringLiteral("no %1 from the name server within %2 s")
                  .arg(QLatin1String(dnsWhy.isEmpty() ? "answer" : "usable answer"), seconds(limit))
        : connecting ? QStringLiteral("no connection within %1 s").arg(seconds(limit))
                     : QStringLiteral("no reply within %1 s").arg(seconds(limit));
    if (!dnsWhy.isEmpty())
        detail += QStringLiteral(" (%1)").arg(dnsWhy);
    if (abandonLoad(LoadEnd::TimedOut, detail))
        return;
    fail(m_phase, QString::fromUtf8(Msg::kNoResponse), detail,
         m_phase == Phase::Resolve ? Reason::ResolveTimeout
         : connecting              ? Reason::ConnectTimeout
                                   : Reason::ReplyTimeout);
}

// What the session's last message says went wrong; a refused port shows as 切断しました。 on the message
// line, so the socket tells it apart from a connection lost later.
Reason DeviceRun::lastMessageReason() const
{
    if (m_parts) {
        const bool loadSide = m_phase >= Phase::LoadConnect;
        const CliSocket& socket = loadSide ? m_parts->deboot : m_parts->uty;
        if (socket.connectFailed())
            return connectRefused() ? Reason::ConnectFailed : Reason::ConnectRefused;
    }
    if (m_hasMessage) {
        if (const std::optional<Reason> r = Reasons::ofMessage(m_lastMessage.id))
            return *r;
    }
    return Reason::ConnectionLost;
}

bool DeviceRun::connectRefused() const
{
    return m_hasMessage && m_lastMessage.id == MsgId::ConnectFailed;
}

QString DeviceRun::socketDetail() const
{
    if (!m_parts)
        return {};
    if (m_phase == Phase::Resolve)
        return m_parts->dns.lastErrorText();
    const bool loadSide = m_phase >= Phase::LoadConnect;
    const CliSocket& socket = loadSide ? m_parts->deboot : m_parts->uty;
    const QString text = socket.failureText();
    // A refused or unreachable port is easiest fixed when the port is named.
    if (socket.connectFailed() && !text.isEmpty())
        return QStringLiteral("%1 port %2: %3")
            .arg(QLatin1String(loadSide ? "load" : "utility"), socket.target(), text);
    return text;
}

void DeviceRun::failWithLastMessage(Phase phase)
{
    QString detail = m_hasMessage && !m_lastMessage.detail.isEmpty() ? m_lastMessage.detail : socketDetail();
    if (phase == Phase::Transfer || phase == Phase::Finish) {
        const QString done = QStringLiteral("after %1 of %2 bytes sent").arg(bytesSent()).arg(bytesTotal());
        detail = detail.isEmpty() ? done : done + QLatin1String("; ") + detail;
    }
    fail(phase, m_hasMessage ? Cp932::decode(m_lastMessage.text) : QString(), detail);
}

qint64 DeviceRun::bytesSent() const
{
    // While verifying, the session is the check's: the load's counts were kept when it went.
    return m_parts && !m_verifying ? m_parts->session->bytesSent() : m_bytesSent;
}

qint64 DeviceRun::bytesTotal() const
{
    return m_parts && !m_verifying ? m_parts->session->transferSize() : m_bytesTotal;
}

void DeviceRun::teardown()
{
    if (!isFinished() && !m_retryPending)
        return; // a new attempt has begun
    // Outside every socket handler: the session goes first, then the sockets close without events.
    if (m_parts && !m_verifying) {
        m_bytesSent = m_parts->session->bytesSent();
        m_bytesTotal = m_parts->session->transferSize();
    }
    keepSessionMemory();
    m_parts.reset();
}

void DeviceRun::keepSessionMemory()
{
    if (!m_parts)
        return;
    m_login = m_parts->session->loginState();
    m_recordForm = m_parts->session->recordForm();
}

void DeviceRun::succeed(const QString& detail)
{
    if (isFinished())
        return;
    m_result.ok = true;
    m_result.phase = m_phase;
    m_result.detail = detail;
    m_phase = Phase::Done;
    m_reporter.finished(*this);
    QMetaObject::invokeMethod(this, &DeviceRun::teardown, Qt::QueuedConnection);
    emit finished(this);
}

void DeviceRun::fail(Phase phase, const QString& message, const QString& detail, Reason reason)
{
    if (isFinished() || m_retryPending)
        return;
    if (reason == Reason::None)
        reason = lastMessageReason();
    // Before the area table nothing has changed on the device: another attempt is safe. A transfer is
    // never retried behind the operator's back.
    const std::optional<MsgId> shown = m_hasMessage ? std::optional<MsgId>(m_lastMessage.id) : std::nullopt;
    if (m_attempt <= m_config.retries && m_result.interrupt == Interrupt::None && !m_verifying &&
        !m_finalFailure && !m_accepted && RetryPolicy::retryable(phase, shown)) {
        const int delay = RetryPolicy::delayMs(m_attempt, QRandomGenerator::global()->generate());
        m_retryPending = true;
        m_reporter.retry(*this, m_attempt, m_config.retries, delay, int(phase), message, detail);
        QMetaObject::invokeMethod(this, &DeviceRun::teardown, Qt::QueuedConnection);
        m_retryTimer.start(delay);
        return;
    }
    m_result.ok = false;
    m_result.phase = phase;
    m_result.message = message;
    m_result.detail = detail;
    m_result.reason = reason;
    m_phase = Phase::Done;
    m_reporter.finished(*this);
    QMetaObject::invokeMethod(this, &DeviceRun::teardown, Qt::QueuedConnection);
    emit finished(this);
}

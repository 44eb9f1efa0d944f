#include "cli/DeviceRun.h"

#include "app/Cp932.h"
#include "cli/CliPrompts.h"
#include "cli/CliSocket.h"
#include "cli/Reporter.h"
#include "connect/AddressEntry.h"
#include "net/TDnsQuery.h"
#include "protocol/DisplayModel.h"
#include "protocol/Messages.h"
#include "protocol/SessionController.h"

#include <QFileInfo>
#include <QMetaObject>
#include <chrono>

namespace {

constexpr El kVersionLabels[5] = {El::Ver1Label, El::Ver2Label, El::VerSLabel, El::VerLLabel, El::VerHLabel};

// The session's texts as the bytes it shows, converted once.
struct Texts
{
    QByteArray loading = Cp932::lit(Msg::kLoading);
    QByteArray notTarget = Cp932::lit(Msg::kNotTarget);
    QByteArray domainNotFound = Cp932::lit(Msg::kDomainNotFound);
    QByteArray nameServerError = Cp932::lit(Msg::kNameServerError);
};

const Texts& texts()
{
    static const Texts t;
    return t;
}

constexpr int kResetWaitMs = 5000;

QString seconds(int ms)
{
    return ms % 1000 == 0 ? QString::number(ms / 1000) : QString::number(ms / 1000.0, 'f', 1);
}

} // namespace

struct DeviceRun::Parts
{
    DisplayModel model;
    CliPrompts prompts;
    CliSocket uty;
    CliSocket deboot;
    TDnsQuery dns;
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
}

DeviceRun::~DeviceRun() = default;

void DeviceRun::start()
{
    using Command = CliOptions::Command;
    m_parts = std::make_unique<Parts>();
    Parts& p = *m_parts;

    SessionOptions options;
    options.deferFrames = false; // each frame leaves as soon as its "OK" is in
    // Only versionup sends the automatic area change; a dry run computes the plan itself instead.
    options.autoVersionUp = m_config.command == Command::VersionUp && !m_config.dryRun;
    options.saveSettings = false; // the settings file stays the window's
    options.runTimer = false;     // the fleet's one ticker drives every session's Timer1 (tick below)
    // Our own time-outs end every wait; the session's bound stays behind them as a backstop.
    options.responseBoundMs = std::max(m_config.connectTimeoutMs, m_config.replyTimeoutMs) + 5000;
    options.shareLoadFile = true; // a fleet reads one file in many sessions at once
    p.session = std::make_unique<SessionController>(p.model, p.uty, p.deboot, p.dns, p.prompts, options);
    SessionController& s = *p.session;

    s.FormCreate(m_config.settingsPath, m_config.workingDir);
    if (m_config.keyFile)
        s.setKeyFilePath(*m_config.keyFile);
    p.model.setText(El::CallAddrEdit, m_host.address);
    if (m_config.user)
        p.model.setText(El::Edit1, *m_config.user);
    p.model.setText(El::MaskEdit2, m_config.password);
    if (!m_host.loadPort.isEmpty())
        p.model.setText(El::PortEdit, m_host.loadPort);
    else if (m_config.loadPort)
        p.model.setText(El::PortEdit, *m_config.loadPort);
    if (m_config.dns)
        p.model.setText(El::DnsEdit, *m_config.dns);
    if (!m_config.dnsPort.isEmpty())
        p.dns.setPort(m_config.dnsPort);

    connect(&s, &SessionController::stateChanged, this, &DeviceRun::onStateChanged);
    connect(&s, &SessionController::messageShown, this, &DeviceRun::onMessage);
    connect(&s, &SessionController::deviceInfoShown, this, &DeviceRun::onDeviceInfo);
    connect(&s, &SessionController::loadCompleted, this, [this] {
        if (isFinished())
            return;
        ++m_events;
        m_reporter.areaTable(*this, m_table, true, "after load");
        setPhase(Phase::Reset); // the session has sent the CPU reset; the device restarts and closes
    });
    connect(&s, &SessionController::loadFailed, this, [this] {
        if (isFinished())
            return;
        const QString detail =
            bytesSent() == 0 && m_phase == Phase::Transfer
                ? QStringLiteral("the device refused the load start")
                : QStringLiteral("after %1 of %2 bytes sent").arg(bytesSent()).arg(bytesTotal());
        fail(m_phase, Cp932::decode(m_lastMessage), detail);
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

    QByteArray host;
    qint32 port = 0;
    ProcAddrAndPort(Cp932::encode(m_host.address), &host, &port);
    setPhase(isHostName(host) ? Phase::Resolve : Phase::Connect);
    m_seenActivity = activity();
    m_waitSinceMs = clockMs();

    m_inConnect = true;
    s.ConnectButtonClick();
    m_inConnect = false;
    // The address checks refuse without any event to follow: the message line says why.
    if (!isFinished() && p.uty.connects() == 0 && !p.dns.isPending() &&
        s.sessionState() == SessionState::Idle)
        failWithLastMessage(m_phase);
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
        if (!m_accepted && m_phase == Phase::Authenticate) {
            // The acceptance step is still running (target check, version-up choice): look after it.
            m_accepted = true;
            m_acceptReceipts = m_parts->deboot.receipts();
            setPhase(Phase::Info);
            QMetaObject::invokeMethod(this, &DeviceRun::afterAcceptance, Qt::QueuedConnection);
        }
        return;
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

void DeviceRun::onMessage(const QByteArray& text)
{
    if (isFinished())
        return;
    const Texts& t = texts();
    if (text.startsWith(t.loading))
        return; // the percentage: progress is reported from the byte counts
    m_lastMessage = text;
    ++m_events;
    if (text == t.notTarget)
        m_notTarget = true;
    m_reporter.message(*this, Cp932::decode(text));
    // A name lookup that fails ends the attempt without any state change.
    if ((text == t.domainNotFound || text == t.nameServerError) && m_phase == Phase::Resolve)
        QMetaObject::invokeMethod(
            this, [this] { failWithLastMessage(Phase::Resolve); }, Qt::QueuedConnection);
}

void DeviceRun::captureTable()
{
    const DisplayModel& m = m_parts->model;
    for (std::size_t i = 0; i < 5; ++i)
        m_table.texts[i] = m[kVersionLabels[i]].caption;
    m_table.active = m_parts->session->activeArea();
    m_table.running = m_parts->session->runningArea();
    m_table.valid = true;
}

void DeviceRun::onDeviceInfo()
{
    if (isFinished())
        return;
    ++m_events;
    captureTable();
    if (m_phase == Phase::Designate)
        QMetaObject::invokeMethod(this, &DeviceRun::afterDesignation, Qt::QueuedConnection);
}

void DeviceRun::afterAcceptance()
{
    using Command = CliOptions::Command;
    if (isFinished())
        return;
    const bool target = !m_notTarget;
    m_reporter.areaTable(*this, m_table, target, "connected");
    if (!target) {
        if (m_config.command == Command::Info)
            succeed(QStringLiteral("not a target device"));
        else
            fail(Phase::Info, Cp932::decode(texts().notTarget),
                 QStringLiteral("refused: not a target device"));
        return;
    }
    SessionController& s = *m_parts->session;
    if (s.sessionState() != SessionState::Ready) {
        failWithLastMessage(Phase::Info);
        return;
    }

    switch (m_config.command) {
    case Command::Info:
        succeed();
        return;
    case Command::VersionUp: {
        setPhase(Phase::Plan);
        m_plan = VersionUpPlan::decide(m_table.running, s.settings(), m_table.texts);
        const QString file = Cp932::decode(m_plan->fileName);
        const bool exists = m_plan->hasFile() && QFileInfo::exists(file);
        m_reporter.plan(*this, *m_plan, exists);
        if (!m_plan->hasFile()) {
            fail(Phase::Plan, {},
                 QStringLiteral("no program area is running (running area %1): no version-up to choose")
                     .arg(m_table.running));
            return;
        }
        if (m_config.dryRun) {
            if (!exists)
                fail(Phase::Plan, Cp932::decode(Cp932::lit(Msg::kFilePrefix) + m_plan->fileName +
                                                Cp932::lit(Msg::kMissingSuffix)));
            else if (m_plan->targetArea == 0)
                fail(Phase::Plan, QString::fromUtf8(Msg::kBadLoadFileName), file);
            else
                succeed(QStringLiteral("dry run: nothing sent"));
            return;
        }
        // The session's own choice has run: it holds the file and has asked for program area 1.
        if (s.loadStage() != 2 || !s.loadFileOpen()) {
            if (!m_parts->prompts.lastError().isEmpty())
                fail(Phase::Plan, m_parts->prompts.lastError());
            else if (exists)
                fail(Phase::Plan, Cp932::decode(Cp932::lit(Msg::kFilePrefix) + m_plan->fileName +
                                                Cp932::lit(Msg::kCannotOpenSuffix)));
            else
                failWithLastMessage(Phase::Plan);
            return;
        }
        setPhase(Phase::Designate);
        // The area change's answer may already be in (it was sent inside the acceptance step).
        if (m_parts->deboot.receipts() > m_acceptReceipts)
            QMetaObject::invokeMethod(this, &DeviceRun::afterDesignation, Qt::QueuedConnection);
        return;
    }
    case Command::Load: {
        QString reason;
        if (!s.chooseLoadFile(m_config.loadFile, &reason)) {
            fail(Phase::Info,
                 Cp932::decode(Cp932::lit(Msg::kFilePrefix) + Cp932::encode(m_config.loadFile) +
                               Cp932::lit(Msg::kCannotOpenSuffix)),
                 reason);
            return;
        }
        startLoad();
        return;
    }
    case Command::Activate:
        setPhase(Phase::Designate);
        s.designateArea(m_config.area);
        return;
    case Command::Reset:
        setPhase(Phase::Reset);
        s.CpuResetButtonClick(); // the prompt answers OK; nothing is awaited but the device's restart
        return;
    }
}

void DeviceRun::afterDesignation()
{
    if (isFinished() || m_phase != Phase::Designate)
        return;
    if (m_config.command == CliOptions::Command::Activate) {
        if (m_table.active == m_config.area)
            succeed(QStringLiteral("program area %1 designated").arg(m_config.area));
        else
            fail(Phase::Designate, {},
                 QStringLiteral("the device designates area %1 after the change to %2")
                     .arg(m_table.active)
                     .arg(m_config.area));
        return;
    }
    startLoad();
}

void DeviceRun::startLoad()
{
    SessionController& s = *m_parts->session;
    s.LoadButtonClick();
    // A refused start (a name that names no area, a file that cannot be opened) sends nothing.
    if (!isFinished() && s.sessionState() != SessionState::Transferring) {
        if (!m_parts->prompts.lastError().isEmpty())
            fail(m_phase, m_parts->prompts.lastError());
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
    if (m_phase == Phase::Reset) {
        succeed(); // the device restarted and closed the connection
        return;
    }
    if (m_notTarget)
        return; // afterAcceptance reports it
    failWithLastMessage(m_phase);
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
        return std::min(m_config.replyTimeoutMs, kResetWaitMs);
    case Phase::Transfer:
        // Before the first frame the device erases the area, which takes longer than a frame.
        return bytesSent() == 0 ? m_config.eraseTimeoutMs : m_config.replyTimeoutMs;
    default:
        return m_config.replyTimeoutMs;
    }
}

void DeviceRun::tick(qint64 nowMs)
{
    if (m_phase == Phase::Waiting || isFinished())
        return;
    m_parts->session->Timer1Timer(); // its 30 s bound before Ready; frames are never deferred here
    if (isFinished())
        return;
    const std::uint64_t a = activity();
    if (a != m_seenActivity) {
        m_seenActivity = a;
        m_waitSinceMs = nowMs;
        return;
    }
    const int limit = timeoutFor(m_phase);
    if (nowMs - m_waitSinceMs < limit)
        return;
    if (m_phase == Phase::Reset) {
        succeed(QStringLiteral("the device kept the connection open after the CPU reset"));
        return;
    }
    const bool connecting =
        m_phase == Phase::Resolve || m_phase == Phase::Connect || m_phase == Phase::LoadConnect;
    QString detail = m_phase == Phase::Resolve
                         ? QStringLiteral("no answer from the name server within %1 s").arg(seconds(limit))
                     : connecting ? QStringLiteral("no connection within %1 s").arg(seconds(limit))
                                  : QStringLiteral("no reply within %1 s").arg(seconds(limit));
    if (m_phase == Phase::Resolve && !m_parts->dns.lastErrorText().isEmpty())
        detail += QStringLiteral(" (%1)").arg(m_parts->dns.lastErrorText());
    fail(m_phase, QString::fromUtf8(Msg::kNoResponse), detail);
}

QString DeviceRun::socketDetail() const
{
    if (!m_parts)
        return {};
    const bool loadSide = m_phase >= Phase::LoadConnect;
    const QString text = (loadSide ? m_parts->deboot : m_parts->uty).failureText();
    return text;
}

void DeviceRun::failWithLastMessage(Phase phase)
{
    QString detail = socketDetail();
    if (phase == Phase::Transfer || phase == Phase::Finish) {
        const QString done = QStringLiteral("after %1 of %2 bytes sent").arg(bytesSent()).arg(bytesTotal());
        detail = detail.isEmpty() ? done : done + QLatin1String("; ") + detail;
    }
    fail(phase, m_lastMessage.isEmpty() ? QString() : Cp932::decode(m_lastMessage), detail);
}

qint64 DeviceRun::bytesSent() const
{
    return m_parts ? m_parts->session->bytesSent() : m_bytesSent;
}

qint64 DeviceRun::bytesTotal() const
{
    return m_parts ? m_parts->session->transferSize() : m_bytesTotal;
}

void DeviceRun::teardown()
{
    // Outside every socket handler: the session goes first, then the sockets close without events.
    if (m_parts) {
        m_bytesSent = m_parts->session->bytesSent();
        m_bytesTotal = m_parts->session->transferSize();
    }
    m_parts.reset();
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

void DeviceRun::fail(Phase phase, const QString& message, const QString& detail)
{
    if (isFinished())
        return;
    m_result.ok = false;
    m_result.phase = phase;
    m_result.message = message;
    m_result.detail = detail;
    m_phase = Phase::Done;
    m_reporter.finished(*this);
    QMetaObject::invokeMethod(this, &DeviceRun::teardown, Qt::QueuedConnection);
    emit finished(this);
}

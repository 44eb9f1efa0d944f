#include "protocol/SessionController.h"

#include "app/Cp932.h"
#include "connect/AddressEntry.h"
#include "protocol/DisplayModel.h"
#include "protocol/Messages.h"
#include "protocol/TraceText.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSession, "qb47ldx.session", QtWarningMsg)

const char* sessionStateName(SessionState s)
{
    switch (s) {
    case SessionState::Idle:
        return "Idle";
    case SessionState::UtyAwaitChallenge:
        return "UtyAwaitChallenge";
    case SessionState::UtyAwaitResult:
        return "UtyAwaitResult";
    case SessionState::UtyClosing:
        return "UtyClosing";
    case SessionState::LoadConnecting:
        return "LoadConnecting";
    case SessionState::LoadAwaitChallenge:
        return "LoadAwaitChallenge";
    case SessionState::LoadAwaitInfo:
        return "LoadAwaitInfo";
    case SessionState::Ready:
        return "Ready";
    case SessionState::Transferring:
        return "Transferring";
    case SessionState::Finishing:
        return "Finishing";
    }
    return "?";
}

namespace {

// VersionLabels: program area 1, program area 2, SSH, SSL, HTML; indexed by area number - 1.
constexpr El kVersionLabels[5] = {El::Ver1Label, El::Ver2Label, El::VerSLabel, El::VerLLabel, El::VerHLabel};
constexpr El kAreaLabels[5] = {El::Area1Label, El::Area2Label, El::AreaSLabel, El::AreaLLabel,
                               El::AreaHLabel};

QByteArray lit(const char* utf8)
{
    return Cp932::lit(utf8);
}

} // namespace

SessionController::SessionController(IAsyncSocket& utySocket, IAsyncSocket& debootClient, IDnsClient& dnsQry,
                                     OperatorPrompts& prompts, SessionOptions options, QObject* parent)
    : SessionController(nullptr, utySocket, debootClient, dnsQry, prompts, options, parent)
{
}

SessionController::SessionController(DisplayModel& model, IAsyncSocket& utySocket, IAsyncSocket& debootClient,
                                     IDnsClient& dnsQry, OperatorPrompts& prompts, SessionOptions options,
                                     QObject* parent)
    : SessionController(&model, utySocket, debootClient, dnsQry, prompts, options, parent)
{
}

SessionController::SessionController(DisplayModel* model, IAsyncSocket& utySocket, IAsyncSocket& debootClient,
                                     IDnsClient& dnsQry, OperatorPrompts& prompts, SessionOptions options,
                                     QObject* parent)
    : QObject(parent), m_model(model), m_uty(utySocket), m_deboot(debootClient), m_dns(dnsQry),
      m_prompts(prompts), m_options(options)
{
    if (!m_model) {
        m_ownModel = std::make_unique<DisplayModel>();
        m_model = m_ownModel.get();
    }
    m_versionLabelColour = Colours::clSkyBlue;
    m_uty.OnSessionConnected = [this](std::uint16_t e) { UtySocketSessionConnected(e); };
    m_uty.OnDataAvailable = [this](std::uint16_t e) { UtySocketDataAvailable(e); };
    m_uty.OnSessionClosed = [this](std::uint16_t e) { UtySocketSessionClosed(e); };
    m_uty.OnError = [this] { UtySocketError(); };
    m_deboot.OnSessionConnected = [this](std::uint16_t e) { DebootClientSessionConnected(e); };
    m_deboot.OnDataAvailable = [this](std::uint16_t e) { DebootClientDataAvailable(e); };
    m_deboot.OnSessionClosed = [this](std::uint16_t e) { DebootClientSessionClosed(e); };
    m_deboot.OnError = [this] { DebootClientError(); };
    m_dns.OnRequestDone = [this](std::uint16_t e) { DnsQryRequestDone(e); };

    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    m_clock = [started] { return started->elapsed(); };
    m_blockBuffer.resize(LoadPort::kFrameData);
    m_loadFile.setShared(m_options.shareLoadFile);
    m_pendingCommand.reserve(4 + LoadPort::kFrameData);

    if (m_options.runTimer) {
        m_timer = new QTimer(this);
        m_timer->setInterval(100);
        connect(m_timer, &QTimer::timeout, this, &SessionController::Timer1Timer);
        m_timer->start();
    }
}

SessionController::~SessionController()
{
    // The sockets may outlive us; no event of theirs may reach a destroyed controller.
    m_uty.OnSessionConnected = nullptr;
    m_uty.OnDataAvailable = nullptr;
    m_uty.OnSessionClosed = nullptr;
    m_uty.OnError = nullptr;
    m_deboot.OnSessionConnected = nullptr;
    m_deboot.OnDataAvailable = nullptr;
    m_deboot.OnSessionClosed = nullptr;
    m_deboot.OnError = nullptr;
    m_dns.OnRequestDone = nullptr;
}

void SessionController::connectNotify(const QMetaMethod& signal)
{
    // The per-frame signals go out once anybody has listened to one of them: an emission nobody hears
    // still runs Qt's signal machinery, on every frame. (Never reset: a later disconnect only costs.)
    if (signal == QMetaMethod::fromSignal(&SessionController::sent) ||
        signal == QMetaMethod::fromSignal(&SessionController::received) ||
        signal == QMetaMethod::fromSignal(&SessionController::progress))
        m_frameSignalsHeard = true;
    QObject::connectNotify(signal);
}

void SessionController::setClock(std::function<qint64()> nowMs)
{
    m_clock = std::move(nowMs);
}

// ---------------------------------------------------------------------------------------------------
// Start-up and end

void SessionController::FormCreate(const QString& settingsPath, const QString& workingDir)
{
    FormCreate(Settings::load(settingsPath), workingDir);
}

void SessionController::FormCreate(const Settings::Loaded& settings, const QString& workingDir)
{
    FormCreateFrom(settings.record, settings.place.path, workingDir);
    m_settingsFile = settings;
    if (settings.failed())
        queueError(QString::fromUtf8(Msg::kSettingsNotRead) + QLatin1Char('\n') + settings.reason);
}

void SessionController::FormCreateFrom(const SettingsRecord& settings, const QString& settingsPath,
                                       const QString& workingDir)
{
    m_loadMode = 0;
    m_loadStage = 0;
    m_settingsFile = Settings::given(settings, settingsPath);
    m_settings = settings;
    m_model->setText(El::CallAddrEdit, Cp932::decode(m_settings.ip));
    m_model->setText(El::DnsEdit, Cp932::decode(m_settings.dns));
    m_model->setText(El::PortEdit, Cp932::decode(m_settings.port));
    m_model->setText(El::Edit1, Cp932::decode(m_settings.id));
    m_model->setText(El::MaskEdit2, Cp932::decode(m_settings.pass));
    m_versionLabelColour = Colours::clSkyBlue;
    m_model->setCaption(El::MsgLabel, {});
    m_model->setVisible(El::MsgLabel, true);
    m_keyFilePath = Settings::keyFilePath(workingDir, m_settings.keyfile);
    for (El panel : {El::PanelStep1, El::PanelStep2, El::PanelStep3, El::PanelNetSet}) {
        m_model->setLeft(panel, 0);
        m_model->setTop(panel, 0);
        m_model->setVisible(panel, panel == El::PanelStep1);
    }
    ShowMsg(MsgId::SpecifyAddress);
}

void SessionController::setConnection(const ConnectionInput& input)
{
    m_model->setText(El::CallAddrEdit, input.address);
    if (input.user)
        m_model->setText(El::Edit1, *input.user);
    m_model->setText(El::MaskEdit2, input.password);
    if (input.loadPort)
        m_model->setText(El::PortEdit, *input.loadPort);
    if (input.dnsServer)
        m_model->setText(El::DnsEdit, *input.dnsServer);
}

void SessionController::setSnapshots(QHash<QString, std::shared_ptr<const ImageSnapshot>> snapshots)
{
    m_snapshots = std::move(snapshots);
}

bool SessionController::openLoadFile(const QString& fileName, QString* reason)
{
    const auto snap = m_snapshots.constFind(QFileInfo(fileName).absoluteFilePath());
    if (snap != m_snapshots.constEnd()) {
        m_loadFile.openSnapshot(*snap);
        return true;
    }
    return m_loadFile.open(fileName, reason);
}

void SessionController::FormShow()
{
    m_model->requestFocus(El::CallAddrEdit);
}

void SessionController::EndButtonClick()
{
    if (m_sessionActive)
        m_deboot.Close();
    emit closeRequested();
}

void SessionController::FormCloseQuery()
{
    if (m_sessionActive) {
        m_sessionActive = false;
        m_deboot.Close();
    }
}

void SessionController::BitBtnWithColor3Click()
{
    m_model->setVisible(El::PanelNetSet, true);
}

void SessionController::BitBtnWithColor6Click()
{
    m_model->setVisible(El::PanelNetSet, false);
}

void SessionController::BitBtn1Click()
{
    QByteArray lines;
    for (El label : kVersionLabels) {
        if (!lines.isEmpty())
            lines += '\n';
        lines += (*m_model)[label].caption;
    }
    m_model->setCaption(El::Memo1, lines);
}

// ---------------------------------------------------------------------------------------------------
// Shared operations

void SessionController::setState(SessionState state)
{
    if (state != m_state) {
        qCDebug(lcSession) << "state" << sessionStateName(m_state) << "->" << sessionStateName(state);
        // A message begun in one state is not finished in another.
        m_partialSocket = nullptr;
        stopQuietTimer();
    }
    m_state = state;
    const auto v = static_cast<int>(state);
    if (v >= 1 && v <= 6)
        armBound();
    else if (!m_lookupOutstanding)
        disarmBound();
    emit stateChanged(state);
}

void SessionController::ShowMsg(MsgId id, const QByteArray& text, const QString& detail)
{
    m_model->setCaption(El::MsgLabel, text);
    m_model->setVisible(El::MsgLabel, true);
    emit messageShown(text);
    emit sessionMessage(SessionMessage{id, text, detail});
}

void SessionController::ShowMsg(MsgId id)
{
    ShowMsg(id, lit(Msg::text(id)));
}

void SessionController::SendPending()
{
    if (m_pendingCommand.isEmpty())
        return;
    const bool loadPort = static_cast<int>(m_state) > 3;
    if (lcSession().isDebugEnabled() && !m_frameSignalsHeard)
        qCDebug(lcSession) << (loadPort ? "load >" : "uty >") << m_pendingCommand.size()
                           << TraceText::describe(loadPort, true, m_pendingCommand, 64).constData();
    // A new question starts a new answer: bytes held from before are never glued to it.
    if (m_partialSocket == (loadPort ? static_cast<const IAsyncSocket*>(&m_deboot) : &m_uty)) {
        qCDebug(lcSession) << "dropped" << m_rxLen << "byte(s) that came unasked";
        m_partialSocket = nullptr;
        stopQuietTimer();
    }
    if (m_frameSignalsHeard)
        emit sent(loadPort, m_pendingCommand);
    if (loadPort)
        m_deboot.SendStr(m_pendingCommand);
    else
        m_uty.SendStr(m_pendingCommand);
}

// The shortest message the device can send in the current state on this socket; 0 where any receipt
// is taken as it is.
int SessionController::shortestMessage(const IAsyncSocket& socket) const
{
    if (&socket == &m_uty) {
        if (m_state == SessionState::UtyAwaitChallenge)
            return Login::kChallengeSize;
        if (m_state == SessionState::UtyAwaitResult)
            return 8;
        return 0;
    }
    switch (m_state) {
    case SessionState::LoadAwaitChallenge:
        return LoadPort::kChallengeSize;
    case SessionState::LoadAwaitInfo:
    case SessionState::Ready:
    case SessionState::Finishing:
        return LoadPort::kFourAreaRecord;
    case SessionState::Transferring:
        if (m_awaitingReply)
            return 2;
        return m_restoreOutstanding ? LoadPort::kFourAreaRecord : 0;
    default:
        return 0;
    }
}

int SessionController::receive(IAsyncSocket& socket)
{
    const QByteArray data = socket.ReceiveStr();
    const bool loadPort = &socket == &m_deboot;
    if (m_partialSocket == &socket && data.isEmpty())
        return 0; // a piece held stays as it is
    if (m_partialSocket && m_partialSocket != &socket && !data.isEmpty()) {
        // The other socket's receipt takes RxBuf: the piece held there is gone.
        m_partialSocket = nullptr;
        stopQuietTimer();
    }
    // A message that came in pieces continues where the last piece ended; anything else starts afresh.
    const bool continuing = m_partialSocket == &socket && !data.isEmpty();
    const int base = continuing ? m_rxLen : 0;
    // What does not fit the buffer is dropped, never written past it.
    const int take = static_cast<int>(std::min<qsizetype>(data.size(), kMaxReceipt - base));
    if (take > 0)
        std::memcpy(m_rxBuf.data() + base, data.constData(), static_cast<size_t>(take));
    const int n = base + take;
    // Bytes behind the message read as zero, so a short record never shows an earlier receipt's bytes.
    if (m_rxLen > n)
        std::memset(m_rxBuf.data() + n, 0, static_cast<size_t>(m_rxLen - n));
    m_rxBuf[static_cast<size_t>(n)] = 0;
    m_rxLen = n;
    if (data.isEmpty())
        return 0;
    // A front end that traces the messages itself gets each line once.
    if (lcSession().isDebugEnabled() && !m_frameSignalsHeard)
        qCDebug(lcSession) << (loadPort ? "load <" : "uty <") << data.size()
                           << TraceText::describe(loadPort, false, data, 64).constData();
    if (m_frameSignalsHeard)
        emit received(loadPort,
                      QByteArrayView(data.constData(), std::min<qsizetype>(data.size(), kMaxReceipt)));

    if (messageComplete(socket, n)) {
        m_partialSocket = nullptr;
        stopQuietTimer();
        return n;
    }
    // The rest is on its way, or never comes: after a quiet time longer than a TCP retransmission the
    // message is taken as it stands (quietTimeout).
    m_partialSocket = &socket;
    m_quietArmed = true;
    m_quietDeadline = m_clock() + kQuietMs;
    return -1;
}

// Whether the n bytes in RxBuf are the whole message this state awaits on this socket, judged by what
// the bytes are, never by how TCP cut them.
bool SessionController::messageComplete(const IAsyncSocket& socket, int n) const
{
    const int shortest = shortestMessage(socket);
    if (shortest == 0 || n >= kMaxReceipt)
        return true;
    const bool loadPort = &socket == &m_deboot;
    if (loadPort && n == 2 && m_rxBuf[0] == 'N' && m_rxBuf[1] == 'G')
        return true; // a refusal is whole wherever it comes
    if (!loadPort && m_state == SessionState::UtyAwaitChallenge) {
        // A piece whose check bytes already fail can never become a challenge: refuse it at once.
        for (int i = 0; i < 4 && 4 + i < n; ++i) {
            if ((m_rxBuf[static_cast<size_t>(i)] ^ m_rxBuf[static_cast<size_t>(4 + i)]) != 0xFF)
                return true;
        }
    }
    if (shortest != LoadPort::kFourAreaRecord)
        return n >= shortest;
    // A five-area record may come in pieces of any size, a first piece of 130 bytes included: until the
    // device's form is known, only the whole of it, or the quiet time, ends the wait.
    return n >= (m_recordForm == RecordForm::Four ? LoadPort::kFourAreaRecord : LoadPort::kFiveAreaRecord);
}

// The form of a record of n bytes, by what the session knows of the device and by the bytes.
bool SessionController::fiveAreaRecord(int n) const
{
    if (n >= LoadPort::kFiveAreaRecord || m_recordForm == RecordForm::Five)
        return true;
    if (m_recordForm == RecordForm::Four || n < LoadPort::kFourAreaRecord)
        return false;
    // 130 to 179 bytes of a device whose form is not known yet: a four-area record carries its
    // designated and running area (0 to 2) at bytes 128 and 129, where a five-area record has text.
    return m_rxBuf[128] > 2 || m_rxBuf[129] > 2;
}

// A whole record shows the device's form; a short one teaches nothing.
void SessionController::learnRecordForm(int n)
{
    if (m_recordForm != RecordForm::Unknown)
        return;
    if (n >= LoadPort::kFiveAreaRecord)
        m_recordForm = RecordForm::Five;
    else if (n >= LoadPort::kFourAreaRecord && !fiveAreaRecord(n))
        m_recordForm = RecordForm::Four;
}

void SessionController::stopQuietTimer()
{
    m_quietArmed = false;
}

// Nothing more came of a message begun in pieces: take it as it stands and let the state's own rule
// judge it (a short challenge is the wrong peer, a short record is shown as it is, a short answer to the
// end marker is a load error).
void SessionController::quietTimeout()
{
    m_quietArmed = false;
    const IAsyncSocket* socket = std::exchange(m_partialSocket, nullptr);
    if (socket == &m_deboot)
        dispatchLoad(m_rxLen);
    else if (socket == &m_uty)
        dispatchUtility(m_rxLen);
}

void SessionController::releaseLoadFile()
{
    if (m_loadFile.isOpen())
        m_loadFile.release();
}

// The resets that run when the utility or the load connection closes (in every state but UtyClosing).
// The load connection's reset also takes down the area display and the commands that need it.
void SessionController::closeReset(bool loadConnection)
{
    if (m_state != SessionState::Idle)
        ShowMsg(MsgId::Disconnected);
    m_model->setEnabled(El::ConnectButton, true);
    m_model->setEnabled(El::DisconnectButton, false);
    m_model->setVisible(El::AreaImage, false);
    for (El label : {El::Ver1Label, El::Ver2Label, El::VerSLabel, El::VerHLabel})
        m_model->setColour(label, m_versionLabelColour);
    if (loadConnection) {
        for (El label :
             {El::Area1Label, El::Area2Label, El::AreaSLabel, El::AreaHLabel, El::Ver1Label, El::Ver2Label,
              El::VerSLabel, El::VerLLabel, El::Active1Label, El::Active2Label, El::Run1Label, El::Run2Label})
            m_model->setVisible(label, false);
        m_model->setEnabled(El::ActiveChngButton, false);
        m_model->setEnabled(El::CpuResetButton, false);
        m_model->setVisible(El::ActiveList, false);
    }
    // 転送開始 must not stay pressable on a closed connection, and no deferred frame may go out later.
    m_model->setEnabled(El::LoadButton, false);
    m_loadButtonHeld = false;
    m_sendOnTick = false;
    m_awaitingReply = false;
    const bool loadLost = m_loadInFlight && loadConnection;
    setState(SessionState::Idle);
    releaseLoadFile();
    if (loadLost)
        endLoad(LoadEnd::ConnectionLost, QStringLiteral("the connection ended during the load"));
    if (m_restoreOutstanding && loadConnection) {
        // The area change that was to undo the designation got no answer.
        m_restoreOutstanding = false;
        ShowMsg(m_restoreArea == 1 ? MsgId::HalfWritten1 : MsgId::HalfWritten2);
        emit designationSettled(Designation::HalfWritten, m_restoreArea);
    }
    backToStep1();
}

// Step 2 has no 接続: a session that ends there goes back to step 1, so "disconnect and transfer again"
// can be followed. The final panel stays.
void SessionController::backToStep1()
{
    if (!(*m_model)[El::PanelStep2].visible)
        return;
    m_model->setVisible(El::PanelStep2, false);
    m_model->setVisible(El::PanelStep1, true);
}

void SessionController::DisconnectButtonClick()
{
    ShowMsg(MsgId::Disconnected);
    m_model->setEnabled(El::ConnectButton, true);
    m_model->setEnabled(El::SelectButton, true);
    m_model->setVisible(El::AreaImage, false);
    m_sessionActive = false;
    m_sendOnTick = false;
    m_deboot.Close();
    m_model->setEnabled(El::DisconnectButton, false);
    m_model->setEnabled(El::LoadButton, false);
    for (El label : kAreaLabels)
        m_model->setVisible(label, false);
    for (El label : kVersionLabels)
        m_model->setVisible(label, false);
    for (El label : {El::Active1Label, El::Active2Label, El::Run1Label, El::Run2Label})
        m_model->setVisible(label, false);
    m_model->setEnabled(El::ActiveChngButton, false);
    m_model->setEnabled(El::CpuResetButton, false);
    m_model->setVisible(El::ActiveList, false);
    m_loadButtonHeld = false;
    backToStep1();
}

void SessionController::Timer1Timer()
{
    if (m_sendOnTick) {
        m_sendOnTick = false;
        // A deferred frame belongs to the transfer that deferred it and to nothing else.
        if (m_state == SessionState::Transferring) {
            m_awaitingReply = true;
            SendPending();
        }
    }
    if (m_quietArmed && m_clock() >= m_quietDeadline)
        quietTimeout();
    if (m_boundArmed && m_clock() >= m_deadline)
        responseTimeout();
}

void SessionController::armBound()
{
    m_boundArmed = true;
    m_deadline = m_clock() + m_options.responseBoundMs;
}

void SessionController::disarmBound()
{
    m_boundArmed = false;
}

void SessionController::responseTimeout()
{
    qCDebug(lcSession) << "no response within" << m_options.responseBoundMs << "ms in"
                       << sessionStateName(m_state);
    m_lookupOutstanding = false;
    disarmBound();
    setState(SessionState::Idle);
    m_dns.Cancel();
    m_uty.Close();
    m_deboot.Close();
    m_sessionActive = false;
    ShowMsg(MsgId::NoResponse);
    m_model->setEnabled(El::ConnectButton, true);
    m_model->setEnabled(El::DisconnectButton, false);
}

void SessionController::queueError(const QString& text)
{
    // The error box is modal: it must never open inside a socket handler.
    m_pendingErrors.append(text);
    if (m_pendingErrors.size() == 1) {
        QTimer::singleShot(0, this, [this] {
            const QStringList errors = std::exchange(m_pendingErrors, {});
            for (const QString& e : errors)
                m_prompts.showError(e);
        });
    }
}

QByteArray SessionController::fieldBytes(El e, bool* ok) const
{
    return Cp932::encode((*m_model)[e].text, ok);
}

QByteArray SessionController::fileMessage(MsgId id, const QString& fileName) const
{
    return lit(Msg::kFilePrefix) + Cp932::encode(fileName) + lit(Msg::text(id));
}

// ---------------------------------------------------------------------------------------------------
// Connection start

void SessionController::ConnectButtonClick()
{
    bool ok = true;
    for (El field : {El::CallAddrEdit, El::Edit1, El::MaskEdit2, El::PortEdit, El::DnsEdit}) {
        bool fieldOk = true;
        fieldBytes(field, &fieldOk);
        ok = ok && fieldOk;
    }
    if (!ok) {
        ShowMsg(MsgId::BadCharacter);
        return;
    }
    m_model->setText(El::PwEdit,
                     (*m_model)[El::MaskEdit2].text + QLatin1Char('@') + (*m_model)[El::Edit1].text);
    // What was learnt of a device's record form holds for that device only.
    const QString address = (*m_model)[El::CallAddrEdit].text;
    const QString learntAt = std::exchange(m_formAddress, address);
    if (!learntAt.isEmpty() && address != learntAt)
        m_recordForm = RecordForm::Unknown;
    RpcConnect();
}

void SessionController::RpcConnect()
{
    setState(SessionState::Idle);
    // 接続 is enabled again by the disconnect operation while a login goes on (states 1 to 3), so an
    // earlier session's connections can still be open here. They end now, silently (the state is Idle):
    // their late events must not act on the new session, and nothing of ours may go out on them.
    m_uty.Close();
    m_deboot.Close();
    ShowMsg(MsgId::Connecting);
    const QByteArray dnsServer = fieldBytes(El::DnsEdit, nullptr);
    const AddressEntry entry = checkAddressEntry(fieldBytes(El::CallAddrEdit, nullptr), dnsServer);
    const QByteArray& host = entry.host;
    if (entry.problem == AddressProblem::PortWrong) {
        ShowMsg(MsgId::PortWrong);
        return;
    }
    m_utilityPort = entry.port == 0 ? 9000 : entry.port;
    m_deboot.setPort((*m_model)[El::PortEdit].text);

    if (entry.hostName) {
        if (entry.problem == AddressProblem::NameServerAddrWrong) {
            ShowMsg(MsgId::NameServerAddrWrong);
            return;
        }
        m_dns.setAddr(QString::fromLatin1(dnsServer));
        bool refused = false;
        m_dns.LookupHost(host, &refused);
        if (refused) {
            ShowMsg(MsgId::DomainNotFound);
            return;
        }
        m_model->setEnabled(El::ConnectButton, false);
        m_model->setEnabled(El::DisconnectButton, true);
        m_uty.setPort(QString::number(m_utilityPort));
        m_lookupOutstanding = true;
        armBound();
        return;
    }

    if (entry.problem == AddressProblem::NotValidIp) {
        ShowMsg(MsgId::NotValidIp);
        return;
    }
    m_model->setEnabled(El::ConnectButton, false);
    m_model->setEnabled(El::DisconnectButton, true);
    m_deboot.setAddr(QString::fromLatin1(host));
    m_uty.setAddr(QString::fromLatin1(host));
    m_uty.setPort(QString::number(m_utilityPort));
    armBound();
    if (startConnect(m_uty))
        m_sessionActive = true;
}

bool SessionController::startConnect(IAsyncSocket& socket)
{
    m_connectCall = &socket;
    m_connectRefused = false;
    socket.Connect();
    m_connectCall = nullptr;
    if (!m_connectRefused)
        return true;
    m_connectRefused = false;
    connectFailed(socket);
    return false;
}

// The system refused a connect at once (no route, no descriptor left, ...): no event will follow, so
// the attempt ends now, with the system's reason, instead of when the wait bound runs out.
void SessionController::connectFailed(IAsyncSocket& socket)
{
    const int code = socket.LastError();
    const QString text = socket.lastErrorText();
    qCDebug(lcSession) << "connect failed at once:" << text;
    DisconnectButtonClick(); // an error on either client; closes the load client (load-close reset)
    // Idle also where no close event came (no socket was made), so every front end sees the end. A
    // utility client left open without a connection then ends silently.
    m_lookupOutstanding = false;
    setState(SessionState::Idle);
    m_uty.Close();
    disarmBound();
    showWithReason(MsgId::ConnectFailed, code, text);
}

// A fixed text with the system's reason behind it: the description of the error code, else the
// failure's own text (a port the socket cannot resolve, for one).
void SessionController::showWithReason(MsgId id, int code, const QString& text)
{
    QByteArray shown = lit(Msg::text(id));
    QByteArray reason;
    if (code > 0) {
        const char* description = strerrordesc_np(code);
        reason = description ? QByteArray(description) : "error " + QByteArray::number(code);
    } else if (!text.isEmpty()) {
        reason = Cp932::encode(QString(text).replace(QLatin1String("\r\n"), QLatin1String(": ")));
    }
    if (!reason.isEmpty())
        shown += " (" + reason + ")";
    ShowMsg(id, shown);
}

void SessionController::DnsQryRequestDone(std::uint16_t error)
{
    if (!m_lookupOutstanding)
        return; // dropped by a time-out
    m_lookupOutstanding = false;
    if (error != 0) {
        // The name server cannot be asked (its port refused, no route): say so now, with the reason,
        // rather than leave the connecting look until the wait bound runs out.
        disarmBound();
        showWithReason(MsgId::NameServerError, error, {});
        m_model->setEnabled(El::ConnectButton, true);
        m_model->setEnabled(El::DisconnectButton, false);
        return;
    }
    const std::uint8_t rcode = m_dns.ReplyCode();
    if (rcode == 0 && m_dns.ResultAddressCount() > 0) {
        const std::uint32_t a = m_dns.ResultAddress(0); // network byte order
        const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
        const QString dotted = QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
        m_deboot.setAddr(dotted);
        m_uty.setAddr(dotted);
        m_uty.setPort(QString::number(m_utilityPort));
        armBound();
        startConnect(m_uty);
        return;
    }
    disarmBound();
    // An answer without an address is "not found": never connect to 0.0.0.0 or to an earlier answer.
    ShowMsg(rcode == 0 || rcode == 3 ? MsgId::DomainNotFound : MsgId::NameServerError);
    m_model->setEnabled(El::ConnectButton, true);
    m_model->setEnabled(El::DisconnectButton, false);
}

// ---------------------------------------------------------------------------------------------------
// Utility port

void SessionController::UtySocketSessionConnected(std::uint16_t)
{
    if (m_state == SessionState::Idle)
        setState(SessionState::UtyAwaitChallenge);
}

void SessionController::UtySocketSessionClosed(std::uint16_t)
{
    if (m_state == SessionState::UtyClosing) {
        setState(SessionState::LoadConnecting);
        startConnect(m_deboot);
        return;
    }
    closeReset(false);
}

void SessionController::UtySocketError()
{
    if (m_connectCall == &m_uty) {
        m_connectRefused = true; // handled once Connect has returned
        return;
    }
    DisconnectButtonClick();
}

void SessionController::UtySocketDataAvailable(std::uint16_t)
{
    const int n = receive(m_uty);
    if (n == 0) {
        DisconnectButtonClick();
        return;
    }
    if (n < 0)
        return; // the rest of the message is on its way
    dispatchUtility(n);
}

void SessionController::dispatchUtility(int n)
{
    m_model->setText(El::PwEdit,
                     (*m_model)[El::MaskEdit2].text + QLatin1Char('@') + (*m_model)[El::Edit1].text);
    switch (m_state) {
    case SessionState::UtyAwaitChallenge:
        challengeSteps(n);
        break;
    case SessionState::UtyAwaitResult:
        resultSteps(n);
        break;
    default:
        refuseUtility(MsgId::WrongPeer);
        break;
    }
}

void SessionController::refuseUtility(MsgId text, const QString& detail)
{
    ShowMsg(text, lit(Msg::text(text)), detail);
    setState(SessionState::Idle);
    m_uty.Close();
}

void SessionController::challengeSteps(int n)
{
    const auto challenge =
        Login::checkChallenge(QByteArrayView(reinterpret_cast<const char*>(m_rxBuf.data()), n));
    if (!challenge) {
        refuseUtility(MsgId::WrongPeer);
        return;
    }
    m_loginNonce = challenge->nonce;
    m_loginRandom = Login::drawLoginRandom(m_login.rng, challenge->nonce[3]);
    const int bits = challenge->keyModeBits();
    if (bits != 3)
        m_login.keyMode = bits;
    if (m_login.keyMode == 1 && !QFileInfo::exists(m_keyFilePath)) {
        refuseUtility(MsgId::NoKeyFile);
        return;
    }
    if (m_login.keyMode == 2 && !QFileInfo::exists(m_keyFilePath)) {
        refuseUtility(MsgId::NoKeyCode);
        return;
    }
    m_sendUserId = challenge->sendUserId();
    setState(SessionState::UtyAwaitResult);
    SendPassword();
}

namespace {

// The key file's first 16 bytes (bytes a short file lacks count as zero). Non-blocking, and only a
// regular file: a FIFO or a device in its place would otherwise stall the event thread at the open or
// the read, for ever.
enum class KeyRead
{
    Ok,
    Missing,  // cannot be opened or read
    NotAFile, // something other than a regular file
};

KeyRead readKeyFile(const QString& path, Login::Bytes16* out)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        qCDebug(lcSession) << "key file" << path << "cannot be opened:" << std::strerror(errno);
        return KeyRead::Missing;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        qCDebug(lcSession) << "key file" << path << "is not a regular file";
        return KeyRead::NotAFile;
    }
    *out = {};
    ssize_t got = 0;
    while (got < 16) {
        const ssize_t n = ::read(fd, out->data() + got, static_cast<size_t>(16 - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                got = -1;
            break;
        }
        got += n;
    }
    ::close(fd);
    return got < 0 ? KeyRead::Missing : KeyRead::Ok;
}

} // namespace

void SessionController::SendPassword()
{
    bool ok = true;
    const QByteArray credential = fieldBytes(El::PwEdit, &ok);
    if (!ok) {
        refuseUtility(MsgId::BadCharacter);
        return;
    }
    if (m_sendUserId && (*m_model)[El::MaskEdit2].text.contains(QLatin1Char('@'))) {
        // The user-ID login separates password and user name at the first "@": a password that holds
        // one would reach the device cut in two.
        refuseUtility(
            MsgId::BadCharacter,
            QStringLiteral("the password holds \"@\", which the device's login with a user ID takes as "
                           "the end of the password"));
        return;
    }
    QByteArray password, userId;
    Login::splitCredential(credential, m_sendUserId, &password, &userId);
    QByteArray record;
    const std::optional<QByteArray> uid = m_sendUserId ? std::optional<QByteArray>(userId) : std::nullopt;
    if (Login::buildRecord(m_loginNonce, password, uid, m_loginRandom, &record) != Login::RecordError::None) {
        refuseUtility(MsgId::TooLong);
        return;
    }
    if (m_login.keyMode == 0) {
        m_pendingCommand = record;
        SendPending();
        return;
    }
    QByteArray keyPart;
    if (!buildKeyPart(&keyPart))
        return;
    m_pendingCommand = record + keyPart;
    SendPending();
}

bool SessionController::buildKeyPart(QByteArray* keyPart)
{
    Login::Bytes16 fileBytes{};
    switch (readKeyFile(m_keyFilePath, &fileBytes)) {
    case KeyRead::Ok:
        break;
    case KeyRead::Missing:
        refuseUtility(m_login.keyMode == 1 ? MsgId::NoKeyFile : MsgId::NoKeyCode);
        return false;
    case KeyRead::NotAFile:
        refuseUtility(m_login.keyMode == 1 ? MsgId::KeyFileInvalid : MsgId::NoKeyCode);
        return false;
    }
    const Login::Bytes16 unchained = Login::unchainKey(fileBytes);
    if (m_login.keyMode != 1) {
        *keyPart = Login::keyPartMode2(unchained);
        return true;
    }
    Login::Bytes16 letters{};
    if (!Login::keyLetters(unchained, &letters)) {
        refuseUtility(MsgId::KeyFileInvalid);
        return false;
    }
    *keyPart = Login::keyPartMode1(m_loginNonce, letters);
    return true;
}

void SessionController::resultSteps(int n)
{
    const auto result = Login::readResult(QByteArrayView(reinterpret_cast<const char*>(m_rxBuf.data()), n));
    if (!result) {
        refuseUtility(MsgId::WrongPeer);
        return;
    }
    switch (*result) {
    case Login::Result::PasswordWrong:
        refuseUtility(MsgId::PasswordWrong);
        return;
    case Login::Result::KeyWrong:
        refuseUtility(MsgId::KeyWrong);
        return;
    case Login::Result::NoAccess:
        refuseUtility(MsgId::NoAccess);
        return;
    case Login::Result::Accepted:
        setState(SessionState::UtyClosing);
        m_uty.Close(); // its closed handler opens the load port at once
        return;
    }
}

// ---------------------------------------------------------------------------------------------------
// Load port

void SessionController::DebootClientSessionConnected(std::uint16_t)
{
    if (m_state == SessionState::Idle) {
        setState(SessionState::UtyAwaitChallenge);
    } else if (m_state == SessionState::LoadConnecting) {
        m_blockCounter = 0;
        m_fileEnded = false;
        setState(SessionState::LoadAwaitChallenge);
    }
}

void SessionController::DebootClientSessionClosed(std::uint16_t)
{
    if (m_state == SessionState::UtyClosing) {
        setState(SessionState::LoadConnecting);
        m_deboot.setPort(QStringLiteral("9100"));
        startConnect(m_deboot);
        return;
    }
    closeReset(true);
}

void SessionController::DebootClientError()
{
    if (m_connectCall == &m_deboot) {
        m_connectRefused = true; // handled once Connect has returned
        return;
    }
    DisconnectButtonClick();
}

void SessionController::DebootClientDataAvailable(std::uint16_t)
{
    const int n = receive(m_deboot);
    if (n <= 0)
        return;
    dispatchLoad(n);
}

void SessionController::dispatchLoad(int n)
{
    switch (m_state) {
    case SessionState::Idle:
    case SessionState::UtyAwaitChallenge:
    case SessionState::UtyAwaitResult:
    case SessionState::UtyClosing:
    case SessionState::LoadConnecting:
        ShowMsg(MsgId::WrongPeer0);
        setState(SessionState::Idle);
        m_deboot.Close();
        break;
    case SessionState::LoadAwaitChallenge:
        loadChallengeSteps(n);
        break;
    case SessionState::LoadAwaitInfo:
        acceptanceStep(n);
        break;
    case SessionState::Ready:
        m_model->setVisible(El::AreaImage, false);
        DIspArea(n);
        // The answer to an area change: 転送開始 may go again.
        if (std::exchange(m_loadButtonHeld, false))
            m_model->setEnabled(El::LoadButton, true);
        break;
    case SessionState::Transferring:
        replyCheck(n);
        break;
    case SessionState::Finishing:
        completion(n);
        break;
    }
}

void SessionController::loadChallengeSteps(int n)
{
    // A challenge shorter than 8 bytes is refused like a broken one: stale bytes are never read.
    const QByteArrayView challenge(reinterpret_cast<const char*>(m_rxBuf.data()), n);
    if (n < LoadPort::kChallengeSize || !LoadPort::checkChallenge(challenge)) {
        ShowMsg(MsgId::WrongPeer0);
        setState(SessionState::Idle);
        m_deboot.Close();
        return;
    }
    m_pendingCommand = LoadPort::digest(challenge.first(LoadPort::kChallengeSize));
    setState(SessionState::LoadAwaitInfo);
    SendPending();
}

void SessionController::DIspArea(int n, RecordCause cause)
{
    for (El label : kAreaLabels)
        m_model->setVisible(label, true);
    for (El label : kVersionLabels) {
        m_model->setVisible(label, true);
        m_model->setTransparent(label, false);
    }
    const bool five = fiveAreaRecord(n);
    learnRecordForm(n);
    const LoadPort::DeviceRecord record = LoadPort::readDeviceRecord(rxBuf(), n, five);
    for (int i = 0; i < 5; ++i) {
        if (record.texts[static_cast<size_t>(i)])
            m_model->setCaption(kVersionLabels[i], *record.texts[static_cast<size_t>(i)]);
    }
    m_activeArea = record.activeArea;
    m_runningArea = record.runningArea;
    auto marks = [this](std::uint8_t area, El first, El second) {
        if (area == 0) {
            m_model->setVisible(first, false);
            m_model->setVisible(second, false);
        } else if (area == 1) {
            m_model->setVisible(first, true);
            m_model->setVisible(second, false);
        } else if (area == 2) {
            m_model->setVisible(first, false);
            m_model->setVisible(second, true);
        }
    };
    marks(m_activeArea, El::Active1Label, El::Active2Label);
    marks(m_runningArea, El::Run1Label, El::Run2Label);
    if (m_rxBuf[0] != 0 || m_rxBuf[32] != 0)
        m_model->setEnabled(El::ActiveChngButton, true);
    m_lastRecord.areas = record.fiveArea ? 5 : 4;
    m_lastRecord.length = n;
    m_lastRecord.texts = record.texts;
    m_lastRecord.designated = record.activeArea;
    m_lastRecord.running = record.runningArea;
    emit deviceInfoShown();
    emit deviceRecord(m_lastRecord, cause);
}

void SessionController::acceptanceStep(int n)
{
    m_designateAfterLoad = 0;
    m_designating = false;
    DIspArea(n, RecordCause::Acceptance);
    ShowMsg(MsgId::Connected);
    if (m_options.saveSettings && !m_settingsFile.failed()) {
        const SavedKeys keys{fieldBytes(El::CallAddrEdit, nullptr), fieldBytes(El::DnsEdit, nullptr),
                             fieldBytes(El::PortEdit, nullptr), fieldBytes(El::Edit1, nullptr),
                             fieldBytes(El::MaskEdit2, nullptr)};
        QString reason;
        if (!Settings::iniSave(m_settingsFile, keys, &reason))
            queueError(QString::fromUtf8(Msg::kSettingsNotSaved) + QLatin1Char('\n') + reason);
    }
    setState(SessionState::Ready);
    const QByteArray& check = m_settings.check;
    Acceptance acceptance;
    acceptance.record = m_lastRecord;
    acceptance.checkWord = check;
    if (check.isEmpty() || !(*m_model)[El::Ver1Label].caption.contains(check)) {
        ShowMsg(MsgId::NotTarget);
        emit accepted(acceptance);
        // Step 1 has no disconnect button: end the load connection here so 接続 works again.
        setState(SessionState::Idle);
        m_deboot.Close();
        return;
    }
    if (!m_loadFileName.isEmpty())
        m_model->setEnabled(El::LoadButton, true);
    m_model->setEnabled(El::CpuResetButton, true);
    acceptance.target = true;
    if (m_options.autoVersionUp) {
        versionUpPreparation();
        acceptance.prepared = true;
        acceptance.plan = m_plan;
        acceptance.fileHeld = m_plan.hasFile() && m_loadFile.isOpen() && m_loadStage == 2;
    }
    m_model->setVisible(El::PanelStep1, false);
    m_model->setVisible(El::PanelStep2, true);
    emit accepted(acceptance);
}

// ---------------------------------------------------------------------------------------------------
// Load files

bool SessionController::FileLoad(const QByteArray& name, QString* reason)
{
    const QString fileName = Cp932::decode(name);
    releaseLoadFile();
    if (!openLoadFile(fileName, reason))
        return false;
    m_model->setEnabled(El::LoadButton, true);
    m_loadFileName = fileName;
    m_model->setCaption(El::InputFileNameLabel, name);
    m_model->setVisible(El::InputFileNameLabel, true);
    return true;
}

bool SessionController::chooseLoadFile(const QString& fileName, QString* reason)
{
    if (!QFileInfo::exists(fileName)) {
        if (reason)
            *reason = QStringLiteral("no such file");
        return false;
    }
    return FileLoad(Cp932::encode(fileName), reason);
}

void SessionController::SelectButtonClick()
{
    m_model->setVisible(El::InputFileNameLabel, false);
    releaseLoadFile();
    const std::optional<QString> chosen = m_prompts.chooseLoadFile(QString::fromUtf8(Msg::kFileFilter));
    if (!chosen)
        return;
    m_loadFileName = *chosen;
    m_model->setCaption(El::InputFileNameLabel, Cp932::encode(*chosen));
    m_model->setVisible(El::InputFileNameLabel, true);
    QString reason;
    if (!openLoadFile(m_loadFileName, &reason)) {
        m_prompts.showError(Cp932::decode(fileMessage(MsgId::FileCannotOpen, m_loadFileName)));
        return;
    }
    if (m_state == SessionState::Ready && !m_loadButtonHeld)
        m_model->setEnabled(El::LoadButton, true);
}

// ---------------------------------------------------------------------------------------------------
// Transfer

void SessionController::LoadButtonClick()
{
    // Checks first: a refused start leaves the display, the buttons and the state untouched.
    const int area = LoadPort::targetArea(Cp932::encode(m_loadFileName));
    if (area == 0) {
        ShowMsg(MsgId::BadLoadFileName);
        return;
    }
    // The operator chose a name: a file replaced under it since the choice is the one to send.
    if (m_loadFile.isOpen() && !m_loadFile.pathStillNamesHeldFile())
        releaseLoadFile();
    QString reason;
    if (!m_loadFile.isOpen() && !openLoadFile(m_loadFileName, &reason)) {
        m_prompts.showError(Cp932::decode(fileMessage(MsgId::FileCannotOpen, m_loadFileName)));
        return;
    }
    // The transfer is pinned to the file as it stands now: its identity, its size, its bytes.
    if (!m_loadFile.restart(&reason)) {
        releaseLoadFile();
        m_prompts.showError(Cp932::decode(fileMessage(MsgId::FileCannotOpen, m_loadFileName)));
        return;
    }
    m_restoreOutstanding = false;
    m_designated = false;
    m_targetArea = area;
    m_startCode = LoadPort::startCode(area);
    const El target = kVersionLabels[area - 1];
    m_model->setColour(target, Colours::clYellow);
    m_model->setVisible(target, true);
    ShowMsg(MsgId::StartingLoad);
    for (El button : {El::LoadButton, El::SelectButton, El::ActiveChngButton, El::CpuResetButton})
        m_model->setEnabled(button, false);
    m_fileEnded = false;
    m_fileSize = m_loadFile.size();
    m_fullBlocks = m_fileSize / LoadPort::kFrameData;
    m_blockCounter = 0;
    m_lastPercent = -1;
    m_bytesSent = 0;
    m_sendOnTick = false;
    m_model->setTransparent(target, true);
    m_model->setCaption(target, {});
    m_model->setTop(El::AreaImage, (*m_model)[target].top);
    m_model->setHeight(El::AreaImage, (*m_model)[El::Ver1Label].height);
    m_model->setVisible(El::AreaImage, true);
    m_model->fillImage(0, (*m_model)[El::AreaImage].width, Colours::clYellow);
    setState(SessionState::Transferring);
    m_loadImage = LoadImage{m_loadFile.path(), area, m_fileSize};
    m_sentSha256.clear();
    m_loadInFlight = true;
    emit loadStarted(m_loadImage);
    m_pendingCommand = LoadPort::startCommand(m_startCode);
    m_awaitingReply = true;
    SendPending();
}

void SessionController::SendData()
{
    for (;;) {
        if (m_fileEnded) {
            sendEndMarker();
            return;
        }
        const std::int64_t n = m_loadFile.read(m_blockBuffer.data(), LoadPort::kFrameData);
        if (n < 0) {
            // Never send what could not be read, nor bytes of another version of the file.
            if (m_loadFile.lastError() == LoadFile::ReadError::System)
                loadError(LoadEnd::ReadFailed, QStringLiteral("the file could not be read"));
            else
                imageChanged(m_loadFile.lastError() == LoadFile::ReadError::Grew
                                 ? QStringLiteral("the file grew while it was being sent")
                                 : QStringLiteral("the file became shorter while it was being sent"));
            return;
        }
        if (n < LoadPort::kFrameData)
            m_fileEnded = true;
        if (n == 0)
            continue;
        ++m_blockCounter;
        m_bytesSent += n;
        // 64-bit and capped: a file of a few blocks plus a remainder must not show more than 100 %.
        const std::int64_t p =
            m_fullBlocks == 0
                ? 100
                : std::min<std::int64_t>(100, std::int64_t(m_blockCounter) * 100 / m_fullBlocks);
        LoadPort::buildFrame(static_cast<std::uint32_t>(m_blockCounter),
                             QByteArrayView(m_blockBuffer.constData(), n), &m_pendingCommand);
        if (m_frameSignalsHeard)
            emit progress(m_bytesSent, m_fileSize);
        // A frame that changes the percentage shown waits for the next tick, so the window can repaint.
        if (p != m_lastPercent) {
            showPercent(p);
            if (m_options.deferFrames) {
                m_sendOnTick = true;
                return;
            }
        }
        m_awaitingReply = true;
        SendPending();
        return;
    }
}

void SessionController::sendEndMarker()
{
    // The end marker makes the device keep what it got: only for the file fixed at the start.
    QString changed;
    if (!m_loadFile.verifyUnchanged(&changed)) {
        imageChanged(changed);
        return;
    }
    m_sentSha256 = m_loadFile.sha256();
    setState(SessionState::Finishing);
    releaseLoadFile();
    m_pendingCommand = LoadPort::endMarker();
    m_awaitingReply = false;
    SendPending();
}

void SessionController::showPercent(std::int64_t p)
{
    const std::int64_t previous = m_lastPercent;
    m_lastPercent = p;
    const std::int64_t w = (*m_model)[El::AreaImage].width;
    // Paint from the previous percentage up to the new one, so a jump leaves no yellow gap.
    const std::int64_t left = previous < 0 ? 0 : (w * previous) / 100;
    m_model->fillImage(static_cast<int>(left), static_cast<int>((w * p) / 100), m_versionLabelColour);
    static const QByteArray loading = lit(Msg::kLoading); // converted once, not at every percent
    const QByteArray text = loading + QByteArray::number(p) + '%';
    m_model->setCaption(El::MsgLabel, text);
    emit messageShown(text);
}

void SessionController::replyCheck(int n)
{
    if (m_restoreOutstanding && !m_awaitingReply) {
        settleRestore(n);
        return;
    }
    // Only a reply that is due moves the transfer: after a load error, or while a frame still waits
    // for its tick, a receipt never leads to another frame.
    if (!m_awaitingReply)
        return;
    m_awaitingReply = false;
    if (LoadPort::isOk(rxBuf()))
        SendData();
    else
        loadError();
}

void SessionController::loadError(LoadEnd end, const QString& detail,
                                  const std::optional<SessionMessage>& shown)
{
    if (shown)
        ShowMsg(shown->id, shown->text);
    else
        ShowMsg(MsgId::LoadError);
    m_model->setEnabled(El::LoadButton, true);
    m_model->setEnabled(El::SelectButton, true);
    m_model->setEnabled(El::CpuResetButton, true);
    releaseLoadFile();
    m_sendOnTick = false;
    m_awaitingReply = false;
    if (m_state != SessionState::Transferring)
        setState(SessionState::Transferring);
    endLoad(end, detail);
    emit loadFailed();
}

void SessionController::imageChanged(const QString& detail)
{
    // The message line names the file, so the operator knows which one to look at.
    loadError(LoadEnd::ImageChanged, detail,
              SessionMessage{MsgId::FileChanged, fileMessage(MsgId::FileChanged, m_loadImage.path), {}});
}

void SessionController::endLoad(LoadEnd end, const QString& detail)
{
    if (!m_loadInFlight)
        return;
    m_loadInFlight = false;
    LoadOutcome outcome;
    outcome.end = end;
    outcome.detail = detail;
    outcome.image = m_loadImage;
    outcome.sent = m_bytesSent;
    const auto shown = [](MsgId id) { return SessionMessage{id, lit(Msg::text(id)), {}}; };
    switch (end) {
    case LoadEnd::Completed:
        outcome.message = shown(MsgId::LoadDone);
        outcome.sha256 = m_sentSha256;
        break;
    case LoadEnd::Refused:
    case LoadEnd::ReadFailed:
        outcome.message = shown(MsgId::LoadError);
        break;
    case LoadEnd::ConnectionLost:
        outcome.message = shown(MsgId::Disconnected);
        break;
    case LoadEnd::ImageChanged:
        outcome.message =
            SessionMessage{MsgId::FileChanged, fileMessage(MsgId::FileChanged, m_loadImage.path), {}};
        break;
    case LoadEnd::NotDesignated:
        outcome.message = shown(m_designateAfterLoad == 1 ? MsgId::NotDesignated1 : MsgId::NotDesignated2);
        break;
    case LoadEnd::TimedOut:
        outcome.message = shown(MsgId::NoResponse);
        break;
    case LoadEnd::Interrupted:
        break; // the operator's doing: no device message
    }
    settleDesignation(end, &outcome);
    emit loadEnded(outcome);
    if (outcome.designation == Designation::Restoring)
        restoreDesignation();
}

// The one place that decides what a load leaves the device designated to run, however it ended.
void SessionController::settleDesignation(LoadEnd end, LoadOutcome* outcome)
{
    const int area = m_loadImage.targetArea;
    outcome->designatedArea = m_activeArea;
    if (end == LoadEnd::Completed || end == LoadEnd::NotDesignated) {
        // The device answered the end marker: whatever it designates is whole.
        outcome->designation = m_designated ? Designation::Designated : Designation::Unchanged;
        return;
    }
    if (std::exchange(m_designating, false)) {
        // The image is whole; the device runs it or what it ran before, but which is not known.
        outcome->designation = Designation::Unconfirmed;
        outcome->designatedArea = m_designateAfterLoad;
        return;
    }
    // A failed load into the designated program area that is not running leaves the device set to boot
    // a half-written area, unless the designation is set back.
    if (!((area == 1 || area == 2) && m_activeArea == area && m_runningArea != area)) {
        outcome->designation = Designation::Unchanged;
        return;
    }
    outcome->designatedArea = area;
    const bool canAsk = end != LoadEnd::ConnectionLost && end != LoadEnd::TimedOut &&
                        end != LoadEnd::Interrupted && (m_runningArea == 1 || m_runningArea == 2);
    if (canAsk) {
        outcome->designation = Designation::Restoring;
        m_restoreArea = area;
        m_restoreOutstanding = true;
        // A new start now would take the area change's answer for its "OK".
        m_model->setEnabled(El::LoadButton, false);
    } else {
        outcome->designation = Designation::HalfWritten;
        ShowMsg(area == 1 ? MsgId::HalfWritten1 : MsgId::HalfWritten2);
    }
}

void SessionController::abandonLoad(LoadEnd end, const QString& detail)
{
    m_sendOnTick = false;
    m_awaitingReply = false;
    if (std::exchange(m_restoreOutstanding, false)) {
        ShowMsg(m_restoreArea == 1 ? MsgId::HalfWritten1 : MsgId::HalfWritten2);
        emit designationSettled(Designation::HalfWritten, m_restoreArea);
    }
    endLoad(end, detail);
    m_designating = false;
    releaseLoadFile();
}

void SessionController::restoreDesignation()
{
    // Back to the area that runs now; the device's answer (a record) settles it.
    m_pendingCommand = LoadPort::areaChange(m_runningArea);
    SendPending();
}

void SessionController::settleRestore(int n)
{
    m_restoreOutstanding = false;
    m_model->setEnabled(El::LoadButton, true);
    DIspArea(n, RecordCause::Restore);
    const bool restored = n >= LoadPort::kFourAreaRecord && m_activeArea != m_restoreArea;
    if (restored)
        ShowMsg(m_activeArea == 1 ? MsgId::DesignationRestored1 : MsgId::DesignationRestored2);
    else
        ShowMsg(m_restoreArea == 1 ? MsgId::HalfWritten1 : MsgId::HalfWritten2);
    emit designationSettled(restored ? Designation::Restored : Designation::HalfWritten,
                            restored ? int(m_activeArea) : m_restoreArea);
}

void SessionController::completion(int n)
{
    if (m_designating) {
        designationAnswer(n);
        return;
    }
    // The end marker is answered by a device record; anything shorter (an "NG") is not a completion,
    // and the CPU must not be reset into a half-written area.
    if (n < LoadPort::kFourAreaRecord) {
        const QByteArrayView came(reinterpret_cast<const char*>(m_rxBuf.data()), std::min(n, 16));
        loadError(LoadEnd::Refused,
                  QStringLiteral("the device answered the end marker with %1 byte(s) (%2%3), not its record")
                      .arg(n)
                      .arg(QString::fromLatin1(came.toByteArray().toHex(' ')),
                           n > 16 ? QStringLiteral(" ...") : QString()));
        return;
    }
    const El target = kVersionLabels[m_targetArea - 1];
    m_model->setTransparent(target, false);
    m_model->setColour(target, m_versionLabelColour);
    m_model->setVisible(El::AreaImage, false);
    DIspArea(n, RecordCause::Completion);
    ShowMsg(MsgId::LoadDone);
    if (m_designateAfterLoad == 1 || m_designateAfterLoad == 2) {
        // The image is whole: only now may the device be told to run it, and only its confirmation
        // lets the CPU reset go out.
        m_designating = true;
        m_pendingCommand = LoadPort::areaChange(static_cast<std::uint8_t>(m_designateAfterLoad));
        SendPending();
        emit designating(m_designateAfterLoad);
        return;
    }
    finishLoad();
}

void SessionController::designationAnswer(int n)
{
    m_designating = false;
    const int asked = m_designateAfterLoad;
    const bool record = n >= LoadPort::kFourAreaRecord;
    if (record)
        DIspArea(n, RecordCause::Designate);
    if (record && m_activeArea == asked) {
        m_designateAfterLoad = 0;
        m_designated = true;
        finishLoad();
        return;
    }
    // No CPU reset: the device keeps running what it ran, and 転送開始 designates again after a retry.
    setState(SessionState::Ready);
    ShowMsg(asked == 1 ? MsgId::NotDesignated1 : MsgId::NotDesignated2);
    for (El button : {El::LoadButton, El::SelectButton, El::CpuResetButton})
        m_model->setEnabled(button, true);
    endLoad(LoadEnd::NotDesignated,
            record ? QStringLiteral("the device designates program area %1 after the change to %2")
                         .arg(m_activeArea)
                         .arg(asked)
                   : QStringLiteral("the device answered the change to program area %1 with %2 byte(s), "
                                    "not its record")
                         .arg(asked)
                         .arg(n));
}

// The load is whole and designated as planned: reset the CPU.
void SessionController::finishLoad()
{
    setState(SessionState::Ready);
    m_pendingCommand = LoadPort::cpuReset();
    SendPending();
    if (m_loadStage == 2) {
        ShowMsg(MsgId::VersionUpDone);
        m_model->setCaption(El::Label4, lit(Msg::kFirmwareRewritten));
        m_model->setCaption(El::Label3, m_settings.f1memo);
        m_model->setVisible(El::PanelStep2, false);
        m_model->setVisible(El::PanelStep3, true);
    }
    endLoad(LoadEnd::Completed, {});
    emit loadCompleted();
}

// ---------------------------------------------------------------------------------------------------
// Area change and CPU reset

void SessionController::ActiveChngButtonClick()
{
    m_model->setVisible(El::ActiveList, true);
    m_model->setSelected(El::ActiveList, m_activeArea == 1 || m_activeArea == 2 ? m_activeArea - 1 : -1);
    m_model->requestFocus(El::ActiveList);
    m_model->setEnabled(El::ActiveChngButton, false);
}

void SessionController::ActiveListKeyPress(int key)
{
    if (key == 27) {
        m_model->setVisible(El::ActiveList, false);
        m_model->setEnabled(El::ActiveChngButton, true);
    } else if (key == 13) {
        ActiveChange();
    }
}

void SessionController::ActiveListDblClick()
{
    ActiveChange();
}

void SessionController::ActiveChange()
{
    m_model->setVisible(El::ActiveList, false);
    const int i = (*m_model)[El::ActiveList].selected;
    if (i != 0 && i != 1) {
        // No entry chosen: nothing to designate. Give the button back instead of sending area 0.
        m_model->setEnabled(El::ActiveChngButton, true);
        return;
    }
    m_activeArea = static_cast<std::uint8_t>(i + 1);
    // The operator's own choice replaces the version-up's.
    m_designateAfterLoad = 0;
    m_pendingCommand = LoadPort::areaChange(m_activeArea);
    SendPending();
    // Until the device answers, a load start's reply could not be told from that answer.
    if ((*m_model)[El::LoadButton].enabled) {
        m_model->setEnabled(El::LoadButton, false);
        m_loadButtonHeld = true;
    }
}

void SessionController::designateArea(int area)
{
    m_model->setSelected(El::ActiveList, area - 1);
    ActiveChange();
}

void SessionController::CpuResetButtonClick()
{
    if (m_prompts.confirmCpuReset() == 2)
        return;
    m_pendingCommand = LoadPort::cpuReset();
    SendPending();
}

// ---------------------------------------------------------------------------------------------------
// Automatic version-up choice

void SessionController::selectmode()
{
    m_loadMode = m_runningArea == 1 ? 3 : m_runningArea == 2 ? 2 : 0;
}

void SessionController::versionUpPreparation()
{
    std::array<QByteArray, 5> texts;
    for (std::size_t i = 0; i < texts.size(); ++i)
        texts[i] = m_lastRecord.texts[i].value_or(QByteArray());
    m_plan = VersionUpPlan::decide(m_runningArea, m_settings, texts, m_options.runWritten);
    selectmode();
    const El device[4] = {El::Panel1, El::Panel2, El::Panel3, El::Panel4};
    const El fresh[4] = {El::PanelNFW1, El::PanelNFW2, El::PanelNSH, El::PanelNHT};
    const El labels[4] = {El::Ver1Label, El::Ver2Label, El::VerSLabel, El::VerHLabel};
    for (std::size_t i = 0; i < 4; ++i) {
        const VersionUpPlan::Pair& pair = m_plan.pairs[i];
        // The panels show the labels' captions, which are the record's texts for these four areas.
        m_model->setCaption(device[i], (*m_model)[labels[i]].caption);
        m_model->setCaption(fresh[i], pair.announced);
        const Colour colour = pair.differs ? Colours::clLime : Colours::clBtnFace;
        m_model->setColour(device[i], colour);
        m_model->setColour(fresh[i], colour);
    }
    if (!m_plan.hasFile())
        return;
    const QByteArray& name = m_plan.fileName;
    const QString fileName = Cp932::decode(name);
    if (!QFileInfo::exists(fileName)) {
        // Announcing a file that is not there (and writing an earlier one instead) would mislead.
        ShowMsg(MsgId::FileMissing, fileMessage(MsgId::FileMissing, fileName));
        m_model->setEnabled(El::LoadButton, false);
        return;
    }
    QString reason;
    if (!FileLoad(name, &reason)) {
        m_model->setEnabled(El::LoadButton, false);
        queueError(Cp932::decode(fileMessage(MsgId::FileCannotOpen, fileName)));
        return;
    }
    ShowMsg(m_loadMode == 2 ? MsgId::WriteFw1 : MsgId::WriteFw2);
    // Designated only once the device holds the whole image (completion): whatever ends the session
    // before that leaves the device set to run what it ran.
    m_designateAfterLoad = m_plan.designatedArea;
    m_loadStage = 2;
}

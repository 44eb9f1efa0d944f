#pragma once

#include "app/Settings.h"
#include "net/IAsyncSocket.h"
#include "net/IDnsClient.h"
#include "protocol/OperatorPrompts.h"
#include "protocol/SessionOutcome.h"
#include "protocol/SessionState.h"

#include "protocol/Codecs.h"
#include "protocol/LoadFile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class DisplayModel;
enum class El : int;

struct SessionOptions
{
    // A frame that changes the shown percentage waits for the next tick, so the window can repaint.
    bool deferFrames = true;
    // The acceptance step prepares the automatic version-up (load file, area change).
    bool autoVersionUp = true;
    // The acceptance step writes the five connection keys back to the settings file.
    bool saveSettings = true;
    // Run Timer1 on a real 100 ms QTimer. Tests drive Timer1Timer() themselves.
    bool runTimer = true;
    // Before Ready a wait for the device or the name server ends after this long.
    int responseBoundMs = 30000;
    // Hold the load file with a shared lock instead of an exclusive one, so several sessions of one
    // process (a fleet on the command line) can read the same file at once.
    bool shareLoadFile = false;
    // The automatic version-up designates the program area it writes instead of area 1.
    bool runWritten = false;
};

// What a front end without a window types into the connection fields.
struct ConnectionInput
{
    QString address; // "host[:port]"
    std::optional<QString> user;
    QString password;
    std::optional<QString> loadPort;
    std::optional<QString> dnsServer;
};

// The session controller: the window's handlers and every operation of a device session, acting on the
// display-element model and on two TCP clients and a DNS client reached through interfaces.
class SessionController : public QObject
{
    Q_OBJECT
public:
    SessionController(DisplayModel& model, IAsyncSocket& utySocket, IAsyncSocket& debootClient,
                      IDnsClient& dnsQry, OperatorPrompts& prompts, SessionOptions options = {},
                      QObject* parent = nullptr);
    // Without a window: the session keeps its display elements to itself.
    SessionController(IAsyncSocket& utySocket, IAsyncSocket& debootClient, IDnsClient& dnsQry,
                      OperatorPrompts& prompts, SessionOptions options = {}, QObject* parent = nullptr);
    ~SessionController() override;

    // Start-up: reads the settings file and prepares step 1. `workingDir` is where the key file lies.
    void FormCreate(const QString& settingsPath, const QString& workingDir);
    // Start-up from a settings file already looked for: one that could not be read is reported in the
    // error box and never saved over.
    void FormCreate(const Settings::Loaded& settings, const QString& workingDir);
    // Start-up from settings already read (a run reads its settings file once for every device).
    void FormCreateFrom(const SettingsRecord& settings, const QString& settingsPath,
                        const QString& workingDir);
    // Headless: what the operator would type before 接続.
    void setConnection(const ConnectionInput& input);
    // Load files by absolute path that are read from a private snapshot instead of the file itself.
    void setSnapshots(QHash<QString, std::shared_ptr<const ImageSnapshot>> snapshots);
    void FormShow();

    // Handlers bound to the window's controls.
    void ConnectButtonClick();
    void DisconnectButtonClick();
    void LoadButtonClick();
    void SelectButtonClick();
    void ActiveChngButtonClick();
    void ActiveListKeyPress(int key);
    void ActiveListDblClick();
    void CpuResetButtonClick();
    void EndButtonClick();
    void FormCloseQuery();
    void BitBtnWithColor3Click();
    void BitBtnWithColor6Click();
    void BitBtn1Click();
    void Timer1Timer();

    // Headless use: the key file at this path instead of <working dir>/KEYFILE.KYF. Call after FormCreate.
    void setKeyFilePath(const QString& path) { m_keyFilePath = path; }

    // Milliseconds of a monotonic clock; tests replace it to reach the response bound without waiting.
    void setClock(std::function<qint64()> nowMs);

    SessionState sessionState() const { return m_state; }
    const SettingsRecord& settings() const { return m_settings; }
    const DisplayModel& model() const { return *m_model; }
    std::uint8_t activeArea() const { return m_activeArea; }
    std::uint8_t runningArea() const { return m_runningArea; }
    int loadMode() const { return m_loadMode; }
    int loadStage() const { return m_loadStage; }
    const QString& loadFileName() const { return m_loadFileName; }
    bool loadFileOpen() const { return m_loadFile.isOpen(); }
    // File bytes handed to the socket in the current or last transfer, and that file's size: what
    // progress() reports, for a reader that polls instead of taking a signal per frame.
    qint64 bytesSent() const { return m_bytesSent; }
    qint64 transferSize() const { return m_fileSize; }
    bool sendOnTick() const { return m_sendOnTick; }
    bool sessionActive() const { return m_sessionActive; }
    // The receive buffer: the latest receipt followed by zero bytes.
    QByteArrayView rxBuf() const
    {
        return QByteArrayView(reinterpret_cast<const char*>(m_rxBuf.data()), kRxBufSize);
    }

    // Headless use (command line): make a file the load file without a dialog, as the automatic choice
    // does. False with a reason when the file is missing or cannot be opened.
    bool chooseLoadFile(const QString& fileName, QString* reason);
    // Headless use: designate program area 1 or 2 (the list's entry area - 1) and send the area change.
    void designateArea(int area);
    // Headless use: designate program area 1 or 2 once the next load is whole, just before its CPU
    // reset, as the automatic version-up does.
    void designateAfterLoad(int area) { m_designateAfterLoad = area; }
    int pendingDesignation() const { return m_designateAfterLoad; }
    // The front end gives up on the device (it stopped answering, or the operator insists): nothing
    // more is sent, and a load under way ends here, settling what the device is designated to run.
    void abandonLoad(LoadEnd end, const QString& detail);
    bool loadInFlight() const { return m_loadInFlight; }

    // A message on this socket came in part and waits for the rest (the next receipt continues it).
    bool messageIncomplete(const IAsyncSocket& socket) const { return m_partialSocket == &socket; }

    // The device's last record, as data.
    const DeviceRecordInfo& lastRecord() const { return m_lastRecord; }
    int targetArea() const { return m_targetArea; }

    // A message begun in pieces and then quiet this long is taken as it stands: longer than a TCP
    // retransmission, so a piece held up in the network is never mistaken for the end of a message.
    static constexpr int kQuietMs = 700;
    // The record form of the device this session talks to, once a whole record has shown it.
    enum class RecordForm
    {
        Unknown,
        Four,
        Five,
    };
    RecordForm recordForm() const { return m_recordForm; }
    // What one login leaves for the next to the same device: key mode 3 means "the previous login's",
    // and the random numbers go on from where they were.
    struct LoginState
    {
        int keyMode = 0;
        Login::RandomGenerator rng;
    };
    const LoginState& loginState() const { return m_login; }
    void setLoginState(const LoginState& state) { m_login = state; }
    // A later session to the same device starts from what an earlier one learnt.
    void setRecordForm(RecordForm form) { m_recordForm = form; }
    static constexpr int kRxBufSize = 1031;
    static constexpr int kMaxReceipt = kRxBufSize - 1;

signals:
    // EndButtonClick asks the window to close.
    void closeRequested();
    // Every text put on the message line.
    void messageShown(const QByteArray& text);
    void stateChanged(SessionState state);
    // After every data frame handed to the socket: file bytes sent so far and the file's size.
    void progress(qint64 sent, qint64 total);
    void deviceInfoShown();
    void loadCompleted();
    void loadFailed();
    // Typed outcomes (see SessionOutcome.h).
    void sessionMessage(const SessionMessage& message);
    void deviceRecord(const DeviceRecordInfo& record, RecordCause cause);
    void accepted(const Acceptance& acceptance);
    void loadStarted(const LoadImage& image);
    void loadEnded(const LoadOutcome& outcome);
    // A failed load's designation settled later (the device's answer to the area change, or its loss).
    void designationSettled(Designation designation, int area);
    // The load is whole and the area change that designates `area` has gone out.
    void designating(int area);
    // Bytes sent and received on the device connections, for protocol traces.
    void sent(bool loadPort, const QByteArray& bytes);
    void received(bool loadPort, QByteArrayView bytes);

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    SessionController(DisplayModel* model, IAsyncSocket& utySocket, IAsyncSocket& debootClient,
                      IDnsClient& dnsQry, OperatorPrompts& prompts, SessionOptions options, QObject* parent);

    // socket events
    void UtySocketSessionConnected(std::uint16_t error);
    void UtySocketDataAvailable(std::uint16_t error);
    void UtySocketSessionClosed(std::uint16_t error);
    void UtySocketError();
    void DebootClientSessionConnected(std::uint16_t error);
    void DebootClientDataAvailable(std::uint16_t error);
    void DebootClientSessionClosed(std::uint16_t error);
    void DebootClientError();
    void DnsQryRequestDone(std::uint16_t error);

    // connection start
    void RpcConnect();
    // Connect on a client; false when the system refused it at once (reported by connectFailed).
    bool startConnect(IAsyncSocket& socket);
    void connectFailed(IAsyncSocket& socket);
    void showWithReason(MsgId id, int code, const QString& text);
    // session controller
    void setState(SessionState state);
    void ShowMsg(MsgId id);
    void ShowMsg(MsgId id, const QByteArray& text, const QString& detail = {});
    void SendPending();
    // Receives into RxBuf. Returns the message's length, 0 for an empty receipt, or -1 while a message
    // that came in pieces is still incomplete.
    int receive(IAsyncSocket& socket);
    int shortestMessage(const IAsyncSocket& socket) const;
    void dispatchLoad(int n);
    bool messageComplete(const IAsyncSocket& socket, int n) const;
    bool fiveAreaRecord(int n) const;
    void learnRecordForm(int n);
    void quietTimeout();
    void stopQuietTimer();
    void dispatchUtility(int n);
    void closeReset(bool loadConnection);
    void backToStep1();
    void releaseLoadFile();
    void armBound();
    void disarmBound();
    void responseTimeout();
    void queueError(const QString& text);
    // login
    void refuseUtility(MsgId text, const QString& detail = {});
    void challengeSteps(int n);
    void SendPassword();
    // The key part of the password record from the key file; false (the login refused) without one.
    bool buildKeyPart(QByteArray* keyPart);
    void resultSteps(int n);
    // load port
    void loadChallengeSteps(int n);
    void acceptanceStep(int n);
    void DIspArea(int n, RecordCause cause = RecordCause::Refresh);
    // load files
    bool FileLoad(const QByteArray& name, QString* reason);
    // transfer
    void SendData();
    void sendEndMarker();
    // Paints the progress up to p and shows the percentage.
    void showPercent(std::int64_t p);
    void replyCheck(int n);
    void loadError(LoadEnd end = LoadEnd::Refused, const QString& detail = {},
                   const std::optional<SessionMessage>& shown = std::nullopt);
    void imageChanged(const QString& detail);
    void endLoad(LoadEnd end, const QString& detail);
    void settleDesignation(LoadEnd end, LoadOutcome* outcome);
    void restoreDesignation();
    void settleRestore(int n);
    bool openLoadFile(const QString& fileName, QString* reason);
    DeviceRecordInfo recordInfo(int n) const;
    void completion(int n);
    void designationAnswer(int n);
    void finishLoad();
    void ActiveChange();
    // version-up
    void selectmode();
    void versionUpPreparation();

    QByteArray fieldBytes(El e, bool* ok) const;
    QByteArray fileMessage(MsgId id, const QString& fileName) const;

    std::unique_ptr<DisplayModel> m_ownModel;
    DisplayModel* m_model;
    IAsyncSocket& m_uty;
    IAsyncSocket& m_deboot;
    IDnsClient& m_dns;
    OperatorPrompts& m_prompts;
    SessionOptions m_options;
    SettingsRecord m_settings;
    Settings::Loaded m_settingsFile;
    QString m_keyFilePath;
    std::uint32_t m_versionLabelColour = 0;

    SessionState m_state = SessionState::Idle;
    std::array<std::uint8_t, kRxBufSize> m_rxBuf{};
    int m_rxLen = 0; // bytes of RxBuf that may be non-zero
    QByteArray m_pendingCommand;
    bool m_sessionActive = false;
    bool m_sendOnTick = false;
    bool m_frameSignalsHeard = false; // sent, received or progress has had a listener
    std::int32_t m_utilityPort = 0;

    // login
    Login::Nonce m_loginNonce{};
    Login::Bytes16 m_loginRandom{};
    bool m_sendUserId = false;
    LoginState m_login;

    // load file and transfer
    QString m_loadFileName;
    LoadFile m_loadFile;
    int m_targetArea = 0;
    std::uint8_t m_startCode = 0;
    QByteArray m_blockBuffer;
    std::int32_t m_blockCounter = 0;
    bool m_fileEnded = false;
    std::int64_t m_fullBlocks = 0;
    std::int64_t m_lastPercent = -1;
    std::int64_t m_bytesSent = 0;
    std::int64_t m_fileSize = 0;
    bool m_awaitingReply = false;  // a start command or frame is out and its "OK" not yet in
    bool m_loadButtonHeld = false; // 転送開始 disabled until the device answers an area change
    int m_loadStage = 0;
    int m_loadMode = 0;
    VersionUpPlan m_plan; // the automatic version-up choice at the last acceptance
    std::uint8_t m_activeArea = 0;
    std::uint8_t m_runningArea = 0;

    // bound on waits before Ready
    std::function<qint64()> m_clock;
    bool m_boundArmed = false;
    qint64 m_deadline = 0;
    bool m_lookupOutstanding = false;

    // typed outcomes
    DeviceRecordInfo m_lastRecord;
    LoadImage m_loadImage;
    QByteArray m_sentSha256;           // of the whole file, once its last byte is sent
    bool m_loadInFlight = false;       // between a load start and its end
    bool m_restoreOutstanding = false; // an area change undoing a failed load's designation is out
    int m_restoreArea = 0;
    // The area to designate once a load is whole (the version-up's), 0 for none; kept across a failed
    // load so a retry designates again.
    int m_designateAfterLoad = 0;
    bool m_designating = false; // that area change is out, its answer not yet in
    bool m_designated = false;  // the device confirmed it for the load that ends
    QHash<QString, std::shared_ptr<const ImageSnapshot>> m_snapshots;

    QStringList m_pendingErrors;
    // The client whose Connect is running: an error it raises inside the call is a refused connect.
    const IAsyncSocket* m_connectCall = nullptr;
    bool m_connectRefused = false;
    QTimer* m_timer = nullptr;
    // Message assembly: the socket whose message is still incomplete in RxBuf, if any.
    const IAsyncSocket* m_partialSocket = nullptr;
    bool m_quietArmed = false;
    qint64 m_quietDeadline = 0;
    RecordForm m_recordForm = RecordForm::Unknown;
    QString m_formAddress; // the address m_recordForm was learnt at
};

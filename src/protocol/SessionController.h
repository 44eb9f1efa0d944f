#pragma once

#include "app/Settings.h"
#include "net/IAsyncSocket.h"
#include "net/IDnsClient.h"
#include "protocol/DisplayModel.h"
#include "protocol/OperatorPrompts.h"
#include "protocol/SessionState.h"

#include "protocol/Codecs.h"
#include "protocol/LoadFile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>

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
    ~SessionController() override;

    // Start-up: reads the settings file and prepares step 1. `workingDir` is where the key file lies.
    void FormCreate(const QString& settingsPath, const QString& workingDir);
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
    const DisplayModel& model() const { return m_model; }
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
    // Bytes sent and received on the device connections, for protocol traces.
    void sent(bool loadPort, const QByteArray& bytes);
    void received(bool loadPort, QByteArrayView bytes);

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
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
    // session controller
    void setState(SessionState state);
    void ShowMsg(const QByteArray& text);
    void ShowMsg(const char* utf8);
    void SendPending();
    int receive(IAsyncSocket& socket);
    void closeReset(bool loadConnection);
    void backToStep1();
    void releaseLoadFile();
    void armBound();
    void disarmBound();
    void responseTimeout();
    void queueError(const QString& text);
    // login
    void refuseUtility(const char* text);
    void challengeSteps(int n);
    void SendPassword();
    void resultSteps(int n);
    // load port
    void loadChallengeSteps(int n);
    void acceptanceStep(int n);
    void DIspArea(int n);
    // load files
    bool FileLoad(const QByteArray& name, QString* reason);
    // transfer
    void SendData();
    void replyCheck(int n);
    void loadError();
    void completion(int n);
    void ActiveChange();
    // version-up
    void selectmode();
    void versionUpPreparation();

    QByteArray fieldBytes(El e, bool* ok) const;
    QByteArray fileMessage(const char* suffix, const QString& fileName) const;

    DisplayModel& m_model;
    IAsyncSocket& m_uty;
    IAsyncSocket& m_deboot;
    IDnsClient& m_dns;
    OperatorPrompts& m_prompts;
    SessionOptions m_options;
    SettingsRecord m_settings;
    QString m_settingsPath;
    QString m_keyFilePath;
    Colour m_versionLabelColour = Colours::clSkyBlue;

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
    int m_keyMode = 0;
    Login::RandomGenerator m_rng;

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
    std::uint8_t m_activeArea = 0;
    std::uint8_t m_runningArea = 0;

    // bound on waits before Ready
    std::function<qint64()> m_clock;
    bool m_boundArmed = false;
    qint64 m_deadline = 0;
    bool m_lookupOutstanding = false;

    QStringList m_pendingErrors;
    QTimer* m_timer = nullptr;
};

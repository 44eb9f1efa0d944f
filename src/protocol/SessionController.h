#pragma once

#include "app/Settings.h"
#include "net/IAsyncSocket.h"
#include "net/IDnsClient.h"
#include "protocol/DisplayModel.h"
#include "protocol/OperatorPrompts.h"
#include "protocol/SessionState.h"

#include <QByteArray>
#include <QObject>
#include <QString>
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

    // Milliseconds of a monotonic clock; tests replace it to reach the response bound without waiting.
    void setClock(std::function<qint64()> nowMs);

    SessionState sessionState() const { return m_state; }
    const SettingsRecord& settings() const { return m_settings; }
    const DisplayModel& model() const { return m_model; }

signals:
    // EndButtonClick asks the window to close.
    void closeRequested();
    // Every ShowMsg text and every progress text put on the message line.
    void messageShown(const QByteArray& text);
    void stateChanged(SessionState state);

private:
    DisplayModel& m_model;
    IAsyncSocket& m_uty;
    IAsyncSocket& m_deboot;
    IDnsClient& m_dns;
    OperatorPrompts& m_prompts;
    SessionOptions m_options;
    SettingsRecord m_settings;
    SessionState m_state = SessionState::Idle;
};

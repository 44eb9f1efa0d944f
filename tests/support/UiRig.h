/*
 * Test doubles for the window tests, plus UiRig, which assembles a SessionController and a
 * TMainForm over them. The two sockets, the DNS client and the prompts only record what the
 * controller asks for and answer from fixed fields, so nothing reaches the network or a real
 * dialog. The socket state moves only between closed and connecting, so a session driven through
 * these doubles never gets past its first connection attempt. UiRig builds the controller before
 * the form and calls FormCreate last, after the form exists.
 */
#pragma once

#include "app/Settings.h"
#include "net/IAsyncSocket.h"
#include "net/IDnsClient.h"
#include "protocol/DisplayModel.h"
#include "protocol/OperatorPrompts.h"
#include "protocol/SessionController.h"
#include "ui/TMainForm.h"

#include <QByteArrayList>
#include <QDir>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>

// A TCP client that records what the controller asks of it and never touches the network.
class RecordingSocket : public IAsyncSocket
{
public:
    void setAddr(const QString& addr) override { m_addr = addr; }
    QString addr() const override { return m_addr; }
    void setPort(const QString& port) override { m_port = port; }
    QString port() const override { return m_port; }
    // Counts every call and only marks the socket as connecting; no connected event is ever
    // raised.
    void Connect() override
    {
        ++connects;
        m_state = wsConnecting;
    }
    // Counts every call, even on a socket that is already closed, but fires OnSessionClosed only
    // when the state actually changes. A second Close therefore reports no second close.
    void Close() override
    {
        ++closeCalls;
        if (m_state == wsClosed)
            return;
        m_state = wsClosed;
        if (OnSessionClosed)
            OnSessionClosed(0);
    }
    // Keeps the bytes even when nothing is connected. Nothing in this class sets wsConnected, so
    // the return value is -1 here.
    int SendStr(const QByteArray& bytes) override
    {
        sent.append(bytes);
        return m_state == wsConnected ? static_cast<int>(bytes.size()) : -1;
    }
    QByteArray ReceiveStr() override { return {}; }
    TSocketState State() const override { return m_state; }

    int connects = 0;
    int closeCalls = 0;
    QByteArrayList sent;

private:
    QString m_addr, m_port;
    TSocketState m_state = wsClosed;
};

class RecordingDns : public IDnsClient
{
public:
    void setAddr(const QString& addr) override { m_addr = addr; }
    QString addr() const override { return m_addr; }
    void setPort(const QString& port) override { m_port = port; }
    QString port() const override { return m_port; }
    // Records each name asked for and reports it as not refused. The result accessors below report
    // no addresses, so no lookup ever yields one.
    std::uint16_t LookupHost(const QByteArray& name, bool* refused) override
    {
        lookups.append(name);
        if (refused)
            *refused = false;
        return 1;
    }
    void Cancel() override {}
    std::uint8_t ReplyCode() const override { return 0; }
    std::uint32_t ResultAddress(int) const override { return 0; }
    int ResultAddressCount() const override { return 0; }

    QByteArrayList lookups;

private:
    // The port starts at "53", the standard DNS port, while the address starts empty.
    QString m_addr, m_port = QStringLiteral("53");
};

// Prompts answered from a script; every question is recorded.
class ScriptedPrompts : public OperatorPrompts
{
public:
    // Each filter asked for is kept; the answer is whatever the test put in fileAnswer, which is
    // empty unless it was set.
    std::optional<QString> chooseLoadFile(const QString& filter) override
    {
        filters.append(filter);
        return fileAnswer;
    }
    int confirmCpuReset() override
    {
        ++resetQuestions;
        return resetAnswer;
    }
    void showError(const QString& text) override { errors.append(text); }

    std::optional<QString> fileAnswer;
    // 2 is what DialogPrompts returns when no reset is confirmed, and 1 is what it returns after
    // OK, as test_dialogprompts shows.
    int resetAnswer = 2;
    QStringList filters;
    int resetQuestions = 0;
    QStringList errors;
};

// The window as the program assembles it, with recording sockets and scripted prompts; the settings
// file lies in a temporary folder (missing unless a test writes it).
struct UiRig
{
    UiRig()
    {
        SessionOptions options;
        options.runTimer = false;
        // The timer is off, so ticks happen only when called by hand, and settings saving is
        // turned off.
        options.saveSettings = false;
        controller = std::make_unique<SessionController>(model, uty, deboot, dns, prompts, options);
        form = std::make_unique<TMainForm>(model, *controller);
        // Runs after the form is built, so the form is already attached to the model when the
        // controller first fills it.
        controller->FormCreate(settingsPath(), dir.path());
    }
    QString settingsPath() const { return QDir(dir.path()).filePath(QStringLiteral("qb47ldx.Ini")); }

    // Members are destroyed in reverse order: the form first, then the controller, then the
    // doubles and the model, and the folder last.
    QTemporaryDir dir;
    DisplayModel model;
    RecordingSocket uty;
    RecordingSocket deboot;
    RecordingDns dns;
    ScriptedPrompts prompts;
    std::unique_ptr<SessionController> controller;
    std::unique_ptr<TMainForm> form;
};

/*
 * Scripted socket, DNS and prompt implementations that a test drives by hand. The test plays the
 * peer through accept, refuse, deliver, peerClose and raiseError, and each call fires the
 * registered callback synchronously into the code under test. Counters and recorded lists
 * (connects, closes, errors, sent, lookups, cancels, prompt answers) let a test measure what that
 * code did. FakeDns reports a result only when answer() is called, and FakePrompts returns
 * whatever the test stored.
 */
#pragma once

#include "net/IAsyncSocket.h"
#include "net/IDnsClient.h"
#include "protocol/OperatorPrompts.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <cerrno>
#include <optional>

// A scripted TCP client with the same event rules as the real one: Close() raises the closed event
// inside the call, once; a failed connect is "connected" with the error code, then closed; SendStr on a
// socket that is not connected raises closed (ENOTCONN) and error.
class FakeSocket : public IAsyncSocket
{
public:
    // A different address while not closed raises an error and keeps the old value; setting the
    // same value again is accepted.
    void setAddr(const QString& addr) override
    {
        if (m_state != wsClosed && addr != m_addr) {
            raiseError();
            return;
        }
        m_addr = addr;
    }
    QString addr() const override { return m_addr; }
    void setPort(const QString& port) override
    {
        if (m_state != wsClosed && port != m_port) {
            raiseError();
            return;
        }
        m_port = port;
    }
    QString port() const override { return m_port; }

    // Every call is counted and its target recorded before the checks, so connectedTo also lists
    // refused attempts.
    void Connect() override
    {
        ++connects;
        connectedTo.append(m_addr + QLatin1Char(':') + m_port);
        lastError = 0;
        if (m_state != wsClosed || m_port.isEmpty() || m_addr.isEmpty()) {
            raiseError();
            return;
        }
        if (failConnect != 0) {
            // Refused by the system at once: the socket was made (unless the failure was the making
            // of it) and no event follows but the error.
            if (failConnect != EMFILE)
                m_state = wsOpened;
            lastError = failConnect;
            lastText = QStringLiteral("Error %1 in function Connect").arg(failConnect);
            raiseError();
            return;
        }
        m_state = wsConnecting;
    }
    // A second Close() is a no-op. Clearing the address and port lets the next setAddr and setPort
    // succeed.
    void Close() override
    {
        if (m_state == wsClosed)
            return;
        m_state = wsClosed;
        m_addr.clear();
        m_port.clear();
        ++closes;
        if (OnSessionClosed)
            OnSessionClosed(0);
    }
    // An empty send returns 0 before the state is checked. When not connected, the socket drops to
    // closed at most once with ENOTCONN, without counting a close, then raises an error and
    // returns -1.
    int SendStr(const QByteArray& bytes) override
    {
        if (bytes.isEmpty())
            return 0;
        if (m_state != wsConnected) {
            if (m_state != wsClosed) {
                m_state = wsClosed;
                if (OnSessionClosed)
                    OnSessionClosed(ENOTCONN);
            }
            raiseError();
            return -1;
        }
        sent.append(bytes);
        return static_cast<int>(bytes.size());
    }
    // Hands over and clears the pending bytes, so a second read before the next deliver() returns
    // empty.
    QByteArray ReceiveStr() override { return std::exchange(m_inbound, {}); }
    TSocketState State() const override { return m_state; }
    int LastError() const override { return lastError; }
    QString lastErrorText() const override { return lastText; }

    // The peer's side.
    void accept()
    {
        m_state = wsConnected;
        if (OnSessionConnected)
            OnSessionConnected(0);
    }
    void refuse()
    {
        m_state = wsConnected;
        if (OnSessionConnected)
            OnSessionConnected(ECONNREFUSED);
        Close();
    }
    // Replaces any unread bytes rather than appending to them.
    void deliver(const QByteArray& bytes)
    {
        m_inbound = bytes;
        if (OnDataAvailable)
            OnDataAvailable(0);
    }
    // Offers a data event first, then fires the closed event only if the code under test did not
    // already close the socket from that callback.
    void peerClose()
    {
        if (m_state == wsClosed)
            return;
        if (OnDataAvailable)
            OnDataAvailable(0);
        if (m_state != wsClosed) {
            m_state = wsClosed;
            m_addr.clear();
            m_port.clear();
            if (OnSessionClosed)
                OnSessionClosed(0);
        }
    }
    void raiseError()
    {
        ++errors;
        if (OnError)
            OnError();
    }

    // Connect fails at once with this code (0: it starts connecting).
    int failConnect = 0;
    int lastError = 0;
    QString lastText;
    QList<QByteArray> sent;
    QStringList connectedTo;
    int connects = 0;
    int closes = 0;
    int errors = 0;

private:
    TSocketState m_state = wsClosed;
    QString m_addr;
    QString m_port;
    QByteArray m_inbound;
};

class FakeDns : public IDnsClient
{
public:
    void setAddr(const QString& addr) override { m_addr = addr; }
    QString addr() const override { return m_addr; }
    void setPort(const QString& port) override { m_port = port; }
    QString port() const override { return m_port; }
    // Names longer than 253 bytes, containing "..", or starting with a dot are refused and get 0.
    // Otherwise the id is the 1-based count of accepted lookups, so the first returns 1.
    std::uint16_t LookupHost(const QByteArray& name, bool* refused) override
    {
        const bool bad = name.size() > 253 || name.contains("..") || name.startsWith('.');
        if (refused)
            *refused = bad;
        if (bad)
            return 0;
        lookups.append(name);
        return static_cast<std::uint16_t>(lookups.size());
    }
    void Cancel() override { ++cancels; }
    std::uint8_t ReplyCode() const override { return rcode; }
    std::uint32_t ResultAddress(int index) const override
    {
        // An out-of-range index gives 0 instead of failing.
        return index >= 0 && index < addresses.size() ? addresses[index] : 0;
    }
    int ResultAddressCount() const override { return static_cast<int>(addresses.size()); }

    // Stores the reply code and addresses before firing the done callback, so the callback can
    // read them.
    void answer(std::uint8_t code, QList<std::uint32_t> addrs, std::uint16_t error = 0)
    {
        rcode = code;
        addresses = std::move(addrs);
        if (OnRequestDone)
            OnRequestDone(error);
    }

    QList<QByteArray> lookups;
    int cancels = 0;
    std::uint8_t rcode = 0;
    QList<std::uint32_t> addresses;

private:
    QString m_addr;
    QString m_port = QStringLiteral("53");
};

class FakePrompts : public OperatorPrompts
{
public:
    // Records the filter asked for and returns nextFile, which is empty unless the test set it.
    std::optional<QString> chooseLoadFile(const QString& filter) override
    {
        lastFilter = filter;
        return nextFile;
    }
    int confirmCpuReset() override
    {
        ++resetAsked;
        return resetAnswer;
    }
    void showError(const QString& text) override { errors.append(text); }

    std::optional<QString> nextFile;
    QString lastFilter;
    int resetAnswer = 1;
    int resetAsked = 0;
    QStringList errors;
};

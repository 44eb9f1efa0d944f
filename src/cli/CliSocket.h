#pragma once

#include "net/IAsyncSocket.h"
#include "net/TAsyncSocket.h"

#include <QString>
#include <cstdint>
#include <functional>

// The real TCP client with a thin watch on its events: the session sees exactly the events the socket
// raises, while the command line keeps the system's error for its report and counts receipts for its
// reply time-outs. Nothing is added to the per-receipt path beyond a counter.
class CliSocket : public IAsyncSocket
{
public:
    CliSocket();
    ~CliSocket() override;
    CliSocket(const CliSocket&) = delete;
    CliSocket& operator=(const CliSocket&) = delete;

    void setAddr(const QString& addr) override { m_socket.setAddr(addr); }
    QString addr() const override { return m_socket.addr(); }
    void setPort(const QString& port) override { m_socket.setPort(port); }
    QString port() const override { return m_socket.port(); }

    void Connect() override;
    void Close() override { m_socket.Close(); }
    int SendStr(const QByteArray& bytes) override { return m_socket.SendStr(bytes); }
    QByteArray ReceiveStr() override { return m_socket.ReceiveStr(); }
    TSocketState State() const override { return m_socket.State(); }
    int LastError() const override { return m_socket.LastError(); }
    QString lastErrorText() const override { return m_socket.lastErrorText(); }

    // Receipts since construction.
    std::uint64_t receipts() const { return m_receipts; }
    // Connect calls since construction.
    int connects() const { return m_connects; }
    // The last connect attempt failed (its SessionConnected carried an error).
    bool connectFailed() const { return m_connectFailed; }
    // The system's text for the last failure of the current connection, empty when there was none.
    QString failureText() const { return m_failureText; }
    // "address:port" of the last Connect (the socket forgets both when it closes).
    QString target() const { return m_target; }
    // Called at each Connect, before the socket starts connecting.
    std::function<void()> onConnect;

private:
    void noteError(std::uint16_t code);

    TAsyncSocket m_socket;
    std::uint64_t m_receipts = 0;
    int m_connects = 0;
    bool m_connectFailed = false;
    QString m_failureText;
    QString m_target;
};

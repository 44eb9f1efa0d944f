#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>

// States of an event-driven socket, in their fixed order (values 0 to 7).
enum TSocketState : std::uint8_t
{
    wsInvalidState,
    wsOpened,
    wsBound,
    wsConnecting,
    wsConnected,
    wsAccepting,
    wsListening,
    wsClosed,
};

// What the session controller needs of a TCP client. TAsyncSocket is the real one; tests and the
// fuzzers drive the controller through scripted fakes of this interface.
//
// Events run on the caller's thread. Close() raises OnSessionClosed inside the call when the socket
// was open or connecting, and nothing when it is already closed.
class IAsyncSocket
{
public:
    virtual ~IAsyncSocket() = default;

    virtual void setAddr(const QString& addr) = 0;
    virtual QString addr() const = 0;
    virtual void setPort(const QString& port) = 0;
    virtual QString port() const = 0;

    virtual void Connect() = 0;
    virtual void Close() = 0;
    // Queues bytes for sending: the count queued, 0 for empty input, -1 when not connected.
    virtual int SendStr(const QByteArray& bytes) = 0;
    // Everything waiting on the socket (possibly empty).
    virtual QByteArray ReceiveStr() = 0;
    virtual TSocketState State() const = 0;
    // The system's error code of the last failure (0 when it had none), and the failure's text.
    virtual int LastError() const { return 0; }
    virtual QString lastErrorText() const { return {}; }

    // Error codes are the system's own (errno values), 0 for success.
    std::function<void(std::uint16_t error)> OnSessionConnected;
    std::function<void(std::uint16_t error)> OnDataAvailable;
    std::function<void(std::uint16_t error)> OnSessionClosed;
    std::function<void()> OnError;
};

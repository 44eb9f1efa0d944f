#pragma once

#include "net/IAsyncSocket.h"
#include "net/SocketCalls.h"
#include "net/TSendQueue.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringView>
#include <cstdint>

class QSocketNotifier;

// Event-driven IPv4 socket on the Qt event loop: a TCP client (Proto "tcp", the default) or a
// connected UDP socket (Proto "udp"). Non-blocking POSIX socket; readiness comes from two
// QSocketNotifiers, the write one enabled only while a connect is pending or data waits in the queue.
//
// Failures are reported through OnError when it is set; without a handler they throw ESocketException
// back to the caller of the operation. A failure thrown by an OnDataAvailable handler ends that receive
// loop and is dropped; one thrown by another handler while a platform event is processed aborts the
// socket. No exception leaves a notifier slot.
class TAsyncSocket : public QObject, public IAsyncSocket
{
    Q_OBJECT
public:
    explicit TAsyncSocket(QObject* parent = nullptr);
    // Closes an open socket without raising events.
    ~TAsyncSocket() override;

    void setAddr(const QString& addr) override;
    QString addr() const override { return m_addrText; }
    void setPort(const QString& port) override;
    QString port() const override { return m_portText; }
    void setProto(const QString& proto);
    QString proto() const { return m_protoText; }
    // Local port the system chose for a datagram socket ("0" otherwise).
    QString localPort() const { return m_localPortText; }

    void Connect() override;
    void Close() override;
    // Closes at once: drops the queue; a connected stream socket is closed gracefully in the background.
    void Abort();

    int SendStr(const QByteArray& bytes) override;
    int Send(const void* data, int len);
    QByteArray ReceiveStr() override;
    // One receive of at most `size` bytes: the count, or -1 with LastError set.
    int Receive(void* buffer, int size);
    // As Receive, also giving the sender (address in network byte order, port in host order).
    int ReceiveFrom(void* buffer, int size, std::uint32_t* fromAddr, std::uint16_t* fromPort);

    TSocketState State() const override { return kPublished[static_cast<int>(m_phase)]; }
    int LastError() const override { return m_lastError; }
    // Text of the last reported failure (also when OnError took it).
    QString lastErrorText() const override { return m_lastErrorText; }
    qint64 ReadCount() const { return m_readCount; }

    // Remote address and port as resolved by the last Connect (network byte order address, host
    // order port); 0 before.
    std::uint32_t resolvedAddr() const { return m_sinAddr; }
    std::uint16_t resolvedPort() const { return m_sinPort; }

    // Unread bytes of each send-queue block, front first.
    QList<int> queuedBlockSizes() const { return m_queue.blockSizes(); }

    // The dotted IPv4 form: four decimal numbers of at most 255 ("010" is ten), leading blanks skipped,
    // blanks after the last digit end the text. Network byte order.
    static bool dottedToIPv4(QStringView text, std::uint32_t* addr);

    // For tests, while closed: the system calls to use (the table must outlive the socket).
    void setSocketCalls(const SocketCalls* calls) { m_sys = calls; }

private:
    // Where the connection stands; State() publishes it. The last three are steps inside wsConnected,
    // in this order so that connected() and flowing() are one comparison each.
    enum class Phase : std::uint8_t
    {
        Closed,     // no socket, or its closed event is being raised
        Opened,     // socket made; setting it up or starting the connect failed
        Connecting, // the connect is under way; the first writability completes it
        Refused,    // the connect completed with an error; the Close after its event is due
        Connected,  // bytes flow both ways
        Ending,     // the closed event was raised (peer's close, lost send); the close is due
    };
    static constexpr TSocketState kPublished[] = {wsClosed,    wsOpened,    wsConnecting,
                                                  wsConnected, wsConnected, wsConnected};
    // State() == wsConnected.
    bool connected() const { return m_phase >= Phase::Refused; }
    // Connected and not refused: the notifiers watch the socket.
    bool flowing() const { return m_phase >= Phase::Connected; }

    class Notifier;
    friend class Notifier;
    class Guard;

    bool resolveProto(QString* error);
    bool resolvePort(QString* error);
    bool resolveLocalPort(QString* error);
    bool resolveHost(QString* error);

    bool readyToConnect();
    bool openSocket();
    bool setStreamOptions();
    bool bindDatagram();
    void startConnect();

    void reportError(const QString& text);
    void socketError(const char* function, int code);
    void raiseClosed(int code);

    void internalClose(bool shutdownFirst);
    void closeHandle();
    void restoreDefaults();
    void backgroundFailure();

    void tryToSend();
    void onReadActivated();
    void onWriteActivated();
    void handleReadable();
    void receiveLoop(std::uint16_t error);
    bool raiseDataAvailable(std::uint16_t error);
    bool moreWaiting();
    void leaveReceiveLoop(bool outer);
    void peerClosed(int code);
    QByteArray receiveSized();
    qsizetype readIntoBuffer(qsizetype want);
    void dropBuffered();
    void postBufferedCheck();
    void onBufferedCheck();
    void connectCompleted(int code);
    void noteRead();
    void attachNotifiers();
    void updateNotifiers();
    void setNotifiers(bool read, bool write);

    // Addr and Port count as assigned while their text is not empty. Each value is resolved apart and
    // kept until its own setter changes it (a new Proto also drops the port: service names).
    QString m_addrText;
    bool m_addrResolved = false;
    std::uint32_t m_sinAddr = 0;

    QString m_portText;
    bool m_portResolved = false;
    std::uint16_t m_sinPort = 0;

    QString m_protoText;
    bool m_protoResolved = false;
    int m_protoNum = 0;
    int m_sockType = 0;

    QString m_localPortText;
    bool m_localPortResolved = false;
    std::uint16_t m_localPortNum = 0;

    const SocketCalls* m_sys = &SocketCalls::system();
    int m_fd = -1;
    Phase m_phase = Phase::Closed;
    int m_lastError = 0;
    QString m_lastErrorText;
    qint64 m_readCount = 0;
    bool m_writeWanted = false; // the system left queued bytes: resume on writability
    bool m_readPaused = false;  // a data handler read nothing: no read events until somebody reads
    bool m_readCalled = false;  // the data handler being raised has read
    // Grows whenever a socket is made or closed, so loops notice a handler that replaced it.
    quint64 m_generation = 0;

    // Stream bytes read ahead of the handler's ReceiveStr, at the front of m_rx: a reply costs one recv
    // instead of a readiness probe, a size query and a recv. m_rx is handed out shared and reused once
    // the receiver lets go of it, so a receipt allocates nothing.
    QByteArray m_rx;
    qsizetype m_rxHeld = 0;
    bool m_rxFresh = false;             // read for the data event being raised now
    bool m_rxDrained = false;           // the last read found the socket empty or at its end
    bool m_inReceiveLoop = false;       // a receive loop is on the stack
    bool m_bufferedCheckPosted = false; // a later data event for held bytes is queued

    TSendQueue m_queue;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    Guard* m_guards = nullptr; // the innermost guard of a call in progress
    bool m_readOn = false;     // what the notifiers were last set to
    bool m_writeOn = false;
};

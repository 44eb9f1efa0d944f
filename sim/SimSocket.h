#pragma once

// One accepted connection of a simulated device: a non-blocking descriptor on the process's epoll loop,
// with what has arrived, the kernel's time of its arrival, and what waits to be sent. Lighter than a
// QTcpSocket, and it knows when a frame arrived, so a delayed answer counts from there and not from
// whenever the loop got round to the frame.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

class QSocketNotifier;

class SimSocket : public QObject
{
    Q_OBJECT

public:
    // Takes the descriptor over.
    explicit SimSocket(int fd, QObject* parent = nullptr);
    ~SimSocket() override;

    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }
    QString peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }

    // Moves what has arrived to the end of *out.
    void takeInput(QByteArray* out);
    // CLOCK_MONOTONIC time the kernel received the newest bytes taken; the read time when it did not say.
    qint64 arrivalNs() const { return m_arrivalNs; }

    // Sends at once what the system takes, the rest as the socket becomes writable.
    void write(const char* data, qsizetype size);
    bool writePending() const { return !m_out.isEmpty(); }
    // ACK at once while a message is incomplete (a sender waiting on Nagle would stall otherwise).
    void quickAck();
    // Ends the connection once what is queued has gone out; disconnected() follows.
    void close();

signals:
    void readyRead();
    void disconnected();

private:
    void onReadable();
    void onWritable();
    void finish();

    int m_fd = -1;
    QString m_peerAddress;
    quint16 m_peerPort = 0;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QByteArray m_in;
    QByteArray m_out;
    qint64 m_arrivalNs = 0;
    bool m_closing = false;
};

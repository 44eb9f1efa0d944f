#pragma once

// The device side of one utility-port login: challenge, password record check, result.

#include "protocol/Codecs.h"

#include <QObject>
#include <QTimer>

class QTcpSocket;
class SimDevice;

class UtilitySession : public QObject
{
    Q_OBJECT

public:
    UtilitySession(QTcpSocket* socket, SimDevice& device, QObject* parent = nullptr);
    void start();

signals:
    void finished();

private:
    enum class Phase
    {
        AwaitRecord,
        Answered,
        Closed,
    };
    void onReadyRead();
    void onDisconnected();
    void checkRecord();
    void protocolError(const QString& reason);
    void closeConnection();
    int expectedLength() const; // 0 when the record's length is not known in advance (key mode 3)

    QTcpSocket* m_socket;
    SimDevice& m_device;
    Phase m_phase = Phase::AwaitRecord;
    QByteArray m_buffer;
    Login::Nonce m_nonce{};
    std::uint8_t m_options = 0;
    QTimer m_idle;
    QTimer m_giveUp; // drops a peer that stays quiet
};

#pragma once

// The device side of one utility-port login: challenge, password record check, result.

#include "DeviceLogin.h"
#include "FaultTable.h"
#include "SimSender.h"
#include "SimTimers.h"

#include <QObject>

class SimSocket;
class SimDevice;

class UtilitySession : public QObject
{
    Q_OBJECT

public:
    UtilitySession(SimSocket* socket, SimDevice& device, QObject* parent = nullptr);
    void start();
    // The device reboots: the connection ends now, whatever was still to be sent.
    void abortForReboot();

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
    bool sendChallenge(); // false when a fault closed the connection instead
    void checkRecord();
    static bool isRecordForm(qsizetype size);
    Login::Result judge(const QByteArray& record);
    void sendResult(Login::Result result);
    void protocolError(const QString& reason);
    void closeConnection();

    SimSocket* m_socket;
    SimDevice& m_device;
    Phase m_phase = Phase::AwaitRecord;
    QByteArray m_buffer;
    DeviceLogin::Asked m_asked;
    std::uint8_t m_options = 0;
    FaultsAt m_resultFaults; // taken once per login: judged and applied to the answer
    SimSender m_sender;
    SimTimer m_idle;
    SimTimer m_giveUp; // drops a peer that stays quiet
};

#pragma once

// The device side of one load-port connection: challenge and digest, the device record, then commands:
// load start, data frames, end marker, area change and CPU reset.

#include "SimOptions.h"
#include "SimSender.h"
#include "SimTimers.h"

#include <QCryptographicHash>
#include <QFile>
#include <QObject>
#include <array>

class SimSocket;
class SimDevice;

class LoadSession : public QObject
{
    Q_OBJECT

public:
    LoadSession(SimSocket* socket, SimDevice& device, QObject* parent = nullptr);
    ~LoadSession() override;
    void start();
    // The device reboots: the connection ends now, whatever was still to be sent.
    void abortForReboot();

signals:
    void finished();

private:
    enum class Phase
    {
        AwaitDigest,
        Ready,
        Trickle, // after a CPU reset under --reset-trickle: input dropped, one byte now and then
        Closed,
    };
    enum class FrameFault
    {
        None,
        Ng,
        Close,
        Silent,
    };
    void onReadyRead();
    void onDisconnected();
    void onIdle();
    void onDelayedReply();
    void processBuffer();
    qsizetype messageLength() const;
    void takeMessage();
    void refusePipelined(qsizetype length);
    static const char* messageName(QByteArrayView bytes);
    static QString describe(QByteArrayView bytes);
    void handleDigest();
    void handleStart(std::uint8_t code);
    bool handleFrame(const QByteArray& frame);
    void storeFrame(QByteArrayView data, int block);
    void logFrame(int block, int length, const char* reply, const char* faultName);
    void sendOk(FaultPoint point);
    void handleEnd();
    void handleAreaChange(std::uint8_t area);
    void handleCpuReset();
    void onTrickle();
    bool taking() const { return m_phase == Phase::AwaitDigest || m_phase == Phase::Ready; }
    void sendRecord(FaultPoint point, const char* purpose);
    void send(const QByteArray& bytes);
    FrameFault arrivalFault(qint64 frame) const;
    void abortTransfer(const char* reason);
    // A loader's mistake the device answers "NG" and lives with: the connection stays.
    void refuse(const char* event, const QString& reason);
    void protocolError(const QString& reason);
    void closeConnection();
    void saveState();

    SimSocket* m_socket;
    SimDevice& m_device;
    Phase m_phase = Phase::AwaitDigest;
    QByteArray m_buffer;
    QByteArray m_frame; // the frame being handled (trades storage with m_buffer)
    QByteArray m_challenge;
    SimSender m_sender;
    SimTimer m_idle;  // ends a short last frame (frames carry no length)
    SimTimer m_delay; // a slow flash
    SimTimer m_trickle;
    bool m_trickleStarted = false;
    qint64 m_trickled = 0; // bytes sent by the trickle
    bool m_replyPending = false;
    QString m_lastMessage; // the message last taken, whose answer is owed until it is sent; empty: none yet

    // The transfer under way.
    bool m_transferring = false;
    bool m_lastFrameSeen = false;
    bool m_faultsArmed = false;
    bool m_areaChangedInLoad = false; // an area change came after the start command
    int m_area = 0;
    qint64 m_frames = 0;
    qint64 m_bytes = 0;
    QFile m_incoming;
    QCryptographicHash m_sha{QCryptographicHash::Sha256};
    QByteArray m_head; // the image's first bytes, for the version-text rule
};

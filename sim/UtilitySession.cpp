#include "UtilitySession.h"

#include "EventLog.h"
#include "MessageFault.h"
#include "SimDevice.h"
#include "SimLogging.h"
#include "SimOptions.h"
#include "SimSocket.h"

#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>

namespace {
constexpr int kMaxReceipt = 1024; // far above any record; more is not a login
constexpr const char* kPort = "utility";

const char* resultName(Login::Result r)
{
    switch (r) {
    case Login::Result::PasswordWrong:
        return "password_wrong";
    case Login::Result::KeyWrong:
        return "key_wrong";
    case Login::Result::Accepted:
        return "accepted";
    case Login::Result::NoAccess:
        return "no_access";
    }
    return "?";
}

QString hex(QByteArrayView b)
{
    return QString::fromLatin1(b.toByteArray().toHex());
}

Login::Nonce randomNonce()
{
    const quint32 r = QRandomGenerator::global()->generate();
    Login::Nonce n{};
    for (int i = 0; i < 4; ++i)
        n[std::size_t(i)] = std::uint8_t(r >> (8 * i));
    return n;
}
} // namespace

UtilitySession::UtilitySession(SimSocket* socket, SimDevice& device, QObject* parent)
    : QObject(parent), m_socket(socket), m_device(device),
      m_sender(socket, device.options().segment, device.options().splitAt,
               qint64(device.options().segmentGapUs) * 1000),
      m_idle([this] { checkRecord(); }), m_giveUp([this] {
          m_device.log().write(m_device.index(), kPort, "idle_close");
          closeConnection();
      })
{
    m_socket->setParent(this);
    connect(m_socket, &SimSocket::readyRead, this, &UtilitySession::onReadyRead);
    connect(m_socket, &SimSocket::disconnected, this, &UtilitySession::onDisconnected);
    m_sender.onDrained = [this] {
        if (m_phase == Phase::Closed)
            m_socket->close();
    };
}

void UtilitySession::start()
{
    if (!m_socket->isOpen()) {
        m_phase = Phase::Closed;
        QTimer::singleShot(0, this, &UtilitySession::finished);
        return;
    }
    QJsonObject connected;
    connected.insert("peer", m_socket->peerAddress());
    connected.insert("peerPort", m_socket->peerPort());
    m_device.log().write(m_device.index(), kPort, "connected", connected);
    if (!sendChallenge())
        return;
    // A login takes moments; a peer that goes quiet must not hold the port from the next session.
    m_giveUp.startMs(m_device.options().utilityIdleMs);
}

bool UtilitySession::sendChallenge()
{
    const SimOptions& o = m_device.options();
    m_asked.nonce = o.utilityNonce ? *o.utilityNonce : randomNonce();
    // A spoilt challenge is one no loader takes up, so it does not count as a login's mode.
    const FaultsAt challengeFaults = m_device.takeFaults(FaultPoint::Challenge);
    m_options = m_device.nextChallenge(challengeFaults.empty(), &m_asked.keyMode);
    m_asked.userId = (m_options & 0x80) != 0;
    QByteArray challenge = Login::buildChallenge(m_asked.nonce, m_options);
    QJsonObject f;
    f.insert("nonce", hex(QByteArrayView(reinterpret_cast<const char*>(m_asked.nonce.data()), 4)));
    f.insert("options", m_options);
    f.insert("keyMode", m_options & 0x03);
    f.insert("keyModeInForce", m_asked.keyMode);
    f.insert("userIdFlag", (m_options & 0x80) != 0);
    // Byte 4 is the complement of byte 0.
    const MessageFault::Action action = MessageFault::apply(challengeFaults, &challenge, &f, 4);
    f.insert("bytes", hex(challenge.left(64)));
    m_device.log().write(m_device.index(), kPort, "challenge_sent", f);
    if (action == MessageFault::Action::Close) {
        closeConnection();
        return false;
    }
    if (action == MessageFault::Action::Send)
        m_sender.send(challenge);
    return true;
}

void UtilitySession::onReadyRead()
{
    QByteArray data;
    m_socket->takeInput(&data);
    if (m_phase == Phase::Closed)
        return;
    if (m_phase == Phase::Answered) {
        m_buffer = data;
        protocolError(QString("%1 bytes came after the result (a second record?): %2")
                          .arg(data.size())
                          .arg(hex(data.left(64))));
        return;
    }
    if (!m_sender.idle()) {
        // The record answers the challenge; a loader that waits has all of it first.
        protocolError(QString("%1 bytes came before the challenge was sent whole: %2")
                          .arg(data.size())
                          .arg(hex(data.left(64))));
        return;
    }
    m_buffer.append(data);
    if (m_buffer.size() > kMaxReceipt) {
        protocolError(QString("record of %1 bytes or more").arg(m_buffer.size()));
        return;
    }
    // A record arrives in one send; wait for its full length, or for a quiet pause when the loader
    // sends something else.
    const int expected = DeviceLogin::recordLength(m_asked);
    if (m_buffer.size() > expected && !isRecordForm(m_buffer.size())) {
        // Not a record of another form either: more came with the record, before its result.
        protocolError(QString("%1 bytes where the password record has %2: more came with it, before the "
                              "result: %3")
                          .arg(m_buffer.size())
                          .arg(expected)
                          .arg(hex(m_buffer.mid(expected, 64))));
        return;
    }
    if (m_buffer.size() >= expected) {
        m_idle.stop();
        checkRecord();
    } else {
        m_idle.startMs(m_device.options().frameIdleMs);
        m_socket->quickAck();
    }
}

// The lengths a single password record can have, whatever the challenge asked: with or without the
// user ID, with or without a key part. A record of another form than the one asked for is judged (and
// refused); any other length is not one record.
bool UtilitySession::isRecordForm(qsizetype size)
{
    const DeviceLogin::Asked bare;
    const int base = DeviceLogin::recordLength(bare);
    for (int userId : {0, Login::kUserIdFieldSize}) {
        for (int key : {0, DeviceLogin::kKeyPartSize}) {
            if (size == base + userId + key)
                return true;
        }
    }
    return false;
}

void UtilitySession::checkRecord()
{
    if (m_phase != Phase::AwaitRecord)
        return;
    const QByteArray record = m_buffer;
    m_buffer.clear();
    QJsonObject received;
    received.insert("length", int(record.size()));
    received.insert("bytes", hex(record));
    m_device.log().write(m_device.index(), kPort, "record_received", received);
    sendResult(judge(record));
}

Login::Result UtilitySession::judge(const QByteArray& record)
{
    const SimOptions& o = m_device.options();
    DeviceLogin::Account account;
    account.user = o.user;
    account.password = o.password;
    account.keyFile = o.keyFile;
    const DeviceLogin::Verdict v = DeviceLogin::check(account, m_asked, record);
    QJsonObject checked;
    checked.insert("lengthOk", v.lengthOk);
    checked.insert("expectedLength", v.expectedLength);
    checked.insert("keyMode", m_asked.keyMode);
    checked.insert("user", v.userOk);
    checked.insert("password", v.passwordOk);
    checked.insert("randomInRange", v.randomInRange);
    if (v.keyOk)
        checked.insert("key", *v.keyOk);
    if (v.result != Login::Result::Accepted)
        checked.insert("reason", QLatin1String(v.reason));

    // A refusal fault answers every login alike, whatever the record.
    Login::Result result = v.result;
    m_resultFaults = m_device.takeFaults(FaultPoint::Result);
    const FaultsAt& faults = m_resultFaults;
    const struct
    {
        FaultKind kind;
        Login::Result result;
        const char* name;
    } refusals[] = {
        {FaultKind::PasswordWrong, Login::Result::PasswordWrong, "refuse password"},
        {FaultKind::KeyWrong, Login::Result::KeyWrong, "refuse key"},
        {FaultKind::NoAccess, Login::Result::NoAccess, "refuse noaccess"},
    };
    for (const auto& r : refusals) {
        if (faults.has(r.kind)) {
            result = r.result;
            checked.insert("fault", QLatin1String(r.name));
        }
    }
    checked.insert("result", QLatin1String(resultName(result)));
    m_device.log().write(m_device.index(), kPort, "record_checked", checked);
    return result;
}

void UtilitySession::sendResult(Login::Result result)
{
    const SimOptions& o = m_device.options();
    QByteArray answer = Login::buildResult(result, randomNonce());
    QJsonObject sent;
    sent.insert("result", QLatin1String(resultName(result)));
    const MessageFault::Action action = MessageFault::apply(m_resultFaults, &answer, &sent);
    sent.insert("bytes", hex(answer.left(64)));
    m_device.log().write(m_device.index(), kPort, "result_sent", sent);
    m_phase = Phase::Answered;
    if (action == MessageFault::Action::Close) {
        closeConnection();
        return;
    }
    if (action == MessageFault::Action::Send)
        m_sender.send(answer);
    // The loader closes the connection in every case; a peer that does not is dropped after a while.
    m_giveUp.startMs(o.utilityIdleMs);
}

void UtilitySession::protocolError(const QString& reason)
{
    QJsonObject f;
    f.insert("reason", reason);
    m_device.log().write(m_device.index(), kPort, "protocol_error", f);
    qCWarning(lcSim).noquote() << "device" << m_device.index() << "utility:" << reason
                               << "- connection closed";
    closeConnection();
}

void UtilitySession::closeConnection()
{
    if (m_phase == Phase::Closed)
        return;
    m_phase = Phase::Closed;
    m_idle.stop();
    m_giveUp.stop();
    // What is still going out in pieces goes first, as a device's last words would.
    if (m_sender.idle())
        m_socket->close();
}

void UtilitySession::abortForReboot()
{
    m_sender.clear();
    closeConnection();
}

void UtilitySession::onDisconnected()
{
    m_phase = Phase::Closed;
    m_idle.stop();
    m_giveUp.stop();
    m_sender.clear();
    m_device.log().write(m_device.index(), kPort, "closed");
    emit finished();
}

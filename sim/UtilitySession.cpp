#include "UtilitySession.h"

#include "EventLog.h"
#include "MessageFault.h"
#include "QuickAck.h"
#include "SimDevice.h"
#include "SimLogging.h"
#include "SimOptions.h"
#include "protocol/ByteReader.h"

#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <algorithm>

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
} // namespace

UtilitySession::UtilitySession(QTcpSocket* socket, SimDevice& device, QObject* parent)
    : QObject(parent), m_socket(socket), m_device(device)
{
    m_socket->setParent(this);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_idle.setSingleShot(true);
    m_idle.setInterval(m_device.options().frameIdleMs);
    m_giveUp.setSingleShot(true);
    m_giveUp.setInterval(m_device.options().utilityIdleMs);
    connect(m_socket, &QTcpSocket::readyRead, this, &UtilitySession::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &UtilitySession::onDisconnected);
    connect(&m_idle, &QTimer::timeout, this, &UtilitySession::checkRecord);
    connect(&m_giveUp, &QTimer::timeout, this, [this] {
        m_device.log().write(m_device.index(), kPort, "idle_close");
        closeConnection();
    });
}

void UtilitySession::start()
{
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        m_phase = Phase::Closed;
        QTimer::singleShot(0, this, &UtilitySession::finished);
        return;
    }
    const SimOptions& o = m_device.options();
    QJsonObject connected;
    connected.insert("peer", m_socket->peerAddress().toString());
    connected.insert("peerPort", m_socket->peerPort());
    m_device.log().write(m_device.index(), kPort, "connected", connected);

    if (o.utilityNonce) {
        m_nonce = *o.utilityNonce;
    } else {
        const quint32 r = QRandomGenerator::global()->generate();
        for (int i = 0; i < 4; ++i)
            m_nonce[std::size_t(i)] = std::uint8_t(r >> (8 * i));
    }
    m_options = o.options;
    QByteArray challenge = Login::buildChallenge(m_nonce, m_options);
    const char* fault = nullptr;
    switch (o.utilityChallengeFault) {
    case SimOptions::ChallengeFault::None:
        break;
    case SimOptions::ChallengeFault::Complement:
        challenge[4] = char(challenge[4] ^ 0x01);
        fault = "complement";
        break;
    case SimOptions::ChallengeFault::Short:
        challenge.chop(1);
        fault = "short";
        break;
    case SimOptions::ChallengeFault::Long:
        challenge.append('\0');
        fault = "long";
        break;
    }
    QJsonObject f;
    f.insert("bytes", hex(challenge));
    f.insert("nonce", hex(QByteArrayView(reinterpret_cast<const char*>(m_nonce.data()), 4)));
    f.insert("options", m_options);
    f.insert("keyMode", m_options & 0x03);
    f.insert("userIdFlag", (m_options & 0x80) != 0);
    if (fault)
        f.insert("fault", QLatin1String(fault));
    const MessageFault::Action action =
        MessageFault::apply(o.faultAt(SimOptions::FaultPoint::Challenge), &challenge, &f);
    f.insert("bytes", hex(challenge.left(64)));
    m_device.log().write(m_device.index(), kPort, "challenge_sent", f);
    if (action == MessageFault::Action::Close) {
        closeConnection();
        return;
    }
    if (action == MessageFault::Action::Send) {
        m_socket->write(challenge);
        m_socket->flush();
    }
    // A login takes moments; a peer that goes quiet must not hold the port from the next session.
    m_giveUp.start();
}

int UtilitySession::expectedLength() const
{
    const int base = ((m_options & 0x80) ? Login::kUserIdFieldSize : 0) + 32;
    switch (m_options & 0x03) {
    case 0:
        return base;
    case 1:
    case 2:
        return base + 16;
    default:
        return 0;
    }
}

void UtilitySession::onReadyRead()
{
    const QByteArray data = m_socket->readAll();
    if (m_phase == Phase::Closed)
        return;
    if (m_phase == Phase::Answered) {
        m_buffer = data;
        protocolError("data after the result: " + hex(data.left(64)));
        return;
    }
    m_buffer.append(data);
    if (m_buffer.size() > kMaxReceipt) {
        protocolError(QString("record of %1 bytes or more").arg(m_buffer.size()));
        return;
    }
    // A record arrives in one send; wait for its full length, or for a quiet pause when the length is
    // not known in advance or the loader sends something else.
    const int expected = expectedLength();
    if (expected > 0 && m_buffer.size() >= expected) {
        m_idle.stop();
        checkRecord();
    } else {
        m_idle.start();
        quickAck(m_socket);
    }
}

void UtilitySession::checkRecord()
{
    if (m_phase != Phase::AwaitRecord)
        return;
    const SimOptions& o = m_device.options();
    const QByteArray record = m_buffer;
    m_buffer.clear();
    QJsonObject received;
    received.insert("length", int(record.size()));
    received.insert("bytes", hex(record));
    m_device.log().write(m_device.index(), kPort, "record_received", received);

    const bool userIdFlag = (m_options & 0x80) != 0;
    const int keyBits = m_options & 0x03;
    const int base = (userIdFlag ? Login::kUserIdFieldSize : 0) + 32;
    // What a loader holding the right credentials sends.
    QByteArray wantP;
    QByteArray wantUser;
    Login::splitCredential(o.password + '@' + o.user, userIdFlag, &wantP, &wantUser);

    QJsonObject checked;
    const bool lengthOk = keyBits == 0   ? record.size() == base
                          : keyBits == 3 ? (record.size() == base || record.size() == base + 16)
                                         : record.size() == base + 16;
    checked.insert("lengthOk", lengthOk);
    bool userOk = false;
    bool passwordOk = false;
    bool randomOk = false;
    std::optional<bool> keyOk;
    if (lengthOk) {
        ByteReader r(record);
        QByteArray userField;
        QByteArray d1;
        QByteArray random;
        QByteArray part;
        userOk = !userIdFlag || (r.readBytes(Login::kUserIdFieldSize, &userField) &&
                                 userField == Login::userIdField(wantUser));
        if (!userIdFlag || r.seek(Login::kUserIdFieldSize)) {
            passwordOk = r.readBytes(16, &d1) && d1 == Login::d1(m_nonce, wantP);
            randomOk = r.readBytes(16, &random) && std::all_of(random.cbegin(), random.cend(), [](char c) {
                           return static_cast<std::uint8_t>(c) >= 16;
                       });
        }
        if (r.readBytes(16, &part)) {
            bool ok = false;
            if (o.keyFile) {
                const Login::Bytes16 unchained = Login::unchainKey(*o.keyFile);
                Login::Bytes16 letters{};
                // Key mode 3 keeps the loader's previous mode, which the device cannot know: either form
                // of the right key passes.
                if ((keyBits == 1 || keyBits == 3) && Login::keyLetters(unchained, &letters))
                    ok = ok || part == Login::keyPartMode1(m_nonce, letters);
                if (keyBits == 2 || keyBits == 3)
                    ok = ok || part == Login::keyPartMode2(unchained);
            }
            keyOk = ok;
        }
    }
    checked.insert("user", userOk);
    checked.insert("password", passwordOk);
    checked.insert("randomInRange", randomOk);
    if (keyOk)
        checked.insert("key", *keyOk);

    Login::Result result = Login::Result::Accepted;
    if (!lengthOk || !userOk || !passwordOk)
        result = Login::Result::PasswordWrong;
    else if (keyOk && !*keyOk)
        result = Login::Result::KeyWrong;
    switch (o.refusal) {
    case SimOptions::Refusal::None:
        break;
    case SimOptions::Refusal::PasswordWrong:
        result = Login::Result::PasswordWrong;
        checked.insert("fault", QLatin1String("refuse password"));
        break;
    case SimOptions::Refusal::KeyWrong:
        result = Login::Result::KeyWrong;
        checked.insert("fault", QLatin1String("refuse key"));
        break;
    case SimOptions::Refusal::NoAccess:
        result = Login::Result::NoAccess;
        checked.insert("fault", QLatin1String("refuse noaccess"));
        break;
    }
    checked.insert("result", QLatin1String(resultName(result)));
    m_device.log().write(m_device.index(), kPort, "record_checked", checked);

    const quint32 r = QRandomGenerator::global()->generate();
    Login::Nonce e{};
    for (int i = 0; i < 4; ++i)
        e[std::size_t(i)] = std::uint8_t(r >> (8 * i));
    QByteArray answer = Login::buildResult(result, e);
    QJsonObject sent;
    sent.insert("result", QLatin1String(resultName(result)));
    const MessageFault::Action action =
        MessageFault::apply(o.faultAt(SimOptions::FaultPoint::Result), &answer, &sent);
    sent.insert("bytes", hex(answer.left(64)));
    m_device.log().write(m_device.index(), kPort, "result_sent", sent);
    m_phase = Phase::Answered;
    if (action == MessageFault::Action::Close) {
        closeConnection();
        return;
    }
    if (action == MessageFault::Action::Send) {
        m_socket->write(answer);
        m_socket->flush();
    }
    // The loader closes the connection in every case; a peer that does not is dropped after a while.
    m_giveUp.start();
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
    m_socket->disconnectFromHost();
}

void UtilitySession::onDisconnected()
{
    m_phase = Phase::Closed;
    m_idle.stop();
    m_giveUp.stop();
    m_device.log().write(m_device.index(), kPort, "closed");
    emit finished();
}

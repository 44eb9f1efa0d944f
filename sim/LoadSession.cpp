/*
 * Runs one connection to the simulated device's load port, from the challenge to the close. start
 * sends a challenge built from a nonce; the loader's digest of it is checked, and then messages
 * are recognised by their first two bytes (start command, frame, end marker, area change, CPU
 * reset) and answered one at a time. Frames go into an incoming file that the end marker renames
 * to the area's image. Faults from the device's table change or replace replies at named points.
 * closeConnection lets queued output drain before the socket closes, and onDisconnected emits
 * finished.
 */
#include "LoadSession.h"

#include "EventLog.h"
#include "MessageFault.h"
#include "SimDevice.h"
#include "SimLogging.h"
#include "SimOptions.h"
#include "SimSocket.h"
#include "app/Cp932.h"
#include "net/ByteReader.h"
#include "protocol/Codecs.h"

#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>
#include <cstdio>

namespace {
// The port name that every log line of this session carries.
constexpr const char* kPort = "load";
// A whole frame: two 0xAA marker bytes, a two-byte block number, then LoadPort::kFrameData data
// bytes.
constexpr int kFrameSize = 4 + LoadPort::kFrameData;
// The start of the image kept for DeviceState::textsFromImage: one byte more than a version line
// may have.
constexpr int kHeadKeep = DeviceState::kVersionLineMax + 1;
// The one byte sent on each trickle tick while the device is stuck in its reset.
constexpr char kTrickleByte = 0x2E;

QString hex(QByteArrayView b)
{
    return QString::fromLatin1(b.toByteArray().toHex());
}

// Byte i, or 0 past the end.
std::uint8_t u8(const QByteArray& b, qsizetype i)
{
    return ByteReader(b).byteAt(i);
}

} // namespace

// The sender's segment gap is given in microseconds by the options and is passed on multiplied by
// 1000.
LoadSession::LoadSession(SimSocket* socket, SimDevice& device, QObject* parent)
    : QObject(parent), m_socket(socket), m_device(device),
      m_sender(socket, device.options().segment, device.options().splitAt,
               qint64(device.options().segmentGapUs) * 1000),
      m_idle([this] { onIdle(); }), m_delay([this] { onDelayedReply(); }), m_trickle([this] { onTrickle(); })
{
    // As a Qt child of the session, the socket is deleted together with it.
    m_socket->setParent(this);
    connect(m_socket, &SimSocket::readyRead, this, &LoadSession::onReadyRead);
    connect(m_socket, &SimSocket::disconnected, this, &LoadSession::onDisconnected);
    // When closeConnection finds output still going out, the socket close waits until the sender
    // has drained.
    m_sender.onDrained = [this] {
        if (m_phase == Phase::Closed)
            m_socket->close();
    };
}

LoadSession::~LoadSession()
{
    if (m_transferring)
        abortTransfer("simulator stopped");
}

void LoadSession::start()
{
    // finished is emitted on the next loop turn rather than from inside start, so it arrives only
    // after start has returned.
    if (!m_socket->isOpen()) {
        m_phase = Phase::Closed;
        QTimer::singleShot(0, this, &LoadSession::finished);
        return;
    }
    const SimOptions& o = m_device.options();
    QJsonObject connected;
    connected.insert("peer", m_socket->peerAddress());
    connected.insert("peerPort", m_socket->peerPort());
    m_device.log().write(m_device.index(), kPort, "connected", connected);

    std::array<std::uint8_t, 4> c1{};
    if (o.loadNonce) {
        c1 = *o.loadNonce;
    } else {
        // One random 32-bit value gives the four nonce bytes, low byte first: r = 0x11223344 gives
        // c1 = 44 33 22 11.
        const quint32 r = QRandomGenerator::global()->generate();
        for (int i = 0; i < 4; ++i)
            c1[std::size_t(i)] = std::uint8_t(r >> (8 * i));
    }
    // m_challenge keeps the challenge as built; the digest is checked against it, while faults
    // change only the copy that is sent.
    m_challenge = LoadPort::buildChallenge(c1);
    QByteArray sent = m_challenge;
    QJsonObject f;
    // Byte 7 is byte 6 XOR 0xEE.
    const MessageFault::Action action =
        MessageFault::apply(m_device.takeFaults(FaultPoint::LoadChallenge), &sent, &f, 7);
    // Only the first 64 bytes are logged, so a Long fault's 1,100 bytes do not fill the line.
    f.insert("bytes", hex(sent.left(64)));
    m_device.log().write(m_device.index(), kPort, "challenge_sent", f);
    // Any action other than Close or Send sends nothing and keeps the connection.
    if (action == MessageFault::Action::Close)
        closeConnection();
    else if (action == MessageFault::Action::Send)
        send(sent);
}

void LoadSession::send(const QByteArray& bytes)
{
    m_sender.send(bytes);
}

void LoadSession::onReadyRead()
{
    // Bytes that arrive while the session is not taking messages are drained and dropped.
    if (!taking()) {
        QByteArray discard;
        m_socket->takeInput(&discard);
        return;
    }
    // had marks where this arrival begins, so the error names only the bytes that came too early.
    const qsizetype had = m_buffer.size();
    m_socket->takeInput(&m_buffer);
    // A sender that is not idle is still sending the answer in segments; the error then says the
    // answer was not sent whole.
    if (m_replyPending || !m_sender.idle()) {
        // Stop-and-wait: a loader that waits for each answer sends nothing while one is owed.
        const QString owed = m_lastMessage.isEmpty() ? "the challenge" : "the answer to " + m_lastMessage;
        protocolError(describe(QByteArrayView(m_buffer).sliced(had)) + " came before " + owed + " was sent" +
                      (m_replyPending ? "" : " whole"));
        return;
    }
    processBuffer();
}

// The length of the message m_buffer begins with; 0 while it is too short to tell, -1 when it is none.
// A frame counts as full length here; a shorter one ends at a quiet pause (onIdle).
qsizetype LoadSession::messageLength() const
{
    // Examples: CC 03 is a CPU reset (2 bytes); CC 01 xx and CC 02 xx carry a code or an area byte
    // (3 bytes); FF FF is the end marker; AA AA begins a frame of kFrameSize bytes. Any other pair
    // is -1.
    if (m_buffer.size() < 2)
        return 0;
    const std::uint8_t b0 = u8(m_buffer, 0);
    const std::uint8_t b1 = u8(m_buffer, 1);
    if (b0 == 0xCC && b1 == 0x03)
        return 2;
    if (b0 == 0xCC && (b1 == 0x01 || b1 == 0x02))
        return 3;
    if (b0 == 0xFF && b1 == 0xFF)
        return 2;
    if (b0 == 0xAA && b1 == 0xAA)
        return kFrameSize;
    return -1;
}

// What a message looks like from its first two bytes.
const char* LoadSession::messageName(QByteArrayView bytes)
{
    // Missing bytes count as 0, so a lone 0xCC is named "data".
    const std::uint8_t b0 = bytes.size() > 0 ? std::uint8_t(bytes[0]) : 0;
    const std::uint8_t b1 = bytes.size() > 1 ? std::uint8_t(bytes[1]) : 0;
    if (b0 == 0xCC && b1 == 0x01)
        return "start command";
    if (b0 == 0xCC && b1 == 0x02)
        return "area change";
    if (b0 == 0xCC && b1 == 0x03)
        return "CPU reset";
    if (b0 == 0xFF && b1 == 0xFF)
        return "end marker";
    if (b0 == 0xAA && b1 == 0xAA)
        return "frame";
    return "data";
}

QString LoadSession::describe(QByteArrayView bytes)
{
    // For example, CC 01 05 gives "start command (3 bytes: cc0105)"; at most the first 8 bytes are
    // shown in hex.
    return QString("%1 (%2 %3: %4)")
        .arg(QLatin1String(messageName(bytes)))
        .arg(bytes.size())
        .arg(QLatin1String(bytes.size() == 1 ? "byte" : "bytes"))
        .arg(hex(bytes.first(qMin<qsizetype>(bytes.size(), 8))));
}

void LoadSession::processBuffer()
{
    // While an answer is owed, the bytes stay buffered; onDelayedReply calls back here once the OK
    // has gone out.
    if (!taking() || m_replyPending || m_buffer.isEmpty()) {
        m_idle.stop();
        return;
    }
    // The digest is raw bytes, not a message, so only its count matters here.
    if (m_phase == Phase::AwaitDigest) {
        if (m_buffer.size() > LoadPort::kDigestSize) {
            // Nothing may ride with the digest: the device answers it before it reads on.
            const QByteArrayView behind = QByteArrayView(m_buffer).sliced(LoadPort::kDigestSize);
            protocolError(QString("digest of %1 bytes, not %2: %3 came with it, before the device record")
                              .arg(m_buffer.size())
                              .arg(LoadPort::kDigestSize)
                              .arg(describe(behind)));
            return;
        }
        // With fewer bytes than a digest, the idle timer below decides: a pause of frameIdleMs
        // reports a short digest in onIdle.
        if (m_buffer.size() == LoadPort::kDigestSize) {
            m_idle.stop();
            handleDigest();
            return;
        }
    } else {
        const qsizetype length = messageLength();
        if (length < 0) {
            protocolError("unknown message " + hex(m_buffer.left(16)));
            return;
        }
        // More bytes than one message means the loader sent on without waiting for an answer.
        if (length > 0 && m_buffer.size() > length) {
            refusePipelined(length);
            return;
        }
        // A partial message, or fewer than 2 bytes, falls through to wait for more bytes or a
        // pause.
        if (length > 0 && m_buffer.size() == length) {
            m_idle.stop();
            takeMessage();
            return;
        }
    }
    m_idle.startMs(m_device.options().frameIdleMs); // restarts with every arrival
    m_socket->quickAck();
}

// The one whole message in m_buffer.
void LoadSession::takeMessage()
{
    // The caller guarantees that messageLength accepted the buffer, so b0 is 0xAA, 0xCC or 0xFF.
    const std::uint8_t b0 = u8(m_buffer, 0);
    const std::uint8_t b1 = u8(m_buffer, 1);
    if (b0 == 0xAA) {
        // m_frames + 1 names the frame being taken, because handleFrame counts it only after its
        // block number checks out.
        m_lastMessage = "frame " + QString::number(m_frames + 1);
        // The frame moves out whole; the two buffers trade places, so neither is allocated again.
        m_frame.swap(m_buffer);
        m_buffer.truncate(0);
        handleFrame(m_frame);
        return;
    }
    // Read before the buffer is truncated; for the two-byte messages it is the 0 past the end and
    // goes unused.
    const std::uint8_t arg = u8(m_buffer, 2);
    // The name is taken while m_buffer still holds the message.
    m_lastMessage = "the " + QLatin1String(messageName(m_buffer));
    m_buffer.truncate(0);
    if (b0 == 0xFF) {
        handleEnd();
    } else if (b1 == 0x01) {
        handleStart(arg);
    } else if (b1 == 0x02) {
        handleAreaChange(arg);
    } else {
        handleCpuReset();
    }
}

// A quiet pause ends whatever is buffered. More than 4 bytes after AA AA is a header plus at least
// one data byte, taken as a short last frame; exactly 4 bytes is an incomplete message.
void LoadSession::onIdle()
{
    if (!taking() || m_buffer.isEmpty())
        return;
    if (m_phase == Phase::AwaitDigest) {
        protocolError(QString("digest of %1 bytes, not %2").arg(m_buffer.size()).arg(LoadPort::kDigestSize));
        return;
    }
    if (m_buffer.size() > 4 && u8(m_buffer, 0) == 0xAA && u8(m_buffer, 1) == 0xAA) {
        // The frame is copied here rather than swapped, as in takeMessage.
        const QByteArray frame = m_buffer;
        m_buffer.clear();
        m_lastMessage = "frame " + QString::number(m_frames + 1);
        handleFrame(frame);
        return;
    }
    protocolError("incomplete message " + hex(m_buffer.left(32)));
}

// A message with more behind it in the same read: the loader sent on without waiting for the answer.
// The device answers "NG" in its place and drops the load; what came with it is dropped too.
void LoadSession::refusePipelined(qsizetype length)
{
    // For example, a start command followed in the same read by a frame logs "frame (…) came with
    // the start command (…), before its answer".
    const QByteArrayView buffer(m_buffer);
    const QString message = describe(buffer.first(length));
    QJsonObject f;
    f.insert("reason", describe(buffer.sliced(length)) + " came with the " + message + ", before its answer");
    f.insert("reply", QLatin1String("NG"));
    m_device.log().write(m_device.index(), kPort, "protocol_error", f);
    qCWarning(lcSim).noquote() << "device" << m_device.index() << "load:" << f.value("reason").toString()
                               << "- answered NG";
    m_buffer.clear();
    m_idle.stop();
    // The load is abandoned before NG goes out; abortTransfer does nothing when no load is open.
    abortTransfer("data sent before an answer");
    send(QByteArrayLiteral("NG"));
}

void LoadSession::handleDigest()
{
    const QByteArray got = m_buffer.left(LoadPort::kDigestSize);
    m_buffer.clear();
    m_lastMessage = "the digest";
    // The expected digest comes from the unfaulted challenge, so a Complement, Short or Extra
    // fault on the sent challenge leaves the expected answer unchanged.
    const QByteArray want = LoadPort::digest(m_challenge);
    QJsonObject f;
    f.insert("bytes", hex(got));
    f.insert("ok", got == want);
    m_device.log().write(m_device.index(), kPort, "digest_received", f);
    if (got != want) {
        protocolError("digest wrong: got " + hex(got) + ", expected " + hex(want));
        return;
    }
    // Only a correct digest moves the session on to Ready and sends the info record; a wrong one
    // has already closed the connection.
    m_phase = Phase::Ready;
    sendRecord(FaultPoint::Record, "info");
}

void LoadSession::sendRecord(FaultPoint point, const char* purpose)
{
    const SimOptions& o = m_device.options();
    const DeviceState& s = m_device.state();
    // The record is built in its five-area form unless fourArea is set.
    QByteArray record = s.record(!o.fourArea);
    QJsonObject f;
    f.insert("purpose", QLatin1String(purpose));
    f.insert("form", QLatin1String(o.fourArea ? "four" : "five"));
    f.insert("active", s.activeArea);
    f.insert("running", s.runningArea);
    // Every area's two texts are logged, decoded from CP932 and joined by a space.
    for (int area = 1; area <= DeviceState::kAreas; ++area)
        f.insert(QString("text%1").arg(area), Cp932::decode(s.textA(area) + ' ' + s.textB(area)));
    const MessageFault::Action action = MessageFault::apply(m_device.takeFaults(point), &record, &f);
    // The size is logged after the faults are applied, so it shows what was actually sent.
    f.insert("size", int(record.size()));
    m_device.log().write(m_device.index(), kPort, "record_sent", f);
    if (action == MessageFault::Action::Close)
        closeConnection();
    else if (action == MessageFault::Action::Send)
        send(record);
}

// What the device does with the start command (frame 0) or frame K as it arrives, before taking it.
LoadSession::FrameFault LoadSession::arrivalFault(qint64 frame) const
{
    // When several kinds are set at one point, Close wins over Silent, and Silent over Ng. Frame 0
    // stands for the start command.
    if (!m_faultsArmed)
        return FrameFault::None;
    const FaultTable& faults = m_device.options().faults;
    const FaultsAt at = frame == 0 ? faults.at(FaultPoint::OnStart) : faults.at(FaultPoint::OnFrame, frame);
    if (at.has(FaultKind::Close))
        return FrameFault::Close;
    if (at.has(FaultKind::Silent))
        return FrameFault::Silent;
    if (at.has(FaultKind::Ng))
        return FrameFault::Ng;
    return FrameFault::None;
}

void LoadSession::handleStart(std::uint8_t code)
{
    if (m_transferring)
        abortTransfer("load started again");
    // An unknown start code gives area 0, which is answered NG below, but only after the arrival
    // faults have had their turn.
    const int area = LoadPort::areaOfStartCode(code);
    const int transfer = m_device.beginTransfer();
    // With faultOnce set, faults apply only when beginTransfer returns 1; otherwise they apply to
    // every transfer.
    m_faultsArmed = !m_device.options().faultOnce || transfer == 1;
    QJsonObject f;
    f.insert("code", code);
    f.insert("area", area);
    f.insert("transfer", transfer);

    // After a Silent or Ng here no load is open, so the frames that follow are refused as "frame
    // without a load start".
    switch (arrivalFault(0)) {
    case FrameFault::Close:
        f.insert("fault", QLatin1String("close"));
        m_device.log().write(m_device.index(), kPort, "start_command", f);
        closeConnection();
        return;
    case FrameFault::Silent:
        f.insert("fault", QLatin1String("silent"));
        m_device.log().write(m_device.index(), kPort, "start_command", f);
        return;
    case FrameFault::Ng:
        f.insert("fault", QLatin1String("ng"));
        f.insert("reply", QLatin1String("NG"));
        m_device.log().write(m_device.index(), kPort, "start_command", f);
        send("NG");
        return;
    case FrameFault::None:
        break;
    }
    if (area == 0) {
        f.insert("reply", QLatin1String("NG"));
        f.insert("reason", QLatin1String("unknown start code"));
        m_device.log().write(m_device.index(), kPort, "start_command", f);
        send("NG");
        return;
    }
    // The image builds up in the incoming file, truncated for each load, and replaces the area's
    // image only at the end marker.
    m_incoming.setFileName(m_device.state().incomingPath());
    if (!m_incoming.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        f.insert("reply", QLatin1String("NG"));
        f.insert("reason", "cannot write " + m_incoming.fileName());
        m_device.log().write(m_device.index(), kPort, "start_command", f);
        send("NG");
        return;
    }
    // The per-load counters start afresh; m_frames at 0 makes the first frame expect block 1.
    m_transferring = true;
    m_lastFrameSeen = false;
    m_areaChangedInLoad = false;
    m_area = area;
    m_frames = 0;
    m_bytes = 0;
    m_sha.reset();
    m_head.clear();
    f.insert("reply", QLatin1String("OK"));
    m_device.log().write(m_device.index(), kPort, "start_command", f);
    sendOk(FaultPoint::Start);
}

// Returns false only when a Close fault has ended the connection, and true in every other case.
bool LoadSession::handleFrame(const QByteArray& frame)
{
    if (!m_transferring) {
        refuse("frame", "frame without a load start");
        return true;
    }
    if (m_areaChangedInLoad) {
        // The area change ended the load; the rest of its frames belong nowhere.
        abortTransfer("frame after an area change");
        refuse("frame", "frame after an area change in the middle of a load");
        return true;
    }
    if (m_lastFrameSeen) {
        abortTransfer("frame after the last (short) frame");
        refuse("frame", "frame after the last (short) frame");
        return true;
    }
    const int length = int(frame.size()) - 4;
    // The block number is big-endian in bytes 2 and 3. The expected value wraps at 65536: frame
    // 65536 expects block 0, and frame 65537 expects block 1.
    const int block = (u8(frame, 2) << 8) | u8(frame, 3);
    const int expected = int((m_frames + 1) % 65536);
    if (block != expected) {
        abortTransfer("wrong block number");
        refuse("frame", QString("block number %1, expected %2").arg(block).arg(expected));
        return true;
    }
    // Counted before the arrival fault, so OnFrame K hits the K-th frame, and a faulted frame
    // still counts.
    ++m_frames;
    switch (arrivalFault(m_frames)) {
    case FrameFault::Close:
        logFrame(block, length, "none", "close");
        closeConnection();
        return false;
    case FrameFault::Silent:
        logFrame(block, length, "none", "silent");
        return true;
    case FrameFault::Ng:
        logFrame(block, length, "NG", "ng");
        abortTransfer("answered NG");
        send("NG");
        return true;
    case FrameFault::None:
        break;
    }
    storeFrame(QByteArrayView(frame).sliced(4), block);
    return true;
}

void LoadSession::storeFrame(QByteArrayView data, int block)
{
    const int length = int(data.size());
    // A short write answers NG and abandons the load.
    if (m_incoming.write(data.data(), data.size()) != data.size()) {
        logFrame(block, length, "NG", nullptr);
        abortTransfer("cannot write the image");
        send("NG");
        return;
    }
    // The hash is used only in the log and the stored state, so it is computed only while the log
    // is open.
    if (m_device.log().isOpen())
        m_sha.addData(data);
    // The head collects the first kHeadKeep data bytes across as many frames as it takes.
    if (m_head.size() < kHeadKeep)
        m_head.append(data.first(qMin<qsizetype>(data.size(), kHeadKeep - m_head.size())));
    m_bytes += length;
    // A frame shorter than kFrameData is the last one, and any frame after it aborts the load. A
    // full-length last frame leaves this flag unset.
    if (length < LoadPort::kFrameData)
        m_lastFrameSeen = true;
    logFrame(block, length, "OK", nullptr);
    const int delayMs = m_device.options().frameDelayMs;
    if (delayMs > 0) {
        // While the flag is set, processBuffer leaves the buffer alone and new input counts as
        // sent too early.
        m_replyPending = true;
        // From the frame's arrival, as a device's flash write starts then, not from whenever this loop
        // got round to it.
        m_delay.startAtNs(m_socket->arrivalNs() + qint64(delayMs) * 1000000);
    } else {
        sendOk(FaultPoint::Frame);
    }
}

void LoadSession::logFrame(int block, int length, const char* reply, const char* faultName)
{
    // Built only when it is written: a transfer without a frame log pays nothing per frame.
    if (!(m_device.options().frameLog || faultName) || !m_device.log().isOpen())
        return;
    QJsonObject f;
    f.insert("frame", m_frames);
    f.insert("block", block);
    f.insert("length", length);
    if (faultName)
        f.insert("fault", QLatin1String(faultName));
    f.insert("reply", QLatin1String(reply));
    m_device.log().write(m_device.index(), kPort, "frame", f, faultName != nullptr);
}

void LoadSession::onDelayedReply()
{
    // A close or an earlier reply can come before the timer; the check makes the late tick do
    // nothing.
    if (!taking() || !m_replyPending)
        return;
    m_replyPending = false;
    sendOk(FaultPoint::Frame);
    processBuffer();
}

void LoadSession::sendOk(FaultPoint point)
{
    // Faults are looked up by frame number, which is 0 for the Start point. The lookup is at()
    // rather than takeFaults, so an armed fault fires again on each transfer.
    const FaultsAt faults = m_faultsArmed ? m_device.options().faults.at(point, m_frames) : FaultsAt{};
    if (faults.empty()) {
        // Without faults, one shared "OK" is sent, and nothing is built or logged per frame.
        static const QByteArray ok = QByteArrayLiteral("OK");
        send(ok);
        return;
    }
    QByteArray reply("OK");
    QJsonObject f;
    const MessageFault::Action action = MessageFault::apply(faults, &reply, &f);
    f.insert("frame", m_frames);
    f.insert("size", int(reply.size()));
    m_device.log().write(m_device.index(), kPort, "reply_fault", f);
    if (action == MessageFault::Action::Close)
        closeConnection();
    else if (action == MessageFault::Action::Send)
        send(reply);
}

void LoadSession::handleEnd()
{
    if (!m_transferring) {
        refuse("end_marker", "end marker without a load start");
        return;
    }
    if (m_areaChangedInLoad) {
        abortTransfer("end marker after an area change");
        refuse("end_marker", "end marker after an area change in the middle of a load");
        return;
    }
    // The load counts as over before storing, so a failure below does not abort it a second time.
    m_transferring = false;
    m_incoming.close();
    DeviceState& s = m_device.state();
    const QString target = s.imagePath(m_area);
    QJsonObject f;
    f.insert("area", m_area);
    f.insert("frames", m_frames);
    f.insert("size", m_bytes);
    // The file's error is read after close, so a failure in the last write is caught as well.
    if (m_incoming.error() != QFileDevice::NoError ||
        std::rename(QFile::encodeName(m_incoming.fileName()).constData(),
                    QFile::encodeName(target).constData()) != 0) {
        f.insert("reason", "cannot store the image: " + m_incoming.errorString());
        m_device.log().write(m_device.index(), kPort, "store_failed", f);
        // On failure the incoming file is removed and the record still goes out, so the loader
        // sees the area unchanged.
        QFile::remove(m_incoming.fileName());
        sendRecord(FaultPoint::End, "load");
        return;
    }
    const QByteArray sha = m_device.log().isOpen() ? m_sha.result().toHex() : QByteArray();
    QByteArray a;
    QByteArray b;
    // The image's own texts are used when its head yields them; otherwise text A stays and text B
    // becomes "loaded".
    const bool fromImage = DeviceState::textsFromImage(m_head, &a, &b);
    if (!fromImage) {
        a = s.textA(m_area);
        b = "loaded";
    }
    s.setTexts(m_area, a, b);
    s.setImage(m_area, m_bytes, sha);
    saveState();
    f.insert("file", target);
    f.insert("sha256", QString::fromLatin1(sha));
    f.insert("texts", QLatin1String(fromImage ? "image" : "loaded"));
    f.insert("textA", Cp932::decode(a));
    f.insert("textB", Cp932::decode(b));
    if (!m_device.options().frameLog) {
        // The one line that stands for the frames of this transfer.
        f.insert("framesLogged", false);
    }
    m_device.log().write(m_device.index(), kPort, "image_stored", f);
    sendRecord(FaultPoint::End, "load");
}

void LoadSession::handleAreaChange(std::uint8_t area)
{
    DeviceState& s = m_device.state();
    QJsonObject f;
    f.insert("area", area);
    if (m_transferring) {
        // Answered as usual, but the load it came into is over: its next frame is refused.
        m_areaChangedInLoad = true;
        f.insert("duringLoad", true);
    }
    // Only areas 1 and 2 are program areas; any other value is logged and answered, but it changes
    // nothing.
    if (area != 1 && area != 2) {
        f.insert("ignored", true); // no program area: the designation stays
        f.insert("reason", QLatin1String("not a program area"));
    } else if (m_device.options().ignoreAreaChange) {
        f.insert("ignored", true);
        f.insert("reason", QLatin1String("--ignore-area-change"));
    } else {
        s.activeArea = area;
        saveState();
    }
    f.insert("active", s.activeArea);
    m_device.log().write(m_device.index(), kPort, "area_change", f);
    sendRecord(FaultPoint::Area, "area");
}

void LoadSession::handleCpuReset()
{
    // Four outcomes: with ignoreReset nothing is sent; with a trickle time the device hangs; with
    // no Reset fault or a Close fault it reboots; any other Reset fault runs the area at once and
    // sends the faulted record.
    const SimOptions& o = m_device.options();
    DeviceState& s = m_device.state();
    QJsonObject f;
    f.insert("active", s.activeArea);
    f.insert("running", s.runningArea);
    f.insert("ignored", o.ignoreReset);
    if (o.ignoreReset) {
        // Taken and dropped: the device runs on as it was and says nothing.
        f.insert("reboot", false);
        m_device.log().write(m_device.index(), kPort, "cpu_reset", f);
        return;
    }
    if (o.resetTrickleMs > 0) {
        // A device stuck in its reset: no reboot, and just enough traffic that a loader keeps waiting.
        m_phase = Phase::Trickle;
        // Whatever was buffered is dropped, and the idle timer stops, so no later pause reports
        // it.
        m_buffer.clear();
        m_idle.stop();
        m_trickleStarted = true;
        m_trickle.startMs(o.resetTrickleMs);
        f.insert("reboot", false);
        f.insert("trickleMs", o.resetTrickleMs);
        m_device.log().write(m_device.index(), kPort, "cpu_reset", f);
        return;
    }
    const FaultsAt faults = m_device.takeFaults(FaultPoint::Reset);
    if (faults.empty() || faults.has(FaultKind::Close)) {
        // A reboot: the connections end, the ports refuse for the boot time, then the area that
        // --boot-runs names runs.
        f.insert("reboot", true);
        m_device.log().write(m_device.index(), kPort, "cpu_reset", f);
        m_device.reboot(); // ends this connection too
        return;
    }
    // A device that does not reboot: it runs the area a boot would at once and says something, or not.
    m_device.runAfterReset();
    f.insert("runs", s.runningArea);
    f.insert("bootRuns", o.bootRunsName());
    QByteArray after = s.record(!m_device.options().fourArea);
    const MessageFault::Action action = MessageFault::apply(faults, &after, &f);
    f.insert("reboot", false);
    m_device.log().write(m_device.index(), kPort, "cpu_reset", f);
    if (action == MessageFault::Action::Close)
        closeConnection();
    else if (action == MessageFault::Action::Send)
        send(after);
}

// Each tick schedules the next one, so the trickle lasts until the connection closes.
void LoadSession::onTrickle()
{
    if (m_phase != Phase::Trickle)
        return;
    // A peer that does not read gets no more than one byte waiting, so nothing piles up.
    if (m_sender.idle() && !m_socket->writePending()) {
        send(QByteArray(1, kTrickleByte));
        ++m_trickled;
    }
    m_trickle.startMs(m_device.options().resetTrickleMs);
}

// The sender is cleared first, so closeConnection closes the socket at once instead of waiting for
// the output to drain.
void LoadSession::abortForReboot()
{
    m_sender.clear();
    closeConnection();
}

// Logs the refusal and answers NG; ending the load is left to the caller.
void LoadSession::refuse(const char* event, const QString& reason)
{
    QJsonObject f;
    f.insert("reason", reason);
    f.insert("reply", QLatin1String("NG"));
    m_device.log().write(m_device.index(), kPort, event, f);
    send(QByteArrayLiteral("NG"));
}

// A state that cannot be saved is logged and warned about, and the session carries on regardless.
void LoadSession::saveState()
{
    QString error;
    if (!m_device.state().save(&error)) {
        QJsonObject f;
        f.insert("reason", error);
        m_device.log().write(m_device.index(), kPort, "state_not_saved", f);
        qCWarning(lcSim).noquote() << "device" << m_device.index() << error;
    }
}

void LoadSession::abortTransfer(const char* reason)
{
    // Calling it again does nothing, so each path can call it without checking; the partial image
    // is deleted.
    if (!m_transferring)
        return;
    m_transferring = false;
    m_incoming.close();
    QFile::remove(m_incoming.fileName());
    QJsonObject f;
    f.insert("reason", QLatin1String(reason));
    f.insert("area", m_area);
    f.insert("frames", m_frames);
    f.insert("size", m_bytes);
    m_device.log().write(m_device.index(), kPort, "transfer_aborted", f);
}

void LoadSession::protocolError(const QString& reason)
{
    QJsonObject f;
    f.insert("reason", reason);
    m_device.log().write(m_device.index(), kPort, "protocol_error", f);
    qCWarning(lcSim).noquote() << "device" << m_device.index() << "load:" << reason << "- connection closed";
    closeConnection();
}

void LoadSession::closeConnection()
{
    // Calling it again does nothing. The phase changes first, so onDrained knows to close the
    // socket once output ends.
    if (m_phase == Phase::Closed)
        return;
    m_phase = Phase::Closed;
    m_idle.stop();
    m_delay.stop();
    m_trickle.stop();
    m_replyPending = false;
    abortTransfer("connection closed");
    // What is still going out in pieces goes first.
    if (m_sender.idle())
        m_socket->close();
}

// The peer or the socket has ended the connection: queued output is dropped, a load still open is
// aborted, and finished is emitted.
void LoadSession::onDisconnected()
{
    m_phase = Phase::Closed;
    m_idle.stop();
    m_delay.stop();
    m_trickle.stop();
    m_sender.clear();
    abortTransfer("connection closed");
    QJsonObject f;
    if (m_trickleStarted)
        f.insert("trickled", m_trickled);
    m_device.log().write(m_device.index(), kPort, "closed", f);
    emit finished();
}

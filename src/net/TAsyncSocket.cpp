#include "net/TAsyncSocket.h"

#include "net/ESocketException.h"

#include <QEvent>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <limits>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

Q_LOGGING_CATEGORY(lcNet, "qb47ldx.net", QtWarningMsg)

constexpr std::uint16_t kTcpProto = 6;
constexpr std::uint16_t kUdpProto = 17;
// Names longer than this are not host names.
constexpr int kMaxHostText = 256;
// Port and protocol texts must be shorter than this.
constexpr int kMaxServiceText = 32;

bool isDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

QString describe(int code)
{
    const char* text = strerrordesc_np(code);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("Not a WinSock error");
}

// Leading decimal digits of `text`, saturated above `limit`; false when it does not start with one.
bool leadingNumber(QStringView text, quint32 limit, quint32* value)
{
    if (text.isEmpty() || !isDigit(text.front()))
        return false;
    quint32 v = 0;
    for (QChar c : text) {
        if (!isDigit(c))
            break;
        v = v * 10 + static_cast<quint32>(c.unicode() - '0');
        if (v > limit)
            v = limit + 1;
    }
    *value = v;
    return true;
}

// One read ahead of the handler takes at most this much; a bigger burst is read on by its size.
constexpr qsizetype kReadChunk = 4096;

// Send errors after which the connection is gone (reset, not a socket, not connected, invalid argument,
// aborted; a send after the peer's reset reports a broken pipe on POSIX).
bool isConnectionLost(int code)
{
    return code == ECONNRESET || code == ENOTSOCK || code == ENOTCONN || code == EINVAL ||
           code == ECONNABORTED || code == EPIPE;
}

} // namespace

// Tells its socket of readiness directly: QSocketNotifier's own event handler emits two signals per
// event, which a transfer would pay for on every reply.
class TAsyncSocket::Notifier : public QSocketNotifier
{
public:
    Notifier(Type type, TAsyncSocket* owner, void (TAsyncSocket::*handler)())
        : QSocketNotifier(type, owner), m_owner(owner), m_handler(handler)
    {
    }

protected:
    bool event(QEvent* e) override
    {
        if (e->type() != QEvent::SockAct && e->type() != QEvent::SockClose)
            return QSocketNotifier::event(e);
        // May destroy this notifier with its socket: nothing of it is used afterwards.
        (m_owner->*m_handler)();
        return true;
    }

private:
    TAsyncSocket* m_owner;
    void (TAsyncSocket::*m_handler)();
};

// Tells a caller on the stack whether its socket still exists after a handler ran. QPointer would do,
// but it costs a cold shared reference count and two atomic operations, twice per frame in a fleet.
// Guards nest as calls do; the destructor marks every one of them.
class TAsyncSocket::Guard
{
public:
    // Not inlined: the compiler cannot see that the destructor takes the address back.
    [[gnu::noinline]] explicit Guard(TAsyncSocket* socket) : m_socket(socket), m_outer(socket->m_guards)
    {
        socket->m_guards = this;
    }
    ~Guard()
    {
        if (m_alive)
            m_socket->m_guards = m_outer;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    explicit operator bool() const { return m_alive; }

private:
    friend class TAsyncSocket;
    TAsyncSocket* m_socket;
    Guard* m_outer;
    bool m_alive = true;
};

TAsyncSocket::TAsyncSocket(QObject* parent) : QObject(parent)
{
    restoreDefaults();
}

TAsyncSocket::~TAsyncSocket()
{
    closeHandle();
    for (Guard* g = m_guards; g; g = g->m_outer)
        g->m_alive = false;
}

// --- properties -------------------------------------------------------------------------------------

void TAsyncSocket::setAddr(const QString& addr)
{
    const QString text = addr.trimmed();
    if (!m_addrText.isEmpty() && text == m_addrText)
        return;
    if (State() != wsClosed) {
        reportError(QStringLiteral("Cannot change Addr if not closed"));
        return;
    }
    m_addrText = text;
    m_addrResolved = false;
}

void TAsyncSocket::setPort(const QString& port)
{
    const QString text = port.trimmed();
    if (!m_portText.isEmpty() && text == m_portText)
        return;
    if (State() != wsClosed) {
        reportError(QStringLiteral("Cannot change Port if not closed"));
        return;
    }
    m_portText = text;
    m_portResolved = false;
}

void TAsyncSocket::setProto(const QString& proto)
{
    const QString text = proto.trimmed();
    if (!text.isEmpty() && text == m_protoText)
        return;
    if (State() != wsClosed) {
        reportError(QStringLiteral("Cannot change Proto if not closed"));
        return;
    }
    m_protoText = text;
    m_protoResolved = false;
    // The port number may depend on the protocol (service names).
    m_portResolved = false;
}

// --- resolving --------------------------------------------------------------------------------------

bool TAsyncSocket::dottedToIPv4(QStringView text, std::uint32_t* addr)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    if (i >= n || text[i] == QLatin1Char('.'))
        return false;
    quint32 parts[4] = {};
    int dots = 0;
    quint32 value = 0;
    for (; i < n; ++i) {
        const QChar c = text[i];
        if (isDigit(c)) {
            // Saturate: any group above 255 fails, whatever its length.
            value = std::min<quint32>(value * 10 + static_cast<quint32>(c.unicode() - '0'), 256);
        } else if (c == QLatin1Char('.')) {
            if (dots == 3 || value > 255 || i + 1 >= n || !isDigit(text[i + 1]))
                return false;
            parts[dots++] = value;
            value = 0;
        } else if (c == QLatin1Char(' ')) {
            break;
        } else {
            return false;
        }
    }
    if (dots != 3 || value > 255)
        return false;
    parts[3] = value;
    *addr = htonl(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
    return true;
}

bool TAsyncSocket::resolveProto(QString* error)
{
    const QString& text = m_protoText;
    if (text.isEmpty() || text.size() >= kMaxServiceText) {
        *error = QStringLiteral("ResolveProto: Invalid Protocol.");
        return false;
    }
    quint32 number = 0;
    if (!leadingNumber(text, 0xFFFF, &number)) {
        const QByteArray name = text.toLatin1();
        protoent entry{};
        protoent* found = nullptr;
        char scratch[1024];
        const int rc = getprotobyname_r(name.constData(), &entry, scratch, sizeof scratch, &found);
        if (rc != 0 || !found) {
            *error = QStringLiteral("ResolveProto: Cannot convert protocol '%1', Error #%2")
                         .arg(text)
                         .arg(rc ? rc : ENOENT);
            return false;
        }
        number = static_cast<quint32>(found->p_proto);
    }
    if (number != kTcpProto && number != kUdpProto) {
        *error = QStringLiteral("ResolveProto: Cannot convert protocol '%1', Error #%2")
                     .arg(text)
                     .arg(EPROTONOSUPPORT);
        return false;
    }
    m_protoNum = static_cast<int>(number);
    m_sockType = number == kTcpProto ? SOCK_STREAM : SOCK_DGRAM;
    m_protoResolved = true;
    return true;
}

bool TAsyncSocket::resolvePort(QString* error)
{
    const QString& text = m_portText;
    if (text.isEmpty() || text.size() >= kMaxServiceText) {
        *error = QStringLiteral("ResolvePort: Invalid Port.");
        return false;
    }
    if (m_protoText.isEmpty() || m_protoText.size() >= kMaxServiceText) {
        *error = QStringLiteral("ResolvePort: Invalid Proto.");
        return false;
    }
    quint32 number = 0;
    if (leadingNumber(text, 0xFFFF, &number)) {
        if (number > 0xFFFF) {
            *error = QStringLiteral("ResolvePort: Invalid Port.");
            return false;
        }
    } else {
        const QByteArray name = text.toLatin1();
        const QByteArray proto =
            m_sockType == SOCK_STREAM ? QByteArrayLiteral("tcp") : QByteArrayLiteral("udp");
        servent entry{};
        servent* found = nullptr;
        char scratch[1024];
        const int rc =
            getservbyname_r(name.constData(), proto.constData(), &entry, scratch, sizeof scratch, &found);
        if (rc != 0 || !found) {
            *error = QStringLiteral("ResolvePort: Cannot convert port '%1', Error #%2")
                         .arg(text)
                         .arg(rc ? rc : ENOENT);
            return false;
        }
        number = ntohs(static_cast<std::uint16_t>(found->s_port));
    }
    m_sinPort = static_cast<std::uint16_t>(number);
    m_portResolved = true;
    return true;
}

bool TAsyncSocket::resolveLocalPort(QString* error)
{
    quint32 number = 0;
    if (!leadingNumber(m_localPortText, 0xFFFF, &number) || number > 0xFFFF) {
        *error = QStringLiteral("ResolvePort: Invalid Port.");
        return false;
    }
    m_localPortNum = static_cast<std::uint16_t>(number);
    m_localPortResolved = true;
    return true;
}

bool TAsyncSocket::resolveHost(QString* error)
{
    const QString& text = m_addrText;
    if (text.isEmpty() || text.size() > kMaxHostText) {
        *error = QStringLiteral("ResolveHost: '%1' Invalid Hostname.").arg(text);
        return false;
    }
    std::uint32_t addr = 0;
    if (!dottedToIPv4(text, &addr)) {
        // Only dotted addresses are passed here; there is no blocking name lookup.
        *error = QStringLiteral("ResolveHost: Cannot convert host address '%1', Error #%2")
                     .arg(text)
                     .arg(HOST_NOT_FOUND);
        return false;
    }
    if (addr == INADDR_BROADCAST && text != QLatin1String("255.255.255.255")) {
        *error = QStringLiteral("ResolveHost: '%1' Invalid IP address.").arg(text);
        return false;
    }
    m_sinAddr = addr;
    m_addrResolved = true;
    return true;
}

// --- failures ---------------------------------------------------------------------------------------

void TAsyncSocket::reportError(const QString& text)
{
    m_lastErrorText = text;
    qCDebug(lcNet) << "failure:" << text;
    if (OnError) {
        auto handler = OnError;
        handler();
        return;
    }
    throw ESocketException(text);
}

void TAsyncSocket::socketError(const char* function, int code)
{
    m_lastError = code;
    const QString text = QStringLiteral("Error %1 in function %2\r\n%3")
                             .arg(code)
                             .arg(QLatin1String(function), describe(code));
    if (code == ECONNRESET || code == ENOTCONN) {
        closeHandle();
        if (m_phase != Phase::Closed) {
            m_phase = Phase::Closed;
            raiseClosed(code);
        }
    }
    reportError(text);
}

void TAsyncSocket::raiseClosed(int code)
{
    if (OnSessionClosed) {
        auto handler = OnSessionClosed;
        handler(static_cast<std::uint16_t>(code));
    }
}

void TAsyncSocket::backgroundFailure()
{
    qCDebug(lcNet) << "handler failed during a socket event; aborting";
    Guard guard(this);
    try {
        Abort();
    } catch (...) {
        // A second failure while aborting has nowhere to go.
        if (guard)
            qCDebug(lcNet) << "handler failed again while aborting";
    }
}

// --- connecting -------------------------------------------------------------------------------------

void TAsyncSocket::Connect()
{
    // A failure of this attempt must not be read with an earlier attempt's code.
    m_lastError = 0;
    if (!readyToConnect() || !openSocket())
        return;
    if (!(m_sockType == SOCK_STREAM ? setStreamOptions() : bindDatagram()))
        return; // the socket stays open in wsOpened
    attachNotifiers();
    startConnect();
}

// Refuses a Connect that lacks a setting, then resolves what is not resolved yet; false once reported.
bool TAsyncSocket::readyToConnect()
{
    if (m_fd >= 0 && State() != wsClosed) {
        reportError(QStringLiteral("Connect: Socket already in use"));
        return false;
    }
    if (m_portText.isEmpty()) {
        reportError(QStringLiteral("Connect: No Port Specified"));
        return false;
    }
    if (m_addrText.isEmpty()) {
        reportError(QStringLiteral("Connect: No IP Address Specified"));
        return false;
    }
    if (m_protoText.isEmpty()) {
        reportError(QStringLiteral("Connect: No Protocol Specified"));
        return false;
    }
    QString error;
    if ((!m_protoResolved && !resolveProto(&error)) || (!m_portResolved && !resolvePort(&error)) ||
        (!m_localPortResolved && !resolveLocalPort(&error)) || (!m_addrResolved && !resolveHost(&error))) {
        reportError(QStringLiteral("connect: ") + error);
        return false;
    }
    return true;
}

// A fresh socket in wsOpened, with nothing left of the last connection's queue or receipts.
bool TAsyncSocket::openSocket()
{
    m_queue.clear();
    dropBuffered();
    const int fd = m_sys->socket(AF_INET, m_sockType | SOCK_NONBLOCK | SOCK_CLOEXEC, m_protoNum);
    if (fd < 0) {
        socketError("Connect (socket)", errno);
        return false;
    }
    m_fd = fd;
    ++m_generation;
    m_phase = Phase::Opened;
    m_writeWanted = false;
    m_readPaused = false;
    return true;
}

bool TAsyncSocket::setStreamOptions()
{
    const int on = 1;
    if (m_sys->setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        socketError("setsockopt(SO_REUSEADDR)", errno);
        return false;
    }
    // Linger on with 0 seconds: a close resets the connection at once.
    const linger lingerOpt{1, 0};
    if (m_sys->setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lingerOpt, sizeof lingerOpt) < 0) {
        socketError("setsockopt(SO_LINGER)", errno);
        return false;
    }
    if (m_sys->setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
        socketError("setsockopt(SO_KEEPALIVE)", errno);
        return false;
    }
    return true;
}

// Binds a datagram socket to the local port (0: the system's choice) and keeps the port it got.
bool TAsyncSocket::bindDatagram()
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(m_localPortNum);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (m_sys->bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        m_lastError = errno;
        reportError(QString::asprintf("winsock.bind failed, error #%d", m_lastError));
        return false;
    }
    socklen_t len = sizeof local;
    if (m_sys->getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) {
        m_lastError = errno;
        reportError(QString::asprintf("winsock.getsockname failed, error #%d", m_lastError));
        return false;
    }
    m_localPortText = QString::number(ntohs(local.sin_port));
    if (m_sinAddr == htonl(INADDR_BROADCAST)) {
        const int on = 1;
        if (m_sys->setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
            socketError("setsockopt(SO_BROADCAST)", errno);
            return false;
        }
    }
    return true;
}

// A stream socket starts its connect and waits for it; a datagram socket is connected at once.
void TAsyncSocket::startConnect()
{
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(m_sinPort);
    remote.sin_addr.s_addr = m_sinAddr;
    const int rc = m_sys->connect(m_fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);

    if (m_sockType == SOCK_DGRAM) {
        // Associating a UDP socket sends nothing; it makes the system drop datagrams from other peers.
        if (rc < 0) {
            socketError("Connect", errno);
            return;
        }
        m_phase = Phase::Connected;
        updateNotifiers();
        if (OnSessionConnected) {
            auto handler = OnSessionConnected;
            handler(0);
        }
        return;
    }
    if (rc == 0 || errno == EINPROGRESS || errno == EINTR) {
        m_phase = Phase::Connecting;
        updateNotifiers();
        qCDebug(lcNet) << "connecting to" << m_addrText << m_portText;
        return;
    }
    socketError("Connect", errno);
}

void TAsyncSocket::connectCompleted(int code)
{
    Guard guard(this);
    const quint64 generation = m_generation;
    m_phase = code == 0 ? Phase::Connected : Phase::Refused;
    updateNotifiers();
    qCDebug(lcNet) << "connect to" << m_addrText << m_portText << "completed, error" << code;
    if (OnSessionConnected) {
        auto handler = OnSessionConnected;
        handler(static_cast<std::uint16_t>(code));
    }
    if (!guard || m_generation != generation)
        return;
    if (code != 0 && State() != wsClosed)
        Close();
}

// --- closing ----------------------------------------------------------------------------------------

void TAsyncSocket::Close()
{
    if (m_fd < 0) {
        if (m_phase != Phase::Closed) {
            m_phase = Phase::Closed;
            restoreDefaults();
        }
        return;
    }
    if (State() == wsClosed)
        return;
    internalClose(true);
}

void TAsyncSocket::Abort()
{
    m_queue.clear();
    if (m_fd >= 0 && m_sockType == SOCK_STREAM && connected()) {
        // Linger off: the system finishes the connection gracefully in the background.
        const linger lingerOpt{0, 0};
        m_sys->setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lingerOpt, sizeof lingerOpt);
    }
    if (m_fd < 0) {
        if (m_phase != Phase::Closed) {
            m_phase = Phase::Closed;
            restoreDefaults();
        }
        return;
    }
    if (State() == wsClosed)
        return;
    internalClose(false);
}

void TAsyncSocket::internalClose(bool shutdownFirst)
{
    if (m_fd >= 0) {
        if (shutdownFirst)
            m_sys->shutdown(m_fd, SHUT_WR);
        setNotifiers(false, false);
        const int rc = m_sys->close(m_fd);
        const int code = errno;
        m_fd = -1;
        dropBuffered();
        ++m_generation;
        // On Linux the descriptor is released even when close() reports EINTR.
        if (rc < 0 && code != EINTR) {
            m_lastError = code;
            reportError(QStringLiteral("Error %1 in function %2\r\n%3")
                            .arg(code)
                            .arg(QLatin1String("Disconnect (closesocket)"), describe(code)));
            return;
        }
    }
    const bool signalled = m_phase == Phase::Ending;
    m_phase = Phase::Closed;
    const quint64 generation = m_generation;
    if (!signalled) {
        Guard guard(this);
        try {
            raiseClosed(0);
        } catch (...) {
            if (guard && m_generation == generation)
                restoreDefaults();
            throw;
        }
        if (!guard)
            return;
    }
    // A closed handler that connected again keeps its new connection's settings.
    if (m_generation == generation)
        restoreDefaults();
}

void TAsyncSocket::closeHandle()
{
    if (m_fd < 0)
        return;
    setNotifiers(false, false);
    m_sys->close(m_fd);
    m_fd = -1;
    dropBuffered();
    ++m_generation;
}

void TAsyncSocket::restoreDefaults()
{
    m_addrText.clear();
    m_addrResolved = false;
    m_sinAddr = 0;
    m_portText.clear();
    m_portResolved = false;
    m_sinPort = 0;
    m_protoText = QStringLiteral("tcp");
    m_protoResolved = false;
    m_localPortText = QStringLiteral("0");
    m_localPortResolved = false;
    m_localPortNum = 0;
    m_writeWanted = false;
    m_readPaused = false;
    m_readCount = 0;
}

// --- sending ----------------------------------------------------------------------------------------

int TAsyncSocket::SendStr(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return 0;
    if (bytes.size() > std::numeric_limits<int>::max())
        return -1;
    return Send(bytes.constData(), static_cast<int>(bytes.size()));
}

int TAsyncSocket::Send(const void* data, int len)
{
    if (len <= 0)
        return 0;
    if (!connected()) {
        socketError("Send", ENOTCONN);
        return -1;
    }
    m_queue.append(static_cast<const char*>(data), len);
    tryToSend();
    return len;
}

void TAsyncSocket::tryToSend()
{
    for (;;) {
        int len = 0;
        const char* data = m_queue.front(&len);
        if (len == 0) {
            m_writeWanted = false;
            break;
        }
        const ssize_t sent = m_sys->send(m_fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (sent < 0) {
            const int code = errno;
            if (code == EINTR)
                continue;
            if (code == EAGAIN || code == EWOULDBLOCK) {
                m_writeWanted = true;
                break;
            }
            if (isConnectionLost(code)) {
                m_lastError = code;
                m_phase = Phase::Ending;
                internalClose(true);
                raiseClosed(code);
                return;
            }
            m_writeWanted = false;
            updateNotifiers();
            socketError("TryToSend failed", code);
            return;
        }
        m_queue.remove(static_cast<int>(sent));
        if (sent < len) {
            m_writeWanted = true;
            break;
        }
    }
    updateNotifiers();
}

// --- receiving --------------------------------------------------------------------------------------

void TAsyncSocket::noteRead()
{
    m_readCalled = true;
    if (m_readPaused) {
        m_readPaused = false;
        updateNotifiers();
    }
}

QByteArray TAsyncSocket::ReceiveStr()
{
    if (m_sockType != SOCK_STREAM || m_fd < 0)
        return receiveSized();
    noteRead();
    if (!m_rxFresh) {
        // Nothing was read for this event: take what waits now.
        if (readIntoBuffer(kReadChunk) < 0 && m_rxHeld == 0) {
            m_lastError = errno;
            return {};
        }
    }
    m_rxFresh = false;
    if (!m_rxDrained) {
        // The read filled its buffer: the rest of what waits, by its size.
        int waiting = 0;
        if (m_sys->waitingBytes(m_fd, &waiting) == 0 && waiting > 0)
            readIntoBuffer(waiting);
    }
    if (m_rxHeld == 0)
        return {};
    m_readCount += m_rxHeld;
    m_rx.resize(m_rxHeld); // keeps the capacity
    m_rxHeld = 0;
    return m_rx; // shared with the receiver; written again in place once the receiver lets go
}

// The platform's count of waiting bytes sizes one receive (255 when it says none).
QByteArray TAsyncSocket::receiveSized()
{
    noteRead();
    int waiting = 0;
    if (m_sys->waitingBytes(m_fd, &waiting) < 0) {
        socketError("ioctlSocket", errno);
        return {};
    }
    if (waiting <= 0)
        waiting = 255;
    QByteArray bytes(waiting, Qt::Uninitialized);
    const ssize_t got = m_sys->recv(m_fd, bytes.data(), static_cast<size_t>(waiting), 0);
    if (got < 0) {
        m_lastError = errno;
        return {};
    }
    bytes.truncate(got);
    m_readCount += got;
    return bytes;
}

qsizetype TAsyncSocket::readIntoBuffer(qsizetype want)
{
    if (m_rx.size() < m_rxHeld + want)
        m_rx.resize(m_rxHeld + want);
    ssize_t got;
    do {
        got = m_sys->recv(m_fd, m_rx.data() + m_rxHeld, static_cast<size_t>(want), 0);
    } while (got < 0 && errno == EINTR);
    m_rxDrained = got < want;
    if (got > 0)
        m_rxHeld += got;
    return got;
}

void TAsyncSocket::dropBuffered()
{
    m_rxHeld = 0;
    m_rxFresh = false;
    m_rxDrained = false;
}

int TAsyncSocket::Receive(void* buffer, int size)
{
    return ReceiveFrom(buffer, size, nullptr, nullptr);
}

int TAsyncSocket::ReceiveFrom(void* buffer, int size, std::uint32_t* fromAddr, std::uint16_t* fromPort)
{
    noteRead();
    if (m_rxHeld > 0) {
        // Bytes already read ahead come first, as they came first on the stream.
        const qsizetype n = std::min<qsizetype>(std::max(size, 0), m_rxHeld);
        std::memcpy(buffer, m_rx.constData(), static_cast<size_t>(n));
        std::memmove(m_rx.data(), m_rx.constData() + n, static_cast<size_t>(m_rxHeld - n));
        m_rxHeld -= n;
        m_readCount += n;
        if (fromAddr)
            *fromAddr = 0;
        if (fromPort)
            *fromPort = 0;
        if (!m_inReceiveLoop)
            postBufferedCheck();
        return static_cast<int>(n);
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t got = m_sys->recvfrom(m_fd, buffer, static_cast<size_t>(std::max(size, 0)), 0,
                                        reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
        m_lastError = errno;
        return -1;
    }
    if (fromAddr)
        *fromAddr = from.sin_addr.s_addr;
    if (fromPort)
        *fromPort = ntohs(from.sin_port);
    m_readCount += got;
    return static_cast<int>(got);
}

// --- platform events --------------------------------------------------------------------------------

void TAsyncSocket::attachNotifiers()
{
    if (!m_readNotifier) {
        m_readNotifier = new Notifier(QSocketNotifier::Read, this, &TAsyncSocket::onReadActivated);
    }
    if (!m_writeNotifier) {
        m_writeNotifier = new Notifier(QSocketNotifier::Write, this, &TAsyncSocket::onWriteActivated);
    }
    // setSocket leaves the notifier disabled; updateNotifiers enables what the state needs.
    m_readNotifier->setSocket(m_fd);
    m_writeNotifier->setSocket(m_fd);
    m_readOn = m_writeOn = false;
}

void TAsyncSocket::updateNotifiers()
{
    if (!m_readNotifier || !m_writeNotifier)
        return;
    const bool open = m_fd >= 0;
    const bool readable = open && flowing() && !m_readPaused;
    const bool writable = open && (m_phase == Phase::Connecting || (flowing() && m_writeWanted));
    setNotifiers(readable, writable);
}

// Asked at every frame: compared here, on this object, before the notifiers' own state is touched (a
// fleet's thousand notifiers are seldom in the cache).
void TAsyncSocket::setNotifiers(bool read, bool write)
{
    if (m_readNotifier && read != m_readOn) {
        m_readNotifier->setEnabled(read);
        m_readOn = read;
    }
    if (m_writeNotifier && write != m_writeOn) {
        m_writeNotifier->setEnabled(write);
        m_writeOn = write;
    }
}

void TAsyncSocket::onReadActivated()
{
    Guard guard(this);
    try {
        handleReadable();
    } catch (...) {
        if (guard)
            backgroundFailure();
    }
}

void TAsyncSocket::onWriteActivated()
{
    Guard guard(this);
    try {
        if (m_fd < 0)
            return;
        if (State() == wsConnecting) {
            // Connect completion: the first writability, with the socket's pending error as the code.
            int code = 0;
            socklen_t len = sizeof code;
            if (m_sys->getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &code, &len) < 0)
                code = errno;
            connectCompleted(code);
            return;
        }
        tryToSend();
    } catch (...) {
        if (guard)
            backgroundFailure();
    }
}

void TAsyncSocket::handleReadable()
{
    if (m_fd < 0 || !connected())
        return;
    if (m_sockType == SOCK_DGRAM) {
        receiveLoop(0);
        return;
    }
    // Read what waits: bytes for the handler, or the end of the stream (or its reset).
    const qsizetype got = readIntoBuffer(kReadChunk);
    const int code = got < 0 ? errno : 0;
    if (got > 0 || (m_rxHeld > 0 && (got == 0 || code == EAGAIN || code == EWOULDBLOCK))) {
        // An end behind held bytes is read again at the next event.
        m_rxFresh = true;
        receiveLoop(0);
        return;
    }
    if (got < 0 && (code == EAGAIN || code == EWOULDBLOCK))
        return;
    peerClosed(code);
}

// Its parts are inlined: they run for every frame.
void TAsyncSocket::receiveLoop(std::uint16_t error)
{
    Guard guard(this);
    const quint64 generation = m_generation;
    const bool outer = !m_inReceiveLoop;
    m_inReceiveLoop = true;
    for (;;) {
        m_lastError = 0;
        m_readCalled = false;
        const bool failed = !raiseDataAvailable(error);
        if (!guard || m_generation != generation || m_fd < 0)
            break;
        m_rxFresh = false;
        if (!m_readCalled) {
            // Like the platform's read notification, the next one waits until somebody reads.
            m_readPaused = true;
            updateNotifiers();
            break;
        }
        if (failed || m_lastError != 0 || !moreWaiting())
            break;
    }
    if (guard)
        leaveReceiveLoop(outer);
}

// One data event; false when its handler failed. The failure ends the receive loop and is dropped: the
// connection stays.
[[gnu::always_inline]] inline bool TAsyncSocket::raiseDataAvailable(std::uint16_t error)
{
    if (!OnDataAvailable) {
        char discard[1024];
        Receive(discard, sizeof discard);
        return true;
    }
    try {
        auto handler = OnDataAvailable;
        handler(error);
    } catch (...) {
        return false;
    }
    return true;
}

// After a receipt the handler read from: whether bytes still wait for another data event.
[[gnu::always_inline]] inline bool TAsyncSocket::moreWaiting()
{
    if (m_sockType == SOCK_STREAM) {
        if (m_rxHeld > 0)
            return true; // the handler left bytes: they are still waiting
        if (m_rxDrained)
            return false; // the last read emptied the socket: new bytes bring a new event
        if (readIntoBuffer(kReadChunk) <= 0)
            return false;
        m_rxFresh = true;
        return true;
    }
    int waiting = 0;
    if (m_sys->waitingBytes(m_fd, &waiting) < 0) {
        m_lastError = errno;
        return false;
    }
    return waiting > 0;
}

[[gnu::always_inline]] inline void TAsyncSocket::leaveReceiveLoop(bool outer)
{
    if (outer)
        m_inReceiveLoop = false;
    m_rxFresh = false;
    // Bytes left by a handler that failed: raise the event again later, as the platform would.
    if (m_rxHeld > 0 && !m_readPaused)
        postBufferedCheck();
}

void TAsyncSocket::postBufferedCheck()
{
    if (m_bufferedCheckPosted || m_rxHeld == 0)
        return;
    m_bufferedCheckPosted = true;
    QMetaObject::invokeMethod(this, &TAsyncSocket::onBufferedCheck, Qt::QueuedConnection);
}

void TAsyncSocket::onBufferedCheck()
{
    m_bufferedCheckPosted = false;
    if (m_inReceiveLoop || m_rxHeld == 0 || m_fd < 0 || !connected() || m_readPaused)
        return;
    // Held bytes are waiting bytes: the same event the platform raises for them.
    Guard guard(this);
    try {
        receiveLoop(0);
    } catch (...) {
        if (guard)
            backgroundFailure();
    }
}

void TAsyncSocket::peerClosed(int code)
{
    if (State() == wsConnecting)
        return;
    qCDebug(lcNet) << "peer closed" << m_addrText << m_portText << "error" << code;
    Guard guard(this);
    const quint64 generation = m_generation;
    receiveLoop(0);
    if (!guard || m_generation != generation)
        return;
    if (m_phase != Phase::Ending) {
        m_phase = Phase::Ending;
        raiseClosed(code);
        if (!guard || m_generation != generation)
            return;
    }
    if (State() != wsClosed)
        Close();
}

#include "cli/CliSocket.h"

#include <cstring>

CliSocket::CliSocket()
{
    m_socket.OnSessionConnected = [this](std::uint16_t e) {
        m_connectFailed = e != 0;
        noteError(e);
        if (OnSessionConnected)
            OnSessionConnected(e);
    };
    m_socket.OnDataAvailable = [this](std::uint16_t e) {
        ++m_receipts;
        if (OnDataAvailable)
            OnDataAvailable(e);
        else
            m_socket.ReceiveStr(); // nobody listens any more: drain, so the socket does not spin
    };
    m_socket.OnSessionClosed = [this](std::uint16_t e) {
        noteError(e);
        if (OnSessionClosed)
            OnSessionClosed(e);
    };
    m_socket.OnError = [this] {
        m_failureText = m_socket.lastErrorText().replace(QLatin1String("\r\n"), QLatin1String(": "));
        if (OnError)
            OnError();
    };
}

CliSocket::~CliSocket()
{
    // The socket closes without raising events; drop our handlers first all the same.
    m_socket.OnSessionConnected = nullptr;
    m_socket.OnDataAvailable = nullptr;
    m_socket.OnSessionClosed = nullptr;
    m_socket.OnError = nullptr;
}

void CliSocket::Connect()
{
    ++m_connects;
    m_connectFailed = false;
    m_failureText.clear();
    if (onConnect)
        onConnect();
    m_target = m_socket.addr() + QLatin1Char(':') + m_socket.port();
    m_socket.Connect();
}

void CliSocket::noteError(std::uint16_t code)
{
    // The system's untranslated text, as the socket's own reports give it: ASCII in every locale.
    if (code != 0 && m_failureText.isEmpty()) {
        const char* text = strerrordesc_np(code);
        m_failureText = text ? QString::fromLatin1(text) : QStringLiteral("error %1").arg(code);
    }
}

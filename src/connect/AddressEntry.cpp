#include "connect/AddressEntry.h"

namespace {

constexpr qint32 kMaxPort = 32767;
constexpr int kMaxGroup = 255;

} // namespace

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

void ProcAddrAndPort(const QByteArray& text, QByteArray* host, qint32* port)
{
    Q_ASSERT(host && port);
    const qsizetype colon = text.indexOf(':');
    if (colon < 0) {
        *host = text;
        *port = 0;
        return;
    }
    *host = text.left(colon);
    qint32 value = 0;
    for (qsizetype i = colon + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (!IsDigit(c)) {
            *port = -1;
            return;
        }
        // Stays just above the limit once past it, so no digit string can overflow.
        if (value <= kMaxPort)
            value = value * 10 + (c - '0');
    }
    *port = (value == 0 || value > kMaxPort) ? -1 : value;
}

bool IpAddrCheck(const QByteArray& text)
{
    int values[4] = {};
    bool seen[4] = {};
    int group = 0;
    for (const char c : text) {
        if (IsDigit(c)) {
            seen[group] = true;
            if (values[group] <= kMaxGroup) // saturates just above 255: no overflow on long groups
                values[group] = values[group] * 10 + (c - '0');
        } else if (c == '.') {
            if (group == 3)
                return true;
            ++group;
        } else {
            return true;
        }
    }
    if (group != 3)
        return true;
    for (int i = 0; i < 4; ++i) {
        if (!seen[i] || values[i] > kMaxGroup)
            return true;
    }
    return false;
}

bool isHostName(const QByteArray& host)
{
    for (const char c : host) {
        if (!IsDigit(c) && c != '.')
            return true;
    }
    return false;
}

const char* addressProblemText(AddressProblem problem)
{
    switch (problem) {
    case AddressProblem::None:
        return "";
    case AddressProblem::PortWrong:
        return AddressText::kPortWrong;
    case AddressProblem::NameServerAddrWrong:
        return AddressText::kNameServerAddrWrong;
    case AddressProblem::NotValidIp:
        return AddressText::kNotValidIp;
    }
    return "";
}

AddressEntry checkAddressEntry(const QByteArray& text, const std::optional<QByteArray>& dnsServer)
{
    AddressEntry e;
    ProcAddrAndPort(text, &e.host, &e.port);
    e.hostName = isHostName(e.host);
    if (e.port < 0)
        e.problem = AddressProblem::PortWrong;
    else if (e.hostName && dnsServer && IpAddrCheck(*dnsServer))
        e.problem = AddressProblem::NameServerAddrWrong;
    else if (!e.hostName && IpAddrCheck(e.host))
        e.problem = AddressProblem::NotValidIp;
    return e;
}

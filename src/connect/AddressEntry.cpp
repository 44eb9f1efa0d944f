/*
 * Checks an operator-typed "host[:port]" entry. ProcAddrAndPort splits the host from the port,
 * isHostName decides whether the host needs a name lookup, and dottedValue parses a dotted IPv4
 * text that isConnectableDotted then screens with isNeverConnectAddress. checkAddressEntry runs
 * these in order and keeps only the first problem it finds, so a bad port hides any address fault.
 */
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
    // Example: ":99999" builds 9, 99, 999, 9999, 99999, then stops growing because 99999 is past
    // the limit, and yields -1.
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

namespace {

// The address of a text IpAddrCheck accepts, in host byte order; nothing for one it rejects.
std::optional<quint32> dottedValue(const QByteArray& text)
{
    int values[4] = {};
    bool seen[4] = {};
    int group = 0;
    for (const char c : text) {
        if (IsDigit(c)) {
            // Marks the group non-empty, so "1..2.3" is rejected later because group 1 stays
            // unseen.
            seen[group] = true;
            if (values[group] <= kMaxGroup) // saturates just above 255: no overflow on long groups
                values[group] = values[group] * 10 + (c - '0');
        } else if (c == '.') {
            // A fourth dot is refused here, before group could index past values[3].
            if (group == 3)
                return std::nullopt;
            ++group;
        } else {
            return std::nullopt;
        }
    }
    if (group != 3)
        return std::nullopt;
    quint32 value = 0;
    for (int i = 0; i < 4; ++i) {
        if (!seen[i] || values[i] > kMaxGroup)
            return std::nullopt;
        value = value << 8 | static_cast<quint32>(values[i]);
    }
    return value;
}

// Well-formed and not an address the loader never connects to.
bool isConnectableDotted(const QByteArray& text)
{
    const std::optional<quint32> value = dottedValue(text);
    return value && !isNeverConnectAddress(*value);
}

} // namespace

bool IpAddrCheck(const QByteArray& text)
{
    return !dottedValue(text).has_value();
}

bool isNeverConnectAddress(quint32 hostOrder)
{
    const bool thisNetwork = (hostOrder >> 24) == 0;       // 0.0.0.0/8
    const bool multicast = (hostOrder >> 28) == 0xE;       // 224.0.0.0/4
    const bool limitedBroadcast = hostOrder == 0xFFFFFFFF; // 255.255.255.255
    return thisNetwork || multicast || limitedBroadcast;
}

bool isHostName(const QByteArray& host)
{
    for (const char c : host) {
        if (!IsDigit(c) && c != '.')
            return true;
    }
    // An empty host also ends here, so it is treated as dotted and fails the dotted check.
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
    // The name server is checked only for a host name and only when one is given; a dotted host is
    // checked itself.
    if (e.port < 0)
        e.problem = AddressProblem::PortWrong;
    else if (e.hostName && dnsServer && !isConnectableDotted(*dnsServer))
        e.problem = AddressProblem::NameServerAddrWrong;
    else if (!e.hostName && !isConnectableDotted(e.host))
        e.problem = AddressProblem::NotValidIp;
    return e;
}

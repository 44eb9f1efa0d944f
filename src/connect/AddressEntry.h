#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <optional>

// Checks of the address the operator typed, as code page 932 bytes of the entry field exactly as
// typed (no trimming). Pure: nothing is shown; the caller puts up the messages.

// True exactly for the bytes "0" to "9".
bool IsDigit(char c);

// Splits "host[:port]" at the first ":". *port is 0 when there is no ":", -1 when the text after it
// is empty, holds a non-digit, is 0 or exceeds 32767 (digit strings of any length), else 1..32767.
// *host is the text before the ":" (the whole text without one). Both pointers must be valid.
void ProcAddrAndPort(const QByteArray& text, QByteArray* host, qint32* port);

// True when `text` is REJECTED: accepted is exactly four groups of one or more digits separated by
// three dots, each group at most 255 (leading zeros allowed, any length). The caller shows
// "正しいＩＰアドレスではありません。" (or its own message) on a rejection.
bool IpAddrCheck(const QByteArray& text);

// True for the IPv4 addresses (host byte order) the loader never connects to, however they come (typed
// or answered by a name server): 0.0.0.0/8, where 0.0.0.0 reaches the local machine, multicast
// 224.0.0.0/4 and the limited broadcast 255.255.255.255. Loopback is allowed.
bool isNeverConnectAddress(quint32 hostOrder);

// True when `host` holds a byte that is neither a digit nor "." and so must be looked up by name. An
// empty host is not a name.
bool isHostName(const QByteArray& host);

// What is wrong with an address entry, in the order the connect operation checks it.
enum class AddressProblem
{
    None,
    PortWrong,           // "ポート番号が間違いです。"
    NameServerAddrWrong, // "ネームサーバのIPアドレスが間違いです。"
    NotValidIp,          // "正しいＩＰアドレスではありません。"
};

// The system's texts for the problems (UTF-8): their one home.
namespace AddressText {
constexpr const char* kPortWrong = "ポート番号が間違いです。";
constexpr const char* kNameServerAddrWrong = "ネームサーバのIPアドレスが間違いです。";
constexpr const char* kNotValidIp = "正しいＩＰアドレスではありません。";
} // namespace AddressText

// The text for a problem; empty for None.
const char* addressProblemText(AddressProblem problem);

struct AddressEntry
{
    AddressProblem problem = AddressProblem::None;
    QByteArray host;
    qint32 port = 0; // 0: none given
    bool hostName = false;
};

// The connect operation's checks of "host[:port]": the port, then for a host name the name server's
// address (`dnsServer`; nullopt when the caller has a resolver of its own), else the dotted address.
// A dotted address that isNeverConnectAddress refuses is wrong like a malformed one.
AddressEntry checkAddressEntry(const QByteArray& text, const std::optional<QByteArray>& dnsServer);

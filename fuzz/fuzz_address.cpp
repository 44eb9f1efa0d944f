// Address entry on arbitrary bytes: the split into host and port, the dotted-address check and the
// name test, each compared with the rule it states.
#include "FuzzSupport.h"
#include "connect/AddressEntry.h"

#include <QList>

namespace {

// The dotted form, read the plain way: four groups of digits, three dots, each group at most 255.
bool isDotted(const QByteArray& text)
{
    const QList<QByteArray> groups = text.split('.');
    if (groups.size() != 4)
        return false;
    for (const QByteArray& g : groups) {
        if (g.isEmpty())
            return false;
        int value = 0;
        for (char c : g) {
            if (c < '0' || c > '9')
                return false;
            value = std::min(value * 10 + (c - '0'), 1000);
        }
        if (value > 255)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray text = viewOf(data, size).toByteArray();

    QByteArray host = "unchanged";
    qint32 port = 12345;
    ProcAddrAndPort(text, &host, &port);
    const qsizetype colon = text.indexOf(':');
    if (colon < 0) {
        FUZZ_CHECK(host == text);
        FUZZ_CHECK(port == 0);
    } else {
        FUZZ_CHECK(host == text.left(colon));
        FUZZ_CHECK(port == -1 || (port >= 1 && port <= 32767));
        const QByteArray digits = text.mid(colon + 1);
        if (port > 0)
            FUZZ_CHECK(QByteArray::number(port) == QByteArray::number(digits.toLongLong()));
        bool allDigits = !digits.isEmpty();
        for (char c : digits)
            allDigits = allDigits && c >= '0' && c <= '9';
        if (!allDigits)
            FUZZ_CHECK(port == -1);
    }

    FUZZ_CHECK(IpAddrCheck(text) == !isDotted(text));
    bool name = false;
    for (char c : text)
        name = name || !((c >= '0' && c <= '9') || c == '.');
    FUZZ_CHECK(isHostName(text) == name);
    for (char c = 0; c < 127; ++c)
        FUZZ_CHECK(IsDigit(c) == (c >= '0' && c <= '9'));
    return 0;
}

#include "protocol/TraceText.h"

#include "protocol/Codecs.h"

#include <algorithm>

namespace TraceText {

namespace {

QByteArray hexOf(QByteArrayView bytes, int maxBytes)
{
    const bool cut = maxBytes >= 0 && bytes.size() > maxBytes;
    QByteArray h = (cut ? bytes.first(maxBytes) : bytes).toByteArray().toHex(' ');
    if (cut)
        h += " …";
    return h;
}

QByteArray hidden(const char* what, qsizetype n)
{
    return QByteArray(what) + " (" + QByteArray::number(n) + " bytes, hidden)";
}

// The password record: [user ID 8] D1 16, random 16, [key part 16]. Its length gives its layout.
QByteArray passwordRecord(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    if (n != 32 && n != 40 && n != 48 && n != 56)
        return hidden("record of unknown layout", n);
    QByteArray text;
    qsizetype at = 0;
    if (n == 40 || n == 56) {
        // The user name, not a secret: it travels in the clear, each byte XOR 0xFF.
        text += "user ID " + bytes.first(Login::kUserIdFieldSize).toByteArray().toHex(' ') + " | ";
        at = Login::kUserIdFieldSize;
    }
    text += hidden("D1", 16) + " | random " + bytes.sliced(at + 16, 16).toByteArray().toHex(' ');
    if (n == 48 || n == 56)
        text += " | " + hidden("key part", 16);
    return text;
}

} // namespace

QByteArray describe(bool loadPort, bool outgoing, QByteArrayView bytes, int maxBytes)
{
    if (!outgoing)
        return hexOf(bytes, maxBytes);
    // The loader sends nothing but the password record on the utility port.
    if (!loadPort)
        return passwordRecord(bytes);
    // The digest is the one load-port message of its length that is not a frame. A last frame of 12
    // data bytes has the same length; it is hidden alike rather than risk showing a digest.
    if (bytes.size() == LoadPort::kDigestSize)
        return hidden("digest", bytes.size());
    return hexOf(bytes, maxBytes);
}

} // namespace TraceText

#pragma once

#include <QByteArray>
#include <QtGlobal>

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

// True when `host` holds a byte that is neither a digit nor "." and so must be looked up by name. An
// empty host is not a name.
bool isHostName(const QByteArray& host);

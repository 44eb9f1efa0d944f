#pragma once

#include <QByteArray>
#include <QString>

// Code page 932 (Shift-JIS) at the edges: the core keeps every device and settings text as CP932 bytes;
// widgets, the terminal and file names speak Unicode. Conversion goes through glibc's iconv.
namespace Cp932 {

// Encodes text as CP932. Sets *ok to false (and returns what could be converted) when a character has
// no CP932 form.
QByteArray encode(const QString& text, bool* ok = nullptr);

// Decodes CP932 bytes. Bytes that are not valid CP932 become U+FFFD; never fails.
QString decode(const QByteArray& bytes);

// True when every byte sequence of `bytes` is a CP932 character.
bool isValid(const QByteArray& bytes);

// A UTF-8 literal of our own (messages, captions) as CP932 bytes. The literal must be representable.
QByteArray lit(const char* utf8);

} // namespace Cp932

#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The terminal at the edge: text in the terminal's own encoding, its size, and a password prompt
// without echo.
class Terminal
{
public:
    // Text as bytes in the encoding of the locale (LC_CTYPE). A locale that names no encoding of its
    // own (C, POSIX) gets UTF-8; characters the encoding lacks become "?".
    static QByteArray encode(const QString& text);
    // Text a device or a file supplied, safe to print: control characters (C0, DEL, C1, and so every
    // escape sequence's introducer) and the bidirectional overrides are shown as \xNN or \u{NNNN}.
    // `keepNewlines` leaves LF alone, for the program's own multi-line output.
    static QString printable(const QString& text, bool keepNewlines = false);
    static bool isTerminal(int fd);
    // Rows of the terminal on fd, 0 when unknown.
    static int rows(int fd);
    // Columns of the terminal on fd, 0 when unknown: read at the first call and again after each
    // SIGWINCH, so a resized terminal is followed without asking it on every line.
    static int columns(int fd);
    // The longest start of text that takes at most `columns` cells (East Asian wide characters take
    // two, combining marks none).
    static QString cut(const QString& text, int columns);
    // Asks on the controlling terminal with echo off; nullopt when there is no terminal or input ended.
    static std::optional<QString> readPassword(const QString& prompt);
};

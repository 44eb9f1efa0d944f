/*
 * Terminal helpers over POSIX and iconv: text converted to the locale's code set, the window size,
 * text cut to a cell width, control characters escaped, and a password read with echo off. Two
 * pieces of file-level state tie these to signals. g_saved and g_ttyFd let a handler restore echo
 * if the password prompt is interrupted. g_resized, set by the SIGWINCH handler that columns
 * installs on its first call, tells columns when to ask the terminal again. The code set is looked
 * up once per process, so a later setlocale does not change what encode produces.
 */
#include "cli/Terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The code set of LC_CTYPE, or empty when it is UTF-8 or says nothing (plain ASCII of the C locale).
QByteArray foreignCodeset()
{
    static const QByteArray codeset = [] {
        const char* cs = ::nl_langinfo(CODESET);
        const QByteArray name = cs ? QByteArray(cs).toUpper() : QByteArray();
        // Names are compared upper-cased, so "utf-8" matches too. ANSI_X3.4-1968 is glibc's name
        // for the C locale's ASCII.
        if (name.isEmpty() || name == "UTF-8" || name == "UTF8" || name == "ANSI_X3.4-1968" ||
            name == "ASCII")
            return QByteArray();
        return name;
    }();
    return codeset;
}

// Saved settings and the descriptor of an open password prompt, read by restoreEcho; g_ttyFd is -1
// outside readPassword.
struct termios g_saved;
int g_ttyFd = -1;

// Puts the saved settings back, then re-raises the signal with its default action, so the process
// still ends as the signal asks.
void restoreEcho(int sig)
{
    if (g_ttyFd >= 0)
        ::tcsetattr(g_ttyFd, TCSAFLUSH, &g_saved);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Starts at 1 so that the first columns call reads the size.
volatile std::sig_atomic_t g_resized = 1;
bool g_winchInstalled = false;
int g_columns = 0;

void noteResize(int)
{
    g_resized = 1;
}

// Cells a character takes on a terminal (after Unicode's East Asian Width, wide and fullwidth).
int cellWidth(char32_t c)
{
    // C0 and C1 controls take no cell; nor do combining marks, zero-width characters and variation
    // selectors.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
        return 0;
    if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F) ||
        c == 0x3099 || c == 0x309A)
        return 0;
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
        (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
        (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
        (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
        (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD))
        return 2;
    return 1;
}

} // namespace

QByteArray Terminal::encode(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    const QByteArray codeset = foreignCodeset();
    if (codeset.isEmpty())
        return utf8;
    // Without a converter for the code set, the UTF-8 bytes are returned rather than nothing.
    iconv_t cd = ::iconv_open(codeset.constData(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return utf8;
    QByteArray out;
    char buf[512];
    char* in = const_cast<char*>(utf8.constData());
    size_t inLeft = static_cast<size_t>(utf8.size());
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        const size_t rc = ::iconv(cd, &in, &inLeft, &o, &oLeft);
        out.append(buf, static_cast<qsizetype>(sizeof buf - oLeft));
        // E2BIG only means buf is full, and the loop goes round with an empty one. Any other error
        // skips ahead in the input.
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            // Skip one whole UTF-8 character the terminal cannot show.
            out.append('?');
            size_t skip = 1;
            // Continuation bytes have top bits 10; for the three bytes of U+4E00, skip ends at 3.
            while (skip < inLeft && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80)
                ++skip;
            in += skip;
            inLeft -= skip;
        }
    }
    // The call with no input flushes a stateful encoding's return to its initial shift state.
    char* o = buf;
    size_t oLeft = sizeof buf;
    ::iconv(cd, nullptr, nullptr, &o, &oLeft);
    out.append(buf, static_cast<qsizetype>(sizeof buf - oLeft));
    ::iconv_close(cd);
    return out;
}

bool Terminal::isTerminal(int fd)
{
    return ::isatty(fd) == 1;
}

int Terminal::rows(int fd)
{
    struct winsize ws = {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0)
        return 0;
    return ws.ws_row;
}

int Terminal::columns(int fd)
{
    // SA_RESTART keeps system calls interrupted by a resize from failing with EINTR.
    if (!g_winchInstalled) {
        struct sigaction sa = {};
        sa.sa_handler = noteResize;
        sa.sa_flags = SA_RESTART;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(SIGWINCH, &sa, nullptr);
        g_winchInstalled = true;
    }
    if (g_resized) {
        g_resized = 0;
        struct winsize ws = {};
        // Read only after a resize, so a 0 from a failed ioctl stays until the next SIGWINCH.
        g_columns = ::ioctl(fd, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
    }
    return g_columns;
}

QString Terminal::cut(const QString& text, int columns)
{
    int used = 0;
    for (qsizetype i = 0; i < text.size();) {
        // A surrogate pair is decoded as one character and advanced as two units; a lone high
        // surrogate at the end is measured alone.
        const char32_t c = text.at(i).isHighSurrogate() && i + 1 < text.size()
                               ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1))
                               : text.at(i).unicode();
        const qsizetype units = c > 0xFFFF ? 2 : 1;
        used += cellWidth(c);
        // Stops before the character that would overflow, so a wide character is never split:
        // "ab中" cut to 3 columns gives "ab".
        if (used > columns)
            return text.left(i);
        i += units;
    }
    return text;
}

std::optional<QString> Terminal::readPassword(const QString& prompt)
{
    // The controlling terminal, not standard input, which may carry data; without one there is no
    // prompt.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const QByteArray p = encode(prompt);
    [[maybe_unused]] ssize_t w = ::write(fd, p.constData(), static_cast<size_t>(p.size()));
    struct termios off;
    // g_saved is filled before any handler is installed, so restoreEcho never applies unset
    // settings.
    if (::tcgetattr(fd, &g_saved) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    off = g_saved;
    off.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the newline, so the cursor moves on after Enter while the password stays
    // hidden.
    off.c_lflag |= ECHONL;
    g_ttyFd = fd;
    // Ctrl-C or a hang-up during the prompt must not leave the terminal without echo.
    auto oldInt = ::signal(SIGINT, restoreEcho);
    auto oldTerm = ::signal(SIGTERM, restoreEcho);
    auto oldHup = ::signal(SIGHUP, restoreEcho);
    ::tcsetattr(fd, TCSAFLUSH, &off);

    QByteArray line;
    bool ended = false;
    char c = 0;
    constexpr int kMaxPassword = 1024;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // On end of input or a read error, nothing typed means no password (nullopt), while
            // bytes already typed are returned.
            ended = line.isEmpty();
            break;
        }
        if (c == '\n' || c == '\r')
            break;
        // Bytes beyond 1024 are read and dropped, so the line is still consumed to its end.
        if (line.size() < kMaxPassword)
            line.append(c);
    }
    ::tcsetattr(fd, TCSAFLUSH, &g_saved);
    ::signal(SIGINT, oldInt);
    ::signal(SIGTERM, oldTerm);
    ::signal(SIGHUP, oldHup);
    g_ttyFd = -1;
    ::close(fd);
    if (ended)
        return std::nullopt;
    return QString::fromLocal8Bit(line);
}

QString Terminal::printable(const QString& text, bool keepNewlines)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // UTF-16 units are checked singly; every listed range lies in the BMP, so surrogates pass
        // through unchanged.
        const bool control = u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F);
        const bool bidi =
            u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
        if (keepNewlines && u == u'\n') {
            out += c;
        } else if (control) {
            // ESC (0x1B) becomes \x1b, so escape sequences print as text instead of acting on the
            // terminal.
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        } else if (bidi) {
            out += QStringLiteral("\\u{%1}").arg(int(u), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

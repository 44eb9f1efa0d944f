// Live lines on a terminal: cut to its width, never wrapped, and following a resize (SIGWINCH).

#include "CliHarness.h"
#include "cli/Terminal.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace CliHarness;

namespace {

// A block line as the terminal finally shows it: cursor movements dropped, the text after the last
// carriage return.
QString shown(QByteArray segment)
{
    while (segment.endsWith('\r'))
        segment.chop(1);
    static const QRegularExpression csi(QStringLiteral("\x1b\\[[0-9;]*[A-Za-z]"));
    QString text = QString::fromUtf8(segment).remove(csi);
    return text.mid(text.lastIndexOf(QLatin1Char('\r')) + 1);
}

bool isBlockLine(const QString& line)
{
    static const QRegularExpression re(QStringLiteral("^\\S+: transfer|^\\[\\d+/\\d+ done"));
    return re.match(line).hasMatch();
}

bool fits(const QString& line, int columns)
{
    return Terminal::cut(line, columns) == line;
}

} // namespace

class TestCliTerminal : public QObject
{
    Q_OBJECT

private slots:
    void cut_data();
    void cut();
    void liveLinesFitAndFollowResize();
    void deviceTextsShownEscaped();
};

void TestCliTerminal::cut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QString>("expected");
    QTest::newRow("fits") << "abc" << 3 << "abc";
    QTest::newRow("cut ascii") << "abcdef" << 4 << "abcd";
    QTest::newRow("zero columns") << "abc" << 0 << "";
    // Japanese text takes two cells a character: a character that would straddle the edge goes.
    QTest::newRow("wide, even") << QString::fromUtf8("接続しました。") << 4 << QString::fromUtf8("接続");
    QTest::newRow("wide, odd edge") << QString::fromUtf8("a接続") << 4 << QString::fromUtf8("a接");
    QTest::newRow("halfwidth katakana one cell")
        << QString::fromUtf8("ｱｲｳｴ") << 3 << QString::fromUtf8("ｱｲｳ");
    QTest::newRow("fullwidth latin") << QString::fromUtf8("ＭＳ ゴシック") << 5 << QString::fromUtf8("ＭＳ ");
    // A combining mark stays with its base character; a surrogate pair is never split.
    QTest::newRow("combining") << QString::fromUtf8("e\u0301x") << 1 << QString::fromUtf8("e\u0301");
    QTest::newRow("surrogate pair") << QString::fromUtf8("a\U00020000b") << 2 << "a";
    QTest::newRow("surrogate pair fits")
        << QString::fromUtf8("a\U00020000b") << 3 << QString::fromUtf8("a\U00020000");
}

void TestCliTerminal::cut()
{
    QFETCH(QString, text);
    QFETCH(int, columns);
    QFETCH(QString, expected);
    QCOMPARE(Terminal::cut(text, columns), expected);
}

void TestCliTerminal::liveLinesFitAndFollowResize()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath("t.Ini"), "[SYSTEM]\nCHECK=QB47\nID=admin\n"));
    // Slow frames: the transfer lasts long enough for the resize to land in the middle of it.
    QVERIFY(writeFile(dir.filePath("keys.0S"), QByteArray(512 * 600, 'k')));
    Sim sim;
    QVERIFY(sim.start({"--devices", "2", "--frame-delay", "3"}, 2));
    QVERIFY(writeFile(dir.filePath("hosts.txt"), QStringLiteral("%1 %2\n%3 %4\n")
                                                     .arg(sim.host(0))
                                                     .arg(sim.load(0))
                                                     .arg(sim.host(1))
                                                     .arg(sim.load(1))
                                                     .toUtf8()));

    // Everything exec needs is prepared before the fork.
    const QList<QByteArray> args = {QB_CLI_PATH,  "load",  "--hosts", "hosts.txt",
                                    "--settings", "t.Ini", "keys.0S"};
    std::vector<char*> argv;
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    const QByteArray path = "PATH=" + qgetenv("PATH");
    const QList<QByteArray> env = {"QB47LDX_PASSWORD=password", "LC_ALL=C.UTF-8", "TERM=xterm", path};
    std::vector<char*> envp;
    for (const QByteArray& e : env)
        envp.push_back(const_cast<char*>(e.constData()));
    envp.push_back(nullptr);
    const QByteArray workDir = QFile::encodeName(dir.path());

    struct winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = 50;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    QVERIFY(pid >= 0);
    if (pid == 0) {
        if (::chdir(workDir.constData()) == 0)
            ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    // Read until the child closes the terminal; shrink it to 30 columns once the transfer shows.
    QByteArray out;
    qsizetype resizedAt = -1; // output from here on was drawn after the child saw the resize
    QElapsedTimer sinceResize;
    bool resizeFailed = false;
    QDeadlineTimer deadline(120000);
    for (;;) {
        struct pollfd pfd = {master, POLLIN, 0};
        const int n = ::poll(&pfd, 1, 100);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            char buf[4096];
            const ssize_t got = ::read(master, buf, sizeof buf);
            if (got <= 0)
                break; // EIO: the child's side is closed
            out.append(buf, got);
        }
        if (ws.ws_col == 50 && out.contains(": transfer")) {
            ws.ws_col = 30;
            resizeFailed = ::ioctl(master, TIOCSWINSZ, &ws) != 0; // SIGWINCH to the child
            sinceResize.start();
        }
        // Give the child half a second (five ticks) to take the new width in.
        if (resizedAt < 0 && sinceResize.isValid() && sinceResize.elapsed() > 500)
            resizedAt = out.size();
        if (deadline.hasExpired()) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, out.constData());
    QVERIFY(!resizeFailed);
    QVERIFY2(resizedAt > 0, "the transfer ended before the resize took effect");

    int before = 0, after = 0, cutAfter = 0;
    for (const QByteArray& segment : out.left(resizedAt).split('\n')) {
        const QString line = shown(segment);
        if (!isBlockLine(line))
            continue;
        ++before;
        QVERIFY2(fits(line, 49), qPrintable(line));
    }
    // The segment cut by the mark may still be a line of the old width.
    const qsizetype from = out.indexOf('\n', resizedAt);
    QVERIFY(from > 0);
    for (const QByteArray& segment : out.mid(from + 1).split('\n')) {
        const QString line = shown(segment);
        if (!isBlockLine(line))
            continue;
        ++after;
        QVERIFY2(fits(line, 29), qPrintable(line));
        cutAfter += line.startsWith(QLatin1String("127.")) && line.size() == 29 ? 1 : 0;
    }
    QVERIFY(before > 0);
    QVERIFY2(after > 0, out.constData());
    QVERIFY2(cutAfter > 0, "no progress line was long enough to be cut");
}

// Device texts with terminal controls (a window title by OSC, the clipboard by OSC 52, a cleared screen,
// a carriage return that overwrites the line, the bell) reach the terminal escaped; --json keeps them
// exactly as the device sent them.
void TestCliTerminal::deviceTextsShownEscaped()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath("t.Ini"), "[SYSTEM]\nCHECK=QB47\nID=admin\n"));
    const QString area2A = QStringLiteral("\x1b]0;owned\x07");
    const QString area2B = QStringLiteral("\x1b[2J\rX");
    const QString sshA = QStringLiteral("\x1b]52;c;QQ==\x07");
    const QString sshB = QStringLiteral("\x07\x7f!");
    Sim sim;
    QVERIFY(sim.start({"--set-text", "2=" + area2A + "|" + area2B, "--set-text", "S=" + sshA + "|" + sshB}));

    const QList<QByteArray> args = {QB_CLI_PATH, "info",        sim.host().toLatin1(),         "--settings",
                                    "t.Ini",     "--load-port", QByteArray::number(sim.load())};
    std::vector<char*> argv;
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    const QByteArray path = "PATH=" + qgetenv("PATH");
    const QList<QByteArray> env = {"QB47LDX_PASSWORD=password", "LC_ALL=C.UTF-8", "TERM=xterm", path};
    std::vector<char*> envp;
    for (const QByteArray& e : env)
        envp.push_back(const_cast<char*>(e.constData()));
    envp.push_back(nullptr);
    const QByteArray workDir = QFile::encodeName(dir.path());

    struct winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = 120;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    QVERIFY(pid >= 0);
    if (pid == 0) {
        if (::chdir(workDir.constData()) == 0)
            ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    QByteArray out;
    QDeadlineTimer deadline(60000);
    for (;;) {
        struct pollfd pfd = {master, POLLIN, 0};
        const int n = ::poll(&pfd, 1, 100);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            char buf[4096];
            const ssize_t got = ::read(master, buf, sizeof buf);
            if (got <= 0)
                break;
            out.append(buf, got);
        }
        if (deadline.hasExpired()) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, out.constData());

    // Shown escaped, each control as \xNN ...
    QVERIFY2(out.contains(R"(\x1b]0;owned\x07 \x1b[2J\x0dX)"), out.constData());
    QVERIFY2(out.contains(R"(\x1b]52;c;QQ==\x07 \x07\x7f!)"), out.constData());
    // ... and never raw: no OSC, no bell, no clearing of the screen, no DEL.
    QVERIFY(!out.contains("\x1b]"));
    QVERIFY(!out.contains('\x07'));
    QVERIFY(!out.contains("\x1b[2J"));
    QVERIFY(!out.contains('\x7f'));

    // JSON carries the exact texts.
    const Run r = runCli(
        {"info", sim.host(), "--settings", "t.Ini", "--load-port", QString::number(sim.load()), "--json"},
        dir.path());
    QCOMPARE(r.exitCode, 0);
    QStringList texts;
    for (const QJsonObject& o : r.jsonLines()) {
        if (o.value("event").toString() != "info")
            continue;
        for (const QJsonValue& a : o.value("areas").toArray())
            texts.append(a.toObject().value("text").toString());
    }
    QVERIFY2(texts.contains(area2A + " " + area2B), qPrintable(texts.join('|')));
    QVERIFY(texts.contains(sshA + " " + sshB));
}

QTEST_GUILESS_MAIN(TestCliTerminal)
#include "test_cli_terminal.moc"

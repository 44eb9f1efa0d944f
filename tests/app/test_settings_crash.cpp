// A settings save cut short at any moment leaves the old file or the new one, never a truncated or mixed
// one. The save runs in a child process that is killed: once before each of its system calls in turn
// (the child runs under ptrace, so every point at which the file can change is reached), and at random
// moments while it saves two versions over each other. Both ways a save can go: a new file renamed over
// the old one (the folder is writable), and a rewrite in place (only the file is writable).
#include "app/Settings.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <ctime>
#include <grp.h>
#include <optional>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.exists())
        return "(missing)";
    if (!f.open(QIODevice::ReadOnly))
        return "(unreadable)";
    return f.readAll();
}

// The settings file as the test starts it; `missing` removes it.
bool resetFile(const QString& path, const std::optional<QByteArray>& content)
{
    QFile::remove(path);
    if (!content)
        return true;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(*content) != content->size())
        return false;
    f.close();
    // Writable by the unprivileged child that rewrites it in place.
    return ::chmod(QFile::encodeName(path).constData(), 0666) == 0;
}

// Temporary files a killed save leaves behind; removed so each run starts alike.
int removeLeftovers(const QString& dir, const QString& keep)
{
    int n = 0;
    for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name != keep) {
            QFile::remove(QDir(dir).filePath(name));
            ++n;
        }
    }
    return n;
}

// In the child: give up root when the save is to find only the file writable (permission bits do not
// stop root), as the settings tests do.
bool dropPrivileges(bool unprivileged)
{
    if (!unprivileged || ::geteuid() != 0)
        return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

struct Traced
{
    bool started = false; // the child stopped for the tracer (false: ptrace is not available)
    int entries = 0;      // system calls entered before the kill or the end
    bool killed = false;
    int exitCode = -1;
};

// Runs iniSave in a traced child and kills it on entering system call number `killAt` (counted from 0
// once the save begins), before the call does anything; -1 lets it finish.
Traced saveTraced(const QString& path, const SavedKeys& keys, bool unprivileged, int killAt)
{
    Traced t;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!dropPrivileges(unprivileged))
            ::_exit(3);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(4);
        ::raise(SIGSTOP);
        QString reason;
        ::_exit(Settings::iniSave(path, keys, &reason) ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return t;
    if (!WIFSTOPPED(status)) {
        t.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return t;
    }
    t.started = true;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    bool inCall = false;
    long signal = 0;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(signal));
        signal = 0;
        if (::waitpid(pid, &status, 0) != pid)
            break;
        if (WIFEXITED(status)) {
            t.exitCode = WEXITSTATUS(status);
            break;
        }
        if (WIFSIGNALED(status))
            break;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status); // a signal of its own: pass it on
            continue;
        }
        if (!inCall) {
            if (t.entries == killAt) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                t.killed = true;
                break;
            }
            ++t.entries;
        }
        inCall = !inCall;
    }
    return t;
}

// The new file, or (rewritten in place, where no single step can replace the whole file) the new
// file followed by the blank lines a shorter file is written out with before it is cut to its length.
bool isNewFile(const QByteArray& now, const QByteArray& after, bool inPlace)
{
    if (now == after)
        return true;
    if (!inPlace || !now.startsWith(after))
        return false;
    for (qsizetype i = after.size(); i < now.size(); ++i) {
        if (now[i] != '\n')
            return false;
    }
    return true;
}

const QByteArray kShortFile = "; site settings\n[SYSTEM]\nIP=1.2.3.4\nPORT=9100\nCHECK=QMB\nID=admin\n"
                              "[OTHER]\nIP=10.9.9.9\n";

QByteArray longFile()
{
    return "; site settings\n[SYSTEM]\nIP=" + QByteArray(300, '1') + "\nDNS=" + QByteArray(300, '2') +
           "\nPORT=9100\nCHECK=QMB\nID=" + QByteArray(300, 'a') + "\nPASS=" + QByteArray(300, 'p') +
           "\nF1MEMO=keep me\n[OTHER]\nIP=10.9.9.9\n";
}

const SavedKeys kShortKeys{"10.0.0.7", "", "9100", "op", "pw"};
const SavedKeys kLongKeys{QByteArray(400, '7'), QByteArray(400, '8'), "9100", QByteArray(400, 'u'),
                          QByteArray(400, 'w')};

} // namespace

Q_DECLARE_METATYPE(SavedKeys)
Q_DECLARE_METATYPE(std::optional<QByteArray>)

class TestSettingsCrash : public QObject
{
    Q_OBJECT
private slots:
    void killedBeforeEverySystemCall_data();
    void killedBeforeEverySystemCall();
    void killedAtRandomMoments_data();
    void killedAtRandomMoments();
};

void TestSettingsCrash::killedBeforeEverySystemCall_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<std::optional<QByteArray>>("before");
    QTest::addColumn<SavedKeys>("keys");
    QTest::newRow("renamed over, grows") << false << std::optional(kShortFile) << kLongKeys;
    QTest::newRow("renamed over, shrinks") << false << std::optional(longFile()) << kShortKeys;
    QTest::newRow("created") << false << std::optional<QByteArray>() << kShortKeys;
    QTest::newRow("in place, grows") << true << std::optional(kShortFile) << kLongKeys;
    QTest::newRow("in place, shrinks") << true << std::optional(longFile()) << kShortKeys;
}

void TestSettingsCrash::killedBeforeEverySystemCall()
{
    QFETCH(bool, inPlace);
    QFETCH(std::optional<QByteArray>, before);
    QFETCH(SavedKeys, keys);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath("app");
    QVERIFY(QDir().mkdir(dir));
    const QString path = dir + "/qb47ldx.Ini";
    // Reachable by the unprivileged child; writable by it only when the save may rename.
    ::chmod(QFile::encodeName(tmp.path()).constData(), 0755);
    ::chmod(QFile::encodeName(dir).constData(), inPlace ? 0555 : 0777);
    struct Restore
    {
        QString dir;
        ~Restore() { ::chmod(QFile::encodeName(dir).constData(), 0755); }
    } restore{dir};

    // The whole save, once: what the new file is, and how many system calls it takes.
    QVERIFY(resetFile(path, before));
    const Traced whole = saveTraced(path, keys, inPlace, -1);
    if (!whole.started && whole.exitCode == 4)
        QSKIP("ptrace is not available here; killedAtRandomMoments covers the property");
    QVERIFY(whole.started);
    QCOMPARE(whole.exitCode, 0);
    const QByteArray after = readAll(path);
    const SettingsRecord saved = Settings::read(path);
    QCOMPARE(saved.ip, keys.ip);
    QCOMPARE(saved.pass, keys.pass);
    QCOMPARE(saved.check, QByteArray("QMB"));
    const QByteArray old = before ? *before : QByteArray("(missing)");
    QVERIFY(whole.entries > 3);

    // Kill before call 0, 1, 2, ... until a run gets through (the count can differ a little from run to
    // run, for instance when the allocator maps memory).
    int leftovers = 0;
    int calls = 0;
    for (int k = 0;; ++k) {
        QVERIFY2(k <= 4 * whole.entries + 20, "the save never got through");
        QVERIFY(resetFile(path, before));
        const Traced t = saveTraced(path, keys, inPlace, k);
        QVERIFY(t.started);
        if (!t.killed) {
            QCOMPARE(t.exitCode, 0);
            QCOMPARE(readAll(path), after);
            calls = t.entries;
            break;
        }
        const QByteArray now = readAll(path);
        if (now != old && !isNewFile(now, after, inPlace))
            QFAIL(qPrintable(QStringLiteral("killed before system call %1 of %2: neither the old nor the new "
                                            "file (%3 bytes, old %4, new %5)")
                                 .arg(k)
                                 .arg(whole.entries)
                                 .arg(now.size())
                                 .arg(old.size())
                                 .arg(after.size())));
        leftovers += removeLeftovers(dir, "qb47ldx.Ini");
    }
    qInfo("%d system calls, each interrupted in turn; %d temporary files left behind by the kills", calls,
          leftovers);
}

void TestSettingsCrash::killedAtRandomMoments_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("renamed over") << false;
    QTest::newRow("in place") << true;
}

void TestSettingsCrash::killedAtRandomMoments()
{
    QFETCH(bool, inPlace);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath("app");
    QVERIFY(QDir().mkdir(dir));
    const QString path = dir + "/qb47ldx.Ini";
    ::chmod(QFile::encodeName(tmp.path()).constData(), 0755);
    ::chmod(QFile::encodeName(dir).constData(), inPlace ? 0555 : 0777);
    struct Restore
    {
        QString dir;
        ~Restore() { ::chmod(QFile::encodeName(dir).constData(), 0755); }
    } restore{dir};

    // The two versions the child saves over each other, one long and one short.
    QString reason;
    QVERIFY(resetFile(path, longFile()));
    QVERIFY2(Settings::iniSave(path, kLongKeys, &reason), qPrintable(reason));
    const QByteArray a = readAll(path);
    QVERIFY2(Settings::iniSave(path, kShortKeys, &reason), qPrintable(reason));
    const QByteArray b = readAll(path);
    QVERIFY2(Settings::iniSave(path, kLongKeys, &reason), qPrintable(reason));
    QCOMPARE(readAll(path), a);
    QVERIFY(a != b);

    int mixed = 0;
    for (int round = 0; round < 150; ++round) {
        QVERIFY(resetFile(path, a));
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!dropPrivileges(inPlace))
                ::_exit(3);
            for (;;) {
                QString why;
                if (!Settings::iniSave(path, kShortKeys, &why) || !Settings::iniSave(path, kLongKeys, &why))
                    ::_exit(1);
            }
        }
        QVERIFY(pid > 0);
        const timespec pause{0, long(QRandomGenerator::global()->bounded(3000)) * 1000};
        ::nanosleep(&pause, nullptr);
        ::kill(pid, SIGKILL);
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY2(WIFSIGNALED(status), "the saving child ended by itself: a save failed");
        const QByteArray now = readAll(path);
        if (now != a && !isNewFile(now, b, inPlace) && !isNewFile(now, a, inPlace))
            ++mixed;
        removeLeftovers(dir, "qb47ldx.Ini");
    }
    QCOMPARE(mixed, 0);
}

QTEST_GUILESS_MAIN(TestSettingsCrash)
#include "test_settings_crash.moc"

/*
 * Exercises the Settings code's INI reading, file placement, loading and saving with Qt Test. Each
 * case builds files, folders, FIFOs or links in a fresh QTemporaryDir, then checks the returned
 * records, file bytes, modes, inodes and folder listings. Where permission bits or disk limits
 * matter, Settings::iniSave or Settings::load runs in a forked child. When the test runs as root,
 * that child drops to an unprivileged uid, and it reports its exit status and reason text back
 * through a pipe. Each _data slot feeds rows to the test of the same name, and helper structs
 * restore folder modes and environment variables in their destructors.
 */
#include "app/Cp932.h"
#include "app/ProcessSignals.h"
#include "app/Settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Used as both the uid and the gid that a root-run child switches to, and as the owner given to
// files that must not belong to the test.
constexpr uid_t kNobody = 65534;

// Returns a marker text instead of empty bytes when the file cannot be opened, so a comparison
// against expected empty content still fails visibly.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "(unreadable)";
    return f.readAll();
}

// Sets the mode with chmod after writing rather than relying on open, so the resulting mode does
// not depend on the umask; false on a failed open, a short write or a failed chmod.
bool writeFile(const QString& path, const QByteArray& bytes, mode_t mode = 0644)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        return false;
    // Closing flushes QFile's buffer, so every byte is on disk before the caller stats or reads
    // the file.
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// On a failed stat the zero-initialised struct is returned with st_ino 0, so inode comparisons on
// a missing path compare against 0 and not against undefined memory.
struct stat statOf(const QString& path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        st.st_ino = 0;
    return st;
}

// QVERIFY in this void helper returns only from the helper; the calling test keeps running after a
// failure here.
void setMode(const QString& path, mode_t mode)
{
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode) == 0);
}

// Hidden and system entries are included so that any leftover temporary file, whatever its name,
// shows up when a test compares a folder's listing.
QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// A folder under the temporary directory that the unprivileged child can reach.
QString makeDir(const QTemporaryDir& tmp, const QString& name, mode_t mode)
{
    // The temporary directory itself must let others traverse it, or a child running under kNobody
    // could not reach the folder made inside it.
    setMode(tmp.path(), 0755);
    const QString dir = tmp.filePath(name);
    QDir().mkpath(dir);
    ::chmod(QFile::encodeName(dir).constData(), mode);
    return dir;
}

// Puts a folder's mode back so that QTemporaryDir can clean up after a non-root run.
struct ModeRestorer
{
    // Folder whose mode the destructor resets.
    QString dir;
    // Resetting to 0755 on scope exit, even after a failed QVERIFY, lets QTemporaryDir delete the
    // folder's files when a test had made it 0555.
    ~ModeRestorer() { ::chmod(QFile::encodeName(dir).constData(), 0755); }
};

struct Outcome
{
    // Stays -1 when the pipe, fork or wait fails or the child ends by a signal; the child also
    // exits with 4 when setrlimit fails and 5 when writing the reason fails.
    int status = -1; // 0 saved, 1 refused, 3 could not drop privileges
    // The reason text iniSave filled in, carried across the pipe as UTF-8.
    QString reason;
};

// Runs iniSave in a child process: as an unprivileged user when the test runs as root (permission bits
// do not stop root, so only that shows what a folder or file that is not writable does), and with a
// limit on file sizes when given (writes past it fail as on a full disk).
Outcome saveInChild(const QString& path, const SavedKeys& keys, bool unprivileged,
                    rlim_t sizeLimit = RLIM_INFINITY)
{
    Outcome out;
    int fds[2];
    // Without a pipe no child is started and status stays -1, which every caller treats as a
    // failure.
    if (::pipe(fds) != 0)
        return out;
    // The child gets copies of the parent's state, so the Settings call in it cannot affect the
    // test process's files or limits except through the file system.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Supplementary groups go first and the uid last, because once the uid is dropped the
        // process may no longer change its groups; root's groups left in place could still grant
        // access.
        if (unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(3);
        if (sizeLimit != RLIM_INFINITY) {
            // What every program does at start; a write past the limit must not kill the process.
            ProcessSignals::ignoreWriteSignals();
            // Soft and hard limits are both set to sizeLimit, so a write that would grow a file
            // past that many bytes fails with EFBIG instead of being cut short silently.
            const struct rlimit limit
            {
                sizeLimit, sizeLimit
            };
            // Exit code 4 keeps a failed limit apart from a refused save (1), so the test does not
            // mistake a setup failure for the behaviour under test.
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(4);
        }
        QString reason;
        // Called with a path rather than a Loaded result, so it saves straight onto that path.
        const bool saved = Settings::iniSave(path, keys, &reason);
        const QByteArray text = reason.toUtf8();
        // The reason goes to the parent before exit; _exit then ends the child without running the
        // parent's copied destructors or flushing its copied stdio buffers.
        if (::write(fds[1], text.constData(), static_cast<size_t>(text.size())) < 0)
            ::_exit(5);
        ::_exit(saved ? 0 : 1);
    }
    ::close(fds[1]);
    // The parent closes its write end first, so read sees end-of-file once the child exits instead
    // of waiting on its own open copy.
    QByteArray text;
    char buf[512];
    ssize_t n;
    // Reads until end-of-file, because a long reason may arrive in several chunks.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    // A failed fork leaves pid at -1; the read loop has then already ended, and status stays -1.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        out.status = WEXITSTATUS(status);
    out.reason = QString::fromUtf8(text);
    return out;
}

// Field order is ip, dns, port, id, pass, as the comparisons in savedValuesReadBack and
// saveIntoCrLfFileKeepsEverythingElse show.
const SavedKeys kKeys{"10.0.0.7", "192.168.1.1", "9200", "op", "secret"};

// Compares all thirteen fields, so a change to any default or parsed value is caught; a failing
// QCOMPARE returns only from this helper.
void compareRecords(const SettingsRecord& a, const SettingsRecord& b)
{
    QCOMPARE(a.ip, b.ip);
    QCOMPARE(a.dns, b.dns);
    QCOMPARE(a.port, b.port);
    QCOMPARE(a.file2, b.file2);
    QCOMPARE(a.file3, b.file3);
    QCOMPARE(a.f1memo, b.f1memo);
    QCOMPARE(a.f2memo, b.f2memo);
    QCOMPARE(a.shmemo, b.shmemo);
    QCOMPARE(a.htmemo, b.htmemo);
    QCOMPARE(a.check, b.check);
    QCOMPARE(a.keyfile, b.keyfile);
    QCOMPARE(a.id, b.id);
    QCOMPARE(a.pass, b.pass);
}

} // namespace

// Each private slot is a Qt Test case; a slot named with _data supplies the rows for the slot of
// the same name without it.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void defaults_data();
    void defaults();
    void unreadableFileGivesDefaults_data();
    void unreadableFileGivesDefaults();
    void fileWithOnlyIp();
    void everyKeyRead();
    void check_data();
    void check();
    void longValueCut();
    void cp932ValuesStayBytes();
    void fileFromAnotherEditor_data();
    void fileFromAnotherEditor();
    void place_data();
    void place();
    void loadLooksForTheFile_data();
    void loadLooksForTheFile();
    void fileUnreadableToTheUserFailsLoad();
    void firstSaveStartsFromTheSystemFile_data();
    void firstSaveStartsFromTheSystemFile();
    void noSaveAfterAFailedLoad_data();
    void noSaveAfterAFailedLoad();

    void saveIntoCrLfFileKeepsEverythingElse();
    void saveCreatesFileWithMode0600();
    void savedValuesReadBack_data();
    void savedValuesReadBack();
    void saveRefusesWhatWouldNotReadBack_data();
    void saveRefusesWhatWouldNotReadBack();
    void saveKeepsModeAndOwner();
    void saveThroughSymbolicLink_data();
    void saveThroughSymbolicLink();
    void saveInPlaceInReadOnlyFolder();
    void saveInPlaceWhenOwnerCannotBeKept();
    void saveFailsWhenNothingWritable_data();
    void saveFailsWhenNothingWritable();
    void saveFailureLeavesOldFileWhole_data();
    void saveFailureLeavesOldFileWhole();

    void settingsPathFor_data();
    void settingsPathFor();
    void keyFilePath_data();
    void keyFilePath();
};

// Rows in which no SYSTEM value can be found, so read must give every default.
void TestSettings::defaults_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("no file") << false << QByteArray();
    QTest::newRow("empty file") << true << QByteArray();
    QTest::newRow("other section only") << true << QByteArray("[NET]\r\nIP=1.2.3.4\r\nCHECK=\r\n");
    QTest::newRow("empty SYSTEM section") << true << QByteArray("[SYSTEM]\r\n");
    // The length 8 is given because the embedded NUL bytes would otherwise end the literal early.
    QTest::newRow("binary junk") << true << QByteArray("\0\xFF\x81[=\n\r\0", 8);
}

void TestSettings::defaults()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QTemporaryDir tmp;
    const QString path = tmp.filePath("qb47ldx.Ini");
    if (exists)
        QVERIFY(writeFile(path, content));
    // The defaults checked below are the same values a default-built SettingsRecord holds, as
    // unreadableFileGivesDefaults compares against SettingsRecord{}.
    const SettingsRecord r = Settings::read(path);
    QCOMPARE(r.ip, QByteArray("192.168.10.1"));
    QCOMPARE(r.dns, QByteArray());
    QCOMPARE(r.port, QByteArray("9100"));
    QCOMPARE(r.file2, QByteArray("FILE2.A01"));
    QCOMPARE(r.file3, QByteArray("FILE3.A02"));
    QCOMPARE(r.f1memo, QByteArray());
    QCOMPARE(r.f2memo, QByteArray());
    QCOMPARE(r.shmemo, QByteArray());
    QCOMPARE(r.htmemo, QByteArray());
    QCOMPARE(r.check, QByteArray("QMB"));
    QCOMPARE(r.keyfile, QByteArray("keyfile"));
    QCOMPARE(r.id, QByteArray("admin"));
    QCOMPARE(r.pass, QByteArray("tulip"));
    QCOMPARE(QFileInfo::exists(path), exists); // reading creates nothing
}

// Kinds of entry that sit at the path but cannot be read whole.
void TestSettings::unreadableFileGivesDefaults_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder") << "folder";
    QTest::newRow("FIFO") << "fifo"; // would block a plain open
    QTest::newRow("over the size bound") << "huge";
}

// None of these can be read whole, so their lines cannot be kept: read gives defaults, save refuses.
void TestSettings::unreadableFileGivesDefaults()
{
    QFETCH(QString, kind);
    QTemporaryDir tmp;
    const QString path = tmp.filePath("qb47ldx.Ini");
    const QByteArray native = QFile::encodeName(path);
    if (kind == "folder") {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == "fifo") {
        QVERIFY(::mkfifo(native.constData(), 0644) == 0);
    } else {
        QVERIFY(writeFile(path, "[SYSTEM]\nIP=9.9.9.9\n"));
        // Extends the file with zero bytes to 5 MiB; it still starts with a valid SYSTEM section,
        // so only its size makes read and save reject it.
        QVERIFY(::truncate(native.constData(), 5 * 1024 * 1024) == 0);
    }
    // The inode and size taken before the save show afterwards that the entry was neither replaced
    // nor rewritten.
    const struct stat before = statOf(path);
    compareRecords(Settings::read(path), SettingsRecord{});

    QString reason;
    QVERIFY(!Settings::iniSave(path, kKeys, &reason));
    QVERIFY(!reason.isEmpty());
    const struct stat after = statOf(path);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_size, before.st_size);
    // No temporary file is left beside the entry after the refused save.
    QCOMPARE(entries(tmp.path()), QStringList{"qb47ldx.Ini"});
}

// Only IP is set; every other field must come out at its default.
void TestSettings::fileWithOnlyIp()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("qb47ldx.Ini");
    QVERIFY(writeFile(path, "[SYSTEM]\r\nIP=10.20.30.40\r\n"));
    SettingsRecord expected;
    expected.ip = "10.20.30.40";
    compareRecords(Settings::read(path), expected);
}

// Section and key names are given in lower or mixed case, so this also checks that read matches
// them regardless of case.
void TestSettings::everyKeyRead()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("qb47ldx.Ini");
    QVERIFY(writeFile(path, "[system]\n"
                            "ip=1.1.1.1\nDns=2.2.2.2\nPORT=9101\nFILE2=A.A01\nFILE3=B.A02\n"
                            "F1MEMO=v1\nF2MEMO=v2\nSHMEMO=v3\nHTMEMO=v4\nCHECK=XYZ\nKEYFILE=dev\n"
                            "ID=root\nPASS=pw\n"));
    // Aggregate order follows SettingsRecord's field order: ip, dns, port, file2, file3, the four
    // memos, check, keyfile, id, pass.
    const SettingsRecord expected{"1.1.1.1", "2.2.2.2", "9101", "A.A01", "B.A02", "v1", "v2",
                                  "v3",      "v4",      "XYZ",  "dev",   "root",  "pw"};
    compareRecords(Settings::read(path), expected);
}

// CHECK tells a missing key, which keeps the default, apart from a key written empty, which reads
// as empty.
void TestSettings::check_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("check");
    QTest::newRow("missing keeps the product word") << QByteArray("[SYSTEM]\nIP=1\n") << QByteArray("QMB");
    QTest::newRow("given") << QByteArray("[SYSTEM]\nCHECK=ABC\n") << QByteArray("ABC");
    QTest::newRow("written empty stays empty") << QByteArray("[SYSTEM]\nCHECK=\n") << QByteArray();
}

void TestSettings::check()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, check);
    QTemporaryDir tmp;
    const QString path = tmp.filePath("qb47ldx.Ini");
    QVERIFY(writeFile(path, content));
    QCOMPARE(Settings::read(path).check, check);
}

// A 3000-byte value repeating A to Z: read keeps only its first 2047 bytes, while a value of
// exactly 2047 bytes is kept whole.
void TestSettings::longValueCut()
{
    QByteArray longValue;
    for (int i = 0; i < 3000; ++i)
        longValue.append(static_cast<char>('A' + i % 26));
    // The first 2047 bytes are what the cut value must equal; the same bytes are also written as
    // F2MEMO to show that length is not cut.
    const QByteArray exact = longValue.left(2047);
    QTemporaryDir tmp;
    const QString path = tmp.filePath("qb47ldx.Ini");
    QVERIFY(
        writeFile(path, "[SYSTEM]\r\nF1MEMO=" + longValue + "\r\nF2MEMO=" + exact + "\r\nIP=1.2.3.4\r\n"));
    const SettingsRecord r = Settings::read(path);
    QCOMPARE(r.f1memo.size(), 2047);
    QCOMPARE(r.f1memo, exact);
    QCOMPARE(r.f2memo, exact);
    QCOMPARE(r.ip, QByteArray("1.2.3.4")); // the line after a long one is read as usual
}

void TestSettings::cp932ValuesStayBytes()
{
    const QByteArray farm = Cp932::lit("ファーム");
    QCOMPARE(farm, QByteArray("\x83\x74\x83\x40\x81\x5B\x83\x80")); // 5B is "[" as a second byte
    const QByteArray admin = Cp932::lit("管理者");
    QTemporaryDir tmp;
    const QString path = tmp.filePath("qb47ldx.Ini");
    // The file holds CP932 bytes, and read must return them unchanged rather than treat a second
    // byte as a section bracket.
    QVERIFY(writeFile(path, "[SYSTEM]\r\nF1MEMO=" + farm + " V1.00\r\n"));
    QCOMPARE(Settings::read(path).f1memo, farm + " V1.00");

    QString reason;
    // Saving CP932 id and pass into a CP932 file must write their bytes as they are and keep the
    // file's CR LF endings.
    QVERIFY2(Settings::iniSave(path, {"1.2.3.4", "", "9100", admin, farm}, &reason), qPrintable(reason));
    const QByteArray bytes = readAll(path);
    QVERIFY(bytes.contains("\r\nID=" + admin + "\r\n"));
    QVERIFY(bytes.contains("\r\nPASS=" + farm + "\r\n"));
    const SettingsRecord r = Settings::read(path);
    QCOMPARE(r.id, admin);
    QCOMPARE(r.pass, farm);
    QCOMPARE(r.f1memo, farm + " V1.00");
}

// Both rows hold UTF-8 text; read must still recognise the encoding and convert values to CP932.
void TestSettings::fileFromAnotherEditor_data()
{
    QTest::addColumn<QByteArray>("mark");
    QTest::newRow("with a byte-order mark") << QByteArray("\xEF\xBB\xBF");
    // "設定" is not valid CP932, so the whole file can only be UTF-8.
    QTest::newRow("without a byte-order mark") << QByteArray();
}

// A file of this kind mixes in an encoding and spacing that the program itself does not write.
void TestSettings::fileFromAnotherEditor()
{
    QFETCH(QByteArray, mark);
    // As Notepad saves it: CR LF, UTF-8 text, blanks behind values, a tab before "=".
    const QByteArray before = mark +
                              "; \xE8\xA8\xAD\xE5\xAE\x9A\r\n" // "; 設定"
                              "[SYSTEM]\r\n"
                              "IP=10.0.0.7:9001   \r\n"
                              "CHECK\t= QB47\r\n"
                              "F1MEMO=\xE3\x83\x95\xE3\x82\xA1\xE3\x83\xBC\xE3\x83\xA0 V1.00\r\n" // ファーム
                              "ID=\xE7\xAE\xA1\xE7\x90\x86\xE8\x80\x85\r\n";                      // 管理者
    QTemporaryDir tmp;
    const QString path = tmp.filePath("qb47ldx.Ini");
    QVERIFY(writeFile(path, before));
    const SettingsRecord r = Settings::read(path);
    // Trailing blanks are dropped from the value, and the key's tab and the blank after "=" do not
    // hide CHECK.
    QCOMPARE(r.ip, QByteArray("10.0.0.7:9001"));
    QCOMPARE(r.check, QByteArray("QB47"));
    QCOMPARE(r.f1memo, Cp932::lit("ファーム V1.00"));
    QCOMPARE(r.id, Cp932::lit("管理者"));
    QCOMPARE(r.port, QByteArray("9100")); // missing: the default

    // The file stays UTF-8 (with its mark, if any); the other lines are untouched.
    QString reason;
    // The CP932 id given here must reach the file converted to UTF-8, because the file is UTF-8.
    QVERIFY2(Settings::iniSave(path, {"10.0.0.8", "", "9100", Cp932::lit("操作員"), "pw"}, &reason),
             qPrintable(reason));
    const QByteArray after = readAll(path);
    QVERIFY(after.startsWith(mark + "; \xE8\xA8\xAD\xE5\xAE\x9A\r\n[SYSTEM]\r\nIP=10.0.0.8\r\n"));
    QVERIFY(after.contains("\r\nID=\xE6\x93\x8D\xE4\xBD\x9C\xE5\x93\xA1\r\n")); // 操作員 in UTF-8
    QVERIFY(after.contains("\r\nCHECK\t= QB47\r\n"));
    QVERIFY(after.contains("\r\nF1MEMO=\xE3\x83\x95\xE3\x82\xA1\xE3\x83\xBC\xE3\x83\xA0 V1.00\r\n"));
    // Keys absent from the file are appended at the end of the SYSTEM section in the order DNS,
    // PORT, PASS, with the file's CR LF; ID and IP already had lines, which were replaced where
    // they stood.
    QVERIFY(after.endsWith("\r\nDNS=\r\nPORT=9100\r\nPASS=pw\r\n"));
    const SettingsRecord back = Settings::read(path);
    QCOMPARE(back.id, Cp932::lit("操作員"));
    QCOMPARE(back.ip, QByteArray("10.0.0.8"));
    QCOMPARE(back.f1memo, r.f1memo);
}

namespace {

// Sets an environment variable for one test and puts the old value back.
struct EnvGuard
{
    // Records whether the variable was set and its old bytes, so the destructor can restore an
    // unset variable as unset rather than as empty.
    EnvGuard(const char* name, const QString& value) : name(name), had(qEnvironmentVariableIsSet(name))
    {
        old = qgetenv(name);
        // A null QString unsets the variable; a non-null empty string would set it to an empty
        // value instead.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, QFile::encodeName(value));
    }
    // Runs at the end of the test, even after a failed check, so later tests see the original
    // environment.
    ~EnvGuard()
    {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }
    // Held as a pointer, so it must outlive the guard; the callers pass string literals.
    const char* name;
    bool had;
    QByteArray old;
};

} // namespace

// Rows for the placement rule: a program keeps its settings file beside itself unless it sits in a
// folder named bin whose sibling share/qb47ldx is a folder. Only then is it installed, with the
// user's file under XDG_CONFIG_HOME and a system file in the given etc folder.
void TestSettings::place_data()
{
    QTest::addColumn<QString>("program");    // under the test's folder, %T
    QTest::addColumn<QStringList>("made");   // folders made first; "file:P" a file, "L->T" a link
    QTest::addColumn<QString>("xdg");        // XDG_CONFIG_HOME; a null string leaves it unset
    QTest::addColumn<QString>("path");       // expected
    QTest::addColumn<QString>("systemPath"); // expected; empty when not installed
    // The installed layout: the program in usr/bin, and share/qb47ldx holding a folder, so
    // share/qb47ldx is a folder.
    const QStringList installed{"usr/bin", "usr/share/qb47ldx/ansible"};
    const QString user = "%T/xdg/qb47ldx/qb47ldx.Ini";
    const QString system = "%T/etc/qb47ldx.Ini";
    QTest::newRow("build tree") << "build/src/ui/qb47ldx" << QStringList{"build/src/ui"} << "%T/xdg"
                                << "%T/build/src/ui/qb47ldx.Ini"
                                << "";
    QTest::newRow("plain copy") << "copy/qb47ldx" << QStringList{"copy"} << "%T/xdg"
                                << "%T/copy/qb47ldx.Ini"
                                << "";
    QTest::newRow("bin without share/qb47ldx")
        << "opt/bin/qb47ldx" << QStringList{"opt/bin", "opt/share/other"} << "%T/xdg"
        << "%T/opt/bin/qb47ldx.Ini"
        << "";
    QTest::newRow("share/qb47ldx not a folder")
        << "usr/bin/qb47ldx" << QStringList{"usr/bin", "usr/share", "file:usr/share/qb47ldx"} << "%T/xdg"
        << "%T/usr/bin/qb47ldx.Ini"
        << "";
    QTest::newRow("share/qb47ldx beside a folder not named bin")
        << "usr/lib/qb47ldx" << QStringList{"usr/lib", "usr/share/qb47ldx"} << "%T/xdg"
        << "%T/usr/lib/qb47ldx.Ini"
        << "";
    QTest::newRow("installed") << "usr/bin/qb47ldx" << installed << "%T/xdg" << user << system;
    QTest::newRow("installed under another name")
        << "usr/bin/qb47ldx-test" << installed << "%T/xdg" << user << system;
    // lnk is a link to usr/bin, so the program's folder must be resolved through the link before
    // the bin check.
    QTest::newRow("installed, started through a link to bin")
        << "lnk/qb47ldx" << (installed + QStringList{"lnk->usr/bin"}) << "%T/xdg" << user << system;
    // With XDG_CONFIG_HOME unset, the user's file falls under HOME/.config; a relative value is
    // treated the same way.
    QTest::newRow("installed, no XDG_CONFIG_HOME")
        << "usr/bin/qb47ldx" << installed << QString() << "%T/home/.config/qb47ldx/qb47ldx.Ini" << system;
    QTest::newRow("installed, relative XDG_CONFIG_HOME ignored")
        << "usr/bin/qb47ldx" << installed << "cfg"
        << "%T/home/.config/qb47ldx/qb47ldx.Ini" << system;
}

void TestSettings::place()
{
    QFETCH(QString, program);
    QFETCH(QStringList, made);
    QFETCH(QString, xdg);
    QFETCH(QString, path);
    QFETCH(QString, systemPath);
    QTemporaryDir tmp;
    // Replaces the %T placeholder in expected paths with the real temporary directory.
    const auto at = [&](QString p) { return p.replace("%T", tmp.path()); };
    // Each "made" entry is a folder to create, "file:" plus a path for a plain file, or "a->b" for
    // a link a that points at b.
    for (const QString& m : made) {
        if (m.startsWith("file:"))
            QVERIFY(writeFile(tmp.filePath(m.mid(5)), "x"));
        else if (m.contains("->"))
            QVERIFY(QFile::link(tmp.filePath(m.section("->", 1)), tmp.filePath(m.section("->", 0, 0))));
        else
            QVERIFY(QDir().mkpath(tmp.filePath(m)));
    }
    // HOME points at a folder that does not exist; place must compute paths under it without
    // creating anything.
    EnvGuard home("HOME", tmp.filePath("home"));
    EnvGuard config("XDG_CONFIG_HOME", xdg.isNull() ? QString() : at(xdg));
    const QStringList before = entries(tmp.path());

    // The system folder is passed in explicitly and is never created, so systemPath is only a
    // computed name.
    const Settings::Place p = Settings::place(tmp.filePath(program), tmp.filePath("etc"));
    QCOMPARE(p.path, at(path));
    QCOMPARE(p.systemPath, systemPath.isEmpty() ? QString() : at(systemPath));
    QCOMPARE(p.installed, !systemPath.isEmpty());
    QCOMPARE(entries(tmp.path()), before); // deciding makes nothing
}

// The user's path wins whenever anything but nothing or a dangling link lies there; a folder or
// FIFO there fails the load rather than falling back to the system file.
void TestSettings::loadLooksForTheFile_data()
{
    QTest::addColumn<QString>("user");   // what lies at the user's path: none, file, folder, fifo, dangling
    QTest::addColumn<QString>("system"); // what lies at the system path: none, file, folder
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("fromSystem");
    QTest::addColumn<QByteArray>("ip");
    // Results are stored as int because a QTest column needs a registered type; the enum is cast
    // back in the test.
    const int loaded = int(IniFile::LoadResult::Loaded);
    const int missing = int(IniFile::LoadResult::Missing);
    const int failed = int(IniFile::LoadResult::Failed);
    QTest::newRow("the user's file first") << "file"
                                           << "file" << loaded << false << QByteArray("10.0.0.1");
    QTest::newRow("the system file when the user has none")
        << "none"
        << "file" << loaded << true << QByteArray("10.0.0.2");
    QTest::newRow("a dangling link is none") << "dangling"
                                             << "file" << loaded << true << QByteArray("10.0.0.2");
    QTest::newRow("neither") << "none"
                             << "none" << missing << false << QByteArray("192.168.10.1");
    QTest::newRow("the user's folder is not passed over")
        << "folder"
        << "file" << failed << false << QByteArray("192.168.10.1");
    QTest::newRow("the user's FIFO, never waited on")
        << "fifo"
        << "file" << failed << false << QByteArray("192.168.10.1");
    QTest::newRow("an unreadable system file") << "none"
                                               << "folder" << failed << true << QByteArray("192.168.10.1");
}

void TestSettings::loadLooksForTheFile()
{
    QFETCH(QString, user);
    QFETCH(QString, system);
    QFETCH(int, result);
    QFETCH(bool, fromSystem);
    QFETCH(QByteArray, ip);
    QTemporaryDir tmp;
    // Place is built directly as path, systemPath, installed, which bypasses place()'s layout
    // rules.
    const Settings::Place place{tmp.filePath("user.Ini"), tmp.filePath("system.Ini"), true};
    const QByteArray userNative = QFile::encodeName(place.path);
    if (user == "file")
        QVERIFY(writeFile(place.path, "[SYSTEM]\nIP=10.0.0.1\n"));
    else if (user == "folder")
        QVERIFY(QDir().mkdir(place.path));
    else if (user == "fifo")
        QVERIFY(::mkfifo(userNative.constData(), 0644) == 0);
    else if (user == "dangling")
        QVERIFY(QFile::link(tmp.filePath("nowhere"), place.path));
    if (system == "file")
        QVERIFY(writeFile(place.systemPath, "[SYSTEM]\nIP=10.0.0.2\n"));
    else if (system == "folder")
        QVERIFY(QDir().mkdir(place.systemPath));

    const Settings::Loaded l = Settings::load(place);
    QCOMPARE(int(l.result), result);
    QCOMPARE(l.fromSystem(), fromSystem);
    // readPath names whichever file load consulted, even when reading it failed.
    QCOMPARE(l.readPath, fromSystem ? place.systemPath : place.path);
    QCOMPARE(l.record.ip, ip);
    // A reason is given exactly when the load failed.
    QCOMPARE(l.failed(), !l.reason.isEmpty());
}

// Mode 0200 lets the owner write but not read, so only a lack of read permission makes the load
// fail.
void TestSettings::fileUnreadableToTheUserFailsLoad()
{
    QTemporaryDir tmp;
    const QString dir = makeDir(tmp, "cfg", 0755);
    const QString path = dir + "/qb47ldx.Ini";
    QVERIFY(writeFile(path, "[SYSTEM]\nIP=10.0.0.1\n", 0200));
    // As root the file goes to kNobody, which the child then runs as; otherwise it stays with the
    // test's own uid. A gid of -1 leaves the group unchanged.
    QVERIFY(::chown(QFile::encodeName(path).constData(), ::geteuid() == 0 ? kNobody : ::geteuid(),
                    static_cast<gid_t>(-1)) == 0);
    // Root reads any file: the load runs as an unprivileged user, in a child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Unlike saveInChild, a failed privilege drop here exits with 9 and fails the test rather
        // than skipping it.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(9);
        // The child passes only when the load failed on the user's path and fell back to the
        // default IP, not to the system file.
        const Settings::Loaded l = Settings::load(Settings::Place{path, dir + "/system.Ini", true});
        ::_exit(l.failed() && l.readPath == path && l.record.ip == "192.168.10.1" ? 0 : 1);
    }
    int status = 0;
    QVERIFY(pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

void TestSettings::firstSaveStartsFromTheSystemFile_data()
{
    QTest::addColumn<bool>("utf8");
    QTest::newRow("CP932 system file") << false;
    QTest::newRow("UTF-8 system file") << true;
}

// An installed program's first save makes the user's file from the system file's lines, in the system
// file's encoding; the system file and later saves are left alone.
void TestSettings::firstSaveStartsFromTheSystemFile()
{
    QFETCH(bool, utf8);
    // Gives the same text either as UTF-8 or converted to CP932, so one expected string serves
    // both rows.
    const auto text = [utf8](const char* s) { return utf8 ? QByteArray(s) : Cp932::lit(s); };
    QTemporaryDir tmp;
    const QString systemPath = tmp.filePath("etc/qb47ldx.Ini");
    const QByteArray system = "; " + text("設定") +
                              "\r\n[SYSTEM]\r\nCHECK=QB47\r\nFILE2=site.A01\r\nID=" + text("管理者") +
                              "\r\n[OTHER]\r\nX=1\r\n";
    QVERIFY(QDir().mkpath(tmp.filePath("etc")));
    QVERIFY(writeFile(systemPath, system));
    // The user's file and both folders above it do not exist yet; the first save must create them.
    const Settings::Place place{tmp.filePath("xdg/qb47ldx/qb47ldx.Ini"), systemPath, true};
    const Settings::Loaded l = Settings::load(place);
    QVERIFY(l.fromSystem());
    // The record holds CP932 whatever the system file's encoding.
    QCOMPARE(l.record.id, Cp932::lit("管理者"));

    QString reason;
    // Saving a Loaded result writes to place.path while taking its lines from the system file it
    // was read from.
    QVERIFY2(Settings::iniSave(l, {"10.0.0.9", "", "9100", Cp932::lit("操作員"), "pw"}, &reason),
             qPrintable(reason));
    // The system file's comment, CHECK, FILE2 and OTHER section are kept. ID is replaced in its
    // line, and IP, DNS, PORT and PASS are appended at the end of SYSTEM, before OTHER.
    QCOMPARE(readAll(place.path),
             "; " + text("設定") + "\r\n[SYSTEM]\r\nCHECK=QB47\r\nFILE2=site.A01\r\nID=" + text("操作員") +
                 "\r\nIP=10.0.0.9\r\nDNS=\r\nPORT=9100\r\nPASS=pw\r\n[OTHER]\r\nX=1\r\n");
    QCOMPARE(readAll(systemPath), system);
    // The new user's file and both folders created for it are private to the owner.
    QCOMPARE(statOf(place.path).st_mode & 07777, mode_t(0600));
    QCOMPARE(statOf(tmp.filePath("xdg/qb47ldx")).st_mode & 07777, mode_t(0700));
    QCOMPARE(statOf(tmp.filePath("xdg")).st_mode & 07777, mode_t(0700));

    // The user's file now exists: a later save keeps its lines, whatever the system file says.
    QVERIFY(writeFile(systemPath, "[SYSTEM]\r\nCHECK=OTHER\r\n"));
    // The same Loaded, which still says the file came from the system, is reused. The save must
    // notice that the user's file now exists and use its lines, not the changed system file's.
    QVERIFY2(Settings::iniSave(l, {"10.0.0.10", "", "9100", "op", "pw"}, &reason), qPrintable(reason));
    const Settings::Loaded back = Settings::load(place);
    QVERIFY(!back.fromSystem());
    QCOMPARE(back.record.check, QByteArray("QB47"));
    QCOMPARE(back.record.ip, QByteArray("10.0.0.10"));
}

void TestSettings::noSaveAfterAFailedLoad_data()
{
    QTest::addColumn<bool>("userFolder"); // the user's path is a folder; else the system path is one
    QTest::newRow("the user's file unreadable") << true;
    QTest::newRow("the system file unreadable, the user has none") << false;
}

// The defaults shown after a failed read are never saved: not over the file, and not into a new user's
// file that would drop the system file's settings.
void TestSettings::noSaveAfterAFailedLoad()
{
    QFETCH(bool, userFolder);
    QTemporaryDir tmp;
    const Settings::Place place{tmp.filePath("xdg/qb47ldx/qb47ldx.Ini"), tmp.filePath("etc/qb47ldx.Ini"),
                                true};
    // A folder at the path makes that file unreadable: either the user's path, or the system path
    // while the user has none.
    QVERIFY(QDir().mkpath(userFolder ? place.path : place.systemPath));
    const QStringList before = entries(tmp.path());
    const Settings::Loaded l = Settings::load(place);
    QVERIFY(l.failed());
    QString reason;
    QVERIFY(!Settings::iniSave(l, kKeys, &reason));
    // The reason names the file whose read failed.
    QVERIFY2(reason.contains(l.readPath), qPrintable(reason));
    QCOMPARE(entries(tmp.path()), before);
    // When only the system file failed, the save must not even create the user's folder.
    QCOMPARE(QFileInfo::exists(tmp.filePath("xdg/qb47ldx")), userFolder);
    QVERIFY(QFileInfo(userFolder ? place.path : place.systemPath).isDir());
}

// The section header is matched regardless of case, keys in other sections are untouched, and "ip
// = " keeps its spacing with only the value replaced. Missing keys are inserted after the
// section's last line, before the blank line.
void TestSettings::saveIntoCrLfFileKeepsEverythingElse()
{
    const QByteArray farm = Cp932::lit("ファーム");
    const QByteArray before = "; QB47LDX settings\r\n"
                              "[NETWORK]\r\n"
                              "IP=10.9.9.9\r\n"
                              "\r\n"
                              "[System]\r\n"
                              "; device address\r\n"
                              "ip = 192.168.1.20\r\n"
                              "FILE2=FILE2.A01\r\n"
                              "Pass=old\r\n"
                              "F1MEMO=" +
                              farm +
                              "\r\n"
                              "\r\n"
                              "[OTHER]\r\n"
                              "ID=keep\r\n";
    const QByteArray expected = "; QB47LDX settings\r\n"
                                "[NETWORK]\r\n"
                                "IP=10.9.9.9\r\n"
                                "\r\n"
                                "[System]\r\n"
                                "; device address\r\n"
                                "ip = 10.0.0.7\r\n"
                                "FILE2=FILE2.A01\r\n"
                                "Pass=secret\r\n"
                                "F1MEMO=" +
                                farm +
                                "\r\n"
                                "DNS=192.168.1.1\r\n"
                                "PORT=9200\r\n"
                                "ID=op\r\n"
                                "\r\n"
                                "[OTHER]\r\n"
                                "ID=keep\r\n";
    QTemporaryDir tmp;
    const QString path = tmp.filePath("qb47ldx.Ini");
    QVERIFY(writeFile(path, before));
    QString reason;
    QVERIFY2(Settings::iniSave(path, kKeys, &reason), qPrintable(reason));
    QCOMPARE(readAll(path), expected);
    // The save leaves nothing beside the file, so any temporary file was renamed or removed.
    QCOMPARE(entries(tmp.path()), QStringList{"qb47ldx.Ini"}); // no temporary file left

    const SettingsRecord r = Settings::read(path);
    QCOMPARE(r.ip, kKeys.ip);
    QCOMPARE(r.dns, kKeys.dns);
    QCOMPARE(r.port, kKeys.port);
    QCOMPARE(r.id, kKeys.id);
    QCOMPARE(r.pass, kKeys.pass);
    QCOMPARE(r.f1memo, farm);

    // Saving the same values again changes nothing.
    QVERIFY(Settings::iniSave(path, kKeys, &reason));
    QCOMPARE(readAll(path), expected);
}

void TestSettings::saveCreatesFileWithMode0600()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("qb47ldx.Ini");
    // With umask 0 a lenient result would show, so 0600 must come from iniSave itself.
    const mode_t oldMask = ::umask(0); // the mode must not depend on a lenient umask
    QString reason;
    const bool saved = Settings::iniSave(path, {"1.2.3.4", "", "9100", "admin", "tulip"}, &reason);
    ::umask(oldMask);
    QVERIFY2(saved, qPrintable(reason));
    // Without an existing file, the save writes LF endings and a SYSTEM section holding only the
    // five saved keys.
    QCOMPARE(readAll(path), QByteArray("[SYSTEM]\nIP=1.2.3.4\nDNS=\nPORT=9100\nID=admin\nPASS=tulip\n"));
    QCOMPARE(statOf(path).st_mode & 07777, mode_t(0600));
    QCOMPARE(entries(tmp.path()), QStringList{"qb47ldx.Ini"});
}

// Values whose blanks, quotes or special characters could be lost or misread when written plainly;
// each must be saved in a form that read returns byte for byte.
void TestSettings::savedValuesReadBack_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("leading blank") << QByteArray(" 1.2.3.4");
    QTest::newRow("trailing tab") << QByteArray("pw\t");
    QTest::newRow("wrapped in quotes") << QByteArray("\"pw\"");
    QTest::newRow("one quote") << QByteArray("\"");
    QTest::newRow("= and [ and ;") << QByteArray(";a=[b]");
    QTest::newRow("2047 bytes") << QByteArray(2047, 'x');
    // Two blanks plus 2045 bytes make 2047 in all, the longest value read keeps.
    QTest::newRow("2047 bytes with blank edges") << " " + QByteArray(2045, 'x') + " ";
}

void TestSettings::savedValuesReadBack()
{
    QFETCH(QByteArray, value);
    QTemporaryDir tmp;
    const QString path = tmp.filePath("qb47ldx.Ini");
    QVERIFY(writeFile(path, "[SYSTEM]\nIP=old\nPASS=old\n"));
    QString reason;
    // All five saved fields get the same value, so every key's writing path is checked.
    QVERIFY2(Settings::iniSave(path, {value, value, value, value, value}, &reason), qPrintable(reason));
    const SettingsRecord r = Settings::read(path);
    QCOMPARE(r.ip, value);
    QCOMPARE(r.dns, value);
    QCOMPARE(r.port, value);
    QCOMPARE(r.id, value);
    QCOMPARE(r.pass, value);
}

// A line break or carriage return would start a new line in the file, and 2048 bytes exceeds the
// 2047 that read keeps.
void TestSettings::saveRefusesWhatWouldNotReadBack_data()
{
    QTest::addColumn<QByteArray>("pass");
    QTest::newRow("line break") << QByteArray("pw\n[SYSTEM]");
    QTest::newRow("carriage return") << QByteArray("pw\rx");
    QTest::newRow("2048 bytes") << QByteArray(2048, 'x');
}

void TestSettings::saveRefusesWhatWouldNotReadBack()
{
    QFETCH(QByteArray, pass);
    QTemporaryDir tmp;
    const QString path = tmp.filePath("qb47ldx.Ini");
    const QByteArray before = "[SYSTEM]\nPASS=old\n";
    QVERIFY(writeFile(path, before));
    QString reason;
    QVERIFY(!Settings::iniSave(path, {"1.2.3.4", "", "9100", "admin", pass}, &reason));
    // The reason names the key whose value was refused, and the file is left byte for byte as it
    // was.
    QVERIFY(reason.contains("PASS"));
    QCOMPARE(readAll(path), before);
}

void TestSettings::saveKeepsModeAndOwner()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath("qb47ldx.Ini");
    QVERIFY(writeFile(path, "[SYSTEM]\nIP=old\n", 0640));
    const bool root = ::geteuid() == 0;
    if (root)
        QVERIFY(::chown(QFile::encodeName(path).constData(), 4321, 4322) == 0);
    const struct stat before = statOf(path);
    QString reason;
    QVERIFY2(Settings::iniSave(path, kKeys, &reason), qPrintable(reason));
    const struct stat after = statOf(path);
    QVERIFY(after.st_ino != before.st_ino); // replaced by rename, not rewritten
    QCOMPARE(after.st_mode & 07777, mode_t(0640));
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    QCOMPARE(Settings::read(path).ip, kKeys.ip);
    QCOMPARE(entries(tmp.path()), QStringList{"qb47ldx.Ini"});
    // The skip comes last, so a non-root run still checks mode, content and cleanup before it is
    // marked skipped.
    if (!root)
        QSKIP("owner kept only checked as root (only root can give a file to another owner)");
}

void TestSettings::saveThroughSymbolicLink_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("link to a file") << true;
    QTest::newRow("dangling link") << false;
}

void TestSettings::saveThroughSymbolicLink()
{
    QFETCH(bool, targetExists);
    QTemporaryDir tmp;
    QVERIFY(QDir(tmp.path()).mkdir("real"));
    const QString target = tmp.filePath("real/target.Ini");
    const QString link = tmp.filePath("qb47ldx.Ini");
    if (targetExists)
        QVERIFY(writeFile(target, "[SYSTEM]\nIP=old\n", 0640));
    // A relative link target, resolved against the link's folder.
    QVERIFY(::symlink("real/target.Ini", QFile::encodeName(link).constData()) == 0);

    QString reason;
    QVERIFY2(Settings::iniSave(link, kKeys, &reason), qPrintable(reason));
    // The link stays a link; the save writes through it to the target instead of replacing the
    // link with a file.
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(QFile::symLinkTarget(link), target);
    QCOMPARE(Settings::read(target).ip, kKeys.ip);
    QCOMPARE(Settings::read(link).pass, kKeys.pass);
    // An existing target keeps its 0640; a target created by the save gets 0600.
    QCOMPARE(statOf(target).st_mode & 07777, mode_t(targetExists ? 0640 : 0600));
    // Any temporary file for the target was made and cleared in the target's folder.
    QCOMPARE(entries(tmp.filePath("real")), QStringList{"target.Ini"});
}

void TestSettings::saveInPlaceInReadOnlyFolder()
{
    QTemporaryDir tmp;
    const QString dir = makeDir(tmp, "prog", 0755);
    const QString path = dir + "/qb47ldx.Ini";
    // 0666 lets the unprivileged child write the file even though it cannot create files in the
    // folder.
    QVERIFY(writeFile(path, "; keep\n[SYSTEM]\nIP=old\n", 0666));
    // Made read-only only after the file exists, since even its creation needs write access to the
    // folder.
    setMode(dir, 0555);
    ModeRestorer restore{dir};
    const struct stat before = statOf(path);

    // Run as root, the child drops privileges so the 0555 folder really blocks it; a non-root run
    // is blocked by the mode alone.
    const Outcome out = saveInChild(path, kKeys, true);
    if (out.status == 3)
        QSKIP("cannot run as an unprivileged user here");
    QVERIFY2(out.status == 0, qPrintable(out.reason));
    const struct stat after = statOf(path);
    // The same inode shows the file was rewritten in place, because a replacement could not be
    // created in the folder.
    QCOMPARE(after.st_ino, before.st_ino); // rewritten in place
    QCOMPARE(after.st_mode & 07777, mode_t(0666));
    QCOMPARE(readAll(path),
             QByteArray("; keep\n[SYSTEM]\nIP=10.0.0.7\nDNS=192.168.1.1\nPORT=9200\nID=op\nPASS=secret\n"));
    QCOMPARE(entries(dir), QStringList{"qb47ldx.Ini"});
}

// A writable file of another owner in a writable folder: a replacement would belong to the saver, so
// the file is rewritten in place instead.
void TestSettings::saveInPlaceWhenOwnerCannotBeKept()
{
    if (::geteuid() != 0)
        QSKIP("needs root to make a file of another owner");
    QTemporaryDir tmp;
    // The folder is writable by the child, so only the file's root owner rules out replacing it.
    const QString dir = makeDir(tmp, "prog", 0777);
    const QString path = dir + "/qb47ldx.Ini";
    QVERIFY(writeFile(path, "[SYSTEM]\nIP=old\n", 0666));
    const struct stat before = statOf(path);
    const Outcome out = saveInChild(path, kKeys, true);
    if (out.status == 3)
        QSKIP("cannot run as an unprivileged user here");
    QVERIFY2(out.status == 0, qPrintable(out.reason));
    const struct stat after = statOf(path);
    QCOMPARE(after.st_ino, before.st_ino);
    // The owner stays root, which a replacement made by the child could not have kept.
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(Settings::read(path).ip, kKeys.ip);
    QCOMPARE(entries(dir), QStringList{"qb47ldx.Ini"});
}

// Rows where neither replacing nor rewriting in place can succeed.
void TestSettings::saveFailsWhenNothingWritable_data()
{
    QTest::addColumn<mode_t>("dirMode");
    QTest::addColumn<bool>("exists");
    QTest::newRow("read-only file in a read-only folder") << mode_t(0555) << true;
    QTest::newRow("read-only file in a writable folder") << mode_t(0777) << true;
    QTest::newRow("no file, read-only folder") << mode_t(0555) << false;
}

void TestSettings::saveFailsWhenNothingWritable()
{
    QFETCH(mode_t, dirMode);
    QFETCH(bool, exists);
    QTemporaryDir tmp;
    const QString dir = makeDir(tmp, "prog", 0755);
    const QString path = dir + "/qb47ldx.Ini";
    const QByteArray before = "[SYSTEM]\nIP=old\n";
    if (exists) {
        // A 0444 file; as root it is handed to kNobody, so the child owns it and only its mode
        // forbids writing.
        QVERIFY(writeFile(path, before, 0444));
        // The saver's own file: only its mode says it is not to be written.
        if (::geteuid() == 0)
            QVERIFY(::chown(QFile::encodeName(path).constData(), kNobody, kNobody) == 0);
    }
    setMode(dir, dirMode);
    ModeRestorer restore{dir};

    const Outcome out = saveInChild(path, kKeys, true);
    if (out.status == 3)
        QSKIP("cannot run as an unprivileged user here");
    // Status 1 means iniSave refused and the child still exited normally.
    QCOMPARE(out.status, 1);
    QVERIFY(!out.reason.isEmpty());
    if (exists)
        QCOMPARE(readAll(path), before);
    QCOMPARE(entries(dir), exists ? QStringList{"qb47ldx.Ini"} : QStringList{});
}

// A writable folder leads to a replacement; a read-only folder forces the in-place path, which
// only an unprivileged child finds blocked.
void TestSettings::saveFailureLeavesOldFileWhole_data()
{
    QTest::addColumn<bool>("folderWritable");
    QTest::addColumn<bool>("exists");
    QTest::newRow("replacing") << true << true;
    QTest::newRow("in place") << false << true;
    QTest::newRow("first save") << true << false;
}

// A full disk (here: a file size limit below the new size) fails the save as an ordinary write error:
// the process lives on, the old file stays, and no temporary file (it holds the password) is left.
void TestSettings::saveFailureLeavesOldFileWhole()
{
    QFETCH(bool, folderWritable);
    QFETCH(bool, exists);
    QTemporaryDir tmp;
    const QString dir = makeDir(tmp, "prog", 0755);
    const QString path = dir + "/qb47ldx.Ini";
    const QByteArray before = "[SYSTEM]\nIP=1.1.1.1\n";
    if (exists)
        QVERIFY(writeFile(path, before, 0666));
    if (!folderWritable)
        setMode(dir, 0555);
    ModeRestorer restore{dir};

    // The old file is 20 bytes, under the 32-byte limit, while the new content is far longer, so
    // only the save's write passes the limit.
    const Outcome out = saveInChild(path, kKeys, !folderWritable, 32);
    if (out.status == 3)
        QSKIP("cannot run as an unprivileged user here");
    QCOMPARE(out.status, 1);
    QVERIFY2(out.reason.contains("write"), qPrintable(out.reason));
    // The reason carries the system's text for EFBIG, so the write error is reported as it
    // occurred.
    QVERIFY2(out.reason.contains(QString::fromLocal8Bit(std::strerror(EFBIG))), qPrintable(out.reason));
    if (exists)
        QCOMPARE(readAll(path), before);
    QCOMPARE(entries(dir), exists ? QStringList{"qb47ldx.Ini"} : QStringList{});
}

// Only the last extension of the file name is replaced by .Ini. Dots in folders, a leading dot of
// a hidden name and a path without folders are left alone, and a trailing dot gets Ini after it.
void TestSettings::settingsPathFor_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("settings");
    QTest::newRow("no extension") << "/opt/qb/qb47ldx"
                                  << "/opt/qb/qb47ldx.Ini";
    QTest::newRow("extension replaced") << "/opt/qb/qb47ldx.exe"
                                        << "/opt/qb/qb47ldx.Ini";
    QTest::newRow("only the last extension") << "/opt/qb/qb.47.ldx"
                                             << "/opt/qb/qb.47.Ini";
    QTest::newRow("dotted folder") << "/opt/qb.d/qb47ldx"
                                   << "/opt/qb.d/qb47ldx.Ini";
    QTest::newRow("dotted folder and extension") << "/opt/qb.d/qb47ldx.bin"
                                                 << "/opt/qb.d/qb47ldx.Ini";
    QTest::newRow("hidden file") << "/opt/qb/.qb47ldx"
                                 << "/opt/qb/.qb47ldx.Ini";
    QTest::newRow("trailing dot") << "/opt/qb/qb47ldx."
                                  << "/opt/qb/qb47ldx.Ini";
    QTest::newRow("relative") << "qb47ldx"
                              << "qb47ldx.Ini";
}

void TestSettings::settingsPathFor()
{
    QFETCH(QString, program);
    QFETCH(QString, settings);
    QCOMPARE(Settings::settingsPathFor(program), settings);
}

// The key file is the working folder, the keyfile name and .KYF; the root folder gives no doubled
// slash, and a CP932 name is converted to Unicode.
void TestSettings::keyFilePath_data()
{
    QTest::addColumn<QString>("workingDir");
    QTest::addColumn<QByteArray>("keyfile");
    QTest::addColumn<QString>("path");
    QTest::newRow("defaults") << "/home/op" << QByteArray("keyfile") << "/home/op/keyfile.KYF";
    QTest::newRow("root folder") << "/" << QByteArray("dev1") << "/dev1.KYF";
    QTest::newRow("CP932 name") << "/w" << Cp932::lit("鍵") << QString::fromUtf8("/w/鍵.KYF");
}

void TestSettings::keyFilePath()
{
    QFETCH(QString, workingDir);
    QFETCH(QByteArray, keyfile);
    QFETCH(QString, path);
    QCOMPARE(Settings::keyFilePath(workingDir, keyfile), path);
}

// Builds a main function with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"

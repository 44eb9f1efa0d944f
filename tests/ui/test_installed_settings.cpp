// The settings of an installed layout: this build installed with `cmake --install` into a temporary
// prefix, run as root. The installed command-line tool names the settings file it used; the window,
// assembled as the program does on the installed program's path, saves into the user's folder after a
// login to the simulator on 127.0.0.1. Nothing is ever written beside the installed programs.
#include "SimProcess.h"
#include "UiRig.h"

#include "app/Settings.h"
#include "net/TAsyncSocket.h"
#include "net/TDnsQuery.h"

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class TestInstalledSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cliUsesTheRulesFile_data();
    void cliUsesTheRulesFile();
    void windowSavesIntoTheUsersFolder();

private:
    QTemporaryDir m_tmp{QStringLiteral("/tmp/qb47ldx-installed-XXXXXX")};
    QString m_prefix;
};

namespace {

// Every entry under `dir`, files with their size and modification time: any file written shows.
QStringList snapshot(const QString& dir)
{
    QStringList all;
    for (const QFileInfo& e :
         QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
        struct stat st
        {
        };
        ::lstat(QFile::encodeName(e.filePath()).constData(), &st);
        if (e.isDir() && !e.isSymLink()) {
            all.append(e.fileName() + "/");
            for (const QString& inner : snapshot(e.filePath()))
                all.append(e.fileName() + "/" + inner);
            continue;
        }
        all.append(QStringLiteral("%1 %2 %3.%4")
                       .arg(e.fileName())
                       .arg(st.st_size)
                       .arg(st.st_mtim.tv_sec)
                       .arg(st.st_mtim.tv_nsec));
    }
    return all;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

// Sets an environment variable for one test and puts the old value back.
struct EnvGuard
{
    EnvGuard(const char* name, const QString& value) : name(name), had(qEnvironmentVariableIsSet(name))
    {
        old = qgetenv(name);
        qputenv(name, QFile::encodeName(value));
    }
    ~EnvGuard()
    {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }
    const char* name;
    bool had;
    QByteArray old;
};

} // namespace

void TestInstalledSettings::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the installed programs are run as root, who can write every folder");
    QVERIFY(m_tmp.isValid());
    m_prefix = m_tmp.filePath("prefix");
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(QB_CMAKE_COMMAND),
                  {"--install", qEnvironmentVariable("QB47LDX_BUILD_DIR"), "--prefix", m_prefix});
    QVERIFY(install.waitForFinished(300000));
    QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
             install.readAll().constData());
    QVERIFY(QFileInfo(m_prefix + "/bin/qb47ldx-cli").isExecutable());
    QVERIFY(QFileInfo(m_prefix + "/share/qb47ldx").isDir());
    // Writable by anyone: a writable program folder must not make the settings go beside the program.
    QVERIFY(::chmod(QFile::encodeName(m_prefix + "/bin").constData(), 0777) == 0);
}

void TestInstalledSettings::cliUsesTheRulesFile_data()
{
    QTest::addColumn<bool>("installed"); // else a plain copy of the installed program in a folder
    QTest::addColumn<bool>("user");      // a file in the user's folder (XDG_CONFIG_HOME)
    QTest::addColumn<bool>("system");    // a file in the system folder
    QTest::addColumn<bool>("beside");    // a file beside the program
    QTest::addColumn<QString>("used");   // user, system or beside
    QTest::newRow("installed: the user's file") << true << true << true << true << "user";
    QTest::newRow("installed: the system file when the user has none")
        << true << false << true << true << "system";
    QTest::newRow("installed: neither, the user's file is named") << true << false << false << true << "user";
    QTest::newRow("plain copy: the file beside it") << false << true << true << true << "beside";
    QTest::newRow("plain copy: nothing beside it, still beside")
        << false << true << true << false << "beside";
}

void TestInstalledSettings::cliUsesTheRulesFile()
{
    QFETCH(bool, installed);
    QFETCH(bool, user);
    QFETCH(bool, system);
    QFETCH(bool, beside);
    QFETCH(QString, used);
    QTemporaryDir run(m_tmp.filePath("run-XXXXXX"));
    QString binDir = m_prefix + "/bin";
    if (!installed) {
        binDir = run.filePath("copy");
        QVERIFY(QDir().mkpath(binDir));
        QVERIFY(QFile::copy(m_prefix + "/bin/qb47ldx-cli", binDir + "/qb47ldx-cli"));
    }
    const QMap<QString, QString> files{{"user", run.filePath("xdg/qb47ldx/qb47ldx.Ini")},
                                       {"system", run.filePath("etc/qb47ldx.Ini")},
                                       {"beside", binDir + "/qb47ldx.Ini"}};
    // No PASS and no terminal: the tool refuses before any connection, naming the file it read.
    const QByteArray body = "[SYSTEM]\nCHECK=QB47\n";
    if (user)
        QVERIFY(writeFile(files["user"], body));
    if (system)
        QVERIFY(writeFile(files["system"], body));
    if (beside)
        QVERIFY(writeFile(files["beside"], body));
    const QStringList before = snapshot(m_prefix);
    const QStringList copyBefore = snapshot(binDir);

    QProcess cli;
    QProcessEnvironment env;
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("LC_ALL", "C.UTF-8");
    env.insert("HOME", run.filePath("home"));
    env.insert("XDG_CONFIG_HOME", run.filePath("xdg"));
    env.insert(Settings::kSystemDirVariable, run.filePath("etc"));
    cli.setProcessEnvironment(env);
    cli.start(binDir + "/qb47ldx-cli", {"info", "127.0.0.1:1", "--verbose"});
    cli.closeWriteChannel();
    QVERIFY(cli.waitForFinished(60000));
    const QString err = QString::fromUtf8(cli.readAllStandardError());
    QCOMPARE(cli.exitCode(), 2);
    QVERIFY2(err.contains("PASS in the settings file " + files[used] + " ("), qPrintable(err));
    if ((used == "user" && user) || (used == "system" && system) || (used == "beside" && beside))
        QVERIFY2(err.contains("settings read from \"" + files[used] + "\""), qPrintable(err));

    QFile::remove(files["beside"]);
    if (installed)
        QCOMPARE(snapshot(m_prefix),
                 QStringList(before).filter(QRegularExpression("^(?!bin/qb47ldx\\.Ini )")));
    else
        QCOMPARE(snapshot(binDir), QStringList(copyBefore).filter(QRegularExpression("^(?!qb47ldx\\.Ini )")));
}

void TestInstalledSettings::windowSavesIntoTheUsersFolder()
{
    QTemporaryDir run(m_tmp.filePath("run-XXXXXX"));
    SimProcess device;
    QVERIFY(device.start(m_prefix + "/bin/qb47ldx-devsim", {"--state", run.filePath("device")}));
    const QString systemPath = run.filePath("etc/qb47ldx.Ini");
    const QByteArray system =
        "; site settings\r\n[SYSTEM]\r\nIP=127.0.0.1:" + QByteArray::number(device.utility()) +
        "\r\nPORT=" + QByteArray::number(device.load()) + "\r\nPASS=password\r\nCHECK=QB47\r\n";
    QVERIFY(writeFile(systemPath, system));
    EnvGuard xdg("XDG_CONFIG_HOME", run.filePath("xdg"));
    const QStringList before = snapshot(m_prefix);

    const Settings::Loaded loaded =
        Settings::load(Settings::place(m_prefix + "/bin/qb47ldx", run.filePath("etc")));
    QVERIFY(loaded.place.installed);
    QCOMPARE(loaded.place.path, run.filePath("xdg/qb47ldx/qb47ldx.Ini"));
    QVERIFY(loaded.fromSystem());
    QCOMPARE(loaded.record.ip, "127.0.0.1:" + QByteArray::number(device.utility()));

    DisplayModel model;
    TAsyncSocket uty, deboot;
    TDnsQuery dns;
    ScriptedPrompts prompts;
    SessionController controller(model, uty, deboot, dns, prompts);
    TMainForm form(model, controller);
    controller.FormCreate(loaded, run.path());
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QSignalSpy accepted(&controller, &SessionController::accepted);
    // These settings loaded and name the simulator on 127.0.0.1.
    QTest::mouseClick(form.findChild<QWidget*>("ConnectButton"), Qt::LeftButton);
    QVERIFY(accepted.wait(15000));

    QCOMPARE(readAll(loaded.place.path),
             "; site settings\r\n[SYSTEM]\r\nIP=127.0.0.1:" + QByteArray::number(device.utility()) +
                 "\r\nPORT=" + QByteArray::number(device.load()) +
                 "\r\nPASS=password\r\nCHECK=QB47\r\nDNS=\r\nID=admin\r\n");
    QCOMPARE(readAll(systemPath), system);
    QCOMPARE(snapshot(m_prefix), before);
    QVERIFY2(prompts.errors.isEmpty(), qPrintable(prompts.errors.join('\n')));
    controller.EndButtonClick();
}

QTEST_MAIN(TestInstalledSettings)
#include "test_installed_settings.moc"

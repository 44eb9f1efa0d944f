// The window with a settings file that exists but cannot be read: the error box at start, the built-in
// defaults shown, the file left alone. 接続 is never pressed here: these settings did not load.
#include "UiRig.h"

#include "app/Settings.h"
#include "protocol/Messages.h"
#include "ui/DialogPrompts.h"
#include "ui/TResetDialogForm.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class TestSettingsWindow : public QObject
{
    Q_OBJECT

private slots:
    void unreadableSettingsShowTheBox_data();
    void unreadableSettingsShowTheBox();
};

namespace {

// Every entry under `dir` with its inode, size and modification time: any write shows.
QStringList snapshot(const QString& dir)
{
    QStringList all;
    for (const QFileInfo& e :
         QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
        struct stat st
        {
        };
        ::lstat(QFile::encodeName(e.filePath()).constData(), &st);
        all.append(QStringLiteral("%1 %2 %3 %4.%5")
                       .arg(e.fileName())
                       .arg(st.st_ino)
                       .arg(st.st_size)
                       .arg(st.st_mtim.tv_sec)
                       .arg(st.st_mtim.tv_nsec));
        if (e.isDir() && !e.isSymLink())
            for (const QString& inner : snapshot(e.filePath()))
                all.append(e.fileName() + "/" + inner);
    }
    return all;
}

} // namespace

void TestSettingsWindow::unreadableSettingsShowTheBox_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a folder in the file's place") << "folder";
    QTest::newRow("a FIFO in the file's place") << "fifo";
    QTest::newRow("larger than a settings file may be") << "huge";
    QTest::newRow("installed: the system file unreadable, the user has none") << "system";
}

void TestSettingsWindow::unreadableSettingsShowTheBox()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    Settings::Place place{dir.filePath("qb47ldx.Ini"), {}, false};
    const QByteArray native = QFile::encodeName(place.path);
    if (kind == "folder") {
        QVERIFY(QDir().mkdir(place.path));
    } else if (kind == "fifo") {
        QVERIFY(::mkfifo(native.constData(), 0644) == 0);
    } else if (kind == "huge") {
        QFile f(place.path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[SYSTEM]\r\nIP=127.0.0.1\r\n");
        f.close();
        QVERIFY(::truncate(native.constData(), IniFile::kMaxFileBytes + 1) == 0);
    } else {
        place = {dir.filePath("xdg/qb47ldx/qb47ldx.Ini"), dir.filePath("etc/qb47ldx.Ini"), true};
        QVERIFY(QDir().mkpath(place.systemPath));
    }
    const QStringList before = snapshot(dir.path());

    // Assembled as the program does, with the real error box; the sockets only record.
    DisplayModel model;
    RecordingSocket uty, deboot;
    RecordingDns dns;
    DialogPrompts prompts;
    SessionOptions options;
    options.runTimer = false;
    SessionController controller(model, uty, deboot, dns, prompts, options);
    TMainForm form(model, controller);
    prompts.setOwner(&form);
    const Settings::Loaded loaded = Settings::load(place);
    controller.FormCreate(loaded, dir.path());
    form.show();

    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QTimer closer; // closes the box once it is up
    connect(&closer, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        closer.stop();
        text = box->text();
        icon = box->icon();
        box->accept();
    });
    closer.start(10);
    QTRY_VERIFY(!text.isEmpty());
    QVERIFY2(text.startsWith(QString::fromUtf8(Msg::kSettingsNotRead) + "\n"), qPrintable(text));
    QVERIFY2(text.contains(loaded.readPath), qPrintable(text));
    QCOMPARE(icon, QMessageBox::Critical);
    // The built-in defaults, as before: the default address stays what it always was.
    QCOMPARE(form.findChild<QLineEdit*>("CallAddrEdit")->text(), QStringLiteral("192.168.10.1"));
    QCOMPARE(uty.connects, 0);
    form.close();
    QCOMPARE(snapshot(dir.path()), before);
}

QTEST_MAIN(TestSettingsWindow)
#include "test_settings_window.moc"

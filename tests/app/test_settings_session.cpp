// The session with a settings file that exists but cannot be read: one error box at start, from the
// event loop, and no save at acceptance (scripted sockets; nothing reaches the network).
#include "SessionRig.h"
#include "app/Settings.h"
#include "protocol/Messages.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

class TestSettingsSession : public QObject
{
    Q_OBJECT

private slots:
    void unreadableSettingsReportedAndNeverSaved_data();
    void unreadableSettingsReportedAndNeverSaved();
};

namespace {

QStringList tree(const QString& dir)
{
    QStringList all;
    for (const QFileInfo& e :
         QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        all.append(e.fileName());
        if (e.isDir() && !e.isSymLink())
            for (const QString& inner : tree(e.filePath()))
                all.append(e.fileName() + "/" + inner);
    }
    return all;
}

} // namespace

void TestSettingsSession::unreadableSettingsReportedAndNeverSaved_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a folder in the file's place") << "folder";
    QTest::newRow("a FIFO in the file's place") << "fifo";
    QTest::newRow("installed: the system file unreadable, the user has none") << "system";
}

void TestSettingsSession::unreadableSettingsReportedAndNeverSaved()
{
    QFETCH(QString, kind);
    SessionRig rig;
    const QString cfg = rig.path("cfg");
    QVERIFY(QDir().mkpath(cfg));
    Settings::Place place{cfg + "/qb47ldx.Ini", {}, false};
    if (kind == "folder") {
        QVERIFY(QDir().mkdir(place.path));
    } else if (kind == "fifo") {
        QVERIFY(::mkfifo(QFile::encodeName(place.path).constData(), 0644) == 0);
    } else {
        place = {cfg + "/xdg/qb47ldx/qb47ldx.Ini", cfg + "/etc/qb47ldx.Ini", true};
        QVERIFY(QDir().mkpath(place.systemPath));
    }
    const QStringList before = tree(cfg);
    const Settings::Loaded loaded = Settings::load(place);
    QVERIFY(loaded.failed());

    rig.session->FormCreate(loaded, rig.dir.path());
    QVERIFY(rig.prompts.errors.isEmpty()); // never from inside the start-up call
    QCoreApplication::processEvents();
    QCOMPARE(rig.prompts.errors.size(), 1);
    const QString& box = rig.prompts.errors.first();
    QVERIFY2(box.startsWith(QString::fromUtf8(Msg::kSettingsNotRead) + "\n"), qPrintable(box));
    QVERIFY2(box.contains(loaded.readPath), qPrintable(box));
    QCOMPARE(rig.model[El::CallAddrEdit].text, QStringLiteral("192.168.10.1")); // the defaults, unchanged

    rig.toReady(); // the operator's own address, through scripted sockets
    QCOMPARE(rig.state(), SessionState::Ready);
    QCoreApplication::processEvents();
    QCOMPARE(rig.prompts.errors.size(), 1); // no save was tried, so no save failed
    QCOMPARE(tree(cfg), before);
}

QTEST_GUILESS_MAIN(TestSettingsSession)
#include "test_settings_session.moc"

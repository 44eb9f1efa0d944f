// The window driven as an operator drives it, against the simulated device: connect, see the versions,
// one press of 転送開始, the final panel; the device holds the file byte for byte.
#include "FakeSocket.h"
#include "SimProcess.h"
#include "app/Cp932.h"
#include "net/TAsyncSocket.h"
#include "net/TDnsQuery.h"
#include "protocol/DisplayModel.h"
#include "protocol/Messages.h"
#include "protocol/SessionController.h"
#include "ui/TMainForm.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

// Upper bound in milliseconds for each polled wait on the window or session; the completed-load
// waits use their own 120-second bound instead.
constexpr int kWait = 15000;

QString sim()
{
    // The simulator binary is found under the build directory given by the environment; if the
    // variable is unset the path starts at "/sim", and device.start() is expected to fail there.
    return qEnvironmentVariable("QB47LDX_BUILD_DIR") + "/sim/qb47ldx-devsim";
}

// Resident set size of this process in KiB.
qint64 rssKiB()
{
    // Reads the Linux proc status file, so on a system without it every sample is -1.
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    // Also reached when the file opened but had no VmRSS line.
    return -1;
}

QByteArray makeImage(qint64 size)
{
    // The image opens with a version header line; the loop then fills the rest up to `size`.
    QByteArray image = "QB47VER:QB47 V2.00|2026.12.01\n";
    image.reserve(size);
    // A fixed seed makes the pseudo-random body the same on every run, so a failing size is
    // reproducible.
    quint32 x = 12345;
    while (image.size() < size) {
        x = x * 1103515245u + 12345u;
        // The high byte of each state is appended, one byte per step, so the result is exactly
        // `size` bytes whenever size is at least the header's length.
        image.append(static_cast<char>(x >> 24));
    }
    return image;
}

QByteArray sha256(QIODevice& d)
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    // Hashes from the device's current position to its end, so callers pass a freshly opened file.
    h.addData(&d);
    return h.result().toHex();
}

// One device, one image and the window on a settings file for them.
struct WindowRig
{
    // `running`: the program area the device runs; the version-up writes the other one.
    bool start(qint64 size, const QStringList& simArgs, int running = 1)
    {
        // The rig writes the area the device is not running: running 1 gives written 2 and
        // FILE3.A02, running 2 gives written 1 and FILE2.A01.
        written = 3 - running;
        fileName = dir.filePath(written == 1 ? "FILE2.A01" : "FILE3.A02");
        image = makeImage(size);
        QFile f(fileName);
        if (!f.open(QIODevice::WriteOnly) || f.write(image) != image.size())
            return false;
        f.close();
        state = dir.filePath("device");
        log = dir.filePath("device.log");
        // The device starts with the same area designated and running, so any later designation
        // change is visible in its state file.
        if (!device.start(sim(),
                          QStringList{"--state", state, "--log", log, "--no-frame-log", "--set-running",
                                      QString::number(running), "--set-active", QString::number(running)} +
                              simArgs))
            return false;
        // The settings file is written only after the device is up, because it needs the device's
        // two listening ports.
        QFile ini(dir.filePath("qb47ldx.Ini"));
        if (!ini.open(QIODevice::WriteOnly))
            return false;
        ini.write("[SYSTEM]\r\nIP=127.0.0.1:" + QByteArray::number(device.utility()) +
                  "\r\nPORT=" + QByteArray::number(device.load()) + "\r\nPASS=password\r\nCHECK=QB47\r\n" +
                  (written == 1 ? "FILE2=" : "FILE3=") + QFile::encodeName(fileName) +
                  "\r\nF2MEMO=QB47 V2.00 2026.12.01\r\nF1MEMO=QB47 V2.00\r\n");
        ini.close();
        // The controller must exist before the form, which takes it by reference.
        controller = std::make_unique<SessionController>(model, uty, deboot, dns, prompts);
        form = std::make_unique<TMainForm>(model, *controller);
        controller->FormCreate(dir.filePath("qb47ldx.Ini"), dir.path());
        form->show();
        // Waits for the window to be active, not just exposed, because key() sends key clicks to
        // the window that has focus.
        return QTest::qWaitForWindowActive(form.get());
    }
    // Widgets are looked up by the object name elementName() gives; the result is null when no
    // child has that name.
    QWidget* widget(El e) const { return form->findChild<QWidget*>(QString::fromLatin1(elementName(e))); }
    void key(Qt::Key k) const { QTest::keyClick(form->windowHandle(), k); }
    // What the device stored in the area written is the file, byte for byte.
    bool storedExactly() const
    {
        // The simulator keeps each program area as areaN.bin in its state directory, with N the
        // area written.
        QFile stored(state + QStringLiteral("/area%1.bin").arg(written));
        return stored.open(QIODevice::ReadOnly) && stored.readAll() == image;
    }
    // The device's own state file: its designated ("active") and running area.
    int deviceState(const char* key) const
    {
        QFile f(state + "/state.json");
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        // A missing file, unparsable JSON or missing key all give -1, so a comparison with 1 or 2
        // fails rather than passing by default.
        return QJsonDocument::fromJson(f.readAll()).object().value(QLatin1String(key)).toInt(-1);
    }
    // Events of the device's log, on one port ("load", "utility", "sim") or on any.
    int events(const QString& name, const QString& port = {}) const
    {
        int n = 0;
        for (const QJsonObject& e : SimProcess::readLog(log))
            n += e["event"].toString() == name && (port.isEmpty() || e["port"].toString() == port) ? 1 : 0;
        return n;
    }

    QTemporaryDir dir;
    QString fileName, state, log;
    // Overwritten by start(); the default matches the area written when area 1 runs.
    int written = 2;
    QByteArray image;
    SimProcess device;
    DisplayModel model;
    TAsyncSocket uty;
    TAsyncSocket deboot;
    TDnsQuery dns;
    FakePrompts prompts;
    // Declared after the model, sockets and prompts it refers to, so it is destroyed before them.
    std::unique_ptr<SessionController> controller;
    // Last member, so it is destroyed first, while the controller and model it uses still exist.
    std::unique_ptr<TMainForm> form;
};

} // namespace

class TestE2eWindow : public QObject
{
    Q_OBJECT
private slots:
    void versionUp_data();
    void versionUp();
    void keyboardOnly();
    void silentDeviceDisconnectAndTransferAgain();
    void refusedLoadThenTransferAgainRunsTheNewImage();
    void connectThenEndLeavesTheDesignation();
    void quitDuringALoadLeavesTheDesignation();
};

void TestE2eWindow::versionUp_data()
{
    QTest::addColumn<qint64>("size");
    // The segment size is passed to the simulator as --segment only when it is above 0.
    QTest::addColumn<int>("segment"); // the device sends every message in pieces of this size; 0 whole
    QTest::newRow("300 KiB") << qint64(300 * 1024 + 77) << 0;
    QTest::newRow("2 MiB") << qint64(2 * 1024 * 1024) << 0;
    // The 16 MiB row is the one that gives the memory check below its weight.
    QTest::newRow("16 MiB") << qint64(16 * 1024 * 1024) << 0;
    // Messages split by TCP: each is assembled by its length before it is read.
    QTest::newRow("1-byte segments") << qint64(40 * 1024 + 77) << 1;
    QTest::newRow("3-byte segments") << qint64(40 * 1024 + 77) << 3;
}

void TestE2eWindow::versionUp()
{
    QFETCH(qint64, size);
    QFETCH(int, segment);
    QTemporaryDir dir;
    // This test builds its rig by hand and starts the device without --set-running or
    // --set-active, so the file goes in as FILE3.A02 and the device's own area defaults apply.
    const QString fileName = dir.filePath("FILE3.A02");
    {
        QFile f(fileName);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(makeImage(size));
    }
    const QString state = dir.filePath("device");
    const QString log = dir.filePath("device.log");
    SimProcess device;
    QStringList simArgs{"--state", state, "--log", log, "--no-frame-log"};
    if (segment > 0)
        simArgs << "--segment" << QString::number(segment);
    QVERIFY(device.start(sim(), simArgs));
    {
        QFile ini(dir.filePath("qb47ldx.Ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[SYSTEM]\r\nIP=127.0.0.1:" + QByteArray::number(device.utility()) +
                  "\r\nPORT=" + QByteArray::number(device.load()) +
                  "\r\nPASS=password\r\nCHECK=QB47\r\nFILE3=" + QFile::encodeName(fileName) +
                  "\r\nF2MEMO=QB47 V2.00 2026.12.01\r\nF1MEMO=QB47 V2.00\r\n");
    }

    DisplayModel model;
    TAsyncSocket uty;
    TAsyncSocket deboot;
    TDnsQuery dns;
    FakePrompts prompts;
    SessionController controller(model, uty, deboot, dns, prompts);
    TMainForm form(model, controller);
    controller.FormCreate(dir.filePath("qb47ldx.Ini"), dir.path());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Spies are attached before any click, so a signal emitted during the click is still counted.
    QSignalSpy shown(&controller, &SessionController::deviceInfoShown);
    QSignalSpy completed(&controller, &SessionController::loadCompleted);

    auto widget = [&](El e) { return form.findChild<QWidget*>(QString::fromLatin1(elementName(e))); };
    QTest::mouseClick(widget(El::ConnectButton), Qt::LeftButton);
    // PanelStep2 becomes visible once the device's versions are shown.
    QTRY_VERIFY_WITH_TIMEOUT(widget(El::PanelStep2)->isVisible(), kWait);
    QCOMPARE(shown.count(), 1); // the record: nothing is designated before the load is whole
    // The device's versions beside the announced ones; the differing pair is lime.
    auto text = [&](El e) { return model.captionText(e); };
    QCOMPARE(text(El::Panel1), QStringLiteral("QB47 V1.00 2024.01.10"));
    QCOMPARE(text(El::PanelNFW2), QStringLiteral("QB47 V2.00 2026.12.01"));
    // Panel2 is the device-side version that differs from the announced one.
    QCOMPARE(model[El::Panel2].colour, Colours::clLime);
    QCOMPARE(Cp932::decode(model[El::MsgLabel].caption), QString::fromUtf8(Msg::kWriteFw2));
    QVERIFY(widget(El::LoadButton)->isEnabled());

    // The loader's memory must not grow with the file: sample it while the transfer runs.
    const qint64 before = rssKiB();
    // Starting the peak at the pre-load value keeps the difference at zero if no progress signal
    // arrives.
    qint64 peak = before;
    // Each progress signal samples RSS; if the proc file is unreadable, before and peak both stay
    // -1 and the check passes.
    QObject::connect(&controller, &SessionController::progress, [&] { peak = std::max(peak, rssKiB()); });
    QTest::mouseClick(widget(El::LoadButton), Qt::LeftButton);
    // A real event loop while the transfer runs (the QTRY macros sleep between polls).
    QVERIFY(completed.count() == 1 || completed.wait(120000));
    QVERIFY(widget(El::PanelStep3)->isVisible());
    QCOMPARE(text(El::Label4), QString::fromUtf8(Msg::kFirmwareRewritten));
    QCOMPARE(text(El::Label3), QStringLiteral("QB47 V2.00"));
    qInfo() << "RSS before the load" << before << "KiB, peak during it" << peak << "KiB";
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks in quarantine, so its RSS grows with the number of frames.
    Q_UNUSED(peak);
#else
    // 4096 KiB is a quarter of the 16 MiB image, so a loader that held the whole file would fail
    // this row.
    QVERIFY2(peak - before < 4096, "the transfer's memory grew with the file");
#endif

    // Waiting for Idle lets the device finish its reset and write its log before it is stopped and
    // read.
    QTRY_COMPARE_WITH_TIMEOUT(controller.sessionState(), SessionState::Idle, kWait); // the device reboots
    QVERIFY(device.stop());
    QFile stored(state + "/area2.bin");
    QFile sent(fileName);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QVERIFY(sent.open(QIODevice::ReadOnly));
    // The stored area must have exactly the requested size, not just a matching prefix.
    QCOMPARE(stored.size(), size);
    const QByteArray sentSha = sha256(sent);
    QCOMPARE(sha256(stored), sentSha);
    QStringList order;
    for (const QJsonObject& e : SimProcess::readLog(log)) {
        const QString ev = e["event"].toString();
        if (ev == "image_stored")
            QCOMPARE(e["sha256"].toString().toLatin1(), sentSha);
        if (ev == "area_change")
            order.append(ev + QString::number(e["area"].toInt()));
        else if (ev == "start_command" || ev == "image_stored" || ev == "cpu_reset")
            order.append(ev);
    }
    // The area change must come after the image is stored and before the CPU reset; the area
    // number is folded into the entry so a wrong area fails here.
    QCOMPARE(order, (QStringList{"start_command", "image_stored", "area_change1", "cpu_reset"}));
    form.close();
}

void TestE2eWindow::keyboardOnly()
{
    // As a new user did it: Enter on 接続, Enter again; Enter on 転送開始, Enter again; then 終了 in the
    // middle of the load is answered with Enter, which keeps the load going.
    WindowRig rig;
    QVERIFY(rig.start(300 * 1024 + 77, {}));
    QSignalSpy completed(rig.controller.get(), &SessionController::loadCompleted);
    rig.widget(El::ConnectButton)->setFocus(Qt::TabFocusReason);
    // The second Return checks that a repeated Enter while connecting neither starts a second
    // session nor closes the window.
    rig.key(Qt::Key_Return);
    rig.key(Qt::Key_Return);
    QVERIFY(rig.form->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(rig.widget(El::LoadButton)->isEnabled(), kWait);
    // Return and Space after the session is Ready must not close the window or act twice.
    for (Qt::Key k : {Qt::Key_Return, Qt::Key_Space})
        rig.key(k);
    QVERIFY(rig.form->isVisible());

    rig.widget(El::LoadButton)->setFocus(Qt::TabFocusReason);
    rig.key(Qt::Key_Return);
    // One Return on the focused load button is enough to start the transfer, with no event-loop
    // turn in between.
    QCOMPARE(rig.controller->sessionState(), SessionState::Transferring);
    // Further keys during the transfer must not restart it or close the window.
    for (Qt::Key k : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
        rig.key(k);
    QVERIFY(rig.form->isVisible());

    bool asked = false;
    QTimer answer;
    // The question box runs modally inside the key click below, so only a timer firing in its
    // event loop can answer it.
    connect(&answer, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            answer.stop();
            // Records that the question was asked while the load was still running; Return takes
            // the box's default button.
            asked = rig.controller->sessionState() == SessionState::Transferring;
            QTest::keyClick(box, Qt::Key_Return);
        }
    });
    answer.start(20);
    rig.widget(El::EndButton)->setFocus(Qt::TabFocusReason);
    // Space on 終了 opens the question and returns only after the timer has answered it.
    rig.key(Qt::Key_Space);
    QVERIFY(asked);
    QVERIFY(rig.form->isVisible());
    QVERIFY(completed.count() == 1 || completed.wait(120000));
    QVERIFY(rig.widget(El::PanelStep3)->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(rig.controller->sessionState(), SessionState::Idle, kWait);
    QVERIFY(rig.device.stop());
    QVERIFY(rig.storedExactly());
    // The load has completed and the session is Idle, so closing must not ask anything.
    rig.form->close(); // no load now: ends without a question
    QVERIFY(!rig.form->isVisible());
}

void TestE2eWindow::silentDeviceDisconnectAndTransferAgain()
{
    // The device stops answering at frame 3 of its first load: 切断, 接続, 転送開始 completes.
    WindowRig rig;
    // --fault-once makes only the first load go silent, so the second load can complete.
    QVERIFY(rig.start(200 * 1024 + 5, {"--silent-at", "3", "--fault-once"}));
    QSignalSpy completed(rig.controller.get(), &SessionController::loadCompleted);
    QTest::mouseClick(rig.widget(El::ConnectButton), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(rig.widget(El::LoadButton)->isEnabled(), kWait);
    QTest::mouseClick(rig.widget(El::LoadButton), Qt::LeftButton);
    // Three frames of 512 bytes each went out before the device fell silent.
    QTRY_VERIFY_WITH_TIMEOUT(rig.controller->bytesSent() == 3 * 512, kWait);
    QTest::qWait(1000); // the device stays silent
    // After a second of silence the count is unchanged, which shows the transfer is really stuck.
    QCOMPARE(rig.controller->bytesSent(), 3 * 512);
    // The session is still Transferring, so it is the disconnect button that ends it.
    QCOMPARE(rig.controller->sessionState(), SessionState::Transferring);

    QTest::mouseClick(rig.widget(El::DisconnectButton), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(rig.widget(El::PanelStep1)->isVisible(), kWait);
    QVERIFY(!rig.widget(El::PanelStep2)->isVisible());
    QVERIFY(rig.widget(El::ConnectButton)->isEnabled());

    QTest::mouseClick(rig.widget(El::ConnectButton), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(rig.widget(El::PanelStep2)->isVisible(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(rig.widget(El::LoadButton)->isEnabled(), kWait);
    QTest::mouseClick(rig.widget(El::LoadButton), Qt::LeftButton);
    QVERIFY(completed.count() == 1 || completed.wait(120000));
    QVERIFY(rig.widget(El::PanelStep3)->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(rig.controller->sessionState(), SessionState::Idle, kWait);
    QVERIFY(rig.device.stop());
    QVERIFY(rig.storedExactly());
    QStringList order;
    for (const QJsonObject& e : SimProcess::readLog(rig.log)) {
        const QString ev = e["event"].toString();
        if (ev == "start_command" || ev == "transfer_aborted" || ev == "image_stored" || ev == "cpu_reset")
            order.append(ev);
    }
    // Exactly one abort, between the two start commands, and only the second load reaches storage
    // and reset.
    QCOMPARE(order, (QStringList{"start_command", "transfer_aborted", "start_command", "image_stored",
                                 "cpu_reset"}));
    rig.form->close();
}

// Program area 2 runs: the device refuses frame 3 of the first load, the window restores nothing because
// nothing was designated, and 転送開始 again writes area 1, designates it and resets into it.
void TestE2eWindow::refusedLoadThenTransferAgainRunsTheNewImage()
{
    WindowRig rig;
    // Running area 2 means the load writes area 1 (FILE2.A01); the device refuses frame 3 of the
    // first load only.
    QVERIFY(rig.start(60 * 1024 + 3, {"--ng-at", "3", "--fault-once"}, 2));
    QSignalSpy completed(rig.controller.get(), &SessionController::loadCompleted);
    QTest::mouseClick(rig.widget(El::ConnectButton), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(rig.widget(El::LoadButton)->isEnabled(), kWait);
    QTest::mouseClick(rig.widget(El::LoadButton), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(Cp932::decode(rig.model[El::MsgLabel].caption),
                              QString::fromUtf8(Msg::kLoadError), kWait);
    // The refused load must leave area 2 designated.
    QCOMPARE(rig.deviceState("active"), 2);
    // After the error the load button is usable again without reconnecting.
    QVERIFY(rig.widget(El::LoadButton)->isEnabled());
    QTest::mouseClick(rig.widget(El::LoadButton), Qt::LeftButton);
    QVERIFY(completed.count() == 1 || completed.wait(120000));
    QVERIFY(rig.widget(El::PanelStep3)->isVisible());
    QCOMPARE(rig.model.captionText(El::Label4), QString::fromUtf8(Msg::kFirmwareRewritten));
    QTRY_COMPARE_WITH_TIMEOUT(rig.controller->sessionState(), SessionState::Idle, kWait); // it reboots
    // Waits for the device to log that it booted, so the state file shows the area it reset into.
    QTRY_COMPARE_WITH_TIMEOUT(rig.events("booted"), 1, kWait);
    QVERIFY(rig.device.stop());
    QVERIFY(rig.storedExactly());
    QCOMPARE(rig.deviceState("active"), 1);
    QCOMPARE(rig.deviceState("running"), 1);
    rig.form->close();
}

void TestE2eWindow::connectThenEndLeavesTheDesignation()
{
    WindowRig rig;
    // The 10 KiB image is never sent; only the connect and the end matter here.
    QVERIFY(rig.start(10 * 1024, {}, 2));
    QTest::mouseClick(rig.widget(El::ConnectButton), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(rig.widget(El::LoadButton)->isEnabled(), kWait);
    QTest::mouseClick(rig.widget(El::EndButton), Qt::LeftButton); // no load: no question
    QTRY_VERIFY_WITH_TIMEOUT(!rig.form->isVisible(), kWait);
    // The load port must have seen its connection closed exactly once before the device is
    // stopped.
    QTRY_COMPARE_WITH_TIMEOUT(rig.events("closed", "load"), 1, kWait);
    QVERIFY(rig.device.stop());
    // Ending without a load must not change the designation.
    QCOMPARE(rig.events("area_change"), 0);
    QCOMPARE(rig.deviceState("active"), 2);
    QCOMPARE(rig.deviceState("running"), 2);
}

void TestE2eWindow::quitDuringALoadLeavesTheDesignation()
{
    WindowRig rig;
    // Without --fault-once the device stays silent from frame 3 on.
    QVERIFY(rig.start(100 * 1024, {"--silent-at", "3"}, 2));
    QTest::mouseClick(rig.widget(El::ConnectButton), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(rig.widget(El::LoadButton)->isEnabled(), kWait);
    QTest::mouseClick(rig.widget(El::LoadButton), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(rig.controller->bytesSent() == 3 * 512, kWait);
    QTimer answer;
    connect(&answer, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            answer.stop();
            // Presses the box's button named QuitButton rather than the default, so the window
            // quits during the load.
            QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("QuitButton")), Qt::LeftButton);
        }
    });
    answer.start(20);
    QTest::mouseClick(rig.widget(El::EndButton), Qt::LeftButton); // 終了, then 終了する
    QTRY_VERIFY_WITH_TIMEOUT(!rig.form->isVisible(), kWait);
    // Quitting mid-load makes the device log an aborted transfer.
    QTRY_COMPARE_WITH_TIMEOUT(rig.events("transfer_aborted"), 1, kWait);
    QVERIFY(rig.device.stop());
    // A quit mid-load must not send any area change, so area 2 stays designated and running.
    QCOMPARE(rig.events("area_change"), 0);
    QCOMPARE(rig.deviceState("active"), 2);
    QCOMPARE(rig.deviceState("running"), 2);
}

// Supplies main() with an application object, which the window and its message boxes need.
QTEST_MAIN(TestE2eWindow)
#include "test_e2e_window.moc"

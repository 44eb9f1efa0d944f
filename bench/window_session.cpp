// The window's session path, driven headless for the benchmark: the real main window (offscreen), the
// real sockets and the session controller with its default options (frames that change the shown
// percentage wait for the 100 ms tick). Buttons are pressed as an operator presses them and the run
// waits on the event loop only — no polling sleeps.
//
// bench_window_session SETTINGS_FILE
// The settings file names the device (IP, PORT), the credentials (ID, PASS), CHECK and FILE3: with the
// device running program area 1 the automatic version-up designates area 1 and offers FILE3.
// Prints one JSON line: {"frames":N,"bytes":N,"login_us":N,"transfer_us":N,"total_us":N}.

#include "net/TAsyncSocket.h"
#include "net/TDnsQuery.h"
#include "protocol/DisplayModel.h"
#include "protocol/OperatorPrompts.h"
#include "protocol/SessionController.h"
#include "ui/TMainForm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>

namespace {

class BenchPrompts : public OperatorPrompts
{
public:
    std::optional<QString> chooseLoadFile(const QString&) override { return std::nullopt; }
    int confirmCpuReset() override { return 1; }
    void showError(const QString& text) override
    {
        std::fprintf(stderr, "bench_window_session: error box: %s\n", qPrintable(text));
        QCoreApplication::exit(1);
    }
};

void press(TMainForm& form, El e)
{
    auto* button = qobject_cast<QAbstractButton*>(form.elementWidget(e));
    if (!button || !button->isEnabled()) {
        std::fprintf(stderr, "bench_window_session: button %s not pressable\n", elementName(e));
        QCoreApplication::exit(1);
        return;
    }
    button->click();
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_window_session SETTINGS_FILE\n");
        return 2;
    }
    QElapsedTimer clock;
    clock.start();

    DisplayModel model;
    TAsyncSocket uty;
    TAsyncSocket deboot;
    TDnsQuery dns;
    BenchPrompts prompts;
    SessionController controller(model, uty, deboot, dns, prompts); // the window's defaults
    TMainForm form(model, controller);
    controller.FormCreate(QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath(), QDir::currentPath());
    form.show();

    qint64 loginNs = 0;
    qint64 loadStartNs = 0;
    qint64 transferNs = 0;
    int shown = 0;
    QObject::connect(&controller, &SessionController::deviceInfoShown, &app, [&] {
        // The record after the digest, then the answer to the version-up's area change: then press
        // 転送開始 as the operator would, from the event loop.
        if (++shown == 2 && controller.sessionState() == SessionState::Ready) {
            loginNs = clock.nsecsElapsed();
            QTimer::singleShot(0, &app, [&] {
                loadStartNs = clock.nsecsElapsed();
                press(form, El::LoadButton);
            });
        }
    });
    QObject::connect(&controller, &SessionController::loadCompleted, &app,
                     [&] { transferNs = clock.nsecsElapsed() - loadStartNs; });
    QObject::connect(&controller, &SessionController::loadFailed, &app, [&] {
        std::fprintf(stderr, "bench_window_session: load failed\n");
        QCoreApplication::exit(1);
    });
    QObject::connect(&controller, &SessionController::stateChanged, &app, [&](SessionState s) {
        // After the CPU reset the device closes the connection: the session is over.
        if (s == SessionState::Idle && transferNs > 0)
            QCoreApplication::exit(0);
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &app, [] {
        std::fprintf(stderr, "bench_window_session: no end within 20 minutes\n");
        QCoreApplication::exit(1);
    });
    watchdog.start(20 * 60 * 1000);

    QTimer::singleShot(0, &app, [&] { press(form, El::ConnectButton); });
    const int rc = app.exec();
    if (rc != 0)
        return rc;
    std::printf("{\"frames\":%lld,\"bytes\":%lld,\"login_us\":%lld,\"transfer_us\":%lld,\"total_us\":%lld}\n",
                static_cast<long long>((controller.transferSize() + 511) / 512),
                static_cast<long long>(controller.bytesSent()), static_cast<long long>(loginNs / 1000),
                static_cast<long long>(transferNs / 1000),
                static_cast<long long>(clock.nsecsElapsed() / 1000));
    return 0;
}

// qb47ldx-devsim: simulated devices for trying the loader without hardware, and for its tests and
// benchmarks. All devices share one event loop.

#include "EventLog.h"
#include "SimDevice.h"
#include "SimLogging.h"
#include "SimOptions.h"
#include "SimTimers.h"
#include "app/ProcessSignals.h"
#include "eventloop/EventLoopChoice.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

Q_LOGGING_CATEGORY(lcSim, "qb47ldx.sim", QtWarningMsg)

namespace {

int g_signalFd[2] = {-1, -1};

void onSignal(int)
{
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalFd[1], &b, 1);
}

// SIGTERM and SIGINT end the event loop normally, so the log is flushed and partial images removed.
void quitOnSignals(QCoreApplication& app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFd) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalFd[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char b = 0;
        [[maybe_unused]] const ssize_t n = ::read(g_signalFd[0], &b, 1);
        app.quit();
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// Two listening ports per device, and up to two connections each while a loader is at work.
bool raiseOpenFileLimit(int devices, QString* error)
{
    const rlim_t need = rlim_t(devices) * 4 + 64;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= need)
        return true;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) {
        *error = QString("%1 devices need %2 open files; the hard limit allows %3 (ulimit -Hn)")
                     .arg(devices)
                     .arg(qulonglong(need))
                     .arg(qulonglong(lim.rlim_max));
        return false;
    }
    lim.rlim_cur = need;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        *error = "cannot raise the open-file limit";
        return false;
    }
    return true;
}

int fail(int code, const QString& error)
{
    std::fprintf(stderr, "qb47ldx-devsim: %s\n", qPrintable(error));
    return code;
}

// Device i keeps its state in root, or in root/dev<i> when there are several.
bool startDevices(const SimOptions& options, const QString& root, EventLog& log,
                  std::vector<std::unique_ptr<SimDevice>>* devices, QString* error)
{
    for (int i = 0; i < options.devices; ++i) {
        const QString dir = options.devices == 1 ? root : QString("%1/dev%2").arg(root).arg(i);
        devices->push_back(std::make_unique<SimDevice>(i, options, dir, log));
        if (!devices->back()->start(error))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    // One event loop for every device: on epoll a turn costs what is ready, not every socket held.
    EventLoopChoice::install(EventLoopChoice::fromArguments(argc, argv).value_or(EventLoopKind::Epoll));
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("qb47ldx-devsim");
    QCoreApplication::setApplicationVersion("1.0");
    ProcessSignals::ignoreWriteSignals();

    QString error;
    const std::optional<SimOptions> options = SimOptions::fromArguments(app.arguments(), &error);
    if (!options)
        return error.isEmpty() ? 0 : fail(2, error); // empty: --help, --version
    if (!raiseOpenFileLimit(options->devices, &error))
        return fail(1, error);
    // Timer wake-ups to the microsecond: the kernel's default slack of 50 us would be half of what a
    // frame delay may be off by.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    SimTimers timers(qint64(options->timerSpinUs) * 1000);
    if (!timers.isValid())
        return fail(1, "no timerfd");

    QTemporaryDir tempState(QDir::tempPath() + "/qb47ldx-devsim-XXXXXX");
    const QString stateRoot = options->stateDir.isEmpty() ? tempState.path() : options->stateDir;
    if (options->stateDir.isEmpty() && !tempState.isValid())
        return fail(1, "cannot create a temporary state directory");
    EventLog log;
    if (!options->logFile.isEmpty() && !log.open(options->logFile, &error))
        return fail(1, error);
    std::vector<std::unique_ptr<SimDevice>> devices;
    if (!startDevices(*options, stateRoot, log, &devices, &error))
        return fail(1, error);
    quitOnSignals(app);

    for (const auto& d : devices)
        std::printf("ready utility=%u load=%u\n", unsigned(d->utilityPort()), unsigned(d->loadPort()));
    std::fflush(stdout);
    QJsonObject f;
    f.insert("devices", options->devices);
    log.write(-1, "sim", "ready", f);

    const int rc = app.exec();
    devices.clear();
    log.write(-1, "sim", "stopped");
    return rc;
}

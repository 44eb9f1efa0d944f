// qb47ldx-cli: the loader's session driven from the command line, for scripts and for many devices at
// once. Same core as the window (session controller, codecs, messages, settings file); no widgets.

#include "app/Cp932.h"
#include "app/IniFile.h"
#include "app/ProcessSignals.h"
#include "app/SafeFile.h"
#include "app/Settings.h"
#include "cli/CliOptions.h"
#include "cli/DeviceRun.h"
#include "cli/FileLimit.h"
#include "cli/Fleet.h"
#include "cli/History.h"
#include "cli/Interrupts.h"
#include "cli/Reporter.h"
#include "cli/Terminal.h"
#include "connect/AddressEntry.h"
#include "eventloop/EventLoopChoice.h"
#include "protocol/Codecs.h"
#include "protocol/LoadFile.h"
#include "protocol/Messages.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// The password from the environment, taken out of it: /proc/PID/environ shows the process's first
// environment block, so its bytes are overwritten there, not only unset.
std::optional<QString> takePasswordFromEnvironment()
{
    constexpr char kName[] = "QB47LDX_PASSWORD=";
    std::optional<QString> value;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, kName, sizeof kName - 1) != 0)
            continue;
        char* text = *e + sizeof kName - 1;
        if (!value)
            value = QString::fromLocal8Bit(text);
        explicit_bzero(text, std::strlen(text));
    }
    ::unsetenv("QB47LDX_PASSWORD");
    return value;
}

int usage(const QString& text)
{
    std::fprintf(stderr, "qb47ldx-cli: %s\nTry 'qb47ldx-cli --help'.\n", Terminal::encode(text).constData());
    return CliOptions::kExitUsage;
}

// The address checks of the window's connect button, made before any device is touched so a typing
// error is a usage error and not a device failure.
bool checkAddress(const QString& address, const QByteArray& dnsServer, QString* error, AddressEntry* parsed)
{
    bool ok = true;
    const QByteArray bytes = Cp932::encode(address, &ok);
    if (!ok) {
        *error = address + ": " + QString::fromUtf8(Msg::kBadCharacter);
        return false;
    }
    // No name server named: the system's resolver answers (see DeviceRun).
    const AddressEntry entry =
        checkAddressEntry(bytes, dnsServer.isEmpty() ? std::nullopt : std::optional<QByteArray>(dnsServer));
    *parsed = entry;
    const QString text = QString::fromUtf8(addressProblemText(entry.problem));
    switch (entry.problem) {
    case AddressProblem::None:
        break;
    case AddressProblem::PortWrong:
        *error = address + ": " + text + " (1..32767)";
        return false;
    case AddressProblem::NameServerAddrWrong:
        *error =
            address + ": the DNS server (--dns or the settings' DNS) is not a dotted IPv4 address: " + text;
        return false;
    case AddressProblem::NotValidIp:
        *error = address + ": " + text;
        return false;
    }
    // A hosts file (--failed-hosts) could not carry it.
    for (char c : entry.host) {
        if (entry.hostName && (c == ' ' || c == '\t' || c == '#')) {
            *error = address + ": not a host name";
            return false;
        }
    }
    return true;
}

} // namespace

namespace {

// A usage error's text, or nothing when all is well.
using Problem = std::optional<QString>;

// Settings: the window's file unless another is named, found as the window finds it (its configuration
// folder is "qb47ldx" under the user's). A named file must be readable; the window's own may be missing
// (the window then starts from its defaults too). Read once: every device of the run works from the same
// settings, whatever happens to the file.
Problem readSettings(const CliOptions& o, RunConfig* config, QByteArray* content)
{
    const QString named = o.settingsPath.isEmpty() ? QString() : QFileInfo(o.settingsPath).absoluteFilePath();
    // Stat first: a FIFO in its place is refused as what it is, never waited on.
    if (!named.isEmpty()) {
        if (const std::optional<QString> kind = SafeFile::notRegular(named))
            return "settings file " + named + ": " + *kind;
    }
    const Settings::Loaded loaded =
        named.isEmpty() ? Settings::load(Settings::place(QCoreApplication::applicationDirPath() + "/qb47ldx"))
                        : Settings::load(named);
    config->settingsPath = loaded.readPath;
    switch (loaded.result) {
    case IniFile::LoadResult::Loaded:
        break;
    case IniFile::LoadResult::Missing:
        if (!o.settingsPath.isEmpty())
            return "--settings: no such file: " + o.settingsPath;
        break;
    case IniFile::LoadResult::Failed:
        return "settings file " + config->settingsPath + ": " + loaded.reason;
    }
    *content = loaded.content;
    config->settings = loaded.record;
    return std::nullopt;
}

void takeOptions(const CliOptions& o, RunConfig* config)
{
    config->command = o.command;
    config->dryRun = o.dryRun;
    config->workingDir = QDir::currentPath();
    config->user = o.user;
    config->dns = o.dns;
    config->dnsPort = o.dnsPort;
    config->loadPort = o.loadPort;
    config->connectTimeoutMs = o.connectTimeoutMs;
    config->replyTimeoutMs = o.replyTimeoutMs;
    config->eraseTimeoutMs = o.eraseTimeoutMs;
    config->verifyTimeoutMs = o.verifyTimeoutMs;
    config->verify = o.verify;
    config->force = o.force;
    config->area = o.area;
    config->trace = o.verbose;
    config->retries = o.retries;
    config->skipCurrent = o.skipCurrent;
    config->runWritten = o.runWritten;
    if (o.keyFile)
        config->keyFile = QFileInfo(*o.keyFile).absoluteFilePath();
}

// What makes two entries the same device: a dotted address by its value, read as the address checks
// read it (each group decimal, leading zeros allowed: 127.0.0.01 is 127.0.0.1), a host name by its
// name; and the utility port.
QString deviceKey(const AddressEntry& entry)
{
    const quint16 port = quint16(entry.port ? entry.port : 9000);
    if (entry.hostName) {
        QByteArray name = entry.host.toLower();
        if (name.endsWith('.'))
            name.chop(1);
        return QString::fromLatin1(name) + QLatin1Char(':') + QString::number(port);
    }
    quint32 value = 0;
    for (const QByteArray& group : entry.host.split('.')) {
        quint32 g = 0;
        for (char c : group)
            g = std::min<quint32>(g * 10 + quint32(c - '0'), 256); // the checks allow at most 255
        value = (value << 8) | g;
    }
    return QStringLiteral("%1.%2.%3.%4:%5")
        .arg(value >> 24)
        .arg((value >> 16) & 0xff)
        .arg((value >> 8) & 0xff)
        .arg(value & 0xff)
        .arg(port);
}

// Every address checked as the window's connect button would, and no device named twice: two sessions
// with one device at once would interleave two loads.
Problem checkHosts(const CliOptions& o, RunConfig* config, bool* hostNames)
{
    const QByteArray dnsServer = o.dns ? Cp932::encode(*o.dns) : config->settings.dns;
    config->systemResolver = dnsServer.isEmpty();
    QHash<QString, qsizetype> seen;
    *hostNames = false;
    for (qsizetype i = 0; i < o.hosts.size(); ++i) {
        const HostSpec& h = o.hosts[i];
        QString error;
        AddressEntry entry;
        if (!checkAddress(h.address, dnsServer, &error, &entry))
            return error;
        *hostNames = *hostNames || entry.hostName;
        const QString key = deviceKey(entry);
        const auto first = seen.constFind(key);
        if (first != seen.constEnd()) {
            const HostSpec& f = o.hosts[*first];
            return QStringLiteral("the same device is named twice: %1 (%2) and %3 (%4) are both %5")
                .arg(f.address, f.origin, h.address, h.origin, key);
        }
        seen.insert(key, i);
    }
    return std::nullopt;
}

Problem checkLoadFile(const CliOptions& o, RunConfig* config)
{
    if (o.command != CliOptions::Command::Load)
        return std::nullopt;
    const QFileInfo file(o.loadFile);
    if (const std::optional<QString> kind = SafeFile::notRegular(o.loadFile))
        return "load: " + o.loadFile + ' ' + *kind;
    if (!file.isFile())
        return "load: no such file: " + o.loadFile;
    if (LoadPort::targetArea(Cp932::encode(o.loadFile)) == 0)
        return "load: " + o.loadFile + ": " + QString::fromUtf8(Msg::kBadLoadFileName) +
               " (the last character names the area: 1, 2, S, L or H)";
    config->loadFile = file.absoluteFilePath();
    return std::nullopt;
}

// The password: never needed on the command line, where the process list shows it.
Problem choosePassword(const CliOptions& o, const QByteArray& settingsContent,
                       const std::optional<QString>& fromEnvironment, RunConfig* config)
{
    if (o.password) {
        std::fprintf(stderr,
                     "qb47ldx-cli: warning: a password on the command line is visible to other users; "
                     "use QB47LDX_PASSWORD\n");
        config->password = *o.password;
    } else if (fromEnvironment) {
        config->password = *fromEnvironment;
    } else if (!IniFile::readValue(settingsContent, "SYSTEM", "PASS")) {
        // The built-in default is the window's start value, never a password to send unasked.
        const QString instead =
            "set QB47LDX_PASSWORD, --password or PASS in the settings file " + config->settingsPath;
        // The prompt reads the controlling terminal, never standard input: with --hosts - that carries
        // the list, so a terminal is what the operator has, not what standard input is.
        if (!o.hostsFromStdin && !Terminal::isTerminal(STDIN_FILENO))
            return "no password: " + instead + " (the built-in default is not sent without a terminal)";
        const QString user = o.user.value_or(Cp932::decode(config->settings.id));
        const std::optional<QString> pw =
            Terminal::readPassword(QStringLiteral("Password for %1: ").arg(user));
        if (!pw && o.hostsFromStdin)
            return "no password: standard input carries the hosts list and there is no terminal to ask on; " +
                   instead;
        if (!pw)
            return QStringLiteral("no password given");
        config->password = *pw;
    } else {
        config->password = Cp932::decode(config->settings.pass);
    }
    for (const QString& text : {config->password, o.user.value_or(QString())}) {
        bool ok = true;
        Cp932::encode(text, &ok);
        if (!ok)
            return "user name or password: " + QString::fromUtf8(Msg::kBadCharacter);
    }
    return std::nullopt;
}

// Where the run's records go, checked before anything is sent.
Problem openRecords(const CliOptions& o, History* history)
{
    QString reason;
    if (o.writesHistory()) {
        const QString path = o.historyPath.isEmpty() ? History::defaultPath() : o.historyPath;
        if (!history->open(path, &reason))
            return "history: " + reason + " (--no-history writes none)";
    }
    if (!o.failedHostsPath.isEmpty()) {
        if (const std::optional<QString> kind = SafeFile::notRegular(o.failedHostsPath))
            return "--failed-hosts: " + o.failedHostsPath + ' ' + *kind;
        const QFileInfo f(o.failedHostsPath);
        if (!QFileInfo(f.absolutePath()).isWritable() || (f.exists() && !f.isWritable()))
            return "--failed-hosts: cannot write " + o.failedHostsPath;
    }
    return std::nullopt;
}

// A version-up's images: FILE3 for the devices running program area 1, FILE2 for those running
// program area 2. Which a device needs only its answer tells, so each is checked now: with none there
// the run is refused before a device logs in; with one missing the devices that need it fail.
struct VersionUpImage
{
    QString key;     // FILE2 or FILE3
    QString path;    // absolute; empty when the setting is empty
    int running;     // the program area that runs on the devices that need it
    QString missing; // why it cannot be used, or empty
};

QList<VersionUpImage> versionUpImages(const RunConfig& config)
{
    QList<VersionUpImage> images;
    const std::pair<const char*, const QByteArray*> settings[] = {{"FILE3", &config.settings.file3},
                                                                  {"FILE2", &config.settings.file2}};
    for (const auto& [key, name] : settings) {
        VersionUpImage image{QLatin1String(key), {}, images.isEmpty() ? 1 : 2, {}};
        if (name->isEmpty()) {
            image.missing = "is not set in " + config.settingsPath;
        } else {
            image.path = QFileInfo(Cp932::decode(*name)).absoluteFilePath();
            if (!SafeFile::exists(image.path))
                image.missing = image.path + ": no such file";
        }
        images.append(image);
    }
    return images;
}

Problem checkVersionUpImages(const CliOptions& o, const RunConfig& config)
{
    if (o.command != CliOptions::Command::VersionUp)
        return std::nullopt;
    const QList<VersionUpImage> images = versionUpImages(config);
    QStringList missing;
    for (const VersionUpImage& i : images) {
        if (!i.missing.isEmpty())
            missing.append(i.key + ' ' + i.missing);
        // Stat only: a FIFO in an image's place is refused as what it is, never waited on.
        else if (const std::optional<QString> kind = SafeFile::notRegular(i.path))
            return i.path + ' ' + *kind;
    }
    // --skip-current: devices already current need no image. A dry run sends none: its plans say
    // which image each device would miss.
    if (missing.size() == images.size() && !o.skipCurrent && !o.dryRun)
        return "versionup: no image to write: " + missing.join(QLatin1String("; ")) +
               "; no device was touched";
    for (const VersionUpImage& i : images) {
        if (i.missing.isEmpty())
            continue;
        std::fprintf(
            stderr,
            "qb47ldx-cli: warning: %s %s: the devices running program area %d will fail in phase "
            "plan%s\n",
            qPrintable(i.key), Terminal::encode(Terminal::printable(i.missing)).constData(), i.running,
            missing.size() == images.size() && !o.dryRun ? " (only devices already current can succeed)"
                                                         : "");
    }
    return std::nullopt;
}

// --expect-sha256: every image the run may send must be the one named, checked on the bytes every device
// will get (the snapshot), before any device is touched. `expected` gets the paths checked.
Problem checkExpected(const CliOptions& o, const RunConfig& config,
                      const QHash<QString, std::shared_ptr<ImageSnapshot>>& byPath, QStringList* expected)
{
    if (o.expectSha256.isEmpty())
        return std::nullopt;
    QList<std::pair<QString, QString>> used; // key, path
    if (o.command == CliOptions::Command::Load) {
        used.append({QStringLiteral("FILE"), config.loadFile});
    } else {
        for (const VersionUpImage& i : versionUpImages(config)) {
            if (i.missing.isEmpty())
                used.append({i.key, i.path});
            else if (o.expectSha256.contains(i.key))
                return "--expect-sha256 " + i.key + ": " + i.key + ' ' + i.missing;
        }
    }
    for (const auto& [key, path] : used) {
        const QByteArray want = o.expectSha256.value(key);
        const QString name = key == QLatin1String("FILE") ? path : key + ' ' + path;
        if (want.isEmpty())
            return QStringLiteral("--expect-sha256: %1 may be used too (by the devices that need it): give "
                                  "--expect-sha256 %2=HEX as well")
                .arg(name, key);
        const std::shared_ptr<ImageSnapshot> snap = byPath.value(path);
        if (!snap)
            return "--expect-sha256: " + name + ": not read";
        if (snap->sha256() != want)
            return QStringLiteral(
                       "--expect-sha256: %1 has SHA-256 %2, not the expected %3; no device was touched")
                .arg(name, QString::fromLatin1(snap->sha256().toHex()), QString::fromLatin1(want.toHex()));
        if (!expected->contains(path))
            expected->append(path);
    }
    return std::nullopt;
}

// The images of the run, read once before the first device starts (size and SHA-256), and copied
// privately when a device first needs one: every device gets the bytes the files held now, a file that
// changes while it is read is refused, and one that changes before its copy is made fails the devices
// that need it. `load` needs its file for every device, so it is copied at once; a version-up needs
// FILE2 or FILE3 by each device's running area, which only the device's answer tells, so a fleet that
// runs program area 1 throughout copies FILE3 only.
Problem takeSnapshots(const CliOptions& o, RunConfig* config, QList<std::shared_ptr<ImageSnapshot>>* taken,
                      QStringList* expected)
{
    QStringList images;
    if (o.command == CliOptions::Command::Load)
        images << config->loadFile;
    // A dry run sends nothing and copies nothing, but an image it is told to expect is read and checked.
    const bool checkOnly = o.dryRun && !o.expectSha256.isEmpty();
    if (o.command == CliOptions::Command::VersionUp && (!o.dryRun || checkOnly)) {
        for (const QByteArray& name : {config->settings.file2, config->settings.file3}) {
            const QFileInfo f(Cp932::decode(name));
            if (name.isEmpty() || !SafeFile::exists(f.absoluteFilePath()))
                continue;
            if (const std::optional<QString> kind = SafeFile::notRegular(f.absoluteFilePath()))
                return f.absoluteFilePath() + ' ' + *kind;
            if (!images.contains(f.absoluteFilePath()))
                images << f.absoluteFilePath();
        }
    }
    const QString folder = QDir::tempPath();
    QHash<QString, std::shared_ptr<ImageSnapshot>> byPath;
    for (const QString& path : images) {
        QString reason;
        std::shared_ptr<ImageSnapshot> snap = ImageSnapshot::prepare(path, folder, &reason);
        if (!snap)
            return path + ' ' + reason;
        byPath.insert(path, snap);
    }
    if (Problem problem = checkExpected(o, *config, byPath, expected))
        return problem;
    if (checkOnly)
        return std::nullopt;
    for (const QString& path : images) {
        const std::shared_ptr<ImageSnapshot>& snap = byPath[path];
        QString reason;
        if (o.command == CliOptions::Command::Load && !snap->copy(&reason))
            return reason;
        config->snapshots.insert(path, snap);
        taken->append(snap);
    }
    return std::nullopt;
}

// --failed-hosts: the devices that failed or were left undone, as a hosts file to rerun.
bool writeFailedHosts(const Fleet& fleet, const CliOptions& o, QString* why)
{
    QList<HostSpec> rerun;
    QStringList notes;
    for (const DeviceRun* run : fleet.devices()) {
        const DeviceRun::Result& r = run->result();
        if (run->started() && r.ok)
            continue;
        rerun.append(run->host());
        QString why = r.message;
        if (!r.detail.isEmpty())
            why += why.isEmpty() ? r.detail : " (" + r.detail + ")";
        notes.append(run->started()
                         ? QLatin1String(DeviceRun::phaseName(r.phase)) + QStringLiteral(": ") + why
                     : fleet.stopReason().isEmpty()
                         ? QStringLiteral("not started (interrupted)")
                         : QStringLiteral("not started (rollout stopped: %1)").arg(fleet.stopReason()));
    }
    const QString header =
        QStringLiteral("qb47ldx-cli %1, %2: %3 device(s) failed or left undone; rerun with --hosts")
            .arg(QLatin1String(CliOptions::commandName(o.command)),
                 QDateTime::currentDateTimeUtc().toString(Qt::ISODate))
            .arg(rerun.size());
    return CliOptions::writeHostsFile(o.failedHostsPath, rerun, notes, header, why);
}

// Everything that can be refused is refused before any device is touched.
Problem prepareRun(const CliOptions& o, int parallel, const std::optional<QString>& password,
                   RunConfig* config, History* history, QList<std::shared_ptr<ImageSnapshot>>* taken,
                   QStringList* expected)
{
    QByteArray settingsContent;
    Problem problem = readSettings(o, config, &settingsContent);
    if (problem)
        return problem;
    takeOptions(o, config);
    if (config->keyFile) {
        if (const std::optional<QString> kind = SafeFile::notRegular(*config->keyFile))
            return "--keyfile " + *config->keyFile + ' ' + *kind;
    }
    bool hostNames = false;
    if ((problem = checkHosts(o, config, &hostNames)))
        return problem;
    // A fleet that runs out of descriptors half-way fails devices at random.
    QString error;
    if (!FileLimit::ensure(FileLimit::needed(parallel, hostNames), &error))
        return QStringLiteral("--parallel %1: ").arg(parallel) + error;
    if ((problem = checkLoadFile(o, config)) || (problem = checkVersionUpImages(o, *config)) ||
        (problem = choosePassword(o, settingsContent, password, config)) ||
        (problem = openRecords(o, history)))
        return problem;
    return takeSnapshots(o, config, taken, expected);
}

// A hosts list that names no device (comments only: what --failed-hosts writes when nothing failed).
int nothingToDo(const CliOptions& o)
{
    const QString source = o.hostsFromStdin ? QStringLiteral("standard input") : o.hostsSource;
    Reporter reporter(o.json ? Reporter::Mode::Json : Reporter::Mode::Plain, o.command, o.dryRun);
    reporter.begin({}, 0);
    if (!o.json)
        std::fprintf(stdout, "%s: nothing to do: %s names no device (only comments or blank lines)\n",
                     CliOptions::commandName(o.command),
                     Terminal::encode(Terminal::printable(source)).constData());
    return reporter.summary(0);
}

} // namespace

int main(int argc, char* argv[])
{
    // An event loop on epoll unless --event-loop qt: Qt's own dispatchers poll every socket of the fleet
    // on every turn, and a transfer is one turn per frame.
    // Nothing of the password (or a key) in a core dump, and no other user's debugger on the process.
    ::prctl(PR_SET_DUMPABLE, 0);
    const std::optional<QString> envPassword = takePasswordFromEnvironment();
    EventLoopChoice::install(EventLoopChoice::fromArguments(argc, argv).value_or(EventLoopKind::Epoll));
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qb47ldx-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    std::setlocale(LC_CTYPE, "");
    ProcessSignals::ignoreWriteSignals();

    QString error;
    std::optional<CliOptions> parsed = CliOptions::parse(app.arguments(), &error);
    if (!parsed)
        return error.isEmpty() ? CliOptions::kExitOk : usage(error);
    const CliOptions& o = *parsed;
    if (o.command == CliOptions::Command::History) {
        const QString path = o.historyPath.isEmpty() ? History::defaultPath() : o.historyPath;
        // A file named that is not there is a mistyped name; the default one is only not written yet.
        if (!SafeFile::exists(path) &&
            QFileInfo(path).absoluteFilePath() != QFileInfo(History::defaultPath()).absoluteFilePath())
            return usage("history: no such file: " + path);
        return History::show(path, o.historyHost, o.json, stdout, stderr);
    }
    if (o.hosts.isEmpty())
        return nothingToDo(o);
    if (o.verbose) {
        QLoggingCategory::setFilterRules(QStringLiteral("qb47ldx.*.debug=true"));
        qSetMessagePattern(QStringLiteral("%{category}: %{message}"));
    }

    RunConfig config;
    History history;
    QList<std::shared_ptr<ImageSnapshot>> taken;
    QStringList expected;
    const int parallel = std::min<int>(o.parallel, int(o.hosts.size()));
    if (const Problem problem = prepareRun(o, parallel, envPassword, &config, &history, &taken, &expected))
        return usage(*problem);

    // Quiet has no live block: it shows failures as they end and the summary.
    const Reporter::Mode mode = o.json                                            ? Reporter::Mode::Json
                                : !o.quiet && Terminal::isTerminal(STDOUT_FILENO) ? Reporter::Mode::Live
                                                                                  : Reporter::Mode::Plain;
    Reporter reporter(mode, o.command, o.dryRun);
    reporter.setView(o.brief, o.quiet);
    reporter.setExpectedImages(expected);
    if (o.writesHistory())
        reporter.setRecordPath(history.path());
    for (const auto& snap : taken) {
        reporter.snapshot(snap->path(), snap->size(), snap->sha256());
        snap->setCopyObserver([&reporter](const ImageSnapshot& s) {
            reporter.imageCopy(s.path(), s.tempDir(), s.copied(), s.reflinked(), s.failure());
        });
    }
    Fleet fleet(o.hosts, config, parallel, reporter);
    if (o.canary > 0 || o.maxFailures > 0) {
        // A share is of the devices of this run, at least one.
        const int limit = o.maxFailuresPercent
                              ? std::max(1, int((qint64(o.hosts.size()) * o.maxFailures + 99) / 100))
                              : o.maxFailures;
        fleet.setRollout(o.canary, limit);
        reporter.setRollout(o.canary, o.maxFailures == 0 ? QString()
                                      : o.maxFailuresPercent
                                          ? QStringLiteral("%1% (%2 devices)").arg(o.maxFailures).arg(limit)
                                          : QString::number(limit));
    }
    // A record that cannot be written is an error of the run: said at once, in the summary and in the
    // exit code.
    auto recordFailed = [&reporter](const QString& text, int code) {
        std::fprintf(stderr, "qb47ldx-cli: error: %s\n", Terminal::encode(text).constData());
        reporter.recordFailed(text, code);
    };
    if (o.writesHistory()) {
        // Direct: the line is on the disk before the device's first changing command goes out.
        QObject::connect(
            &fleet, &Fleet::deviceChanging, &app,
            [&history, &config, recordFailed](const DeviceRun* run) {
                QString why;
                if (!history.appendStarted(*run, config, &why))
                    recordFailed(QStringLiteral("history: the start of %1 was not recorded: %2")
                                     .arg(Terminal::printable(run->name()), why),
                                 CliOptions::kExitDeviceFailed);
            },
            Qt::DirectConnection);
        QObject::connect(&fleet, &Fleet::deviceFinished, &app,
                         [&history, &config, recordFailed](const DeviceRun* run) {
                             QString why;
                             if (!history.append(*run, config, &why))
                                 recordFailed(QStringLiteral("history: the result of %1 was not recorded: %2")
                                                  .arg(Terminal::printable(run->name()), why),
                                              CliOptions::kExitDeviceFailed);
                         });
    }
    // Before the summary, so that it and the exit code can say when the file could not be written.
    QObject::connect(
        &fleet, &Fleet::ending, &app,
        [&fleet, &o, &history, recordFailed] {
            QString why;
            if (!o.failedHostsPath.isEmpty() && !writeFailedHosts(fleet, o, &why))
                recordFailed("--failed-hosts not written: " + why, CliOptions::kExitUsage);
            if (o.writesHistory() && !history.sync(&why))
                recordFailed("history: the results were not put on the disk: " + why,
                             CliOptions::kExitDeviceFailed);
        },
        Qt::DirectConnection);
    QObject::connect(
        &fleet, &Fleet::finished, &app, [](int code) { QCoreApplication::exit(code); }, Qt::QueuedConnection);
    // Ctrl-C, SIGTERM or a hang-up: the first stops the run gently, the second aborts it; both end with
    // every result.
    Interrupts interrupts;
    QString reason;
    if (!interrupts.install(&reason))
        return usage(reason);
    QObject::connect(&interrupts, &Interrupts::interrupted, &fleet, &Fleet::interrupt);
    fleet.start();
    return app.exec();
}

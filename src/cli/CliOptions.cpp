#include "cli/CliOptions.h"

#include "app/IniFile.h"
#include "app/SafeFile.h"
#include "cli/CliHelp.h"
#include "eventloop/EventLoopChoice.h"

#include <QCommandLineParser>
#include <QFile>
#include <QTextStream>
#include <cmath>

namespace {

const char* const kDescription =
    "Headless loader for QB47 controller devices: the window's session without the window.\n"
    "\n"
    "Commands:\n"
    "  info HOST...                 log in and print the area table and the target check\n"
    "  versionup HOST...            the window's automatic version-up: file by the running area,\n"
    "                               designate program area 1, load, reset (--dry-run: plan only)\n"
    "  load HOST... FILE            load FILE into the area its last character names, then reset\n"
    "  activate HOST... 1|2         designate program area 1 or 2 to run\n"
    "  reset HOST...                reset the device's CPU\n"
    "  history [HOST]               show what earlier runs wrote where (--json: as stored)\n"
    "\n"
    "HOST is an IPv4 address or a host name, optionally followed by \":\" and the utility port\n"
    "(default 9000), as in the window's address field. --hosts FILE adds one device per line:\n"
    "\"HOST[:PORT] [LOADPORT]\"; blank lines and lines starting with \"#\" are skipped.\n"
    "\n"
    "Settings come from the window's settings file or --settings: qb47ldx.Ini beside the program\n"
    "when it is there or the program's folder is writable, else ~/.config/qb47ldx/qb47ldx.Ini.\n"
    "The command line overrides them and never writes the file. The password is taken from\n"
    "--password, else the QB47LDX_PASSWORD environment variable, else a prompt without echo on a\n"
    "terminal when the settings file holds no PASS, else the settings' PASS.\n"
    "\n"
    "Exit codes: 0 every device succeeded (or was skipped), 1 some device failed, 2 usage or settings\n"
    "error, 3 interrupted (devices left undone, no transfer cut short), 4 interrupted twice (devices\n"
    "cut short).\n"
    "\n"
    "'qb47ldx-cli help COMMAND' or 'qb47ldx-cli COMMAND --help' shows a command's arguments, options\n"
    "and examples; --help-all shows them for every command.";

bool parseSeconds(const QString& text, int* ms)
{
    bool ok = false;
    const double s = text.toDouble(&ok);
    if (!ok || !std::isfinite(s) || s <= 0 || s > 86400)
        return false;
    *ms = std::max(1, static_cast<int>(std::lround(s * 1000)));
    return true;
}

bool isPortNumber(const QString& text)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const int v = text.toInt();
    return v >= 1 && v <= 65535;
}

// --help and --help-all, "help [COMMAND]" and "COMMAND --help": printed, never a usage error unless the
// command is unknown.
std::optional<CliOptions> showHelp(const QCommandLineParser& p, const QList<QCommandLineOption>& options,
                                   QString* error)
{
    QStringList args = p.positionalArguments();
    if (!args.isEmpty() && args.first() == QLatin1String("help"))
        args.removeFirst();
    QString text;
    if (args.isEmpty()) {
        text = p.isSet("help-all") ? CliHelp::allHelp(p.helpText(), options) : p.helpText();
    } else if (const std::optional<QString> command = CliHelp::commandHelp(args.first(), options)) {
        text = *command;
    } else {
        *error = "unknown command: " + args.first();
        return std::nullopt;
    }
    QTextStream(stdout) << text;
    error->clear();
    return std::nullopt;
}

} // namespace

const char* CliOptions::commandName(Command c)
{
    switch (c) {
    case Command::Info:
        return "info";
    case Command::VersionUp:
        return "versionup";
    case Command::Load:
        return "load";
    case Command::Activate:
        return "activate";
    case Command::Reset:
        return "reset";
    case Command::History:
        return "history";
    }
    return "?";
}

namespace {

// The options: name, help text, value name (none for a switch).
struct OptionText
{
    const char* name;
    const char* help;
    const char* value;
};

const OptionText kOptions[] = {
    {"settings", "Settings file [the window's qb47ldx.Ini].", "FILE"},
    {"user", "User name [settings ID].", "NAME"},
    {"password", "Password. Visible in the process list: prefer QB47LDX_PASSWORD.", "PW"},
    {"keyfile", "Key file [<working dir>/<settings KEYFILE>.KYF].", "PATH"},
    {"dns", "DNS server for host names, dotted IPv4 [settings DNS] and port [53].", "ADDR[:PORT]"},
    {"load-port", "Load port [settings PORT].", "PORT"},
    {"connect-timeout", "Seconds to wait for a connection [10].", "S"},
    {"reply-timeout", "Seconds to wait for each reply [30].", "S"},
    {"erase-timeout", "Seconds to wait for the reply to the load start, while the device erases [120].", "S"},
    {"hosts", "Read devices from FILE, one per line.", "FILE"},
    {"parallel", "Devices worked on at once [16].", "N"},
    {"canary", "Work on the first N devices alone; start the others only if all N succeeded.", "N"},
    {"max-failures", "Start no further device once N devices (or N% of them) have failed.", "N|N%"},
    {"dry-run", "versionup: print the plan and change nothing.", nullptr},
    {"verbose", "Protocol trace on standard error (hex of every message).", nullptr},
    {"json", "One JSON object per event and a summary on standard output.", nullptr},
    {"verify", "versionup, load: after the CPU reset, log in again and check what the device holds.",
     nullptr},
    {"verify-timeout", "Seconds the device may take to come back after the reset [120].", "S"},
    {"force", "load: write the program area that is running.", nullptr},
    {"retries",
     "Try a device up to N more times, waiting 1 s, 2 s, 4 s ... (at most 30 s) between, when it fails "
     "before its area table is in (resolve, connect, login, authenticate) [0].",
     "N"},
    {"failed-hosts", "Write the devices that failed or were left undone to FILE, as a hosts file.", "FILE"},
    {"skip-current",
     "versionup, load: leave a device alone whose target area already holds the version the settings "
     "announce for it.",
     nullptr},
    {"run-written",
     "versionup: designate the program area written (instead of program area 1) once the load is whole, "
     "so the device runs the new image after the reset.",
     nullptr},
    {"history", "History file [history.jsonl in the user's data folder for qb47ldx-cli].", "FILE"},
    {"no-history", "Write no history line.", nullptr},
    {"event-loop", "Event loop: epoll [default], or qt for Qt's own dispatcher.", "KIND"},
};

QList<QCommandLineOption> declareOptions(QCommandLineParser& p)
{
    p.setApplicationDescription(QString::fromUtf8(kDescription));
    p.addHelpOption();
    p.addVersionOption();
    p.addPositionalArgument("command", "info, versionup, load, activate, reset, history or help.");
    p.addPositionalArgument("args", "Hosts, then the file (load) or the area (activate).", "[args...]");
    QList<QCommandLineOption> options;
    for (const OptionText& t : kOptions)
        options.append(t.value ? QCommandLineOption(QString::fromLatin1(t.name), QString::fromUtf8(t.help),
                                                    QString::fromLatin1(t.value))
                               : QCommandLineOption(QString::fromLatin1(t.name), QString::fromUtf8(t.help)));
    p.addOptions(options);
    return options;
}

using Command = CliOptions::Command;

// An error text, or nothing when all is well.
using Problem = std::optional<QString>;

Problem takeCommand(QStringList* args, CliOptions* o)
{
    static const std::pair<const char*, Command> kCommands[] = {
        {"info", Command::Info},         {"versionup", Command::VersionUp}, {"load", Command::Load},
        {"activate", Command::Activate}, {"reset", Command::Reset},         {"history", Command::History},
    };
    if (args->isEmpty())
        return QStringLiteral("no command given");
    const QString command = args->takeFirst();
    for (const auto& [name, value] : kCommands) {
        if (command == QLatin1String(name)) {
            o->command = value;
            return std::nullopt;
        }
    }
    return "unknown command: " + command;
}

// The output and history options; for the history command, its one HOST.
Problem takeHistoryOptions(const QCommandLineParser& p, const QStringList& args, CliOptions* o)
{
    o->json = p.isSet("json");
    o->historyPath = p.value("history");
    o->noHistory = p.isSet("no-history");
    if (o->command == Command::History) {
        if (args.size() > 1 || p.isSet("hosts"))
            return QStringLiteral("history: at most one HOST");
        if (o->noHistory)
            return QStringLiteral("history: --no-history has no history to show");
        o->historyHost = args.value(0);
        return std::nullopt;
    }
    if (o->noHistory && p.isSet("history"))
        return QStringLiteral("--history and --no-history: one or the other");
    return std::nullopt;
}

// What follows the command: hosts, then the file (load) or the area (activate); and --hosts.
Problem takeTargets(const QCommandLineParser& p, QStringList args, CliOptions* o)
{
    if (o->command == Command::Load) {
        if (args.isEmpty())
            return QStringLiteral("load: no FILE given");
        o->loadFile = args.takeLast();
    }
    if (o->command == Command::Activate) {
        if (args.isEmpty())
            return QStringLiteral("activate: no area given (1 or 2)");
        const QString a = args.takeLast();
        if (a != "1" && a != "2")
            return "activate: the area is 1 or 2, not " + a;
        o->area = a.toInt();
    }
    for (const QString& h : args) {
        if (h.isEmpty())
            return QStringLiteral("empty host");
        o->hosts.append({h, {}, QStringLiteral("the command line")});
    }
    if (p.isSet("hosts")) {
        QList<HostSpec> fromFile;
        QString error;
        if (!CliOptions::readHostsFile(p.value("hosts"), &fromFile, &error))
            return error;
        o->hosts += fromFile;
    }
    if (o->hosts.isEmpty())
        return QStringLiteral("%1: no HOST given").arg(QLatin1String(CliOptions::commandName(o->command)));
    if (o->hosts.size() > CliOptions::kMaxHosts)
        return QStringLiteral("more than %1 devices").arg(CliOptions::kMaxHosts);
    return std::nullopt;
}

// Who logs in where: what overrides the settings.
Problem takeConnection(const QCommandLineParser& p, CliOptions* o)
{
    o->settingsPath = p.value("settings");
    if (p.isSet("user"))
        o->user = p.value("user");
    if (p.isSet("password"))
        o->password = p.value("password");
    if (p.isSet("keyfile"))
        o->keyFile = p.value("keyfile");
    if (p.isSet("dns")) {
        // ADDR or ADDR:PORT: a resolver on another port than 53 (a local one, a test's).
        const QString v = p.value("dns");
        const qsizetype colon = v.indexOf(QLatin1Char(':'));
        o->dns = colon < 0 ? v : v.left(colon);
        if (colon >= 0) {
            o->dnsPort = v.mid(colon + 1);
            if (!isPortNumber(o->dnsPort))
                return QStringLiteral("--dns: ADDR[:PORT], the port 1..65535");
        }
    }
    if (p.isSet("load-port")) {
        if (!isPortNumber(p.value("load-port")))
            return QStringLiteral("--load-port: a port number, 1..65535");
        o->loadPort = p.value("load-port");
    }
    return std::nullopt;
}

Problem takeTimeouts(const QCommandLineParser& p, CliOptions* o)
{
    const std::pair<const char*, int CliOptions::*> kTimeouts[] = {
        {"connect-timeout", &CliOptions::connectTimeoutMs},
        {"reply-timeout", &CliOptions::replyTimeoutMs},
        {"erase-timeout", &CliOptions::eraseTimeoutMs},
        {"verify-timeout", &CliOptions::verifyTimeoutMs},
    };
    for (const auto& [name, member] : kTimeouts) {
        if (p.isSet(name) && !parseSeconds(p.value(name), &(o->*member)))
            return QStringLiteral("--%1: seconds, more than 0").arg(QLatin1String(name));
    }
    return std::nullopt;
}

// A whole number in [low, high] from an option that is set.
bool takeNumber(const QCommandLineParser& p, const char* name, int low, int high, int* out)
{
    bool ok = false;
    *out = p.value(name).toInt(&ok);
    return ok && *out >= low && *out <= high;
}

// How the run goes: the switches and the fleet options, and which command each belongs to.
Problem takeRunOptions(const QCommandLineParser& p, CliOptions* o)
{
    const bool writes = o->command == Command::VersionUp || o->command == Command::Load;
    o->verify = p.isSet("verify");
    o->force = p.isSet("force");
    if (o->verify && !writes)
        return QStringLiteral("--verify: only with versionup or load");
    if (o->force && o->command != Command::Load)
        return QStringLiteral("--force: only with load");
    if (p.isSet("parallel") && !takeNumber(p, "parallel", 1, CliOptions::kMaxParallel, &o->parallel))
        return QStringLiteral("--parallel: 1..%1").arg(CliOptions::kMaxParallel);
    if (p.isSet("canary") && !takeNumber(p, "canary", 1, CliOptions::kMaxHosts, &o->canary))
        return QStringLiteral("--canary: 1..%1 devices").arg(CliOptions::kMaxHosts);
    if (p.isSet("max-failures")) {
        QString value = p.value("max-failures").trimmed();
        o->maxFailuresPercent = value.endsWith(QLatin1Char('%'));
        if (o->maxFailuresPercent)
            value.chop(1);
        bool ok = false;
        o->maxFailures = value.toInt(&ok);
        const int high = o->maxFailuresPercent ? 100 : CliOptions::kMaxHosts;
        if (!ok || o->maxFailures < 1 || o->maxFailures > high)
            return QStringLiteral("--max-failures: a number of devices (1..%1) or a share (1%..100%)")
                .arg(CliOptions::kMaxHosts);
    }

    o->dryRun = p.isSet("dry-run");
    if (o->dryRun && o->command != Command::VersionUp)
        return QStringLiteral("--dry-run belongs to versionup");
    o->verbose = p.isSet("verbose");
    // Installed from argv before the application existed; only its value is checked here.
    if (p.isSet("event-loop") && !EventLoopChoice::fromText(p.value("event-loop")))
        return QStringLiteral("--event-loop: epoll or qt");
    if (p.isSet("retries") && !takeNumber(p, "retries", 0, CliOptions::kMaxRetries, &o->retries))
        return QStringLiteral("--retries: 0..%1").arg(CliOptions::kMaxRetries);
    if (p.isSet("failed-hosts")) {
        o->failedHostsPath = p.value("failed-hosts");
        if (o->failedHostsPath.isEmpty())
            return QStringLiteral("--failed-hosts: a file name");
    }
    o->runWritten = p.isSet("run-written");
    if (o->runWritten && o->command != Command::VersionUp)
        return QStringLiteral("--run-written: only with versionup");
    o->skipCurrent = p.isSet("skip-current");
    if (o->skipCurrent && !writes)
        return QStringLiteral("--skip-current: only with versionup or load");
    if (p.isSet("history") && o->historyPath.isEmpty())
        return QStringLiteral("--history: a file name");
    return std::nullopt;
}

} // namespace

std::optional<CliOptions> CliOptions::parse(const QStringList& arguments, QString* error)
{
    QCommandLineParser p;
    const QList<QCommandLineOption> options = declareOptions(p);
    if (!p.parse(arguments)) {
        *error = p.errorText();
        return std::nullopt;
    }
    if (p.isSet("help") || p.isSet("help-all") || p.positionalArguments().value(0) == QLatin1String("help"))
        return showHelp(p, options, error);
    if (p.isSet("version")) {
        QTextStream(stdout) << "qb47ldx-cli 1.0\n";
        error->clear();
        return std::nullopt;
    }

    CliOptions o;
    QStringList args = p.positionalArguments();
    Problem problem = takeCommand(&args, &o);
    if (!problem)
        problem = takeHistoryOptions(p, args, &o);
    if (!problem && o.command == Command::History)
        return o;
    if (!problem)
        problem = takeTargets(p, args, &o);
    if (!problem)
        problem = takeConnection(p, &o);
    if (!problem)
        problem = takeTimeouts(p, &o);
    if (!problem)
        problem = takeRunOptions(p, &o);
    if (problem) {
        *error = *problem;
        return std::nullopt;
    }
    return o;
}

bool CliOptions::writesHistory() const
{
    if (noHistory)
        return false;
    switch (command) {
    case Command::VersionUp:
        return !dryRun;
    case Command::Load:
    case Command::Activate:
    case Command::Reset:
        return true;
    case Command::Info:
    case Command::History:
        return false;
    }
    return false;
}

bool CliOptions::writeHostsFile(const QString& path, const QList<HostSpec>& hosts, const QStringList& notes,
                                const QString& header, QString* error)
{
    QByteArray text;
    auto comment = [&text](const QString& note) {
        // One comment line, whatever the note holds.
        QString flat = note;
        flat.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
        text += "# " + flat.toUtf8() + '\n';
    };
    for (const QString& line : header.split(QLatin1Char('\n')))
        comment(line);
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        const HostSpec& h = hosts[i];
        if (!notes.value(i).isEmpty())
            comment(notes.value(i));
        text += h.address.toUtf8();
        if (!h.loadPort.isEmpty())
            text += ' ' + h.loadPort.toUtf8();
        text += '\n';
    }
    return SafeFile::replace(path, text, error);
}

bool CliOptions::readHostsFile(const QString& path, QList<HostSpec>* hosts, QString* error)
{
    // Stat first: a FIFO named here must not be waited on, and must not read as "no such file".
    if (const std::optional<QString> kind = SafeFile::notRegular(path)) {
        *error = "--hosts: " + path + ' ' + *kind;
        return false;
    }
    QByteArray content;
    QString reason;
    switch (IniFile::load(path, &content, &reason)) {
    case IniFile::LoadResult::Loaded:
        break;
    case IniFile::LoadResult::Missing:
        *error = "--hosts: no such file: " + path;
        return false;
    case IniFile::LoadResult::Failed:
        *error = "--hosts: " + path + ": " + reason;
        return false;
    }
    if (content.size() > kMaxHostsFileBytes) {
        *error = "--hosts: file too large: " + path;
        return false;
    }
    int lineNo = 0;
    for (const QByteArray& raw : content.split('\n')) {
        ++lineNo;
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        auto where = [&] { return QStringLiteral("--hosts: %1 line %2: ").arg(path).arg(lineNo); };
        if (fields.size() > 2) {
            *error = where() + "expected \"HOST[:PORT] [LOADPORT]\"";
            return false;
        }
        HostSpec h;
        h.address = QString::fromUtf8(fields[0]);
        h.origin = QStringLiteral("%1 line %2").arg(path).arg(lineNo);
        if (fields.size() == 2) {
            h.loadPort = QString::fromLatin1(fields[1]);
            if (!isPortNumber(h.loadPort)) {
                *error = where() + "load port: 1..65535";
                return false;
            }
        }
        if (hosts->size() >= kMaxHosts) {
            *error = QStringLiteral("--hosts: more than %1 devices").arg(kMaxHosts);
            return false;
        }
        hosts->append(h);
    }
    return true;
}

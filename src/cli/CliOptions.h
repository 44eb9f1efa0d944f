#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// One device to work on: the address as the window's address field takes it ("host[:utility port]")
// and, from a hosts file, its own load port.
struct HostSpec
{
    QString address;
    QString loadPort; // empty: --load-port or the settings' PORT
    QString origin;   // where it was named, for messages: "fleet.txt line 3", "the command line"
};

// "-", or a path naming this process's standard input (/dev/stdin, /dev/fd/0).
bool isStandardInput(const QString& path);

// The command line of qb47ldx-cli, parsed and checked for form. What needs the settings file (the
// password fallback, the DNS server for host names) is settled by the caller.
struct CliOptions
{
    enum class Command
    {
        Info,
        VersionUp,
        Load,
        Activate,
        Reset,
        History,
    };

    // Exit codes.
    static constexpr int kExitOk = 0;
    static constexpr int kExitDeviceFailed = 1;
    static constexpr int kExitUsage = 2;
    static constexpr int kExitInterrupted = 3; // stopped by an interrupt: devices left undone, none cut short
    static constexpr int kExitAborted = 4;     // a second interrupt cut devices short

    // Bounds on what an operator hands us.
    static constexpr qint64 kMaxHostsFileBytes = 4 * 1024 * 1024;
    static constexpr int kMaxHosts = 65536;
    static constexpr int kMaxParallel = 1024;
    static constexpr int kMaxRetries = 100;
    // A hosts list on a pipe or FIFO must keep coming: this long without a byte is an error.
    static constexpr int kHostsQuietMs = 30000;
    static constexpr int kMaxTimeoutSeconds = 86400;

    Command command = Command::Info;
    QList<HostSpec> hosts;
    QString loadFile; // load
    int area = 0;     // activate: 1 or 2

    QString settingsPath; // empty: the window's settings file
    std::optional<QString> user;
    std::optional<QString> password; // given with --password (shown in the process list)
    std::optional<QString> keyFile;
    std::optional<QString> dns;
    QString dnsPort; // empty: 53
    std::optional<QString> loadPort;

    int connectTimeoutMs = 10000;
    int replyTimeoutMs = 30000;
    int eraseTimeoutMs = 120000;
    int verifyTimeoutMs = 120000;
    int parallel = 16;
    // Rollout control: the first `canary` devices alone, the rest only if all of them succeeded; no new
    // device once `maxFailures` have failed (or that share of the devices: maxFailuresPercent).
    int canary = 0;
    int maxFailures = 0;
    bool maxFailuresPercent = false;
    bool verify = false; // log in again after the reset and check the written area
    bool force = false;  // load: allow writing the running program area
    bool dryRun = false;
    bool verbose = false;
    bool json = false;
    int retries = 0;
    QString failedHostsPath; // empty: none written
    bool skipCurrent = false;
    bool runWritten = false; // versionup: designate the area written, not program area 1
    QString historyPath;     // empty: the default file
    bool noHistory = false;
    QString historyHost; // history: show this device only
    bool brief = false;  // info: one line per device
    bool quiet = false;  // only failures and the summary
    QString hostsSource; // --hosts as given: a file, "-" for standard input, or empty
    bool hostsFromStdin = false;
    // --expect-sha256: raw SHA-256 by image, "FILE" for load's image, "FILE2"/"FILE3" for versionup's.
    QHash<QString, QByteArray> expectSha256;

    // Whether the command writes a line per device to the history.
    bool writesHistory() const;

    static const char* commandName(Command c);

    // Parses argv (program name first). On --help or --version the text is printed and nullopt returned
    // with *error empty; on a usage error nullopt with *error set.
    static std::optional<CliOptions> parse(const QStringList& arguments, QString* error);

    // Reads a hosts file: one device per line, "HOST[:PORT] [LOADPORT]"; blank lines and lines starting
    // with "#" are skipped.
    // "-" reads standard input; a FIFO or pipe is read as it comes, at most kMaxHostsFileBytes, and
    // fails after kHostsQuietMs without a byte.
    static bool readHostsFile(const QString& path, QList<HostSpec>* hosts, QString* error);
    static bool readRegularHostsFile(const QString& path, QByteArray* content, QString* error);
    // Reads hosts from text already in memory; `name` says where it came from in messages.
    static bool parseHosts(const QByteArray& content, const QString& name, QList<HostSpec>* hosts,
                           QString* error);

    // The closest names to a mistyped one (edit distance), best first; empty when none is close.
    static QStringList suggestions(const QString& typed, const QStringList& known);
    // Writes devices in the form readHostsFile reads, each after a comment line (`notes`, one per
    // device, may be empty). Replaces the file whole.
    static bool writeHostsFile(const QString& path, const QList<HostSpec>& hosts, const QStringList& notes,
                               const QString& header, QString* error);
};

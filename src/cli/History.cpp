/*
 * Keeps the run's history as a JSON Lines file. Each device gets a "started" line, written and
 * synced just before its first changing command, and a "result" line, whose sync is left for
 * later. Every line carries this History's run UUID and the device index, which pair the two
 * lines. Appends happen under an exclusive flock: a torn last line is ended first, the new line is
 * written whole, and the file is cut back if the write fails. Reading takes at most the last
 * kMaxReadBytes, skips damaged lines, recovers a line glued onto a torn one, and upgrades older
 * lines to the current schema. show prints the result plainly or as JSON, optionally for one host,
 * and lists started lines without a result as unfinished.
 */
#include "cli/History.h"

#include "app/Cp932.h"
#include "app/SafeFile.h"
#include "cli/DeviceRun.h"
#include "cli/Reason.h"
#include "cli/ResultJson.h"
#include "cli/Terminal.h"
#include "protocol/Codecs.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Indexed by area number minus one: areas 1 to 5.
constexpr const char* kAreaKeys[5] = {"1", "2", "SSH", "SSL", "HTML"};

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// A value from the file, for the terminal.
QString text(const QJsonValue& v)
{
    // Strings pass as they are and numbers through QString::number. Anything else (null, missing,
    // object) becomes empty before being made printable.
    return Terminal::printable(v.isString()   ? v.toString()
                               : v.isDouble() ? QString::number(v.toDouble())
                                              : QString());
}

bool matchesHost(const QString& device, const QString& host)
{
    if (device.compare(host, Qt::CaseInsensitive) == 0)
        return true;
    return !host.contains(QLatin1Char(':')) &&
           device.section(QLatin1Char(':'), 0, 0).compare(host, Qt::CaseInsensitive) == 0;
}

// One area's entry of an area table.
QJsonObject areaOf(const QJsonObject& table, int area)
{
    // Takes the first entry with that area number. Returns an empty object when there is none, so
    // a later value("text") reads as empty.
    for (const QJsonValue& a : table.value("areas").toArray()) {
        if (a.toObject().value("area").toInt() == area)
            return a.toObject();
    }
    return {};
}

// An older line's area table: texts keyed by area ("1" ... "HTML", null where not reported).
QJsonObject upgradeTable(QJsonObject table)
{
    const QJsonValue areas = table.value("areas");
    // Only the older form, with "areas" as an object of texts, is rewritten; a table that already
    // has an array is returned untouched.
    if (!areas.isObject())
        return table;
    const QJsonObject texts = areas.toObject();
    const int designated = table.value("designated").toInt();
    const int running = table.value("running").toInt();
    static constexpr const char* kNames[5] = {"program area 1", "program area 2", "SSH area", "SSL area",
                                              "HTML area"};
    QJsonArray list;
    for (int i = 0; i < 5; ++i) {
        const QJsonValue t = texts.value(QLatin1String(kAreaKeys[i]));
        QJsonObject a;
        a.insert("area", i + 1);
        a.insert("name", QLatin1String(kNames[i]));
        // "reported" tells a missing text apart from an empty one; "text" is set only for strings.
        a.insert("reported", t.isString());
        if (t.isString())
            a.insert("text", t);
        // Only program areas 1 and 2 get designated and running flags, each compared with the
        // table's single numbers.
        if (i < 2) {
            a.insert("designated", designated == i + 1);
            a.insert("running", running == i + 1);
        }
        list.append(a);
    }
    table.insert("areas", list);
    return table;
}

// What pairs a `started` line with its result; empty for lines written before there were any.
QString pairKey(const QJsonObject& e)
{
    const QJsonValue run = e.value("run");
    const QJsonValue index = e.value("index");
    // Lines without a string run id or a numeric index give an empty key, so they are never paired
    // with a result.
    if (!run.isString() || !index.isDouble())
        return QString();
    return run.toString() + QLatin1Char('/') + QString::number(index.toInteger());
}

QString unfinishedEntry(const QJsonObject& e)
{
    QString line = QStringLiteral("%1  %2  %3  UNFINISHED")
                       .arg(text(e.value("time")), text(e.value("device")), text(e.value("command")));
    const QJsonObject image = e.value("image").toObject();
    if (!image.isEmpty())
        line += QStringLiteral("\n    image %1, %2 bytes, SHA-256 %3")
                    .arg(text(image.value("path")))
                    .arg(qint64(image.value("size").toDouble()))
                    .arg(text(image.value("sha256")));
    const QJsonObject plan = e.value("plan").toObject();
    if (!plan.isEmpty())
        line +=
            QStringLiteral("\n    plan: write %1 into area %2, designate program area %3")
                .arg(text(plan.value("file")), text(plan.value("targetArea")), text(plan.value("designate")));
    // The area to be written is in the image only when a file was planned.
    if (image.contains("area"))
        line += QStringLiteral("\n    writing area %1").arg(text(image.value("area")));
    if (e.contains("designate"))
        line += QStringLiteral("\n    designating program area %1").arg(text(e.value("designate")));
    if (e.contains("designatedBefore"))
        line += QStringLiteral("\n    before: designated %1, running %2")
                    .arg(text(e.value("designatedBefore")), text(e.value("runningBefore")));
    line += QStringLiteral("\n    the run ended before this device's result: check what the device holds and "
                           "which area it is designated to run");
    return line;
}

QString plainEntry(const QJsonObject& e)
{
    // A started line has no result fields, so it takes the unfinished form even though show has
    // inserted "result".
    if (e.value("event").toString() == QLatin1String("started"))
        return unfinishedEntry(e);
    QString line = QStringLiteral("%1  %2  %3  %4 (%5)")
                       .arg(text(e.value("time")), text(e.value("device")), text(e.value("command")),
                            text(e.value("result")), text(e.value("phase")));
    // A missing count reads as 1; only counts above 1 are shown.
    const int attempts = e.value("attempts").toInt(1);
    if (attempts > 1)
        line += QStringLiteral(" after %1 attempts").arg(attempts);
    const QJsonObject image = e.value("image").toObject();
    if (!image.isEmpty())
        line += QStringLiteral("\n    image %1, %2 bytes, SHA-256 %3")
                    .arg(text(image.value("path")))
                    .arg(qint64(image.value("size").toDouble()))
                    .arg(text(image.value("sha256")));
    const int area = image.value("area").toInt();
    // Areas outside 1 to 5 give no area line. If the after table has no text for the area, it
    // shows "(not read)" instead of an empty quote.
    if (area >= 1 && area <= 5) {
        const QJsonObject before = areaOf(e.value("before").toObject(), area);
        const QJsonObject after = areaOf(e.value("after").toObject(), area);
        line +=
            QStringLiteral("\n    area %1: \"%2\" -> %3")
                .arg(QLatin1String(kAreaKeys[area - 1]), text(before.value("text")),
                     after.contains("text") ? QLatin1Char('"') + text(after.value("text")) + QLatin1Char('"')
                                            : QStringLiteral("(not read)"));
    }
    const QJsonObject b = e.value("before").toObject();
    const QJsonObject a = e.value("after").toObject();
    if (!b.isEmpty())
        line += QStringLiteral("\n    designated %1, running %2")
                    .arg(b.value("designated").toInt())
                    .arg(b.value("running").toInt());
    if (!a.isEmpty())
        line += QStringLiteral(" -> designated %1, running %2")
                    .arg(a.value("designated").toInt())
                    .arg(a.value("running").toInt());
    const QString message = text(e.value("message"));
    const QString detail = text(e.value("detail"));
    // Both present give "message (detail)", only a detail gives "(detail)", and neither adds
    // nothing.
    if (!message.isEmpty() || !detail.isEmpty())
        line += QLatin1String("\n    ") + message +
                (message.isEmpty() || detail.isEmpty() ? QString() : QStringLiteral(" ")) +
                (detail.isEmpty() ? QString() : QLatin1Char('(') + detail + QLatin1Char(')'));
    return line;
}

} // namespace

// A new UUID per History object, so every line this object writes shares the same run id.
History::History() : m_runId(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

History::~History()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString History::defaultPath()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Empty when Qt finds no writable application data folder; open then refuses with a hint.
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/history.jsonl");
}

bool History::open(const QString& path, QString* error)
{
    if (path.isEmpty()) {
        *error = QStringLiteral("no folder for the history file (set --history FILE or --no-history)");
        return false;
    }
    const QFileInfo info(path);
    // Stat first: opening a FIFO for writing would wait for a reader for ever.
    if (const std::optional<QString> kind = SafeFile::notRegular(info.absoluteFilePath())) {
        *error = info.absoluteFilePath() + QLatin1Char(' ') + *kind;
        return false;
    }
    // mkpath also creates any missing parent folders.
    if (!QDir().mkpath(info.absolutePath())) {
        *error = QStringLiteral("cannot make the folder %1").arg(info.absolutePath());
        return false;
    }
    const QByteArray name = QFile::encodeName(info.absoluteFilePath());
    // Read too, to see whether the file ends its last line; O_NONBLOCK: a FIFO put there after the
    // check must not block either.
    const int fd =
        ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        *error = info.absoluteFilePath() + QStringLiteral(": ") +
                 (errno == ENXIO ? QStringLiteral("is a FIFO") : systemError());
        return false;
    }
    struct stat st = {};
    // The descriptor is checked again, since the path could have been replaced between the first
    // check and the open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = info.absoluteFilePath() + QStringLiteral(": not a regular file");
        return false;
    }
    // An earlier descriptor is closed only once the new one has passed every check, so a failed
    // open keeps it.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    m_path = info.absoluteFilePath();
    return true;
}

QJsonObject History::entry(const DeviceRun& run)
{
    QJsonObject e = ResultJson::result(run);
    // UTC with milliseconds.
    e.insert("time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    return e;
}

QJsonObject History::startedEntry(const DeviceRun& run, const RunConfig& config)
{
    QJsonObject e;
    e.insert("schema", ResultJson::kSchema);
    e.insert("time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    e.insert("event", QLatin1String("started"));
    e.insert("device", run.name());
    if (const int loadPort = ResultJson::loadPort(run))
        e.insert("loadPort", loadPort);
    e.insert("command", QLatin1String(CliOptions::commandName(config.command)));
    // The file the device is to get: the version-up's by its plan, the load's as named.
    QString file;
    int area = 0;
    const std::optional<VersionUpPlan>& plan = run.plan();
    // A version-up names its file relative to the working folder, decoded from CP932. A load takes
    // the file as configured, and its target area comes from the file name.
    if (config.command == CliOptions::Command::VersionUp && plan && plan->hasFile()) {
        const QString name = Cp932::decode(plan->fileName);
        file = QFileInfo(QDir(config.workingDir), name).absoluteFilePath();
        QJsonObject p;
        p.insert("file", name);
        p.insert("targetArea", plan->targetArea);
        p.insert("designate", plan->designatedArea);
        e.insert("plan", p);
        area = plan->targetArea;
    } else if (config.command == CliOptions::Command::Load) {
        file = config.loadFile;
        area = LoadPort::targetArea(Cp932::encode(QFileInfo(file).fileName()));
    }
    if (!file.isEmpty()) {
        QJsonObject image;
        image.insert("path", file);
        image.insert("area", area);
        // Size and SHA-256 appear only when a snapshot is held under exactly this path.
        if (const auto snap = config.snapshots.value(file)) {
            image.insert("size", qint64(snap->size()));
            image.insert("sha256", QString::fromLatin1(snap->sha256().toHex()));
        }
        e.insert("image", image);
    }
    if (config.command == CliOptions::Command::Activate)
        e.insert("designate", config.area);
    // The designation before the change is known only if the device's first area table arrived.
    if (run.tableBefore()) {
        e.insert("designatedBefore", run.tableBefore()->active);
        e.insert("runningBefore", run.tableBefore()->running);
    }
    return e;
}

// The result carries what it needs of the run's settings itself.
bool History::append(const DeviceRun& run, const RunConfig& /*config*/, QString* error)
{
    QJsonObject e = entry(run);
    e.insert("event", QLatin1String("result"));
    // Synced with the next started line or at the end of the run (sync): one fdatasync per device would
    // hold up every other device's event loop. Lost to a power cut, it leaves the device "unfinished",
    // which errs on the safe side.
    return appendLine(e, run, error, false);
}

bool History::sync(QString* error)
{
    // Nothing open or nothing written since the last sync counts as success.
    if (m_fd < 0 || !m_unsynced)
        return true;
    if (::fdatasync(m_fd) != 0) {
        *error = m_path + QStringLiteral(": ") + systemError();
        return false;
    }
    m_unsynced = false;
    return true;
}

bool History::appendStarted(const DeviceRun& run, const RunConfig& config, QString* error)
{
    // On the disk before the device's first changing command goes out.
    return appendLine(startedEntry(run, config), run, error, true);
}

bool History::appendLine(QJsonObject entry, const DeviceRun& run, QString* error, bool durable)
{
    if (m_fd < 0) {
        *error = QStringLiteral("the history file is not open");
        return false;
    }
    // Added to every line, started and result alike, so show can pair them.
    entry.insert("run", m_runId);
    entry.insert("index", run.index());
    QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact);
    line += '\n';
    // Under the lock, so no other run appends between the look at the end and the write.
    ::flock(m_fd, LOCK_EX);
    struct stat st = {};
    const bool sized = ::fstat(m_fd, &st) == 0;
    bool ok = sized;
    if (ok && st.st_size > 0) {
        // A line torn by an earlier full disk or crash is ended first, so this one stays whole.
        char last = '\n';
        // pread reads the last byte without moving the offset. For a 120-byte file ending in '}',
        // the new line gets a leading newline.
        if (::pread(m_fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
            line.prepend('\n');
    }
    // One write of the whole line; a part that got in is cut off again, so a line is there whole or
    // not at all.
    ok = ok && SafeFile::writeAll(m_fd, line);
    // Saved because ftruncate and fdatasync below may change errno.
    int saved = errno;
    // Cuts back to the size seen under the lock, dropping any part of the line that got in.
    if (!ok && sized && ::ftruncate(m_fd, st.st_size) != 0) {
        // Nothing more to do: the reader skips the torn line and the next append ends it.
    }
    // A record of intent is worth nothing if a power cut can take it while the device is changed.
    if (ok && !durable)
        m_unsynced = true;
    else if (ok && ::fdatasync(m_fd) != 0) {
        ok = false;
        saved = errno;
    } else if (ok) {
        m_unsynced = false;
    }
    ::flock(m_fd, LOCK_UN);
    if (!ok) {
        // Restored so systemError names the write's failure and not a later call's.
        errno = saved;
        *error = m_path + QStringLiteral(": ") + systemError();
    }
    return ok;
}

QJsonObject History::upgrade(QJsonObject e)
{
    // Lines already carrying "schema" are current and are returned as they are.
    if (e.contains("schema"))
        return e;
    QJsonObject image = e.value("image").toObject();
    // The area written (or, on a `started` line, to be written) went into the image.
    if (e.contains("area")) {
        // A top-level area goes into the image, and is dropped when there is no image.
        if (!image.isEmpty())
            image.insert("area", e.value("area"));
        e.remove("area");
    }
    if (!image.isEmpty())
        e.insert("image", image);
    if (e.value("loadPort").isString())
        e.insert("loadPort", e.value("loadPort").toString().toInt());
    if (e.value("event").toString() == QLatin1String("started")) {
        // A started line has no result fields to split, so it is done here.
        e.insert("schema", ResultJson::kSchema);
        return e;
    }
    // The result word said what the fixed fields now say apart.
    const QString word = e.value("result").toString();
    e.insert("skipped", word == QLatin1String("skipped"));
    const bool interrupted = word == QLatin1String("stopped") || word == QLatin1String("aborted");
    e.insert("interrupted", interrupted);
    if (interrupted)
        e.insert("interruption",
                 word == QLatin1String("stopped") ? QLatin1String("stop") : QLatin1String("abort"));
    // The designation and its area already say it.
    e.remove("halfWrittenDesignated");
    const QString reason = e.value("reason").toString();
    // The reason code is compared with each Reason from 1 through Interrupted. The first match
    // adds its explanation; an unknown code adds none.
    for (int i = 1; i <= int(Reason::Interrupted) && !reason.isEmpty(); ++i) {
        if (reason == QLatin1String(Reasons::code(Reason(i)))) {
            e.insert("reasonText", QLatin1String(Reasons::explanation(Reason(i))));
            break;
        }
    }
    for (const char* when : {"before", "after"}) {
        if (e.value(QLatin1String(when)).isObject())
            e.insert(QLatin1String(when), upgradeTable(e.value(QLatin1String(when)).toObject()));
    }
    if (e.value("verify").isObject()) {
        QJsonObject v = e.value("verify").toObject();
        // The verify block takes the written area from the image.
        if (image.contains("area"))
            v.insert("area", image.value("area"));
        // An empty announced text means none was announced, and matches means nothing without one,
        // so both are removed.
        if (v.value("announced").toString().isEmpty()) {
            v.remove("announced");
            v.remove("matches");
        }
        e.insert("verify", v);
    }
    e.insert("schema", ResultJson::kSchema);
    return e;
}

bool History::read(const QString& path, Contents* contents, QString* error)
{
    // A missing file is no error: the contents stay empty.
    if (!SafeFile::exists(path))
        return true;
    // Stat first: reading a FIFO would wait for a writer for ever.
    if (const std::optional<QString> kind = SafeFile::notRegular(path)) {
        *error = path + QLatin1Char(' ') + *kind;
        return false;
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    QFile f;
    if (fd < 0 || !f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        *error = path + QStringLiteral(": ") + (fd < 0 ? systemError() : f.errorString());
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    const qint64 size = f.size();
    // When the file is too large, only its last kMaxReadBytes are read; the first, partial line is
    // dropped below.
    if (size > kMaxReadBytes) {
        contents->truncated = true;
        f.seek(size - kMaxReadBytes);
    }
    const QByteArray bytes = f.read(kMaxReadBytes);
    if (bytes.isEmpty() && size > 0 && f.error() != QFileDevice::NoError) {
        *error = path + QStringLiteral(": ") + f.errorString();
        return false;
    }
    QList<QByteArray> lines = bytes.split('\n');
    if (contents->truncated && !lines.isEmpty())
        lines.removeFirst(); // begins inside a line
    for (const QByteArray& raw : lines) {
        // trimmed also removes a trailing '\r' and any blank padding.
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        // An overlong line is counted as damaged without being parsed.
        if (line.size() > kMaxLine) {
            ++contents->damaged;
            continue;
        }
        QJsonParseError e{};
        const QJsonDocument d = QJsonDocument::fromJson(line, &e);
        if (e.error == QJsonParseError::NoError && d.isObject()) {
            contents->entries.append(upgrade(d.object()));
            continue;
        }
        ++contents->damaged;
        // A line torn by a full disk, with the next run's line glued to it (as older versions left
        // them): the whole line that begins inside it is still read.
        // Bounded: a damaged line costs at most this many more parses.
        int tries = 0;
        // Each try parses from the next `{"` to the end of the line; the first that gives an
        // object is kept. For example, `{"time":"x` glued to `{"event":"result",...}` still yields
        // the second entry. The line still counts as damaged.
        for (qsizetype at = line.indexOf("{\"", 1); at > 0 && tries < 64;
             at = line.indexOf("{\"", at + 1), ++tries) {
            const QJsonDocument rest = QJsonDocument::fromJson(line.mid(at), &e);
            if (e.error == QJsonParseError::NoError && rest.isObject()) {
                contents->entries.append(upgrade(rest.object()));
                break;
            }
        }
    }
    return true;
}

int History::show(const QString& path, const QString& host, bool json, std::FILE* out, std::FILE* err)
{
    // True only when every byte went out.
    auto print = [](std::FILE* f, const QByteArray& bytes) {
        return std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f) == size_t(bytes.size());
    };
    Contents c;
    QString error;
    // A file that cannot be read ends show with the usage exit code.
    if (!read(path, &c, &error)) {
        print(err, Terminal::encode(QStringLiteral("qb47ldx-cli: history: %1\n").arg(error)));
        return CliOptions::kExitUsage;
    }
    if (c.truncated)
        print(err,
              Terminal::encode(
                  QStringLiteral("qb47ldx-cli: history: %1 is larger than %2 MiB; only its end is shown\n")
                      .arg(path)
                      .arg(kMaxReadBytes / (1024 * 1024))));
    if (c.damaged > 0)
        print(err, Terminal::encode(QStringLiteral("qb47ldx-cli: history: %1 damaged line(s) in %2 skipped\n")
                                        .arg(c.damaged)
                                        .arg(path)));
    // Devices whose result came: their `started` line is not shown apart.
    QSet<QString> completed;
    // Results are gathered over the whole file first, so a started line is hidden even when its
    // result comes later.
    for (const QJsonObject& e : c.entries) {
        if (e.value("event").toString() == QLatin1String("result") && !pairKey(e).isEmpty())
            completed.insert(pairKey(e));
    }
    int shown = 0;
    int unfinished = 0;
    bool written = true;
    for (QJsonObject e : c.entries) {
        // The host filter applies before anything is counted.
        if (!host.isEmpty() && !matchesHost(e.value("device").toString(), host))
            continue;
        if (e.value("event").toString() == QLatin1String("started")) {
            if (completed.contains(pairKey(e)))
                continue;
            // Set on the object, so JSON output marks the entry unfinished too.
            e.insert("result", QLatin1String("unfinished"));
            ++unfinished;
        }
        ++shown;
        // Once a write fails, `written` stays false and the loop stops.
        if (json)
            written = print(out, QJsonDocument(e).toJson(QJsonDocument::Compact) + '\n') && written;
        else
            written = print(out, Terminal::encode(plainEntry(e) + QLatin1Char('\n'))) && written;
        if (!written)
            break;
    }
    // The "no entries" notice goes to stderr only in plain mode, so JSON output stays empty.
    if (shown == 0 && !json)
        print(err,
              Terminal::encode(
                  QStringLiteral("qb47ldx-cli: history: no entries%1 in %2\n")
                      .arg(host.isEmpty() ? QString() : QStringLiteral(" for ") + Terminal::printable(host),
                           path)));
    if (unfinished > 0)
        print(err, Terminal::encode(QStringLiteral("qb47ldx-cli: history: %1 device(s) unfinished: the run "
                                                   "ended before their result; check them\n")
                                        .arg(unfinished)));
    // Cleared so that a failure that sets no errno reads "write error".
    errno = 0;
    if (std::fflush(out) != 0 || !written || std::ferror(out)) {
        print(err, Terminal::encode(QStringLiteral("qb47ldx-cli: history: cannot write the output (%1)\n")
                                        .arg(errno != 0 ? systemError() : QStringLiteral("write error"))));
        // An output failure gives the device-failed exit code.
        return CliOptions::kExitDeviceFailed;
    }
    return CliOptions::kExitOk;
}

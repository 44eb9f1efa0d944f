/*
 * Turns the events of a run over one or more devices into output in one of three modes. Json
 * writes one compact object per event with the device and the seconds since begin(). Plain writes
 * one line per event. Live keeps a block of per-device status lines at the bottom of the terminal
 * and prints other lines above it. begin() comes first: it sizes the per-device vectors indexed by
 * each run's index(); callers then report events as they happen, call tick() regularly for
 * progress, and end with summary(), which picks the exit code. A failed write is latched: nothing
 * more goes to out, and a note goes to err.
 */
#include "cli/Reporter.h"

#include "app/Cp932.h"
#include "cli/DeviceRun.h"
#include "cli/ResultJson.h"
#include "cli/Terminal.h"
#include "protocol/TraceText.h"
#include "protocol/VersionUpPlan.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Indexed by area number minus one (areas 1 to 5); kAreaShort keeps the same order and gives the
// row labels and the JSON "area" values.
constexpr const char* kAreaNames[5] = {"program area 1", "program area 2", "SSH area", "SSL area",
                                       "HTML area"};
constexpr const char* kAreaShort[5] = {"1", "2", "SSH", "SSL", "HTML"};
// Panel pairs: program 1, program 2, SSH, HTML.
constexpr int kPairArea[4] = {0, 1, 2, 4};

// Binary units with one decimal above 1 KiB: 1023 gives "1023 B", 1536 gives "1.5 KiB", and
// 3145728 gives "3.0 MiB".
QString bytesText(qint64 n)
{
    if (n < 1024)
        return QStringLiteral("%1 B").arg(n);
    if (n < 1024 * 1024)
        return QStringLiteral("%1 KiB").arg(n / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MiB").arg(n / (1024.0 * 1024.0), 0, 'f', 1);
}

// Minutes and zero-padded seconds: 125 gives "2:05". Minutes are not folded into hours, so 3725
// gives "62:05".
QString durationText(qint64 seconds)
{
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// A device's or a file's text for a terminal or a plain log.
QString shown(const QByteArray& cp932)
{
    // Device and file text arrives as CP932 bytes; it is decoded, then passed through the same
    // Terminal::printable filter that line() relies on.
    return Terminal::printable(Cp932::decode(cp932));
}

QString quoted(const QByteArray& cp932)
{
    // The quotes keep an empty or space-padded version visible: an empty one shows as "".
    return QLatin1Char('"') + shown(cp932) + QLatin1Char('"');
}

QString areaName(int area)
{
    // Numbers outside 1..5, such as 0 or 7, become "area 7" instead of indexing past kAreaNames.
    return area >= 1 && area <= 5 ? QLatin1String(kAreaNames[area - 1]) : QStringLiteral("area %1").arg(area);
}

} // namespace

// m_startMs is set here as well, so an event reported before begin() still gets a time; begin()
// starts the clock again.
Reporter::Reporter(Mode mode, CliOptions::Command command, bool dryRun, std::FILE* out, std::FILE* err)
    : m_mode(mode), m_command(command), m_dryRun(dryRun), m_out(out), m_err(err),
      m_startMs(DeviceRun::clockMs())
{
}

// m_progress, m_status and m_briefTable are indexed by DeviceRun::index(), so every run's index
// must lie in 0..devices.size()-1.
void Reporter::begin(const QList<DeviceRun*>& devices, int parallel)
{
    m_devices = devices;
    m_progress.resize(devices.size());
    m_status.resize(devices.size());
    m_briefTable.resize(devices.size());
    m_startMs = DeviceRun::clockMs();
    // In Json mode the run's parameters go out as one "start" event. In the other modes a line is
    // printed only when a canary count or a failure limit is set.
    if (m_mode == Mode::Json) {
        QJsonObject f;
        f.insert("command", QLatin1String(CliOptions::commandName(m_command)));
        f.insert("dryRun", m_dryRun);
        f.insert("devices", int(devices.size()));
        f.insert("parallel", parallel);
        if (m_canary > 0)
            f.insert("canary", m_canary);
        if (!m_maxFailures.isEmpty())
            f.insert("maxFailures", m_maxFailures);
        // nullptr marks a run-wide event, which has no "device" or "index" fields.
        json(nullptr, "start", f);
    } else if (m_canary > 0 || !m_maxFailures.isEmpty()) {
        QStringList rules;
        if (m_canary > 0)
            rules << QStringLiteral("the first %1 device(s) alone, the others only if they all succeed")
                         .arg(m_canary);
        if (!m_maxFailures.isEmpty())
            rules << QStringLiteral("no further device once %1 failed").arg(m_maxFailures);
        line(QStringLiteral("rollout: ") + rules.join(QStringLiteral("; ")));
    }
}

// fields is a copy, so the added keys never reach the caller's object. "t" is in seconds, so 1500
// ms after begin() gives 1.5. The flush after each event lets a reader at the other end of a pipe
// see each line as soon as it is written.
void Reporter::json(const DeviceRun* run, const char* event, QJsonObject fields)
{
    fields.insert("event", QLatin1String(event));
    if (run) {
        fields.insert("device", run->name());
        fields.insert("index", run->index());
    }
    fields.insert("t", double(DeviceRun::clockMs() - m_startMs) / 1000.0);
    QByteArray bytes = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    bytes += '\n';
    write(bytes);
    flush();
}

// errno is cleared first, so a short write that sets no error code is reported as "write error"
// instead of a stale code. Once the output has failed, every later write is dropped.
void Reporter::write(const QByteArray& bytes)
{
    if (m_outFailed || bytes.isEmpty())
        return;
    errno = 0;
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_out) != size_t(bytes.size()))
        failOutput(errno);
}

void Reporter::flush()
{
    if (m_outFailed)
        return;
    errno = 0;
    // ferror also catches an error that an earlier fwrite left on the stream, even when this flush
    // itself succeeds.
    if (std::fflush(m_out) != 0 || std::ferror(m_out))
        failOutput(errno);
}

// Latches the failure. When out and err are the same stream, no note is written, because it would
// go to the stream that just failed.
void Reporter::failOutput(int error)
{
    m_outFailed = true;
    m_outError = error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : QStringLiteral("write error");
    if (m_err == m_out)
        return;
    // The devices go on to their end: a reader that went away is no reason to leave one half-done.
    const QString where =
        m_recordPath.isEmpty()
            ? QStringLiteral("the summary comes here at the end")
            : QStringLiteral("each device's result goes on into the history (qb47ldx-cli history --history "
                             "%1) and the summary comes here at the end")
                  .arg(Terminal::printable(m_recordPath));
    // The note tells the operator where results still go: into the history file when m_recordPath
    // is set, and in any case the summary, which summary() repeats on err.
    const QByteArray text = Terminal::encode(
        QStringLiteral("qb47ldx-cli: error: cannot write the output (%1); nothing more is written there. The "
                       "run goes on: %2.\n")
            .arg(m_outError, where));
    std::fwrite(text.constData(), 1, size_t(text.size()), m_err);
    std::fflush(m_err);
}

// In Live mode the block is erased first and drawn again under the new text, so lines scroll above
// the status block instead of through it.
void Reporter::line(const QString& text)
{
    if (m_mode == Mode::Live)
        clearBlock();
    // Whatever got into a line, nothing in it may drive the terminal.
    write(Terminal::encode(Terminal::printable(text, true) + QLatin1Char('\n')));
    if (m_mode == Mode::Live) {
        m_blockDirty = true;
        drawBlock();
    }
    flush();
}

// The digest arrives as raw bytes and is printed as hex. " as expected" is added only when
// m_expected contains this exact path. Json reports the image even when quiet.
void Reporter::snapshot(const QString& path, qint64 size, const QByteArray& sha256)
{
    if (m_mode == Mode::Json) {
        QJsonObject f;
        f.insert("path", path);
        f.insert("size", size);
        f.insert("sha256", QString::fromLatin1(sha256.toHex()));
        json(nullptr, "image", f);
        return;
    }
    if (m_quiet)
        return;
    line(QStringLiteral("image %1: %2 bytes, SHA-256 %3%4 (every device gets these bytes)")
             .arg(Terminal::printable(path))
             .arg(size)
             .arg(QString::fromLatin1(sha256.toHex()),
                  m_expected.contains(path) ? QStringLiteral(" as expected") : QString()));
}

// In JSON, "reflink" appears only for a copy that was made and "error" only for one that failed.
void Reporter::imageCopy(const QString& path, const QString& folder, bool ok, bool reflink,
                         const QString& reason)
{
    if (m_mode == Mode::Json) {
        QJsonObject f;
        f.insert("path", path);
        f.insert("folder", folder);
        f.insert("copied", ok);
        if (ok)
            f.insert("reflink", reflink);
        else
            f.insert("error", reason);
        json(nullptr, "image-copy", f);
        return;
    }
    // A copy made is no news; one that could not be made explains the devices that fail for it.
    if (!ok)
        line(QStringLiteral("image %1: %2").arg(Terminal::printable(path), Terminal::printable(reason)));
}

// Plain mode prints every phase except Done, because finished() writes that device's result line.
// Live mode only marks the block, so the next tick or line() redraws it.
void Reporter::phaseChanged(const DeviceRun& run)
{
    switch (m_mode) {
    case Mode::Json: {
        QJsonObject f;
        f.insert("phase", QLatin1String(DeviceRun::phaseName(run.phase())));
        json(&run, "phase", f);
        return;
    }
    case Mode::Plain:
        if (run.phase() != DeviceRun::Phase::Done && !m_brief && !m_quiet)
            line(
                QStringLiteral("%1: [%2]").arg(run.name(), QLatin1String(DeviceRun::phaseName(run.phase()))));
        return;
    case Mode::Live:
        m_blockDirty = true;
        return;
    }
}

// Live mode keeps only the latest message per device, shown after its phase in the block.
void Reporter::message(const DeviceRun& run, const QString& text)
{
    switch (m_mode) {
    case Mode::Json: {
        QJsonObject f;
        f.insert("phase", QLatin1String(DeviceRun::phaseName(run.phase())));
        f.insert("text", text);
        json(&run, "message", f);
        return;
    }
    case Mode::Plain:
        if (!m_brief && !m_quiet)
            line(QStringLiteral("%1: %2").arg(run.name(), Terminal::printable(text)));
        return;
    case Mode::Live:
        m_status[run.index()] = Terminal::printable(text);
        m_blockDirty = true;
        return;
    }
}

// In brief mode the table is stored, not printed; briefText() later gives it as the device's
// single line, for example "dev: designated 1, running 1, 1 "V1", 2 "V0", target yes".
void Reporter::areaTable(const DeviceRun& run, const AreaTable& table, bool target, const char* when)
{
    if (m_mode == Mode::Json) {
        QJsonObject f = ResultJson::areaTable(table);
        f.insert("when", QLatin1String(when));
        f.insert("target", target);
        json(&run, "info", f);
        return;
    }
    if (m_brief) {
        auto areaText = [&table](int i) {
            return table.texts[size_t(i)] ? quoted(*table.texts[size_t(i)])
                                          : QStringLiteral("(not reported)");
        };
        QString text =
            QStringLiteral("%1: designated %2, running %3, 1 %4, 2 %5, target %6")
                .arg(run.name())
                .arg(table.active)
                .arg(table.running)
                .arg(areaText(0), areaText(1), target ? QLatin1String("yes") : QLatin1String("no"));
        if (table.isShort)
            text += QStringLiteral(" (short record, %1 bytes)").arg(table.length);
        m_briefTable[run.index()] = text;
        return;
    }
    // In a fleet the tables of every device would bury the results; --json keeps them all.
    if ((m_command != CliOptions::Command::Info && m_devices.size() > 1) || m_quiet)
        return;
    QString text = QStringLiteral("%1: area table (%2), designated %3, running %4, target device: %5")
                       .arg(run.name(), QLatin1String(when))
                       .arg(table.active)
                       .arg(table.running)
                       .arg(target ? QLatin1String("yes") : QLatin1String("no"));
    if (table.isShort)
        text +=
            QStringLiteral("\n    note: the record was short (%1 bytes), shown as it came").arg(table.length);
    // Only rows 0 and 1 can carry marks, because active and running number program areas 1 and 2.
    // The label is left-aligned to 5 columns and the text to 34 (a negative width pads on the
    // right); trimmed() removes the padding when no mark follows.
    for (int i = 0; i < 5; ++i) {
        QString marks;
        if (i < 2 && table.active == i + 1)
            marks += QLatin1String("  designated");
        if (i < 2 && table.running == i + 1)
            marks += QLatin1String("  running");
        const QString row = QStringLiteral("%1 %2%3")
                                .arg(QLatin1String(kAreaShort[i]), -5)
                                .arg(table.texts[size_t(i)] ? shown(*table.texts[size_t(i)])
                                                            : QStringLiteral("(not reported by the device)"),
                                     -34)
                                .arg(marks);
        text += QLatin1String("\n    ") + row.trimmed();
    }
    line(text);
}

// JSON always lists all four pairs. The file, area and version fields appear only when the plan
// has a file.
void Reporter::plan(const DeviceRun& run, const VersionUpPlan& plan, bool fileExists)
{
    if (m_mode == Mode::Json) {
        QJsonObject f;
        f.insert("dryRun", m_dryRun);
        f.insert("loadMode", plan.loadMode);
        if (plan.hasFile()) {
            f.insert("file", Cp932::decode(plan.fileName));
            f.insert("fileExists", fileExists);
            f.insert("targetArea", plan.targetArea);
            f.insert("designate", plan.designatedArea);
            f.insert("oldVersion", Cp932::decode(plan.oldVersion));
            f.insert("newVersion", Cp932::decode(plan.newVersion));
            // The area that runs after the reset is the designated one, not always the one written.
            f.insert("runsAfterReset", plan.designatedArea);
            f.insert("writtenAreaRuns", plan.targetArea == plan.designatedArea);
        }
        QJsonArray pairs;
        for (int i = 0; i < 4; ++i) {
            const VersionUpPlan::Pair& p = plan.pairs[size_t(i)];
            QJsonObject o;
            o.insert("area", QLatin1String(kAreaShort[kPairArea[i]]));
            o.insert("device", Cp932::decode(p.device));
            o.insert("announced", Cp932::decode(p.announced));
            o.insert("differs", p.differs);
            pairs.append(o);
        }
        f.insert("pairs", pairs);
        json(&run, "plan", f);
        return;
    }
    if (m_quiet)
        return;
    if (!plan.hasFile()) {
        line(QStringLiteral("%1: plan: nothing to write (no program area is running)").arg(run.name()));
        return;
    }
    // A target area outside 1..5 means the file's name names no area, so the text says so instead
    // of giving an area name.
    const QString area = plan.targetArea >= 1 && plan.targetArea <= 5
                             ? QLatin1String(kAreaNames[plan.targetArea - 1])
                             : QStringLiteral("no area (the name names none)");
    // The plan's file name is made absolute (against the current directory if relative) before the
    // lookup, so it matches m_expected only in that form.
    const bool expected = m_expected.contains(QFileInfo(Cp932::decode(plan.fileName)).absoluteFilePath());
    // %8 appears twice, and the last arg() fills both with the designated area. The file is marked
    // " (missing)" before any SHA-256 note, since a missing file has no digest to match.
    QString text =
        QStringLiteral(
            "%1: plan%2: write %3%4 into %5: %6 -> %7; once it is whole, designate program area %8 "
            "and reset the CPU, so program area %8 runs")
            .arg(run.name(), m_dryRun ? QLatin1String(" (dry run)") : QLatin1String(""), shown(plan.fileName),
                 !fileExists ? QLatin1String(" (missing)")
                 : expected  ? QLatin1String(" (SHA-256 as expected)")
                             : QLatin1String(""),
                 area, quoted(plan.oldVersion), quoted(plan.newVersion))
            .arg(plan.designatedArea);
    // Only a program area runs; a file that names no area writes none.
    if ((plan.targetArea == 1 || plan.targetArea == 2) && plan.targetArea != plan.designatedArea)
        text += QStringLiteral("\n    note: after the reset program area %1 runs, not %2 (the area written)")
                    .arg(plan.designatedArea)
                    .arg(areaName(plan.targetArea));
    // Only pairs that differ are listed. kPairArea gives each pair its area, so the fourth pair is
    // the HTML area and the SSL area has no pair.
    for (int i = 0; i < 4; ++i) {
        const VersionUpPlan::Pair& p = plan.pairs[size_t(i)];
        if (p.differs)
            text += QStringLiteral("\n    %1 differs: device %2, settings %3")
                        .arg(QLatin1String(kAreaNames[kPairArea[i]]), quoted(p.device), quoted(p.announced));
    }
    line(text);
}

// Traces always go to err, built as UTF-8. When err is also the Live terminal, the block is erased
// first so the trace does not land inside it; the next drawBlock() puts the block back.
void Reporter::trace(const DeviceRun& run, bool loadPort, bool outgoing, QByteArrayView bytes)
{
    const QByteArray text =
        QStringLiteral("%1 %2 %3 [%4] ")
            .arg(run.name(), QLatin1String(loadPort ? "load" : "uty"), QLatin1String(outgoing ? ">" : "<"))
            .arg(bytes.size())
            .toUtf8() +
        TraceText::describe(loadPort, outgoing, bytes) + '\n';
    if (m_mode == Mode::Live && m_err == m_out)
        clearBlock();
    std::fwrite(text.constData(), 1, size_t(text.size()), m_err);
}

// phase arrives as an int and is cast back to DeviceRun::Phase for its name. The JSON delay is in
// seconds, so 2500 ms gives 2.5.
void Reporter::retry(const DeviceRun& run, int attempt, int retries, int delayMs, int phase,
                     const QString& message, const QString& detail)
{
    const QLatin1String phaseName(DeviceRun::phaseName(DeviceRun::Phase(phase)));
    if (m_mode == Mode::Json) {
        QJsonObject f;
        f.insert("attempt", attempt);
        f.insert("retries", retries);
        f.insert("delay", delayMs / 1000.0);
        f.insert("phase", phaseName);
        if (!message.isEmpty())
            f.insert("message", message);
        if (!detail.isEmpty())
            f.insert("detail", detail);
        json(&run, "retry", f);
        return;
    }
    // Joins message and detail: message "m" with detail "d" gives "m (d)", and detail alone gives
    // "(d)". In the line below, %2 appears twice and both get the attempt number, giving "attempt
    // 1 failed in ...; retry 1 of 3 in 2.5 s".
    QString why = message;
    if (!detail.isEmpty())
        why +=
            (why.isEmpty() ? QString() : QStringLiteral(" ")) + QLatin1Char('(') + detail + QLatin1Char(')');
    const QString text = QStringLiteral("%1: attempt %2 failed in %3%4; retry %2 of %5 in %6 s")
                             .arg(run.name())
                             .arg(attempt)
                             .arg(phaseName, why.isEmpty() ? QString() : QStringLiteral(": ") + why)
                             .arg(retries)
                             .arg(delayMs / 1000.0, 0, 'f', 1);
    if (m_mode == Mode::Live) {
        m_status[run.index()] =
            Terminal::printable(QStringLiteral("retry %1 of %2").arg(attempt).arg(retries));
        m_blockDirty = true;
    }
    // Not a failure yet: the device's result says how it ended.
    if (!m_brief && !m_quiet)
        line(text);
}

// Level 1 stops the run and level 2 aborts it. The JSON event always goes out; the text line is
// left out only when quiet.
void Reporter::interrupted(int level, int running)
{
    const QString text =
        level == 1
            ? QStringLiteral("interrupted: no further device starts; of the %1 running, those that have "
                             "changed nothing yet stop and the others finish their work (interrupt "
                             "again to abort them)")
                  .arg(running)
            : QStringLiteral("interrupted again: aborting the %1 running device(s)").arg(running);
    if (m_mode == Mode::Json) {
        QJsonObject f;
        f.insert("level", level);
        f.insert("action", level == 1 ? QLatin1String("stop") : QLatin1String("abort"));
        f.insert("running", running);
        json(nullptr, "interrupt", f);
    } else if (!m_quiet) {
        line(text);
    }
}

// The reason is kept for the summary. The stop is reported even when quiet, because it explains
// the devices that never start.
void Reporter::rolloutStopped(const QString& reason, int left)
{
    m_stopReason = reason;
    if (m_mode == Mode::Json) {
        QJsonObject f;
        f.insert("reason", reason);
        f.insert("notStarted", left);
        json(nullptr, "rollout-stopped", f);
    } else {
        line(QStringLiteral("rollout stopped: %1; %2 device(s) will not be started").arg(reason).arg(left));
    }
}

// Returns one of three shapes. A skipped success gives only its detail. A success gives "done",
// plus the bytes written and the after-reset check when present. A failure gives its phase,
// message, detail and reason.
QString Reporter::resultText(const DeviceRun& run) const
{
    const DeviceRun::Result& r = run.result();
    if (r.ok && r.skipped)
        return QStringLiteral("%1: %2").arg(run.name(), r.detail);
    if (r.ok) {
        QString text = r.detail.isEmpty() ? QStringLiteral("%1: done").arg(run.name())
                                          : QStringLiteral("%1: done (%2)").arg(run.name(), r.detail);
        if (!r.sha256.isEmpty())
            text += QStringLiteral("\n    wrote %1 bytes into %2, SHA-256 %3")
                        .arg(r.imageSize)
                        .arg(areaName(r.writtenArea), r.sha256);
        // Only after a program area was written (not in a dry run, which wrote nothing).
        if (r.runsAfterReset != 0 && (r.writtenArea == 1 || r.writtenArea == 2) &&
            r.runsAfterReset != r.writtenArea)
            text +=
                QStringLiteral("\n    note: program area %1 is designated to run, not %2 (the area written)")
                    .arg(r.runsAfterReset)
                    .arg(areaName(r.writtenArea));
        if (r.verification) {
            const Verification& v = *r.verification;
            text +=
                QStringLiteral("\n    after the reset: %1 holds %2%3; designated %4, running %5 %6")
                    .arg(areaName(v.writtenArea), quoted(v.writtenText),
                         v.announced.isEmpty() ? QStringLiteral(" (no version announced)")
                                               : QStringLiteral(" (announced %1)").arg(quoted(v.announced)))
                    .arg(v.designated)
                    .arg(v.running)
                    .arg(quoted(v.runningText));
        }
        return text;
    }
    // With a message and a detail the result is ": m (d)"; with a detail alone it is ": d".
    QString text =
        QStringLiteral("%1: FAILED in %2").arg(run.name(), QLatin1String(DeviceRun::phaseName(r.phase)));
    if (!r.message.isEmpty())
        text += QLatin1String(": ") + r.message;
    if (!r.detail.isEmpty())
        text += (r.message.isEmpty() ? QLatin1String(": ") : QLatin1String(" (")) + r.detail +
                (r.message.isEmpty() ? QLatin1String("") : QLatin1String(")"));
    // Adds the reason's word and explanation in brackets, for example " [connect-refused: the
    // device's port refused the connection]".
    if (r.reason != Reason::None)
        text +=
            QStringLiteral(" [%1: %2]")
                .arg(QLatin1String(Reasons::code(r.reason)), QLatin1String(Reasons::explanation(r.reason)));
    return text;
}

// m_done and m_failed feed the Live footer. When quiet, only failures get a line.
void Reporter::finished(const DeviceRun& run)
{
    ++m_done;
    if (!run.result().ok)
        ++m_failed;
    if (m_mode == Mode::Json) {
        json(&run, "result", ResultJson::result(run));
        return;
    }
    if (m_quiet && run.result().ok)
        return;
    line(m_brief ? briefText(run) : resultText(run));
}

// One line whatever the device said: its table, or why it failed with the reason's word.
QString Reporter::briefText(const DeviceRun& run) const
{
    // Failures end in the reason's word, or "failed" when there is no reason, so a script can
    // match every failed line the same way.
    const DeviceRun::Result& r = run.result();
    // CRLF is replaced before a lone LF; replacing LF first would leave a bare CR that returns the
    // cursor inside the single line.
    auto flat = [](QString t) {
        return t.replace(QLatin1String("\r\n"), QLatin1String(" "))
            .replace(QLatin1Char('\n'), QLatin1Char(' '));
    };
    if (!r.ok) {
        QString text = QStringLiteral("%1: FAILED in %2 [%3]")
                           .arg(run.name(), QLatin1String(DeviceRun::phaseName(r.phase)),
                                r.reason != Reason::None ? QLatin1String(Reasons::code(r.reason))
                                                         : QLatin1String("failed"));
        QString why = r.message;
        if (!r.detail.isEmpty())
            why += why.isEmpty() ? r.detail : QStringLiteral(" (") + r.detail + QLatin1Char(')');
        if (!why.isEmpty())
            text += QLatin1String(": ") + why;
        return flat(text);
    }
    // Info ends with its table; a device without one (none came) still gets its line.
    const QString table = m_briefTable.value(run.index());
    return flat(table.isEmpty() ? QStringLiteral("%1: done").arg(run.name()) : table);
}

// The percentage is capped at 100, and the time is at least 1 ms so the rate never divides by
// zero. For example, 524288 of 2097152 bytes sent in 4 s gives 25%, a rate of 128.0 KiB/s, and 12
// s left, shown as "0:12"; the +0.5 rounds to the nearest second.
QString Reporter::progressText(const DeviceRun& run, qint64 nowMs) const
{
    const qint64 sent = run.bytesSent();
    const qint64 total = run.bytesTotal();
    const int pct = total > 0 ? int(std::min<qint64>(100, sent * 100 / total)) : 0;
    const double seconds = std::max<qint64>(1, nowMs - run.transferStartMs()) / 1000.0;
    const double rate = sent / seconds;
    QString text = QStringLiteral("%1: transfer %2% %3/%4")
                       .arg(run.name())
                       .arg(pct, 3)
                       .arg(bytesText(sent), bytesText(total));
    if (sent > 0) {
        text += QStringLiteral(" %1/s").arg(bytesText(qint64(rate)));
        if (rate > 0 && total > sent)
            text += QStringLiteral(" %1 left").arg(durationText(qint64((total - sent) / rate + 0.5)));
    }
    return text;
}

// Json mode gives each transferring device a progress event at most once a second, and only after
// its byte count changed; a negative lastJsonMs lets the first event through at once.
void Reporter::tick(qint64 nowMs)
{
    switch (m_mode) {
    case Mode::Json:
        for (DeviceRun* run : m_devices) {
            if (run->phase() != DeviceRun::Phase::Transfer)
                continue;
            Progress& p = m_progress[run->index()];
            if (run->bytesSent() == p.lastSent || (p.lastJsonMs >= 0 && nowMs - p.lastJsonMs < 1000))
                continue;
            p.lastJsonMs = nowMs;
            p.lastSent = run->bytesSent();
            const double seconds = std::max<qint64>(1, nowMs - run->transferStartMs()) / 1000.0;
            QJsonObject f;
            f.insert("sent", run->bytesSent());
            f.insert("total", run->bytesTotal());
            f.insert("percent",
                     run->bytesTotal() > 0 ? double(run->bytesSent()) * 100 / run->bytesTotal() : 0.0);
            f.insert("rate", double(run->bytesSent()) / seconds);
            json(run, "progress", f);
        }
        return;
    // Plain mode prints a line only when the sent share moves into a new tenth, so a transfer
    // gives at most one line per tenth however often tick() runs.
    case Mode::Plain:
        for (DeviceRun* run : m_devices) {
            if (m_quiet || run->phase() != DeviceRun::Phase::Transfer || run->bytesTotal() <= 0)
                continue;
            Progress& p = m_progress[run->index()];
            const int tenth = int(std::min<qint64>(10, run->bytesSent() * 10 / run->bytesTotal()));
            if (tenth == p.lastTenth)
                continue;
            p.lastTenth = tenth;
            line(progressText(*run, nowMs));
        }
        return;
    // Live mode redraws whenever any device is transferring, so its rate and time left refresh
    // each tick; otherwise it redraws only after a change marked the block.
    case Mode::Live:
        for (DeviceRun* run : m_devices) {
            if (run->phase() == DeviceRun::Phase::Transfer) {
                m_blockDirty = true;
                break;
            }
        }
        if (m_blockDirty) {
            clearBlock();
            drawBlock();
            flush();
        }
        return;
    }
}

// "\r" goes to column 0, ESC[nA moves up n lines, and ESC[J erases to the end of the screen. This
// works only because m_blockLines matches the lines the last drawBlock() wrote, each ending in a
// newline and none wrapped.
void Reporter::clearBlock()
{
    if (m_blockLines <= 0)
        return;
    write("\r\x1b[" + QByteArray::number(m_blockLines) + "A\x1b[J");
    m_blockLines = 0;
}

// Devices that are waiting or done are left out. With 24 rows (also used when the size is unknown)
// there is room for 22 device lines. running still counts devices beyond that room, so the
// footer's count stays right; the footer appears only for more than one device.
void Reporter::drawBlock()
{
    m_blockDirty = false;
    const qint64 now = DeviceRun::clockMs();
    const int rows = Terminal::rows(::fileno(m_out));
    const int room = std::max(1, (rows > 0 ? rows : 24) - 2);
    // Each line is cut to the width, never wrapped: the block is moved over by its line count. The last
    // column stays free, as some terminals wrap as soon as it is written.
    const int columns = Terminal::columns(::fileno(m_out));
    auto fit = [columns](const QString& l) { return columns > 1 ? Terminal::cut(l, columns - 1) : l; };
    QString text;
    int lines = 0;
    int running = 0;
    for (DeviceRun* run : m_devices) {
        const DeviceRun::Phase ph = run->phase();
        if (ph == DeviceRun::Phase::Waiting || ph == DeviceRun::Phase::Done)
            continue;
        ++running;
        if (lines >= room)
            continue;
        if (ph == DeviceRun::Phase::Transfer)
            text += fit(progressText(*run, now));
        else
            text +=
                fit(QStringLiteral("%1: %2  %3")
                        .arg(run->name(), QLatin1String(DeviceRun::phaseName(ph)), m_status[run->index()]));
        text += QLatin1Char('\n');
        ++lines;
    }
    if (m_devices.size() > 1) {
        text += fit(QStringLiteral("[%1/%2 done, %3 failed, %4 running]")
                        .arg(m_done)
                        .arg(m_devices.size())
                        .arg(m_failed)
                        .arg(running)) +
                QLatin1Char('\n');
        ++lines;
    }
    write(Terminal::encode(text));
    m_blockLines = lines;
}

// failed is what is left after the not-started and ok devices: 10 devices with 3 not started and 5
// ok give 2 failed. A skipped device is counted in ok, and a started device that was stopped or
// aborted without success counts as failed.
Reporter::Counts Reporter::count() const
{
    Counts c;
    c.total = int(m_devices.size());
    for (DeviceRun* run : m_devices) {
        const DeviceRun::Result& r = run->result();
        if (!run->started()) {
            ++c.notStarted;
            continue;
        }
        c.ok += r.ok ? 1 : 0;
        c.skipped += r.skipped ? 1 : 0;
        c.stopped += r.interrupt == DeviceRun::Interrupt::Stopped ? 1 : 0;
        c.aborted += r.interrupt == DeviceRun::Interrupt::Aborted ? 1 : 0;
    }
    c.failed = c.total - c.notStarted - c.ok;
    return c;
}

// An abort outranks an interrupt, which outranks a device failure. An interrupt matters only if it
// left devices not started or stopped. A lost output or a lost record can only raise codes below
// kExitInterrupted.
int Reporter::summary(qint64 elapsedMs, int interruptLevel)
{
    const Counts c = count();
    // What happened, in one number: an abort cut work short; an interrupt left devices undone.
    int code = c.failed == 0 ? CliOptions::kExitOk : CliOptions::kExitDeviceFailed;
    if (c.aborted > 0)
        code = CliOptions::kExitAborted;
    else if (interruptLevel > 0 && (c.notStarted > 0 || c.stopped > 0))
        code = CliOptions::kExitInterrupted;
    // A run whose output was lost is not a success, whatever the devices did; an interrupt's code says
    // more and stays.
    if (m_outFailed && code == CliOptions::kExitOk)
        code = CliOptions::kExitDeviceFailed;
    // So is a run whose records were lost.
    if (code < CliOptions::kExitInterrupted)
        code = std::max(code, m_recordExitCode);
    // Switching to Plain means later line() calls neither erase nor redraw a block.
    if (m_mode == Mode::Live) {
        clearBlock();
        m_mode = Mode::Plain; // nothing live after the summary
    }
    if (m_mode == Mode::Json)
        jsonSummary(c, elapsedMs, interruptLevel, code);
    else
        line(plainSummaryText(c, elapsedMs, interruptLevel));
    // When out has failed, the same summary and the exit code are written to err so they are not
    // lost.
    if (m_outFailed && m_err != m_out) {
        const QByteArray text = Terminal::encode(
            QStringLiteral("qb47ldx-cli: the output failed (%1), so the summary is here:\n%2\nexit code %3\n")
                .arg(m_outError, plainSummaryText(c, elapsedMs, interruptLevel))
                .arg(code));
        std::fwrite(text.constData(), 1, size_t(text.size()), m_err);
        std::fflush(m_err);
    }
    return code;
}

// Keeps the highest exit code asked for; summary() applies it.
void Reporter::recordFailed(const QString& text, int exitCode)
{
    m_recordErrors.append(text);
    m_recordExitCode = std::max(m_recordExitCode, exitCode);
}

// "failures" lists only devices that started and did not succeed; a failure with no reason has an
// empty "reason". "rolloutStopped" is false or the stop's reason.
void Reporter::jsonSummary(const Counts& c, qint64 elapsedMs, int interruptLevel, int code)
{
    QJsonArray failures;
    for (DeviceRun* run : m_devices) {
        const DeviceRun::Result& r = run->result();
        if (r.ok || !run->started())
            continue;
        QJsonObject o;
        o.insert("device", run->name());
        o.insert("phase", QLatin1String(DeviceRun::phaseName(r.phase)));
        o.insert("message", r.message);
        o.insert("detail", r.detail);
        o.insert("reason", QLatin1String(Reasons::code(r.reason)));
        failures.append(o);
    }
    QJsonObject f;
    f.insert("command", QLatin1String(CliOptions::commandName(m_command)));
    f.insert("devices", c.total);
    f.insert("succeeded", c.ok);
    f.insert("skipped", c.skipped);
    f.insert("failed", c.failed);
    f.insert("notStarted", c.notStarted);
    f.insert("schema", ResultJson::kSchema);
    f.insert("interrupted", interruptLevel > 0);
    if (interruptLevel > 0)
        f.insert("interruption", interruptLevel == 1 ? QLatin1String("stop") : QLatin1String("abort"));
    f.insert("exitCode", code);
    f.insert("elapsed", double(elapsedMs) / 1000.0);
    f.insert("failures", failures);
    if (!m_recordErrors.isEmpty())
        f.insert("recordErrors", QJsonArray::fromStringList(m_recordErrors));
    f.insert("rolloutStopped", m_stopReason.isEmpty() ? QJsonValue(false) : QJsonValue(m_stopReason));
    json(nullptr, "summary", f);
}

// For 3 devices with 2 succeeded in 12345 ms this gives "...: 3 devices, 2 succeeded, 1 failed
// (12.3 s)".
QString Reporter::plainSummaryText(const Counts& c, qint64 elapsedMs, int interruptLevel) const
{
    QString text = QStringLiteral("%1: %2 device%3, %4 succeeded, %5 failed (%6 s)")
                       .arg(QLatin1String(CliOptions::commandName(m_command)))
                       .arg(c.total)
                       .arg(c.total == 1 ? QLatin1String("") : QLatin1String("s"))
                       .arg(c.ok)
                       .arg(c.failed)
                       .arg(double(elapsedMs) / 1000.0, 0, 'f', 1);
    if (c.skipped > 0)
        text += QStringLiteral("; %1 skipped, already current").arg(c.skipped);
    // An interrupt's note takes the place of a rollout stop's note, and both report how many
    // devices never started.
    if (interruptLevel > 0)
        text += QStringLiteral("; interrupted%1, %2 not started")
                    .arg(interruptLevel > 1 ? QLatin1String(" twice") : QLatin1String(""))
                    .arg(c.notStarted);
    else if (!m_stopReason.isEmpty())
        text += QStringLiteral("; rollout stopped: %1, %2 not started").arg(m_stopReason).arg(c.notStarted);
    // Failed results are listed again only for more than one device; a single device's result line
    // already stands just above.
    if (c.failed > 0 && c.total > 1) {
        for (DeviceRun* run : m_devices) {
            if (run->started() && !run->result().ok)
                text += QLatin1String("\n  ") + resultText(*run);
        }
    }
    for (const QString& e : m_recordErrors)
        text += QLatin1String("\n  error: ") + e;
    return text;
}

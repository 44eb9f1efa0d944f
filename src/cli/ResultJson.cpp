/*
 * Builds the JSON objects that describe one device's run. result() gathers the whole record: the
 * device, its load port, the command, a one-word outcome, any interruption and failure reason, the
 * image that was sent, the designation it left, the area tables before and after, and the
 * verification. The helpers each build one part from the run's Result. Texts from the device are
 * decoded from CP932 before they go into the JSON.
 */
#include "cli/ResultJson.h"

#include "app/Cp932.h"
#include "cli/DeviceRun.h"

#include <QFileInfo>
#include <QJsonArray>

namespace {

// Index i names area i+1, matching the five entries areaTable() writes.
constexpr const char* kAreaNames[5] = {"program area 1", "program area 2", "SSH area", "SSL area",
                                       "HTML area"};

// `ok` is checked before the interrupt, so an ok run never reads "stopped" or "aborted". A run
// that is not ok and has Interrupt::None reads "failed".
QString resultWord(const DeviceRun::Result& r)
{
    if (r.ok)
        return r.skipped ? QStringLiteral("skipped") : QStringLiteral("ok");
    switch (r.interrupt) {
    case DeviceRun::Interrupt::Stopped:
        return QStringLiteral("stopped");
    case DeviceRun::Interrupt::Aborted:
        return QStringLiteral("aborted");
    case DeviceRun::Interrupt::None:
        break;
    }
    return QStringLiteral("failed");
}

// "complete" comes only from the result's own SHA-256, while "sha256" may come from the snapshot.
// A load that was cut short therefore has a hash but complete:false, and readers must check
// "complete".
QJsonObject imageJson(const DeviceRun& run)
{
    const DeviceRun::Result& r = run.result();
    // The run's copy of the file: the bytes every device of the run was given.
    const QString path = QFileInfo(r.imagePath).absoluteFilePath();
    QJsonObject image;
    image.insert("path", path);
    image.insert("size", r.imageSize);
    image.insert("area", r.writtenArea);
    QString sha = r.sha256;
    if (sha.isEmpty()) {
        // A load cut short still names the bytes it was sending.
        if (const auto snap = run.config().snapshots.value(path))
            sha = QString::fromLatin1(snap->sha256().toHex());
    }
    if (!sha.isEmpty())
        image.insert("sha256", sha);
    image.insert("sent", run.bytesSent());
    image.insert("complete", !r.sha256.isEmpty());
    return image;
}

QJsonObject verifyJson(const Verification& v)
{
    QJsonObject o;
    o.insert("area", v.writtenArea);
    o.insert("text", Cp932::decode(v.writtenText));
    if (!v.announced.isEmpty()) {
        o.insert("announced", Cp932::decode(v.announced));
        o.insert("matches", v.matches);
    }
    o.insert("designated", v.designated);
    o.insert("running", v.running);
    // runningText is written only when `running` is 1 or 2; any other value, such as 0, gets no
    // text.
    if (v.running == 1 || v.running == 2)
        o.insert("runningText", Cp932::decode(v.runningText));
    return o;
}

} // namespace

QJsonObject ResultJson::areaTable(const AreaTable& table)
{
    QJsonArray areas;
    for (int i = 0; i < 5; ++i) {
        QJsonObject a;
        a.insert("area", i + 1);
        a.insert("name", QLatin1String(kAreaNames[i]));
        // The exact text; an area the record does not carry has none.
        const std::optional<QByteArray>& t = table.texts[size_t(i)];
        a.insert("reported", t.has_value());
        if (t)
            a.insert("text", Cp932::decode(*t));
        // The per-area designated and running flags exist only for areas 1 and 2. The object-level
        // "designated" and "running" keep the raw numbers.
        if (i < 2) {
            a.insert("designated", table.active == i + 1);
            a.insert("running", table.running == i + 1);
        }
        areas.append(a);
    }
    QJsonObject o;
    o.insert("form", table.areas);
    o.insert("designated", table.active);
    o.insert("running", table.running);
    o.insert("areas", areas);
    // "short" and "length" appear only for a short table; a full table omits both keys.
    if (table.isShort) {
        o.insert("short", true);
        o.insert("length", table.length);
    }
    return o;
}

int ResultJson::loadPort(const DeviceRun& run)
{
    // The host's own load port wins over the run config's. If neither is set, or the text is not a
    // number, toInt() gives 0 and result() leaves "loadPort" out.
    const QString port =
        !run.host().loadPort.isEmpty() ? run.host().loadPort : run.config().loadPort.value_or(QString());
    return port.toInt();
}

QJsonObject ResultJson::result(const DeviceRun& run)
{
    const DeviceRun::Result& r = run.result();
    const RunConfig& config = run.config();
    QJsonObject f;
    f.insert("schema", kSchema);
    f.insert("device", run.name());
    if (const int port = loadPort(run))
        f.insert("loadPort", port);
    f.insert("command", QLatin1String(CliOptions::commandName(config.command)));
    f.insert("result", resultWord(r));
    f.insert("ok", r.ok);
    f.insert("skipped", r.skipped);
    f.insert("phase", QLatin1String(DeviceRun::phaseName(r.phase)));
    f.insert("attempts", run.attempts());
    f.insert("interrupted", r.interrupt != DeviceRun::Interrupt::None);
    if (r.interrupt != DeviceRun::Interrupt::None)
        f.insert("interruption", r.interrupt == DeviceRun::Interrupt::Aborted ? QLatin1String("abort")
                                                                              : QLatin1String("stop"));
    if (!r.message.isEmpty())
        f.insert("message", r.message);
    if (!r.detail.isEmpty())
        f.insert("detail", r.detail);
    // The reason code and its text are written only for a failure that carries a reason; a success
    // never has them.
    if (!r.ok && r.reason != Reason::None) {
        f.insert("reason", QLatin1String(Reasons::code(r.reason)));
        f.insert("reasonText", QLatin1String(Reasons::explanation(r.reason)));
    }
    // "designate" is the area the activate command was asked for, so other commands never carry
    // it.
    if (config.command == CliOptions::Command::Activate)
        f.insert("designate", config.area);
    if (!r.imagePath.isEmpty()) {
        f.insert("image", imageJson(run));
        // Once a load began, how it ended settles what the device is designated to run.
        f.insert("designation", QLatin1String(designationName(r.designation)));
        f.insert("designatedArea", r.designationArea);
        // Only a whole load is followed by the reset that makes the designated area run.
        if (!r.sha256.isEmpty() && r.runsAfterReset != 0 && r.runsAfterReset != r.writtenArea) {
            f.insert("runsAfterReset", r.runsAfterReset);
            f.insert("writtenAreaRuns", false);
        }
    }
    // "before" and "after" appear only when the run read that table.
    if (run.tableBefore())
        f.insert("before", areaTable(*run.tableBefore()));
    if (const std::optional<AreaTable> after = run.tableAfter())
        f.insert("after", areaTable(*after));
    // "verify" appears only when the result holds a Verification.
    if (r.verification)
        f.insert("verify", verifyJson(*r.verification));
    return f;
}

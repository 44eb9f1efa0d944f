#pragma once

// The device simulator and qb47ldx-cli as child processes of a test.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

#include "SimProcess.h"

namespace CliHarness {

constexpr int kWait = 10000;

// A simulator process (ports below 32768, which the address field can name).
class Sim : public SimProcess
{
public:
    bool start(const QStringList& args, int devices = 1)
    {
        return SimProcess::start(QStringLiteral(QB_DEVSIM_PATH), args, devices);
    }
    // "127.0.0.1:<utility port>", as the window's address field takes it.
    QString host(int i = 0) const { return QStringLiteral("127.0.0.1:%1").arg(utility(i)); }
};

// Listens on a free loopback port the address field can name (below 32768); 0 when none was found.
inline quint16 listenLow(QTcpServer* server)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(12000));
        if (server->listen(QHostAddress::LocalHost, port))
            return port;
    }
    return 0;
}

// The events of the simulator's JSON-lines log, in order.
inline QList<QJsonObject> readLog(const QString& path)
{
    QList<QJsonObject> events;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return events;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            events.append(QJsonDocument::fromJson(line).object());
    }
    return events;
}

inline QStringList eventNames(const QList<QJsonObject>& events, int device = -2, const QString& port = {})
{
    QStringList names;
    for (const QJsonObject& e : events) {
        if ((device == -2 || e.value("dev").toInt() == device) &&
            (port.isEmpty() || e.value("port").toString() == port))
            names.append(e.value("event").toString());
    }
    return names;
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// One run of qb47ldx-cli.
struct Run
{
    int exitCode = -1;
    bool crashed = false;
    QByteArray out;
    QByteArray err;
    qint64 elapsedMs = 0;

    QString outText() const { return QString::fromUtf8(out); }
    QString errText() const { return QString::fromUtf8(err); }
    // stdout of a --json run, one object per line; an unparsable line gives an empty object.
    QList<QJsonObject> jsonLines() const
    {
        QList<QJsonObject> objects;
        for (const QByteArray& line : out.split('\n')) {
            if (line.isEmpty())
                continue;
            QJsonParseError e{};
            const QJsonDocument d = QJsonDocument::fromJson(line, &e);
            objects.append(e.error == QJsonParseError::NoError && d.isObject() ? d.object() : QJsonObject());
        }
        return objects;
    }
};

// Every event of that name among a --json run's lines, in order.
inline QList<QJsonObject> events(const QList<QJsonObject>& lines, const QString& name)
{
    QList<QJsonObject> found;
    for (const QJsonObject& o : lines) {
        if (o.value("event").toString() == name)
            found.append(o);
    }
    return found;
}

// Lower-case hex, as the tool and the simulator write it.
inline QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The last event of that name in a --json run's output; empty when there is none.
inline QJsonObject lastEvent(const Run& r, const QString& name)
{
    QJsonObject found;
    for (const QJsonObject& o : r.jsonLines())
        if (o.value("event") == name)
            found = o;
    return found;
}

// An image whose first line ("QB47VER:A|B") gives its area the texts A and B on the simulated device.
inline QByteArray versionedImage(const QByteArray& version, int size, char seed)
{
    QByteArray b = "QB47VER:" + version + "\n";
    while (b.size() < size)
        b.append(char(b.size() * 29 + seed));
    return b;
}

// The data folder of the runs a test makes (their default history file), removed with the test.
inline QString dataHome()
{
    static QTemporaryDir dir;
    return dir.path();
}

inline Run runCli(const QStringList& args, const QString& workingDir, int timeoutMs = 120000,
                  const QStringList& environment = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QB47LDX_PASSWORD", "password");
    env.insert("LC_ALL", "C.UTF-8");
    env.insert("XDG_DATA_HOME", dataHome());
    for (const QString& kv : environment)
        env.insert(kv.section('=', 0, 0), kv.section('=', 1));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(workingDir);
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral(QB_CLI_PATH), args);
    Run r;
    if (!p.waitForStarted(kWait))
        return r;
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(kWait);
        r.crashed = true;
    }
    r.elapsedMs = t.elapsed();
    r.crashed = r.crashed || p.exitStatus() != QProcess::NormalExit;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

} // namespace CliHarness

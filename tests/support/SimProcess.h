#pragma once

// The device simulator as a child process of a test; its ports are read from its "ready" lines.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>

class SimProcess
{
public:
    static constexpr int kWait = 10000;

    ~SimProcess() { stop(); }

    // Starts qb47ldx-devsim with the given arguments. The loader's address field takes utility ports
    // up to 32767 only, below the system's ephemeral range, so the ports are picked at random there and
    // another pair is tried when one is taken.
    bool start(const QString& program, const QStringList& args, int devices = 1)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int base = 20000 + QRandomGenerator::global()->bounded(12000 - 2 * devices);
            if (startAt(program, args, devices, base, base + devices))
                return true;
            stop();
            m_utility.clear();
            m_load.clear();
        }
        return false;
    }

    bool startAt(const QString& program, const QStringList& args, int devices, int utilityPort, int loadPort)
    {
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        m_proc.setReadChannel(QProcess::StandardOutput);
        m_proc.start(program, QStringList{"--utility-port", QString::number(utilityPort), "--load-port",
                                          QString::number(loadPort)} +
                                  args);
        if (!m_proc.waitForStarted(kWait))
            return false;
        QDeadlineTimer deadline(kWait);
        while (m_utility.size() < devices) {
            if (!m_proc.canReadLine() && !m_proc.waitForReadyRead(int(deadline.remainingTime())))
                break; // exited (port taken) or silent
            while (m_proc.canReadLine()) {
                const QList<QByteArray> f = m_proc.readLine().trimmed().split(' ');
                if (f.size() == 3 && f[0] == "ready" && f[1].startsWith("utility=") &&
                    f[2].startsWith("load=")) {
                    m_utility.append(quint16(f[1].mid(8).toUInt()));
                    m_load.append(quint16(f[2].mid(5).toUInt()));
                }
            }
        }
        if (m_utility.size() != devices)
            qWarning() << "simulator did not start:" << m_proc.readAllStandardError();
        return m_utility.size() == devices;
    }

    // Ends the process as a user does (SIGTERM); true when it stopped cleanly.
    bool stop()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return m_proc.exitStatus() == QProcess::NormalExit && m_proc.exitCode() == 0;
        m_proc.terminate();
        if (!m_proc.waitForFinished(kWait)) {
            m_proc.kill();
            m_proc.waitForFinished(kWait);
            return false;
        }
        return m_proc.exitStatus() == QProcess::NormalExit && m_proc.exitCode() == 0;
    }

    QProcess& process() { return m_proc; }
    quint16 utility(int i = 0) const { return m_utility.value(i); }
    quint16 load(int i = 0) const { return m_load.value(i); }

    // The events of a JSON-lines log, in order.
    static QList<QJsonObject> readLog(const QString& path)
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

private:
    QProcess m_proc;
    QList<quint16> m_utility;
    QList<quint16> m_load;
};

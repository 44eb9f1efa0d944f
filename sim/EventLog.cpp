/*
 * Appends one compact JSON object per line to a file opened in append mode, adding time, device,
 * port and event to the caller's fields. A line is flushed at once, or, when the caller defers it,
 * by a 100 ms single-shot timer. Until open succeeds, write does nothing.
 */
#include "EventLog.h"

#include <QJsonDocument>

EventLog::EventLog()
{
    m_clock.start();
    m_flushSoon.setSingleShot(true);
    m_flushSoon.setInterval(100);
    QObject::connect(&m_flushSoon, &QTimer::timeout, [this] { flush(); });
}

bool EventLog::open(const QString& path, QString* error)
{
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = "cannot open log " + path + ": " + m_file.errorString();
        return false;
    }
    return true;
}

void EventLog::write(int device, const char* port, const char* event, QJsonObject fields, bool flushNow)
{
    if (!m_file.isOpen())
        return;
    // These keys are inserted after the caller's fields, so a caller field with the same name is
    // overwritten.
    fields.insert("t", m_clock.elapsed());
    fields.insert("dev", device);
    fields.insert("port", QLatin1String(port));
    fields.insert("event", QLatin1String(event));
    QByteArray line = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    line.append('\n');
    m_file.write(line);
    if (flushNow)
        flush();
    else if (!m_flushSoon.isActive())
        m_flushSoon.start();
}

void EventLog::flush()
{
    m_flushSoon.stop();
    if (m_file.isOpen())
        m_file.flush();
}

#pragma once

// JSON-lines record of what the simulated devices received, checked and sent. One object per line with
// "t" (milliseconds since start), "dev" (device index), "port" ("utility", "load" or "sim") and "event".

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QString>
#include <QTimer>

class EventLog
{
public:
    EventLog();
    bool open(const QString& path, QString* error);
    bool isOpen() const { return m_file.isOpen(); }

    // `flushNow` false lets frequent lines (frames) wait in the buffer; every other line is flushed so a
    // reader sees it at once.
    void write(int device, const char* port, const char* event, QJsonObject fields = {},
               bool flushNow = true);
    void flush();

private:
    QFile m_file;
    QElapsedTimer m_clock;
    QTimer m_flushSoon; // buffered lines reach the file within a moment even when no other line follows
};

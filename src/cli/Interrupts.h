#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QSocketNotifier;

// SIGINT, SIGTERM and SIGHUP as events of the loop (a SIGHUP ignored at start, as under nohup, stays
// ignored). The handler only writes a byte into a pipe whose read end
// a notifier watches (the self-pipe trick); everything else runs on the event thread, between events.
// From the second signal on the default action is back, so a third one ends the program at once. Signals
// within a quarter of a second of the one counted are the same interrupt passed on twice.
class Interrupts : public QObject
{
    Q_OBJECT
public:
    explicit Interrupts(QObject* parent = nullptr);
    ~Interrupts() override;

    bool install(QString* error);

signals:
    // `count`: 1 for the first signal, 2 for the second.
    void interrupted(int count);

private:
    void onReadable();

    std::unique_ptr<QSocketNotifier> m_notifier;
    int m_count = 0;
    qint64 m_lastMs = 0;
};

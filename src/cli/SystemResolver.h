#pragma once

#include <QObject>
#include <QString>
#include <functional>

// Host names for a run without a DNS server of our own: the system's resolver (/etc/hosts, the
// name services and servers the machine is set up with), as every other program here resolves them.
// Qt runs the blocking lookup on its own thread pool and hands the answer back to this object's
// thread; nothing of ours runs anywhere else.
class SystemResolver : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        QString address;       // dotted IPv4; empty when the lookup failed
        bool notFound = false; // the name does not exist, or has no IPv4 address
        QString error;         // the resolver's text when it failed
    };

    explicit SystemResolver(QObject* parent = nullptr);
    // An outstanding lookup is dropped: its answer is never reported.
    ~SystemResolver() override;

    // Starts a lookup; `done` runs later on this thread, never inside this call.
    void lookup(const QString& name, std::function<void(const Answer&)> done);
    void cancel();
    bool isPending() const { return m_id >= 0; }

private:
    int m_id = -1;
};

#pragma once

// --fault: one of the device's messages closed instead, withheld, replaced by garbage, or stretched past
// the loader's 1,030-byte receive buffer.

#include "SimOptions.h"

#include <QByteArray>
#include <QJsonObject>
#include <QRandomGenerator>

namespace MessageFault {

constexpr int kLongSize = 1100;

// Same bytes on every run, so a test can recognise them; never a valid message or "OK".
inline QByteArray garbage()
{
    QRandomGenerator g(47);
    QByteArray out(97, '\0');
    for (char& c : out)
        c = char(g.bounded(256));
    out[0] = char(0xA5);
    return out;
}

enum class Action
{
    Send,   // send *message (as it was, or as the fault changed it)
    Silent, // send nothing
    Close,  // close the connection instead
};

inline Action apply(SimOptions::FaultKind kind, QByteArray* message, QJsonObject* log)
{
    switch (kind) {
    case SimOptions::FaultKind::None:
        return Action::Send;
    case SimOptions::FaultKind::Close:
        log->insert("fault", QLatin1String("close"));
        return Action::Close;
    case SimOptions::FaultKind::Silent:
        log->insert("fault", QLatin1String("silent"));
        return Action::Silent;
    case SimOptions::FaultKind::Garbage:
        *message = garbage();
        log->insert("fault", QLatin1String("garbage"));
        return Action::Send;
    case SimOptions::FaultKind::Long:
        if (message->size() < kLongSize)
            message->append(QByteArray(kLongSize - message->size(), '\0'));
        log->insert("fault", QLatin1String("long"));
        return Action::Send;
    }
    return Action::Send;
}

} // namespace MessageFault

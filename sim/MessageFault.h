#pragma once

// --fault at a message the device sends: the message spoilt, replaced by garbage, stretched past the
// loader's 1,030-byte receive buffer, withheld, or the connection closed instead.

#include "FaultTable.h"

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

// What the faults at one point do to the message about to go out: first what changes it (complement,
// short, extra, garbage, cut:N, pad:N, long, in that order), then whether it goes at all (close before
// silent). complementByte: the byte a Complement spoils (the challenge's check byte).
inline Action apply(const FaultsAt& faults, QByteArray* message, QJsonObject* log, int complementByte = 0)
{
    if (faults.empty())
        return Action::Send;
    const auto mark = [log](const char* name) { log->insert("fault", QLatin1String(name)); };
    if (faults.has(FaultKind::Complement) && complementByte < message->size()) {
        (*message)[complementByte] = char((*message)[complementByte] ^ 0x01);
        mark("complement");
    }
    if (faults.has(FaultKind::Short)) {
        message->chop(1);
        mark("short");
    }
    if (faults.has(FaultKind::Extra)) {
        message->append('\0');
        mark("long"); // the word --broken-utility-challenge has always logged
    }
    if (faults.has(FaultKind::Garbage)) {
        *message = garbage();
        mark("garbage");
    }
    if (faults.cutTo > 0 && faults.cutTo < message->size()) {
        message->truncate(faults.cutTo);
        mark("cut");
    }
    if (faults.padTo > message->size()) {
        message->append(QByteArray(faults.padTo - message->size(), '\0'));
        log->insert("padded", true);
    }
    if (faults.has(FaultKind::Long)) {
        if (message->size() < kLongSize)
            message->append(QByteArray(kLongSize - message->size(), '\0'));
        mark("long");
    }
    if (faults.has(FaultKind::Close)) {
        mark("close");
        return Action::Close;
    }
    if (faults.has(FaultKind::Silent)) {
        mark("silent");
        return Action::Silent;
    }
    return Action::Send;
}

} // namespace MessageFault

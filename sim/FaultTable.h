#pragma once

// The simulator's one vocabulary of faults: at POINT (one of the device's messages, or a loader's message
// as it arrives) do KIND. Every fault option of the command line ends up here as POINT=KIND.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

enum class FaultPoint
{
    Challenge,     // the utility challenge
    Result,        // the login result
    LoadChallenge, // the load-port challenge
    Record,        // the record after the digest
    Start,         // the "OK" to the load start
    Frame,         // the "OK" to frame K
    End,           // the record after the end marker
    Reset,         // after the CPU reset (normally: the connection closes)
    Area,          // the record after an area change
    OnStart,       // the start command as it arrives, before the device takes it
    OnFrame,       // frame K as it arrives, before the device takes it
};

enum class FaultKind
{
    Close,         // close the connection instead
    Silent,        // send nothing, keep the connection
    Garbage,       // 97 fixed garbage bytes instead
    Long,          // the message padded with zero bytes to 1,100 bytes
    Pad,           // the message padded with zero bytes to N bytes
    Complement,    // a challenge's check byte wrong
    Short,         // a challenge one byte short
    Extra,         // a challenge one byte long
    PasswordWrong, // the login answered "password wrong" whatever the record
    KeyWrong,      // ... "key wrong"
    NoAccess,      // ... "no access right"
    Ng,            // "NG" to the start command or a frame; the load is dropped
    Cut,           // the message cut to its first N bytes
};

// What is to happen at one point: each kind at most once, combined in a fixed order (see MessageFault).
struct FaultsAt
{
    unsigned kinds = 0;
    int padTo = 0; // for Pad
    int cutTo = 0; // for Cut
    bool has(FaultKind k) const { return (kinds & bit(k)) != 0; }
    bool empty() const { return kinds == 0; }
    static constexpr unsigned bit(FaultKind k) { return 1u << unsigned(k); }
};

class FaultTable
{
public:
    static constexpr int kMaxFrame = 1 << 30;

    // POINT=KIND as --fault takes it. False with *error set when it is not in the vocabulary.
    bool add(const QString& spec, QString* error);
    // What to do at point (for Frame and OnFrame: at frame number frame).
    FaultsAt at(FaultPoint point, qint64 frame = 0) const;
    bool any(FaultPoint point) const { return (m_points & (1u << unsigned(point))) != 0; }
    bool empty() const { return m_entries.empty(); }

    // The words of the vocabulary, for messages and help.
    static QStringList pointNames();
    static QStringList kindNames();

private:
    struct Entry
    {
        FaultPoint point;
        FaultKind kind;
        int frame = 0;
        int padTo = 0;
    };
    std::vector<Entry> m_entries;
    unsigned m_points = 0;
};

/*
 * Parses "--fault" specs of the form POINT=KIND into entries and answers which faults apply at a
 * point. The kPoints and kKinds tables map each word to its enum and say whether the word carries
 * a number, and each point has a mask of the kinds it allows. add checks a spec against these
 * tables and records a bit per point in m_points. at() gathers the matching entries into a
 * FaultsAt holding a kind bitmask plus pad and cut sizes.
 */
#include "FaultTable.h"

#include <array>

namespace {

constexpr unsigned kMessageKinds = FaultsAt::bit(FaultKind::Close) | FaultsAt::bit(FaultKind::Silent) |
                                   FaultsAt::bit(FaultKind::Garbage) | FaultsAt::bit(FaultKind::Long) |
                                   FaultsAt::bit(FaultKind::Pad) | FaultsAt::bit(FaultKind::Cut);
// A challenge allows the message kinds plus complement, short and extra.
constexpr unsigned kChallengeKinds = kMessageKinds | FaultsAt::bit(FaultKind::Complement) |
                                     FaultsAt::bit(FaultKind::Short) | FaultsAt::bit(FaultKind::Extra);
// A result allows the message kinds plus the three refusal outcomes.
constexpr unsigned kResultKinds = kMessageKinds | FaultsAt::bit(FaultKind::PasswordWrong) |
                                  FaultsAt::bit(FaultKind::KeyWrong) | FaultsAt::bit(FaultKind::NoAccess);
// A message the device has not taken yet: it can only drop it, ignore it or refuse it.
constexpr unsigned kArrivalKinds =
    FaultsAt::bit(FaultKind::Close) | FaultsAt::bit(FaultKind::Silent) | FaultsAt::bit(FaultKind::Ng);

struct PointName
{
    const char* name;
    FaultPoint point;
    // A framed point word must carry a frame number, as "frame:3".
    bool framed; // name:K
    unsigned kinds;
};
constexpr std::array<PointName, 11> kPoints{{
    {"challenge", FaultPoint::Challenge, false, kChallengeKinds},
    {"result", FaultPoint::Result, false, kResultKinds},
    {"load-challenge", FaultPoint::LoadChallenge, false, kChallengeKinds},
    {"record", FaultPoint::Record, false, kMessageKinds},
    {"start", FaultPoint::Start, false, kMessageKinds},
    {"frame", FaultPoint::Frame, true, kMessageKinds},
    {"end", FaultPoint::End, false, kMessageKinds},
    {"reset", FaultPoint::Reset, false, kMessageKinds},
    {"area", FaultPoint::Area, false, kMessageKinds},
    {"on-start", FaultPoint::OnStart, false, kArrivalKinds},
    {"on-frame", FaultPoint::OnFrame, true, kArrivalKinds},
}};

struct KindName
{
    const char* name;
    FaultKind kind;
    // A sized kind word must carry a byte count, as "pad:512".
    bool sized; // name:N
};
constexpr std::array<KindName, 13> kKinds{{
    {"close", FaultKind::Close, false},
    {"silent", FaultKind::Silent, false},
    {"garbage", FaultKind::Garbage, false},
    {"long", FaultKind::Long, false},
    {"pad", FaultKind::Pad, true},
    {"complement", FaultKind::Complement, false},
    {"short", FaultKind::Short, false},
    {"extra", FaultKind::Extra, false},
    {"password-wrong", FaultKind::PasswordWrong, false},
    {"key-wrong", FaultKind::KeyWrong, false},
    {"no-access", FaultKind::NoAccess, false},
    {"ng", FaultKind::Ng, false},
    {"cut", FaultKind::Cut, true},
}};

// "name" or "name:N" with N in [min, max]; *number untouched without one.
bool splitNumber(const QString& word, bool numbered, int min, int max, QString* name, int* number)
{
    // Example: "pad:0x10" with numbered true gives name "pad" and number 16; "close:2" with
    // numbered false is refused because of its colon.
    const qsizetype colon = word.indexOf(':');
    if (!numbered) {
        *name = word;
        return colon < 0;
    }
    if (colon < 0)
        return false;
    *name = word.left(colon);
    bool ok = false;
    const int n = word.mid(colon + 1).toInt(&ok, 0); // base 0: "0x10" as the other numbers
    if (!ok || n < min || n > max)
        return false;
    *number = n;
    return true;
}

const PointName* findPoint(const QString& word)
{
    // The name must be followed by ':' or nothing, so "on-frame:3" never matches the "frame"
    // entry.
    for (const PointName& p : kPoints) {
        if (word == p.name || word.startsWith(QLatin1String(p.name) + ':'))
            return &p;
    }
    return nullptr;
}

const KindName* findKind(const QString& word)
{
    for (const KindName& k : kKinds) {
        if (word == k.name || word.startsWith(QLatin1String(k.name) + ':'))
            return &k;
    }
    return nullptr;
}

// Builds the allowed-kind list that the error message shows for one point.
QString kindsAt(const PointName& p)
{
    QStringList names;
    for (const KindName& k : kKinds) {
        if ((p.kinds & FaultsAt::bit(k.kind)) != 0)
            names << (k.sized ? QString(k.name) + ":N" : QString(k.name));
    }
    return names.join(", ");
}

} // namespace

// Example: "frame:3=pad:512" splits at index 7, sets e.frame to 3 and e.padTo to 512. A spec
// without '=' finds no point or kind and gets the general usage error. For a cut kind its size is
// also kept in padTo, and at() reads it from there.
bool FaultTable::add(const QString& spec, QString* error)
{
    const qsizetype eq = spec.indexOf('=');
    const QString pointWord = spec.left(eq);
    const QString kindWord = eq < 0 ? QString() : spec.mid(eq + 1);
    const PointName* p = eq < 0 ? nullptr : findPoint(pointWord);
    const KindName* k = eq < 0 ? nullptr : findKind(kindWord);
    // Value-initialised, so an unframed point keeps frame 0 and an unsized kind keeps padTo 0.
    Entry e{};
    QString name;
    if (!p || !k || !splitNumber(pointWord, p->framed, 1, kMaxFrame, &name, &e.frame) ||
        !splitNumber(kindWord, k->sized, 1, 65536, &name, &e.padTo)) {
        *error = "--fault: POINT=KIND, POINT " + pointNames().join(", ") + ", KIND " + kindNames().join(", ");
        return false;
    }
    // A known kind that is not allowed at this point gets its own message, listing the kinds that
    // are.
    if ((p->kinds & FaultsAt::bit(k->kind)) == 0) {
        *error = QString("--fault: at %1 the kinds are %2")
                     .arg(p->framed ? QString(p->name) + ":K" : p->name, kindsAt(*p));
        return false;
    }
    e.point = p->point;
    e.kind = k->kind;
    m_entries.push_back(e);
    // One bit per point, so at() can return early for points that have no entries.
    m_points |= 1u << unsigned(e.point);
    return true;
}

FaultsAt FaultTable::at(FaultPoint point, qint64 frame) const
{
    FaultsAt out;
    if (!any(point))
        return out;
    // Entries at unframed points have frame 0 and match whatever frame number is passed.
    const bool framed = point == FaultPoint::Frame || point == FaultPoint::OnFrame;
    for (const Entry& e : m_entries) {
        // Example: with frame:3=pad:512 and frame:3=cut:100, at(Frame, 3) gives Pad|Cut with padTo
        // 512 and cutTo 100, while at(Frame, 4) gives nothing.
        if (e.point != point || (framed && e.frame != frame))
            continue;
        out.kinds |= FaultsAt::bit(e.kind);
        if (e.kind == FaultKind::Pad)
            out.padTo = e.padTo; // the last one given
        if (e.kind == FaultKind::Cut)
            out.cutTo = e.padTo;
    }
    return out;
}

// These lists carry the ":K" and ":N" suffixes for the usage text in add.
QStringList FaultTable::pointNames()
{
    QStringList names;
    for (const PointName& p : kPoints)
        names << (p.framed ? QString(p.name) + ":K" : QString(p.name));
    return names;
}

QStringList FaultTable::kindNames()
{
    QStringList names;
    for (const KindName& k : kKinds)
        names << (k.sized ? QString(k.name) + ":N" : QString(k.name));
    return names;
}

/*
 * Holds one simulated device's five area texts, image sizes and SHA-256 strings, plus its active
 * and running area, and keeps them in state.json in the state directory. load fills the members
 * from that file, or writes the constructor's factory state when there is none, and save writes it
 * back in full. record() passes the texts and the two area numbers to LoadPort::buildDeviceRecord.
 * textsFromImage is static and only parses an image's first line; storing the result with setTexts
 * is up to the caller.
 */
#include "DeviceState.h"

#include "app/Cp932.h"
#include "protocol/Codecs.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {
// Indexed by area minus one, so area 3 is "areaS.bin"; imagePath and the "image" field in
// state.json both use this order.
constexpr const char* kImageNames[DeviceState::kAreas] = {"area1.bin", "area2.bin", "areaS.bin", "areaL.bin",
                                                          "areaH.bin"};
// One byte more than this is read, so a file over 1 MiB shows up as too large instead of being
// parsed cut short.
constexpr int kMaxStateFile = 1 << 20;

// Checks only that the number fits the std::uint8_t members it is stored into.
bool validArea(qint64 v)
{
    return v >= 0 && v <= 255;
}
} // namespace

// Sizes start at zero and hashes empty; activeArea and runningArea start at 1 from their member
// initialisers.
DeviceState::DeviceState(const QString& dir) : m_dir(dir)
{
    // Factory state: both program areas hold the same firmware, program area 1 designated and running.
    m_textA = {"QB47 V1.00", "QB47 V1.00", "SSH V1.00", "SSL V1.00", "HTML V1.00"};
    m_textB = {"2024.01.10", "2024.01.10", "", "", "2024.01.10"};
}

QString DeviceState::imagePath(int area) const
{
    return m_dir + '/' + QLatin1String(kImageNames[area - 1]);
}

QString DeviceState::incomingPath() const
{
    return m_dir + "/incoming.part";
}

void DeviceState::setTexts(int area, const QByteArray& a, const QByteArray& b)
{
    // Texts longer than 16 bytes are cut to 16; shorter ones are kept as they are.
    m_textA[std::size_t(area - 1)] = a.left(16);
    m_textB[std::size_t(area - 1)] = b.left(16);
}

void DeviceState::setImage(int area, qint64 size, const QByteArray& sha256Hex)
{
    m_size[std::size_t(area - 1)] = size;
    m_sha[std::size_t(area - 1)] = sha256Hex;
}

// Example: "QB47VER:ABC|XYZ\r\n…" has its LF at index 16, giving the line "ABC|XYZ\r", then
// "ABC|XYZ", so text A is "ABC" and text B is "XYZ". Only the first '|' splits the line, and with
// no '|' text B is empty. The outputs are written only when true is returned.
bool DeviceState::textsFromImage(const QByteArray& head, QByteArray* textA, QByteArray* textB)
{
    static const QByteArray kTag("QB47VER:");
    if (!head.startsWith(kTag))
        return false;
    const qsizetype end = head.indexOf('\n');
    // The LF's index must be at most kVersionLineMax (64); without an LF, or past that point, the
    // image brings no texts.
    if (end < 0 || end > kVersionLineMax)
        return false;
    QByteArray line = head.mid(kTag.size(), end - kTag.size());
    if (line.endsWith('\r'))
        line.chop(1);
    const qsizetype bar = line.indexOf('|');
    *textA = (bar < 0 ? line : line.left(bar)).left(16);
    *textB = (bar < 0 ? QByteArray() : line.mid(bar + 1)).left(16);
    return true;
}

QByteArray DeviceState::record(bool fiveArea) const
{
    return LoadPort::buildDeviceRecord(m_textA, m_textB, activeArea, runningArea, fiveArea);
}

bool DeviceState::load(QString* error)
{
    if (!QDir().mkpath(m_dir)) {
        *error = "cannot create state directory " + m_dir;
        return false;
    }
    QFile f(m_dir + "/state.json");
    // With no state file yet, the factory state from the constructor is written and the result of
    // that save is returned.
    if (!f.exists())
        return save(error);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = "cannot read " + f.fileName();
        return false;
    }
    const QByteArray raw = f.read(kMaxStateFile + 1);
    QJsonParseError pe{};
    // A document that is not an object gives an empty object, so "areas" has size 0 and the check
    // below refuses it.
    const QJsonDocument doc = QJsonDocument::fromJson(raw, &pe);
    const QJsonObject o = doc.object();
    const QJsonArray areas = o.value("areas").toArray();
    // A missing or non-integer value reads as -1, which validArea refuses.
    const qint64 active = o.value("active").toInteger(-1);
    const qint64 running = o.value("running").toInteger(-1);
    // Every check runs before any member is assigned, so a refused file leaves the in-memory state
    // unchanged.
    if (raw.size() > kMaxStateFile || pe.error != QJsonParseError::NoError || areas.size() != kAreas ||
        !validArea(active) || !validArea(running)) {
        *error = "damaged state file " + f.fileName();
        return false;
    }
    activeArea = std::uint8_t(active);
    runningArea = std::uint8_t(running);
    for (int i = 0; i < kAreas; ++i) {
        const QJsonObject a = areas.at(i).toObject();
        // Only the hex fields are read back; the decoded "textA"/"textB" written by save are
        // ignored here.
        m_textA[std::size_t(i)] = QByteArray::fromHex(a.value("textAHex").toString().toLatin1()).left(16);
        m_textB[std::size_t(i)] = QByteArray::fromHex(a.value("textBHex").toString().toLatin1()).left(16);
        // A missing size reads as 0.
        m_size[std::size_t(i)] = a.value("size").toInteger(0);
        m_sha[std::size_t(i)] = a.value("sha256").toString().toLatin1();
    }
    return true;
}

bool DeviceState::save(QString* error) const
{
    QJsonArray areas;
    for (int i = 0; i < kAreas; ++i) {
        QJsonObject a;
        a.insert("image", QLatin1String(kImageNames[i]));
        // Hex keeps the device's bytes exact; the decoded texts are for people reading the file.
        a.insert("textAHex", QString::fromLatin1(m_textA[std::size_t(i)].toHex()));
        a.insert("textBHex", QString::fromLatin1(m_textB[std::size_t(i)].toHex()));
        a.insert("textA", Cp932::decode(m_textA[std::size_t(i)]));
        a.insert("textB", Cp932::decode(m_textB[std::size_t(i)]));
        a.insert("size", m_size[std::size_t(i)]);
        a.insert("sha256", QString::fromLatin1(m_sha[std::size_t(i)]));
        areas.append(a);
    }
    QJsonObject o;
    o.insert("active", activeArea);
    o.insert("running", runningArea);
    o.insert("areas", areas);
    // QSaveFile writes a temporary file and replaces state.json only on commit, so a failed save
    // leaves the previous file in place.
    QSaveFile f(m_dir + "/state.json");
    if (!f.open(QIODevice::WriteOnly)) {
        *error = "cannot write " + f.fileName();
        return false;
    }
    f.write(QJsonDocument(o).toJson(QJsonDocument::Indented));
    // A failed write before this point also makes commit fail, so this single check covers both.
    if (!f.commit()) {
        *error = "cannot write " + f.fileName();
        return false;
    }
    return true;
}

#pragma once

// What one simulated device keeps across restarts, in its state directory:
//   state.json            texts of the five areas, active and running area, size and SHA-256 of each image
//   area1.bin area2.bin areaS.bin areaL.bin areaH.bin   the stored images
//   incoming.part         the image being received (renamed into place at the end marker)

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>

class DeviceState
{
public:
    static constexpr int kAreas = 5;

    explicit DeviceState(const QString& dir);

    // Reads state.json, or starts from the factory texts when there is none.
    bool load(QString* error);
    // Writes state.json atomically.
    bool save(QString* error) const;

    QString dir() const { return m_dir; }
    QString imagePath(int area) const; // area 1..5
    QString incomingPath() const;

    // The device information record of the current state.
    QByteArray record(bool fiveArea) const;

    // area 1..5
    QByteArray textA(int area) const { return m_textA[std::size_t(area - 1)]; }
    QByteArray textB(int area) const { return m_textB[std::size_t(area - 1)]; }
    void setTexts(int area, const QByteArray& a, const QByteArray& b);
    void setImage(int area, qint64 size, const QByteArray& sha256Hex);
    qint64 imageSize(int area) const { return m_size[std::size_t(area - 1)]; }
    QByteArray imageSha256(int area) const { return m_sha[std::size_t(area - 1)]; }

    // The version-text rule: an image that begins with the line "QB47VER:<text A>|<text B>" (ended by
    // LF, within the first kVersionLineMax bytes) brings its area's new texts. False when it does not.
    static constexpr int kVersionLineMax = 64;
    static bool textsFromImage(const QByteArray& head, QByteArray* textA, QByteArray* textB);

    std::uint8_t activeArea = 1;
    std::uint8_t runningArea = 1;

private:
    QString m_dir;
    std::array<QByteArray, kAreas> m_textA;
    std::array<QByteArray, kAreas> m_textB;
    std::array<qint64, kAreas> m_size{};
    std::array<QByteArray, kAreas> m_sha;
};

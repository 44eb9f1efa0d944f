#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <memory>

// SHA-256 (FIPS 180-4) of a byte stream, through OpenSSL: on processors with SHA instructions it hashes
// a gigabyte in well under a second, where a portable implementation takes several. Every image a run
// sends is hashed whole, so this is on the path of every load.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void reset();
    void addData(QByteArrayView bytes);
    // The 32-byte digest of everything added since the last reset; the state is kept, so more data may
    // follow.
    QByteArray result() const;

    static QByteArray hash(QByteArrayView bytes);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

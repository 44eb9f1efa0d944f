/*
 * Keeps an OpenSSL digest context in a heap-held State, so the header names no OpenSSL type. The
 * constructor starts a SHA-256 digest, addData feeds bytes, result finishes a copy so hashing may
 * go on, and hash does all three at once.
 */
#include "protocol/Sha256.h"

#include <openssl/evp.h>

struct Sha256::State
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_state(std::make_unique<State>())
{
    reset();
}

Sha256::~Sha256() = default;

void Sha256::reset()
{
    EVP_DigestInit_ex(m_state->ctx, EVP_sha256(), nullptr);
}

void Sha256::addData(QByteArrayView bytes)
{
    if (!bytes.isEmpty())
        EVP_DigestUpdate(m_state->ctx, bytes.data(), static_cast<std::size_t>(bytes.size()));
}

QByteArray Sha256::result() const
{
    // Finish a copy, so the running state stays open.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    QByteArray digest(32, '\0');
    unsigned int length = 0;
    // Any failed step (allocation, copy, finish, or a length other than 32) gives an empty array
    // instead of a partial digest.
    if (copy && EVP_MD_CTX_copy_ex(copy, m_state->ctx) == 1 &&
        EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char*>(digest.data()), &length) == 1 &&
        length == 32) {
        EVP_MD_CTX_free(copy);
        return digest;
    }
    EVP_MD_CTX_free(copy);
    return {};
}

QByteArray Sha256::hash(QByteArrayView bytes)
{
    Sha256 h;
    h.addData(bytes);
    return h.result();
}

#pragma once

#include <QString>
#include <stdexcept>

// A socket failure reported to a caller that set no OnError handler. Carries the failure's text.
class ESocketException : public std::runtime_error
{
public:
    explicit ESocketException(const QString& text) : std::runtime_error(text.toStdString()), m_text(text) {}

    const QString& text() const { return m_text; }

private:
    QString m_text;
};

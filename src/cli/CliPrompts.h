#pragma once

#include "protocol/OperatorPrompts.h"

#include <QString>

// The command line's answers to the session's modal questions: there is no file dialog (files are
// named on the command line), a CPU reset asked for by the command is confirmed, and an error box's
// text is kept for the device's report instead of being shown.
class CliPrompts : public OperatorPrompts
{
public:
    std::optional<QString> chooseLoadFile(const QString&) override { return std::nullopt; }
    int confirmCpuReset() override { return 1; }
    void showError(const QString& text) override { m_lastError = text; }

    QString lastError() const { return m_lastError; }

private:
    QString m_lastError;
};

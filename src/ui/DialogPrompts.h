#pragma once

#include "protocol/OperatorPrompts.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

class TResetDialogForm;

// The operator prompts with real dialogs: the file-open dialog, the CPU-reset confirmation and the
// error box, each modal over the owner window.
class DialogPrompts : public OperatorPrompts
{
public:
    DialogPrompts() = default;

    void setOwner(QWidget* owner) { m_owner = owner; }
    void setResetDialog(TResetDialogForm* dialog) { m_resetDialog = dialog; }

    std::optional<QString> chooseLoadFile(const QString& filter) override;
    int confirmCpuReset() override;
    void showError(const QString& text) override;

    // "Description|pattern;pattern|..." as QFileDialog name filters "Description (pattern pattern)".
    // A description without patterns is dropped.
    static QStringList nameFilters(const QString& filter);

private:
    QPointer<QWidget> m_owner;
    QPointer<TResetDialogForm> m_resetDialog;
};

/*
 * Implements the operator prompts with modal Qt dialogs over the owner window; nameFilters turns
 * the prompt's filter string into the QFileDialog filters that chooseLoadFile sets.
 */
#include "ui/DialogPrompts.h"

#include "ui/TResetDialogForm.h"
#include "ui/UiLook.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

QStringList DialogPrompts::nameFilters(const QString& filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList result;
    // Parts are read as description and pattern pairs, and a trailing description with no pattern
    // part is ignored; for example "Images|*.bin; *.hex|Other" gives the single filter "Images
    // (*.bin *.hex)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& pattern : patterns)
            pattern = pattern.trimmed();
        // Trimming can leave empty strings, such as a pattern of spaces only; removing them lets
        // an all-blank pattern list drop its description.
        patterns.removeAll(QString());
        if (patterns.isEmpty())
            continue;
        result << QStringLiteral("%1 (%2)").arg(parts[i].trimmed(), patterns.join(QLatin1Char(' ')));
    }
    return result;
}

std::optional<QString> DialogPrompts::chooseLoadFile(const QString& filter)
{
    QFileDialog dialog(m_owner);
    dialog.setObjectName(QStringLiteral("InputOpenDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(nameFilters(filter));
    dialog.setSizeGripEnabled(true);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty())
        return std::nullopt;
    return files.first();
}

int DialogPrompts::confirmCpuReset()
{
    // With no reset dialog set, or once the QPointer has cleared because the dialog was destroyed,
    // the fixed answer 2 is returned without asking.
    if (!m_resetDialog)
        return 2;
    return m_resetDialog->ShowForm();
}

void DialogPrompts::showError(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, UiLook::programTitle(), text, QMessageBox::Ok, m_owner);
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.exec();
}

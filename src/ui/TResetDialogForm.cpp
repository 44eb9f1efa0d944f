/*
 * Builds the CPU-reset confirmation: a fixed-size dialog with one message and two coloured
 * buttons, each carrying its own modal result. ShowForm clears the last result, puts the focus on
 * ＯＫ and runs the dialog modally, so the one dialog can be shown again and again. The close box
 * goes through reject and answers 2, and Esc is swallowed, so the only answers are the two results
 * below.
 */
#include "ui/TResetDialogForm.h"

#include "protocol/DisplayModel.h"
#include "ui/TBitBtnWithColor.h"
#include "ui/UiLook.h"

#include <QKeyEvent>
#include <QLabel>

namespace {
// The values ShowForm returns. They differ from QDialog's own Accepted and Rejected, so each
// answer has to be set explicitly.
constexpr int kOk = 1;
constexpr int kCancel = 2;
// Designed as 326 × 161 outside; a fixed dialog frame of 3 px and a 23-px caption leave this inside.
constexpr int kClientWidth = 320;
constexpr int kClientHeight = 132;
} // namespace

TResetDialogForm::TResetDialogForm(QWidget* parent) : QDialog(parent)
{
    // Installed before any font is set below, so the designed family names already resolve when
    // the fonts are first used.
    UiLook::installFontSubstitutes();
    setObjectName(QStringLiteral("ResetDialogForm"));
    setWindowTitle(QStringLiteral("確認"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(kClientWidth, kClientHeight);
    setSizeGripEnabled(false);
    move(192, 118);

    // A copy of the dialog's palette; the system colours given to UiLook::colour below are taken
    // from it.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, UiLook::colour(Colours::clWindow, pal));
    setPalette(pal);
    setAutoFillBackground(true);
    setFont(UiLook::msGothic(12));

    m_msgLabel = new QLabel(QStringLiteral("ＣＰＵをリセットしますか？"), this);
    m_msgLabel->setObjectName(QStringLiteral("MsgLabel"));
    m_msgLabel->setTextFormat(Qt::PlainText);
    m_msgLabel->setFont(UiLook::msGothic(16));
    m_msgLabel->move(32, 24);
    // Only the position is given, so the label is sized to its text.
    m_msgLabel->adjustSize();

    m_okButton = new TBitBtnWithColor(this);
    m_okButton->setObjectName(QStringLiteral("OKButton"));
    m_okButton->setCaption(QStringLiteral("ＯＫ"));
    m_okButton->setColor(UiLook::colour(Colours::clAqua, pal));
    m_okButton->setFont(UiLook::msPGothic(16));
    m_okButton->setModalResult(kOk);
    m_okButton->setGeometry(32, 56, 97, 33);

    m_cancelButton = new TBitBtnWithColor(this);
    m_cancelButton->setObjectName(QStringLiteral("CancelButton"));
    m_cancelButton->setCaption(QStringLiteral("キャンセル"));
    m_cancelButton->setColor(UiLook::colour(Colours::clSilver, pal));
    m_cancelButton->setFont(UiLook::msGothic(16));
    m_cancelButton->setModalResult(kCancel);
    m_cancelButton->setGeometry(168, 56, 105, 33);

    setTabOrder(m_okButton, m_cancelButton);
}

int TResetDialogForm::ShowForm()
{
    // The dialog is reused, so the result from an earlier showing is cleared before it runs again.
    setResult(0);
    m_okButton->setFocus();
    return exec();
}

void TResetDialogForm::reject()
{
    // QDialog::reject would end with 0, which is not one of ShowForm's answers; the close box
    // instead ends with the キャンセル result.
    done(kCancel);
}

void TResetDialogForm::keyPressEvent(QKeyEvent* event)
{
    // QDialog's own Esc handling would call reject and so answer キャンセル; accepting the key here
    // keeps it from reaching that handling.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

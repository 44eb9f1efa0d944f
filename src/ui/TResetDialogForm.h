#pragma once

#include <QDialog>

class QLabel;
class TBitBtnWithColor;

// The CPU-reset confirmation. Created once at start and reused; ShowForm shows it modally.
class TResetDialogForm : public QDialog
{
    Q_OBJECT
public:
    explicit TResetDialogForm(QWidget* parent = nullptr);

    // 1 for "ＯＫ", 2 for "キャンセル" or the window's close box.
    int ShowForm();

    TBitBtnWithColor* OKButton() const { return m_okButton; }
    TBitBtnWithColor* CancelButton() const { return m_cancelButton; }

public slots:
    // The close box answers as "キャンセル" does.
    void reject() override;

protected:
    // Neither button is a cancel button: Esc closes nothing.
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* m_msgLabel = nullptr;
    TBitBtnWithColor* m_okButton = nullptr;
    TBitBtnWithColor* m_cancelButton = nullptr;
};

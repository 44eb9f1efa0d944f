#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>
#include <array>
#include <cstdint>

// Colours as 0x00RRGGBB, or a system colour (high bit set, low byte the system colour's index).
using Colour = std::uint32_t;
namespace Colours {
constexpr Colour clBtnFace = 0x8000000F;
constexpr Colour clWindow = 0x80000005;
constexpr Colour clWindowText = 0x80000008;
constexpr Colour clCream = 0xFFFBF0;
constexpr Colour clSkyBlue = 0xA6CAF0;
constexpr Colour clLime = 0x00FF00;
constexpr Colour clRed = 0xFF0000;
constexpr Colour clNavy = 0x000080;
constexpr Colour clAqua = 0x00FFFF;
constexpr Colour clSilver = 0xC0C0C0;
constexpr Colour clBlue = 0x0000FF;
constexpr Colour clWhite = 0xFFFFFF;
constexpr Colour clBlack = 0x000000;
constexpr Colour clYellow = 0xFFFF00;
constexpr Colour clGray = 0x808080;
inline bool isSystem(Colour c)
{
    return (c & 0x80000000u) != 0;
}
} // namespace Colours

// The named controls of the main window that the session logic acts on. The window gives each widget
// the element's name as its objectName.
enum class El : int
{
    MsgLabel,
    Panel5,
    PanelStep1,
    PanelStep2,
    PanelStep3,
    PanelNetSet,
    // step 1
    CallAddrEdit,
    Edit1,
    MaskEdit2,
    BitBtnWithColor3,
    ConnectButton,
    BitBtnWithColor4,
    // step 2
    PanelNFW1,
    PanelNFW2,
    PanelNSH,
    PanelNHT,
    Panel1,
    Panel2,
    Panel3,
    Panel4,
    DisconnectButton,
    LoadButton,
    EndButton,
    // step 3
    Label4,
    Label3,
    EndButton2,
    // network settings
    PortEdit,
    DnsEdit,
    BitBtnWithColor6,
    // outside the visible area
    InputFileNameLabel,
    Area1Label,
    Area2Label,
    AreaSLabel,
    AreaLLabel,
    AreaHLabel,
    Ver1Label,
    Ver2Label,
    VerSLabel,
    VerLLabel,
    VerHLabel,
    Active1Label,
    Active2Label,
    Run1Label,
    Run2Label,
    AreaImage,
    SelectButton,
    ActiveChngButton,
    CpuResetButton,
    ActiveList,
    PwEdit,
    Memo1,
    Count_
};
constexpr int kElementCount = static_cast<int>(El::Count_);

const char* elementName(El e);

// One display element: what the logic may set on a control.
struct Element
{
    QByteArray caption; // CP932 bytes: labels, panels, buttons, the message line, Memo1 (lines joined by LF)
    QString text;       // entry fields: the operator's text as typed
    Colour colour = Colours::clBtnFace;
    bool visible = true;
    bool enabled = true;
    bool transparent = false;
    int selected = -1;                            // ActiveList: selected entry, -1 for none
    int left = 0, top = 0, width = 0, height = 0; // designed bounds
};

// The display-element model. Every change emits changed(); the window repaints the bound widget, the
// command-line tool and the tests read the model directly.
class DisplayModel : public QObject
{
    Q_OBJECT
public:
    explicit DisplayModel(QObject* parent = nullptr);

    const Element& operator[](El e) const { return m_elements[static_cast<std::size_t>(e)]; }

    void setCaption(El e, const QByteArray& caption);
    void setText(El e, const QString& text);
    void setColour(El e, Colour colour);
    void setVisible(El e, bool visible);
    void setEnabled(El e, bool enabled);
    void setTransparent(El e, bool transparent);
    void setSelected(El e, int index);
    void setTop(El e, int top);
    void setHeight(El e, int height);
    void setLeft(El e, int left);
    void requestFocus(El e);

    // AreaImage: every fill covers its whole height, so its picture is one colour per column.
    const QVector<Colour>& imageColumns() const { return m_imageColumns; }
    // Fills columns [left, right) (clamped to the image) with the colour.
    void fillImage(int left, int right, Colour colour);

    // Element captions/texts read as Unicode, for the view and for messages to a terminal.
    QString captionText(El e) const;

signals:
    void changed(El e);
    void focusRequested(El e);
    void imageChanged();

private:
    Element& at(El e) { return m_elements[static_cast<std::size_t>(e)]; }
    std::array<Element, kElementCount> m_elements;
    QVector<Colour> m_imageColumns;
};

/*
 * Holds the state of every named control of the main window in one array indexed by El, with each
 * control's designed caption, colour, visibility, bounds and starting text set by the constructor.
 * The session logic changes elements only through the setters. Each setter stores the value and
 * emits changed(e) only when the value differs, so the window repaints just that widget and a
 * repeated set emits nothing. AreaImage is kept separately as one colour per column, changed by
 * fillImage() and announced by imageChanged(). Captions are stored as CP932 bytes and decoded to
 * Unicode on demand by captionText().
 */
#include "protocol/DisplayModel.h"

#include "app/Cp932.h"

#include <algorithm>

namespace {

// Entry i must be the name of the El value whose integer is i, because elementName() indexes this
// array by the enum's value and the window uses the result as each widget's objectName. The bound
// kElementCount makes a list with too many entries fail to compile.
constexpr const char* kNames[kElementCount] = {
    "MsgLabel",
    "Panel5",
    "PanelStep1",
    "PanelStep2",
    "PanelStep3",
    "PanelNetSet",
    "CallAddrEdit",
    "Edit1",
    "MaskEdit2",
    "BitBtnWithColor3",
    "ConnectButton",
    "BitBtnWithColor4",
    "PanelNFW1",
    "PanelNFW2",
    "PanelNSH",
    "PanelNHT",
    "Panel1",
    "Panel2",
    "Panel3",
    "Panel4",
    "DisconnectButton",
    "LoadButton",
    "EndButton",
    "Label4",
    "Label3",
    "EndButton2",
    "PortEdit",
    "DnsEdit",
    "BitBtnWithColor6",
    "InputFileNameLabel",
    "Area1Label",
    "Area2Label",
    "AreaSLabel",
    "AreaLLabel",
    "AreaHLabel",
    "Ver1Label",
    "Ver2Label",
    "VerSLabel",
    "VerLLabel",
    "VerHLabel",
    "Active1Label",
    "Active2Label",
    "Run1Label",
    "Run2Label",
    "AreaImage",
    "SelectButton",
    "ActiveChngButton",
    "CpuResetButton",
    "ActiveList",
    "PwEdit",
    "Memo1",
};

} // namespace

const char* elementName(El e)
{
    int i = static_cast<int>(e);
    // Values outside the array, such as Count_ itself, give an empty name instead of an index past
    // the end.
    return i >= 0 && i < kElementCount ? kNames[i] : "";
}

DisplayModel::DisplayModel(QObject* parent) : QObject(parent)
{
    using namespace Colours;
    // Writes every field directly through at(), so the constructor emits no changed() signals.
    // Captions pass through Cp932::lit so they are held in the same byte form as captions set
    // later through setCaption().
    auto set = [this](El e, const char* caption, Colour colour, bool visible, bool enabled, int l, int t,
                      int w, int h) {
        Element& el = at(e);
        el.caption = Cp932::lit(caption);
        el.colour = colour;
        el.visible = visible;
        el.enabled = enabled;
        el.left = l;
        el.top = t;
        el.width = w;
        el.height = h;
    };
    // Initial state as the window is designed, before the creation handler runs.
    set(El::MsgLabel, "", clNavy, false, true, 0, 5, 393, 16);
    // transparent is not a parameter of set(), so the two elements that need it, this one and
    // InputFileNameLabel, set it after their call.
    at(El::MsgLabel).transparent = true;
    set(El::Panel5, "", clNavy, true, true, 4, 4, 397, 25);
    set(El::PanelStep1, "", clBtnFace, true, true, 0, 0, 400, 240);
    set(El::PanelStep2, "", clBtnFace, false, true, 0, 0, 400, 240);
    set(El::PanelStep3, "", clBtnFace, false, true, 0, 0, 400, 240);
    set(El::PanelNetSet, "", clBtnFace, false, true, 0, 0, 400, 240);
    set(El::CallAddrEdit, "", clWindow, true, true, 99, 12, 102, 20);
    set(El::Edit1, "", clWindow, true, true, 99, 37, 102, 20);
    // Entry fields carry their value in text rather than caption. Edit1 and PwEdit are the only
    // elements given a starting text here.
    at(El::Edit1).text = QStringLiteral("admin");
    set(El::MaskEdit2, "", clWindow, true, true, 99, 62, 102, 20);
    set(El::BitBtnWithColor3, "詳細", clSilver, true, true, 206, 12, 49, 20);
    set(El::ConnectButton, "接続", clSilver, true, true, 75, 208, 118, 24);
    set(El::BitBtnWithColor4, "終了", clSilver, true, true, 288, 208, 52, 24);
    set(El::PanelNFW1, "", clLime, true, true, 8, 44, 160, 20);
    set(El::PanelNFW2, "", clBtnFace, true, true, 8, 68, 160, 20);
    set(El::PanelNSH, "", clBtnFace, true, true, 8, 92, 160, 20);
    set(El::PanelNHT, "", clBtnFace, true, true, 8, 116, 160, 20);
    set(El::Panel1, "", clBtnFace, true, true, 216, 44, 160, 20);
    set(El::Panel2, "", clBtnFace, true, true, 216, 68, 160, 20);
    set(El::Panel3, "", clBtnFace, true, true, 216, 92, 160, 20);
    set(El::Panel4, "", clBtnFace, true, true, 216, 116, 160, 20);
    set(El::DisconnectButton, "切断", clSilver, true, false, 8, 184, 52, 32);
    set(El::LoadButton, "転送開始", clSilver, true, false, 91, 184, 206, 32);
    set(El::EndButton, "終了", clSilver, true, true, 326, 184, 52, 32);
    set(El::Label4, "--------------------------------------", clBtnFace, true, true, 0, 64, 400, 20);
    set(El::Label3, "--------------------------------------", clBtnFace, true, true, 0, 104, 400, 20);
    set(El::EndButton2, "終了", clSilver, true, true, 172, 184, 80, 24);
    set(El::PortEdit, "", clWindow, true, true, 100, 20, 57, 20);
    set(El::DnsEdit, "", clWindow, true, true, 100, 50, 145, 20);
    set(El::BitBtnWithColor6, "OK", clSilver, true, true, 168, 191, 97, 24);
    set(El::InputFileNameLabel, "InputFileNameLabel", clBtnFace, false, true, 184, 240, 0, 0);
    at(El::InputFileNameLabel).transparent = true;
    set(El::Area1Label, "プログラム領域１", clCream, false, true, 48, 296, 129, 25);
    set(El::Area2Label, "プログラム領域２", clCream, false, true, 49, 360, 129, 25);
    set(El::AreaSLabel, "SSH領域", clCream, false, true, 50, 423, 129, 25);
    set(El::AreaLLabel, "SSL領域", clCream, false, true, 51, 487, 129, 25);
    set(El::AreaHLabel, "HTMLファイル", clCream, false, true, 52, 550, 129, 25);
    set(El::Ver1Label, "バージョン", clSkyBlue, false, true, 192, 276, 269, 57);
    set(El::Ver2Label, "バージョン", clSkyBlue, false, true, 192, 342, 269, 57);
    set(El::VerSLabel, "バージョン", clSkyBlue, false, true, 192, 407, 269, 57);
    set(El::VerLLabel, "バージョン", clSkyBlue, false, true, 192, 473, 269, 57);
    set(El::VerHLabel, "HTMLバージョン", clSkyBlue, false, true, 192, 538, 269, 57);
    set(El::Active1Label, "実行指定", clLime, false, true, 476, 276, 113, 25);
    set(El::Active2Label, "実行指定", clLime, false, true, 476, 342, 113, 25);
    set(El::Run1Label, "実行中", clRed, false, true, 476, 308, 113, 25);
    set(El::Run2Label, "実行中", clRed, false, true, 476, 376, 113, 25);
    set(El::AreaImage, "", clBtnFace, false, true, 192, 608, 269, 57);
    set(El::SelectButton, "ファイル選択", clSilver, true, true, 920, 612, 105, 33);
    set(El::ActiveChngButton, "実行指定変更", clSilver, true, false, 1076, 564, 113, 33);
    set(El::CpuResetButton, "CPUリセット", clSilver, true, false, 1076, 608, 113, 33);
    set(El::ActiveList, "", clWindow, false, true, 604, 140, 57, 37);
    set(El::PwEdit, "", clWindow, true, true, 515, 494, 102, 20);
    at(El::PwEdit).text = QStringLiteral("tulip");
    set(El::Memo1, "Memo1", clWindow, true, true, 496, 544, 313, 129);
    // One entry per AreaImage column: with its designed width of 269 the vector holds 269 colours,
    // all starting as the button-face system colour.
    m_imageColumns.fill(clBtnFace, at(El::AreaImage).width);
}

// Every setter below follows the same order: compare, store, then signal. Listeners therefore read
// the new value when changed(e) arrives, and setting a value an element already has emits nothing.
void DisplayModel::setCaption(El e, const QByteArray& caption)
{
    if (at(e).caption == caption)
        return;
    at(e).caption = caption;
    emit changed(e);
}

void DisplayModel::setText(El e, const QString& text)
{
    if (at(e).text == text)
        return;
    at(e).text = text;
    emit changed(e);
}

void DisplayModel::setColour(El e, Colour colour)
{
    if (at(e).colour == colour)
        return;
    at(e).colour = colour;
    emit changed(e);
}

void DisplayModel::setVisible(El e, bool visible)
{
    if (at(e).visible == visible)
        return;
    at(e).visible = visible;
    emit changed(e);
}

void DisplayModel::setEnabled(El e, bool enabled)
{
    if (at(e).enabled == enabled)
        return;
    at(e).enabled = enabled;
    emit changed(e);
}

void DisplayModel::setTransparent(El e, bool transparent)
{
    if (at(e).transparent == transparent)
        return;
    at(e).transparent = transparent;
    emit changed(e);
}

void DisplayModel::setSelected(El e, int index)
{
    if (at(e).selected == index)
        return;
    at(e).selected = index;
    emit changed(e);
}

void DisplayModel::setTop(El e, int top)
{
    if (at(e).top == top)
        return;
    at(e).top = top;
    emit changed(e);
}

void DisplayModel::setHeight(El e, int height)
{
    if (at(e).height == height)
        return;
    at(e).height = height;
    emit changed(e);
}

void DisplayModel::setLeft(El e, int left)
{
    if (at(e).left == left)
        return;
    at(e).left = left;
    emit changed(e);
}

void DisplayModel::requestFocus(El e)
{
    // Focus is not stored in Element. The request is only forwarded as a signal for the window to
    // act on.
    emit focusRequested(e);
}

void DisplayModel::fillImage(int left, int right, Colour colour)
{
    // Both ends are clamped to [0, width]. With 269 columns, fillImage(-10, 50, c) paints columns
    // 0 to 49, and fillImage(300, 400, c) clamps both ends to 269 and returns without a signal. A
    // fill that does happen emits imageChanged() even if the columns already had that colour.
    const int w = static_cast<int>(m_imageColumns.size());
    left = std::clamp(left, 0, w);
    right = std::clamp(right, 0, w);
    if (left >= right)
        return;
    std::fill(m_imageColumns.begin() + left, m_imageColumns.begin() + right, colour);
    emit imageChanged();
}

QString DisplayModel::captionText(El e) const
{
    // Reads through the const operator[] and decodes the stored CP932 caption bytes. The element's
    // text field is not consulted.
    return Cp932::decode((*this)[e].caption);
}

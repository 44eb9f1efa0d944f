#pragma once

#include "connect/AddressEntry.h"

#include <cstdint>

// The system's own texts, as UTF-8 literals; the session converts them to CP932 bytes for the message
// line. Kept byte for byte as the device's operators know them.
namespace Msg {
constexpr const char* kSpecifyAddress = "IPアドレスを指定してください";
constexpr const char* kConnecting = "接続します。";
constexpr const char* kPortWrong = AddressText::kPortWrong;
constexpr const char* kNameServerAddrWrong = AddressText::kNameServerAddrWrong;
constexpr const char* kNotValidIp = AddressText::kNotValidIp;
constexpr const char* kDomainNotFound = "ドメイン名が見つかりません。";
constexpr const char* kNameServerError = "ネームサーバにエラーがありました。";
constexpr const char* kDisconnected = "切断しました。";
constexpr const char* kWrongPeer0 = "相手先が違います0。";
constexpr const char* kWrongPeer = "相手先が違います。";
constexpr const char* kNoKeyFile = "キーファイルがありません。";
constexpr const char* kNoKeyCode = "キーコードがセットされていません。";
constexpr const char* kKeyFileInvalid = "キーファイルが正しくありません。";
constexpr const char* kPasswordWrong = "パスワードが間違いです。";
constexpr const char* kKeyWrong = "キーが違います。";
constexpr const char* kNoAccess = "アクセス権がありません。";
constexpr const char* kTooLong = "ユーザー名またはパスワードが長すぎます。";
constexpr const char* kBadCharacter = "使用できない文字が含まれています。";
constexpr const char* kConnected = "接続しました。";
constexpr const char* kNotTarget = "対象機器ではありません";
constexpr const char* kStartingLoad = "ロードを開始します。";
constexpr const char* kLoading = "ロード中です。 ";
constexpr const char* kLoadError = "ロードエラーが発生しました。";
constexpr const char* kLoadDone = "ロードを完了しました。";
constexpr const char* kVersionUpDone = "バージョンアップが完了しました。";
constexpr const char* kFirmwareRewritten = "ファーム書き換えが完了しました。";
constexpr const char* kWriteFw1 = "FW1 + HTML を書き込みます";
constexpr const char* kWriteFw2 = "FW2 + HTML を書き込みます";
constexpr const char* kBadLoadFileName = "ロードファイル名が正しくありません。";
constexpr const char* kNoResponse = "応答がありません。";
constexpr const char* kSettingsNotSaved = "設定を保存できませんでした。";
// A settings file that exists but cannot be read; the reason follows on the next line.
constexpr const char* kSettingsNotRead = "設定を読み込めませんでした。";
// A connection the system refused at once; the system's reason follows in brackets.
constexpr const char* kConnectFailed = "接続できませんでした。";
// The loader's own texts for what the device or the file did to a load.
constexpr const char* kChangedSuffix = " が送信中に変更されました。";
constexpr const char* kDesignationRestored1 = "ロードエラー：実行指定を領域１に戻しました。";
constexpr const char* kDesignationRestored2 = "ロードエラー：実行指定を領域２に戻しました。";
constexpr const char* kHalfWritten1 = "注意：書き込み途中の領域１が実行指定されています。";
constexpr const char* kHalfWritten2 = "注意：書き込み途中の領域２が実行指定されています。";
// The device answered the area change after a whole load without designating the area asked for.
constexpr const char* kNotDesignated1 = "実行指定を領域１に変更できませんでした。";
constexpr const char* kNotDesignated2 = "実行指定を領域２に変更できませんでした。";
// "ファイル %s は開けません" and "ファイル %s がありません", split around the file name.
constexpr const char* kFilePrefix = "ファイル ";
constexpr const char* kCannotOpenSuffix = " は開けません";
constexpr const char* kMissingSuffix = " がありません";
constexpr const char* kFileFilter = "ロードファイル|*.*01;*.*02;*.*0S;*.*0H";
} // namespace Msg

// Which text the session put on the message line: what a front end acts on, never the text itself.
enum class MsgId : std::uint8_t
{
    SpecifyAddress,
    Connecting,
    PortWrong,
    NameServerAddrWrong,
    NotValidIp,
    DomainNotFound,
    NameServerError,
    Disconnected,
    WrongPeer0,
    WrongPeer,
    NoKeyFile,
    NoKeyCode,
    KeyFileInvalid,
    PasswordWrong,
    KeyWrong,
    NoAccess,
    TooLong,
    BadCharacter,
    Connected,
    NotTarget,
    StartingLoad,
    LoadError,
    LoadDone,
    VersionUpDone,
    FirmwareRewritten,
    WriteFw1,
    WriteFw2,
    BadLoadFileName,
    NoResponse,
    SettingsNotSaved,
    ConnectFailed,
    DesignationRestored1,
    DesignationRestored2,
    HalfWritten1,
    HalfWritten2,
    NotDesignated1,
    NotDesignated2,
    // "ファイル %s ..." with a file name
    FileCannotOpen,
    FileMissing,
    FileChanged,
};

namespace Msg {
// The fixed text of an id (UTF-8); the file texts give their suffix.
inline const char* text(MsgId id)
{
    switch (id) {
    case MsgId::SpecifyAddress:
        return kSpecifyAddress;
    case MsgId::Connecting:
        return kConnecting;
    case MsgId::PortWrong:
        return kPortWrong;
    case MsgId::NameServerAddrWrong:
        return kNameServerAddrWrong;
    case MsgId::NotValidIp:
        return kNotValidIp;
    case MsgId::DomainNotFound:
        return kDomainNotFound;
    case MsgId::NameServerError:
        return kNameServerError;
    case MsgId::Disconnected:
        return kDisconnected;
    case MsgId::WrongPeer0:
        return kWrongPeer0;
    case MsgId::WrongPeer:
        return kWrongPeer;
    case MsgId::NoKeyFile:
        return kNoKeyFile;
    case MsgId::NoKeyCode:
        return kNoKeyCode;
    case MsgId::KeyFileInvalid:
        return kKeyFileInvalid;
    case MsgId::PasswordWrong:
        return kPasswordWrong;
    case MsgId::KeyWrong:
        return kKeyWrong;
    case MsgId::NoAccess:
        return kNoAccess;
    case MsgId::TooLong:
        return kTooLong;
    case MsgId::BadCharacter:
        return kBadCharacter;
    case MsgId::Connected:
        return kConnected;
    case MsgId::NotTarget:
        return kNotTarget;
    case MsgId::StartingLoad:
        return kStartingLoad;
    case MsgId::LoadError:
        return kLoadError;
    case MsgId::LoadDone:
        return kLoadDone;
    case MsgId::VersionUpDone:
        return kVersionUpDone;
    case MsgId::FirmwareRewritten:
        return kFirmwareRewritten;
    case MsgId::WriteFw1:
        return kWriteFw1;
    case MsgId::WriteFw2:
        return kWriteFw2;
    case MsgId::BadLoadFileName:
        return kBadLoadFileName;
    case MsgId::NoResponse:
        return kNoResponse;
    case MsgId::SettingsNotSaved:
        return kSettingsNotSaved;
    case MsgId::ConnectFailed:
        return kConnectFailed;
    case MsgId::DesignationRestored1:
        return kDesignationRestored1;
    case MsgId::DesignationRestored2:
        return kDesignationRestored2;
    case MsgId::HalfWritten1:
        return kHalfWritten1;
    case MsgId::HalfWritten2:
        return kHalfWritten2;
    case MsgId::NotDesignated1:
        return kNotDesignated1;
    case MsgId::NotDesignated2:
        return kNotDesignated2;
    case MsgId::FileCannotOpen:
        return kCannotOpenSuffix;
    case MsgId::FileMissing:
        return kMissingSuffix;
    case MsgId::FileChanged:
        return kChangedSuffix;
    }
    return "";
}
} // namespace Msg

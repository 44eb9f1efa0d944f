#pragma once

// The system's own texts, as UTF-8 literals; the session converts them to CP932 bytes for the message
// line. Kept byte for byte as the device's operators know them.
namespace Msg {
constexpr const char* kSpecifyAddress = "IPアドレスを指定してください";
constexpr const char* kConnecting = "接続します。";
constexpr const char* kPortWrong = "ポート番号が間違いです。";
constexpr const char* kNameServerAddrWrong = "ネームサーバのIPアドレスが間違いです。";
constexpr const char* kNotValidIp = "正しいＩＰアドレスではありません。";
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
// "ファイル %s は開けません" and "ファイル %s がありません", split around the file name.
constexpr const char* kFilePrefix = "ファイル ";
constexpr const char* kCannotOpenSuffix = " は開けません";
constexpr const char* kMissingSuffix = " がありません";
constexpr const char* kFileFilter = "ロードファイル|*.*01;*.*02;*.*0S;*.*0H";
} // namespace Msg

#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The help of each qb47ldx-cli command: its arguments, the options that apply to it and examples.
namespace CliHelp {

// The commands that have a help of their own, in the order the general help lists them.
QStringList commandNames();

// The help of `command`, its options taken from `options` (the ones that do not apply to the command are
// left out); nullopt for an unknown command.
std::optional<QString> commandHelp(const QString& command, const QList<QCommandLineOption>& options);

// What --help-all prints: the general help, then every command's help.
QString allHelp(const QString& generalHelp, const QList<QCommandLineOption>& options);

} // namespace CliHelp

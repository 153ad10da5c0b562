// The Qt message handler that turns every message of the program into a log line, and the
// settings cache it writes once per run.
#pragma once

#include <QString>
#include <QtGlobal>

// Installed by main with qInstallMessageHandler. Drops everything until logging is switched on.
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// The program-wide logging switch; main turns it on once the single-instance check has passed.
void setLoggingEnabled(bool enabled);
bool loggingEnabled();

// The global logger is being destroyed: later messages are dropped instead of reaching it.
void detachLogger();

// Writes the value under "Logo/index" into "cache.ini" in the data folder.
void saveLogoIndex(int index);

// "<application data>/logs/" and "<application data>/data/", with native separators.
QString logFolderPath();
QString dataFolderPath();

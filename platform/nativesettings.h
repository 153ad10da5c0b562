// Registry reads through QSettings in native format.
//
// On Windows native-format settings are the registry. Elsewhere QSettings would read an INI file named
// after the path, so every registry read through QSettings goes through this one function.
#pragma once

#include <QSettings>
#include <QString>
#include <memory>

// Opens a registry key path such as "\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography" or
// "HKEY_CURRENT_USER\\Software\\..." as settings: childGroups() are the subkeys, sorted, those
// without values included; values keep their registry names; a key's default value is read as ".".
// The path is found whatever its case.
//
// Off Windows three things differ from Qt's registry back end, because Qt's own settings files are
// case-sensitive and list only what they hold: a value or subkey is found by the case it is stored
// in only (the registry ignores case); "Default" does not read the default value as "." does; and
// an empty subkey shows one key of its own, named "", in allKeys() and childKeys() inside it (and
// "Sub/" in its parent's allKeys()). Reads that name values as stored are not affected.
std::unique_ptr<QSettings> openNativeSettings(const QString &path);

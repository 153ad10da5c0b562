// Registry reads through QSettings in native format.
//
// On Windows native-format settings are the registry. Elsewhere QSettings would read an INI file named
// after the path, so every registry read through QSettings goes through this one function.
#pragma once

#include <QSettings>
#include <QString>
#include <memory>

// Opens a registry key path such as "\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography" or
// "HKEY_CURRENT_USER\\Software\\..." as settings: childGroups() are the subkeys, sorted; values keep
// their registry names; a key's default value is read as ".".
std::unique_ptr<QSettings> openNativeSettings(const QString &path);

// The names of a session's application, looked up from its process ID: the display name of a
// packaged application, a name from the version resource of its image, its first module's base
// name and its snapshot entry.
#pragma once

#include "winplatform.h"

#include <QString>

// The display name from the package manifest, resource references resolved; empty for a process
// without a package and when the manifest cannot be read.
QString GetAppDisplayNameByPid(unsigned long pid);
// The install folder of a package.
bool getPackagePathByFullName(const QString &packageFullName, QString &path);
// "FileDescription", "ProductName" or "OriginalFilename" of the image's first translation.
QString getProcessVersionNameByPid(unsigned long pid);
// The base name of the process's first module; "<unknown>" when the module list can be read but
// the name cannot.
QString getProcessModuleNameByPid(unsigned long pid);
// The executable name from a process snapshot.
QString getProcessExeNameByPid(unsigned long pid);

// Opens the process for queries: with PROCESS_QUERY_INFORMATION | PROCESS_VM_READ and, if that is
// refused, with PROCESS_QUERY_LIMITED_INFORMATION. Null when neither works.
HANDLE openProcessForQuery(unsigned long pid);
// The full image path (QueryFullProcessImageNameW, flags 0); empty on failure.
QString queryProcessImageName(HANDLE process);

// The machine's processes, as OpenProcess and friends see them.
#pragma once

#include "recordlog.h"

#include <QMap>
#include <QPair>
#include <QMutex>
#include <QString>
#include <QVector>
#include <cstdint>
#include <optional>

namespace sim {

struct Process {
    Process() = default;
    Process(uint32_t pid_, QString imagePath_, bool alive_ = true, uint32_t deniedAccess_ = 0)
        : pid(pid_), imagePath(std::move(imagePath_)), alive(alive_), deniedAccess(deniedAccess_)
    {
    }

    uint32_t pid = 0;
    QString imagePath;            // Win32 path, "C:\\Program Files\\App\\app.exe"
    bool alive = true;
    uint32_t deniedAccess = 0;    // OpenProcess fails with ERROR_ACCESS_DENIED when it asks for any of these bits
    QString packageFullName;      // empty: a desktop process (GetPackageFullName: APPMODEL_ERROR_NO_PACKAGE)
    QString moduleName;           // the first module's base name; empty: the image's file name
    bool modulesReadable = true;  // false: EnumProcessModules fails (ERROR_PARTIAL_COPY)
    bool inSnapshot = true;       // listed by CreateToolhelp32Snapshot
    QString exeName;              // the snapshot's szExeFile; empty: the image's file name

    QString fileName() const;     // the last part of imagePath
    // The image's device path, as the per-application endpoint store names desktop applications:
    // "\\Device\\HarddiskVolume3\\Program Files\\App\\app.exe" for a path on drive C.
    QString ntImagePath() const;
};

// An installed package: its identity, install folder, manifest and resource strings.
struct Package {
    QString fullName;       // "Name_Version_Architecture_ResourceId_PublisherId"
    QString familyName;     // "Name_PublisherId"
    QString appId;          // the application's ID inside the package ("App")
    QString installFolder;  // "C:\\Program Files\\WindowsApps\\<full name>"
    QString manifest;       // the text of AppxManifest.xml in the install folder; empty: no such file
    // The package's resource strings (its resources.pri) by resource key, "/resources/AppName" or
    // "//Pkg/Res/Name"; a key that is missing fails to load.
    QMap<QString, QString> resources;
};

// A file's version resource: the translations (language, code page) in order, and the string
// values by "llllcccc\\Name" (lower-case hexadecimal). Without a translation entry the
// "\\VarFileInfo\\Translation" query fails; with `shortTranslation` it gives 2 bytes only.
struct VersionResource {
    QVector<QPair<uint16_t, uint16_t>> translations;
    bool hasTranslationEntry = true;
    bool shortTranslation = false;
    QMap<QString, QString> strings;
};

struct TrimRecord {
    uint32_t pid = 0;
    uint64_t minimum = 0;
    uint64_t maximum = 0;
    uint32_t threadId = 0;
};

class ProcessTable {
public:
    void add(const Process &process);
    void remove(uint32_t pid);
    // The process ends: its table entry stays (handles to it stay valid), calls on it fail.
    void exit(uint32_t pid);
    std::optional<Process> find(uint32_t pid) const;
    QVector<Process> all() const;
    void clear();

    void addPackage(const Package &package);
    std::optional<Package> package(const QString &fullName) const;  // compared case-insensitively
    // The package whose install folder this is (case-insensitive), if any.
    std::optional<Package> packageAt(const QString &folder) const;
    QVector<Package> packages() const;

    // Version resources by image path (case-insensitive).
    void setVersionResource(const QString &imagePath, const VersionResource &resource);
    void removeVersionResource(const QString &imagePath);
    std::optional<VersionResource> versionResource(const QString &imagePath) const;

    // The shell's system image list: the icon index of a path (case-insensitive); unknown paths
    // have index 0.
    void setIconIndex(const QString &path, int index);
    int iconIndex(const QString &path) const;

    void recordTrim(const TrimRecord &trim);
    QVector<TrimRecord> trims() const;  // the newest ones (see RecordLog)
    int64_t trimCount() const;          // every trim since the last clear
    void clearTrims();

private:
    mutable QMutex m_mutex;
    QMap<uint32_t, Process> m_processes;
    QMap<QString, Package> m_packages;  // by lower-case full name
    QMap<QString, VersionResource> m_versions;
    QMap<QString, int> m_icons;
    RecordLog<TrimRecord> m_trims;
};

} // namespace sim

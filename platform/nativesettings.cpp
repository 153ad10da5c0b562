#include "nativesettings.h"

#ifdef _WIN32

std::unique_ptr<QSettings> openNativeSettings(const QString &path)
{
    return std::make_unique<QSettings>(path, QSettings::NativeFormat);
}

#else

#include "sim/machine.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// The settings "file" holds only the registry path; reading it takes that key of the simulated
// registry as Qt's registry back end would present it.
bool readRegistry(QIODevice &device, QSettings::SettingsMap &map)
{
    const QString path = QString::fromUtf8(device.readAll());
    map = sim::Machine::instance().registry().settingsMap(path);
    return true;
}

bool writeRegistry(QIODevice &, const QSettings::SettingsMap &)
{
    return false;  // these settings are only read
}

QSettings::Format registryFormat()
{
    static const QSettings::Format format = QSettings::registerFormat(QStringLiteral("simregistry"), readRegistry,
                                                                      writeRegistry, Qt::CaseSensitive);
    return format;
}

QString markerFolder()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/lumeko-registry-XXXXXX"));
    return dir.path();
}

// Keeps its marker file while it lives: QSettings looks at the file again on sync(), and a marker
// already removed would then read as an empty key and drop every value.
class RegistrySettings : public QSettings {
public:
    RegistrySettings(const QString &marker, QSettings::Format format) : QSettings(marker, format), m_marker(marker)
    {
    }
    ~RegistrySettings() override { QFile::remove(m_marker); }

private:
    QString m_marker;
};

} // namespace

std::unique_ptr<QSettings> openNativeSettings(const QString &path)
{
    static QAtomicInt counter;
    // A fresh file name each time, so that Qt's cache of settings files never serves an old state.
    const QString marker = QStringLiteral("%1/%2.reg").arg(markerFolder()).arg(counter.fetchAndAddRelaxed(1));
    {
        QFile f(marker);
        if (f.open(QIODevice::WriteOnly))
            f.write(path.toUtf8());
    }
    return std::make_unique<RegistrySettings>(marker, registryFormat());
}

#endif

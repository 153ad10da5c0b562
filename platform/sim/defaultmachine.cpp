// The built-in machine: a typical Windows PC with the lumeko driver installed.
#include "machine.h"

#include "../winplatform.h"

#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <unistd.h>

namespace sim {

namespace {

QString ownExecutablePath()
{
    // The running program appears in the process table under its real path, as
    // QCoreApplication::applicationFilePath() gives it.
    return QDir::toNativeSeparators(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
}

QString machineGuid()
{
    // The host's machine id, in the form Windows gives MachineGuid.
    QFile f(QStringLiteral("/etc/machine-id"));
    QString id;
    if (f.open(QIODevice::ReadOnly))
        id = QString::fromLatin1(f.readAll()).trimmed().toLower();
    if (id.size() != 32)
        id = QStringLiteral("3f2b8c1e9a7d4e6fb0c5d2a18e7f9b34");
    return id.left(8) + QLatin1Char('-') + id.mid(8, 4) + QLatin1Char('-') + id.mid(12, 4) + QLatin1Char('-') +
           id.mid(16, 4) + QLatin1Char('-') + id.mid(20, 12);
}

void addProcesses(ProcessTable &processes)
{
    Process self;
    self.pid = static_cast<uint32_t>(::getpid());
    self.imagePath = ownExecutablePath();
    processes.add(self);

    // Windows' own processes: System cannot be opened by a user program.
    const auto process = [&processes](uint32_t pid, const char *path, uint32_t denied = 0) {
        Process p;
        p.pid = pid;
        p.imagePath = QString::fromUtf8(path);
        p.deniedAccess = denied;
        processes.add(p);
        return p;
    };
    process(4, "System", 0xFFFFFFFF);
    process(1204, "C:\\Windows\\explorer.exe");
    // A desktop player with a version resource whose description is empty.
    const Process player = process(2816, "C:\\Program Files\\Contoso\\Player\\ContosoPlayer.exe");
    VersionResource playerVersion;
    playerVersion.translations = {{0x0409, 0x04b0}};
    playerVersion.strings.insert(QStringLiteral("040904b0\\FileDescription"), QString());
    playerVersion.strings.insert(QStringLiteral("040904b0\\ProductName"), QStringLiteral("Contoso Player"));
    playerVersion.strings.insert(QStringLiteral("040904b0\\OriginalFilename"), QStringLiteral("ContosoPlayer.exe"));
    processes.setVersionResource(player.imagePath, playerVersion);
    processes.setIconIndex(player.imagePath, 17);
    // A chat application (on the headset), with a version resource too.
    const Process chat = process(3392, "C:\\Program Files\\Fabrikam Chat\\FabrikamChat.exe");
    VersionResource chatVersion;
    chatVersion.translations = {{0x0409, 0x04e4}};
    chatVersion.strings.insert(QStringLiteral("040904e4\\FileDescription"), QStringLiteral("Fabrikam Chat"));
    processes.setVersionResource(chat.imagePath, chatVersion);
    processes.setIconIndex(chat.imagePath, 23);
    // A game without a version resource, which opens only with the limited query right.
    process(4710, "C:\\Games\\Northwind\\Northwind.exe", PROCESS_VM_READ);
    // A packaged music application whose display name is a resource string.
    Package tunes;
    tunes.fullName = QStringLiteral("Contoso.Tunes_2.4.1.0_x64__8wekyb3d8bbwe");
    tunes.familyName = QStringLiteral("Contoso.Tunes_8wekyb3d8bbwe");
    tunes.appId = QStringLiteral("App");
    tunes.installFolder = QStringLiteral("C:\\Program Files\\WindowsApps\\") + tunes.fullName;
    tunes.manifest = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<Package xmlns=\"http://schemas.microsoft.com/appx/manifest/foundation/windows10\"\n"
        "         xmlns:uap=\"http://schemas.microsoft.com/appx/manifest/uap/windows10\">\n"
        "  <Identity Name=\"Contoso.Tunes\" Publisher=\"CN=Contoso\" Version=\"2.4.1.0\" ProcessorArchitecture=\"x64\"/>\n"
        "  <Properties>\n"
        "    <DisplayName>ms-resource:AppName</DisplayName>\n"
        "    <PublisherDisplayName>Contoso</PublisherDisplayName>\n"
        "  </Properties>\n"
        "  <Applications><Application Id=\"App\" Executable=\"ContosoTunes.exe\"/></Applications>\n"
        "</Package>\n");
    tunes.resources.insert(QStringLiteral("/resources/AppName"), QStringLiteral("Contoso Tunes"));
    processes.addPackage(tunes);
    Process tunesProcess;
    tunesProcess.pid = 5120;
    tunesProcess.imagePath = tunes.installFolder + QStringLiteral("\\ContosoTunes.exe");
    tunesProcess.packageFullName = tunes.fullName;
    processes.add(tunesProcess);
}

void addRegistry(Registry &registry)
{
    registry.setString(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography"),
                       QStringLiteral("MachineGuid"), machineGuid());
    registry.createKey(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Multimedia\\Audio\\DefaultEndpoint"));
}

// ---- Audio endpoints ----

// One endpoint of the default machine, with the driver it runs on.
struct EndpointRow {
    EDataFlow flow;
    const char *guid;
    const char *description;
    float volume;
    bool muted;
    UINT channels;
    const char *filter;  // the kernel-streaming filter the endpoint sits on
    DWORD sampleRate = 48000;
    int mixChannels = 2;
};

struct DriverRow {
    const char *adapter;     // the interface friendly name
    const char *devicePath;  // the device part of the filter's interface path
    const char *inf;
    const char *infSection;  // what follows the INF name in the driver's setup text
    const char *hardwareId;  // the hardware ID the driver matched
};

// The endpoint's key as Windows writes it: the filter path, the endpoint's device-interface path
// and instance ID, the driver's INF and the hardware ID it matched.
QMap<QString, RegistryValue> endpointKeyValues(const EndpointRow &row, const DriverRow &driver)
{
    const QString id =
        QLatin1String(row.flow == eRender ? "{0.0.0.00000000}." : "{0.0.1.00000000}.") + QLatin1String(row.guid);
    const QLatin1String interfaceClass(row.flow == eRender ? "{e6327cad-dcec-4949-ae8a-991e976a79d2}"
                                                           : "{2eef81be-33fa-4800-9670-1cd474972c3f}");
    QMap<QString, RegistryValue> values;
    const auto text = [&values](const char *name, const QString &value) {
        values.insert(QStringLiteral("Properties/") + QLatin1String(name), RegistryValue::string(value));
    };
    text("{233164c8-1b2c-4c7d-bc68-b671687a2567},1",
         QStringLiteral("{2}.\\\\?\\") + QLatin1String(driver.devicePath) +
             QStringLiteral("#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\") + QLatin1String(row.filter));
    text("{9c119480-ddc2-4954-a150-5bd240d454ad},1",
         QStringLiteral("\\\\?\\SWD#MMDEVAPI#") + id + QLatin1Char('#') + interfaceClass);
    text("{9c119480-ddc2-4954-a150-5bd240d454ad},2", QStringLiteral("SWD\\MMDEVAPI\\") + id);
    text("{a8b865dd-2e3d-4094-ad97-e593a70c75d6},5", QLatin1String(driver.inf));
    text("{a8b865dd-2e3d-4094-ad97-e593a70c75d6},8", QLatin1String(driver.hardwareId));
    text("{83da6326-97a6-4088-9453-a1923f573b29},3",
         QLatin1String(driver.inf) + QLatin1Char(':') + QLatin1String(driver.infSection));
    return values;
}

void addEndpoint(AudioEndpoints &endpoints, const EndpointRow &row, const DriverRow &driver)
{
    EndpointSpec spec;
    spec.flow = row.flow;
    spec.guid = QLatin1String(row.guid);
    spec.deviceDescription = QLatin1String(row.description);
    spec.interfaceName = QLatin1String(driver.adapter);
    spec.volume = row.volume;
    spec.muted = row.muted;
    spec.channels = row.channels;
    spec.registryValues = endpointKeyValues(row, driver);
    spec.audio.sampleRate = row.sampleRate;
    spec.audio.channels = row.mixChannels;
    if (QLatin1String(driver.adapter) == QLatin1String("lumeko Virtual Audio Device"))
        spec.audio.filter = QLatin1String(row.filter);
    endpoints.add(spec);
}

void addEndpoints(AudioEndpoints &endpoints)
{
    // The PC's own devices: onboard speakers and a USB headset. The first active endpoint of each
    // flow becomes its default for every role.
    const DriverRow realtek = {"Realtek(R) Audio",
                               "HDAUDIO#FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10431F11&REV_1000#4&2b1e0a37&0&0001",
                               "oem7.inf",
                               "1f5c7b2a9d3e4680:IntcAzAudModel:6.0.9235.1:hdaudio\\func_01&ven_10ec&dev_0256",
                               "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10431F11"};
    const DriverRow headset = {"USB Headset", "USB#VID_0D8C&PID_0014&MI_00#6&1c6e2d41&0&0000", "wdma_usb.inf",
                               "b7d31e0c5f2a8946:USBAudio:10.0.19041.1:usb\\class_01", "USB\\VID_0D8C&PID_0014&MI_00"};
    addEndpoint(endpoints,
                {eRender, "{962794af-82d8-4408-9c9c-31f9a89343ba}", "Speakers", 0.55f, false, 2, "eSpeakerWave"},
                realtek);
    addEndpoint(endpoints,
                {eRender, "{d9961fa4-24ec-447b-8dd3-e379dbb1d827}", "Headphones", 0.32f, false, 2, "GLOBAL", 44100, 2},
                headset);
    addEndpoint(endpoints,
                {eCapture, "{c899695f-25b7-41bd-ab8b-1cb43d26cf00}", "Microphone", 0.78f, false, 1, "GLOBAL", 48000, 1},
                headset);

    // The lumeko driver at device instance index 0: nine render endpoints and two capture ones.
    const DriverRow lumeko = {"lumeko Virtual Audio Device", "ROOT#MEDIA#0000", "oem42.inf",
                              "3c1f8a2e6b7d9045:lumekoAudio.Install:1.0.2511.0:root\\lumekovirtualaudiodriver",
                              "ROOT\\lumekoVirtualAudioDriver"};
    const EndpointRow channels[] = {
        {eRender, "{45fce9c9-4b0b-4e7f-a82a-30a340d10ab9}", "lumeko - Aux", 1.0f, false, 2, "lumeko.Aux.WaveSpeaker"},
        {eRender, "{83c31fea-536f-408b-9002-d4d01bc8ba4e}", "lumeko - Aux2", 1.0f, false, 2, "lumeko.Aux2.WaveSpeaker"},
        {eRender, "{b37ad2bd-1538-45ac-baff-5e93ee1a8c2f}", "lumeko - Aux3", 0.8f, true, 2, "lumeko.Aux3.WaveSpeaker"},
        {eRender, "{3650184f-2e3c-410b-bc5c-f29434893a32}", "lumeko - Browser", 0.9f, false, 2,
         "lumeko.Browser.WaveSpeaker"},
        {eRender, "{f2733a2c-deee-4f14-b290-f4452f9e4df7}", "lumeko - Chat", 0.85f, false, 2,
         "lumeko.Chat.WaveSpeaker"},
        {eRender, "{720f98e7-c3ce-48f6-8a81-8cb92473c0bb}", "lumeko - Gaming", 1.0f, false, 2,
         "lumeko.Game.WaveSpeaker"},
        {eRender, "{3b46718d-ace5-4cfc-960a-3c2623097ea4}", "lumeko - Media", 0.7f, false, 2,
         "lumeko.Media.WaveSpeaker"},
        {eRender, "{ae05490d-2e98-4db9-aa16-7495cf0438d8}", "lumeko - Microphone", 1.0f, false, 2,
         "lumeko.ChatCapture.WaveSpeaker"},
        {eRender, "{82de4071-c325-4149-8c03-691ea154b0b5}", "lumeko - Stream", 1.0f, false, 2,
         "lumeko.Stream.WaveSpeaker"},
        {eCapture, "{d292606f-4267-4431-a9fb-58b12eb8c838}", "lumeko - Microphone", 1.0f, false, 2,
         "lumeko.ChatCapture.Wave"},
        {eCapture, "{35ff5ef0-e6c2-40ba-9a8b-4c8d97f69ec8}", "lumeko - Stream", 0.9f, false, 2, "lumeko.Stream.Wave"},
    };
    for (const EndpointRow &row : channels)
        addEndpoint(endpoints, row, lumeko);
}

// Applications playing and recording: the system sounds, a player, a packaged music application,
// explorer and this program on the speakers; a chat application on the headset and its
// microphone; a game on the lumeko Gaming channel.
void addSessions(Machine &machine)
{
    AudioEndpoints &endpoints = machine.endpoints();
    AudioSessions &sessions = machine.sessions();
    const QString speakers = endpoints.findByDescription(eRender, QStringLiteral("Speakers"));
    const QString headphones = endpoints.findByDescription(eRender, QStringLiteral("Headphones"));
    const QString microphone = endpoints.findByDescription(eCapture, QStringLiteral("Microphone"));
    const QString gaming = endpoints.findByDescription(eRender, QStringLiteral("lumeko - Gaming"));
    const auto session = [&sessions](const QString &endpoint, uint32_t pid, int state, const char *icon = "") {
        SessionSpec spec;
        spec.pid = pid;
        spec.state = state;
        spec.iconPath = QString::fromUtf8(icon);
        sessions.create(endpoint, spec, false);
    };
    SessionSpec system;
    system.systemSounds = true;
    system.displayName = QStringLiteral("@%SystemRoot%\\System32\\AudioSrv.Dll,-202");
    system.iconPath = QStringLiteral("@%SystemRoot%\\System32\\AudioSrv.Dll,-203");
    sessions.create(speakers, system, false);
    session(speakers, 2816, AudioSessionStateActive, "C:\\Program Files\\Contoso\\Player\\ContosoPlayer.exe,0");
    session(speakers, 5120, AudioSessionStateInactive);
    session(speakers, 1204, AudioSessionStateInactive);
    session(speakers, static_cast<uint32_t>(::getpid()), AudioSessionStateInactive);
    session(headphones, 3392, AudioSessionStateActive);
    session(microphone, 3392, AudioSessionStateActive);
    session(gaming, 4710, AudioSessionStateActive);
}

} // namespace

void buildDefaultMachine(Machine &machine)
{
    addProcesses(machine.processes());
    addRegistry(machine.registry());
    machine.endpoints().registerClasses(machine.com());
    registerDomDocument(machine.com());
    machine.sessions().registerActivator(machine.endpoints());
    addEndpoints(machine.endpoints());
    machine.driver().install(QStringLiteral("0000"));
    machine.pnp().addDefaultDevices();
    addSessions(machine);
}

} // namespace sim

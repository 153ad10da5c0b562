#include "faultpoints.h"

#include <QSet>

namespace sim {

namespace {

// Every name a call of the machine asks the injector about, by the file that asks. A new fault
// point goes here too: a rule for a name that is not here is refused from the environment, and the
// injector says so when the call is made while rules are set.
const QSet<QString> &faultPoints()
{
    static const QSet<QString> names = {
        // advapi32.cpp
        "RegCreateKeyExW", "RegDeleteValueW", "RegOpenKeyExW", "RegQueryValueExW", "RegSetValueExW",
        // appendpoints.cpp
        "IAudioPolicyConfigFactory::GetPersistedDefaultAudioEndpoint",
        "IAudioPolicyConfigFactory::SetPersistedDefaultAudioEndpoint", "RoGetActivationFactory",
        "WindowsCreateString",
        // audioendpointvolume.cpp
        "IAudioEndpointVolume::GetChannelCount", "IAudioEndpointVolume::GetChannelVolumeLevelScalar",
        "IAudioEndpointVolume::GetMasterVolumeLevelScalar", "IAudioEndpointVolume::GetMute",
        "IAudioEndpointVolume::RegisterControlChangeNotify", "IAudioEndpointVolume::SetMasterVolumeLevelScalar",
        "IAudioEndpointVolume::SetMute", "IAudioEndpointVolume::UnregisterControlChangeNotify",
        // audioengine.cpp
        "IAudioCaptureClient::GetBuffer", "IAudioCaptureClient::GetNextPacketSize",
        "IAudioCaptureClient::ReleaseBuffer", "IAudioClient3::GetCurrentSharedModeEnginePeriod",
        "IAudioClient3::GetSharedModeEnginePeriod", "IAudioClient3::InitializeSharedAudioStream",
        "IAudioClient::GetBufferSize", "IAudioClient::GetCurrentPadding", "IAudioClient::GetDevicePeriod",
        "IAudioClient::GetMixFormat", "IAudioClient::GetService", "IAudioClient::GetStreamLatency",
        "IAudioClient::Initialize", "IAudioClient::IsFormatSupported", "IAudioClient::QueryInterface",
        "IAudioClient::Reset", "IAudioClient::SetEventHandle", "IAudioClient::Start", "IAudioClient::Stop",
        "IAudioRenderClient::GetBuffer", "IAudioRenderClient::ReleaseBuffer",
        // audiosessions.cpp
        "IAudioSessionControl2::GetProcessId", "IAudioSessionControl2::GetSessionIdentifier",
        "IAudioSessionControl2::GetSessionInstanceIdentifier", "IAudioSessionControl::GetDisplayName",
        "IAudioSessionControl::GetGroupingParam", "IAudioSessionControl::GetIconPath",
        "IAudioSessionControl::GetState", "IAudioSessionControl::QueryInterface",
        "IAudioSessionEnumerator::GetSession", "IAudioSessionManager2::GetSessionEnumerator",
        // cfgmgr32.cpp
        "CM_Get_DevNode_Status", "CM_Get_Device_IDW", "CM_Get_Device_ID_ExW", "CM_Locate_DevNodeW",
        "CM_Reenumerate_DevNode",
        // fileapi.cpp
        "GetFileAttributesW", "GetFullPathNameW",
        // kernel32.cpp
        "CloseHandle", "CreateEventW", "CreateFileW", "GetExitCodeProcess", "OpenProcess", "ReadFile", "SetEvent",
        "SetProcessWorkingSetSize", "WaitForMultipleObjects", "WriteFile",
        // libloader.cpp
        "GetProcAddress", "LoadLibraryW",
        // mmdevice.cpp
        "IMMDevice::Activate", "IMMDevice::GetId", "IMMDevice::GetState", "IMMDevice::OpenPropertyStore",
        "IMMEndpoint::GetDataFlow",
        // mmdevicecollection.cpp
        "IMMDeviceCollection::GetCount", "IMMDeviceCollection::Item",
        // mmdeviceenumerator.cpp
        "IMMDeviceEnumerator::EnumAudioEndpoints", "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
        "IMMDeviceEnumerator::GetDevice", "IMMDeviceEnumerator::RegisterEndpointNotificationCallback",
        "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback",
        // msxml.cpp
        "IXMLDOMDocument2::load", "IXMLDOMDocument2::selectSingleNode", "IXMLDOMNode::get_text",
        // newdev.cpp
        "DiInstallDriverW", "UpdateDriverForPlugAndPlayDevicesW",
        // ole32.cpp
        "CoCreateGuid", "CoCreateInstance", "CoInitializeEx", "CoTaskMemAlloc",
        // plugandplay.cpp
        "DeviceNeedsReboot", "DriverStart",
        // pnputil/main.cpp
        "pnputil",
        // policyconfig.cpp
        "IPolicyConfig::SetDefaultEndpoint", "IPolicyConfig::SetEndpointVisibility", "IPolicyConfig::Unused10",
        "IPolicyConfig::Unused11", "IPolicyConfig::Unused12", "IPolicyConfig::Unused3", "IPolicyConfig::Unused4",
        "IPolicyConfig::Unused5", "IPolicyConfig::Unused6", "IPolicyConfig::Unused7", "IPolicyConfig::Unused8",
        "IPolicyConfig::Unused9",
        // policyconfigvista.cpp
        "IPolicyConfigVista::SetDefaultEndpoint", "IPolicyConfigVista::SetEndpointVisibility",
        "IPolicyConfigVista::Unused10", "IPolicyConfigVista::Unused11", "IPolicyConfigVista::Unused3",
        "IPolicyConfigVista::Unused4", "IPolicyConfigVista::Unused5", "IPolicyConfigVista::Unused6",
        "IPolicyConfigVista::Unused7", "IPolicyConfigVista::Unused8", "IPolicyConfigVista::Unused9",
        // processinfo.cpp
        "CreateToolhelp32Snapshot", "EnumProcessModules", "GetFileVersionInfoSizeW", "GetFileVersionInfoW",
        "GetModuleBaseNameW", "GetPackageFullName", "GetPackageInfo", "OpenPackageInfoByFullName",
        "QueryFullProcessImageNameW", "VerQueryValueW",
        // propertystore.cpp
        "IPropertyStore::GetAt", "IPropertyStore::GetCount", "IPropertyStore::GetValue",
        // setupapi.cpp
        "SetupDiCallClassInstaller", "SetupDiCreateDeviceInfoList", "SetupDiCreateDeviceInfoW",
        "SetupDiEnumDeviceInfo", "SetupDiGetClassDevsExW", "SetupDiGetDeviceInfoListDetailW",
        "SetupDiGetDeviceInstallParamsW", "SetupDiGetDevicePropertyW", "SetupDiGetDeviceRegistryPropertyW",
        "SetupDiGetINFClassW", "SetupDiOpenDevRegKey", "SetupDiSetClassInstallParamsW",
        "SetupDiSetDeviceRegistryPropertyW",
        // setupapiinf.cpp
        "SetupDiGetActualModelsSectionW", "SetupFindFirstLineW", "SetupFindNextLine", "SetupGetStringFieldW",
        "SetupOpenInfFileW",
        // shell.cpp
        "IImageList::GetIcon", "SHGetFileInfoW", "SHGetImageList", "SHLoadIndirectString",
        // user32.cpp
        "RegisterDeviceNotificationW", "UnregisterDeviceNotification"
    };
    return names;
}

} // namespace

bool isFaultPoint(const QString &function)
{
    return faultPoints().contains(function);
}

} // namespace sim

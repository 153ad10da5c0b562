// The audio endpoint registry that Windows keeps under MMDevices: its two keys and the property values
// that both the controller and the installer read. The keys are paths of the registry seam behind
// QSettings (platform/nativesettings.h); the render key is also given as a subkey of
// HKEY_LOCAL_MACHINE for the registry calls themselves.
#pragma once

namespace mmdevicesRegistry {

inline constexpr char kRenderKey[] =
    "\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
inline constexpr char kCaptureKey[] =
    "\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture";
inline constexpr char kRenderSubKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\";

// The interface's friendly name: the adapter's name, "lumeko Virtual Audio Device" for the driver's.
inline constexpr char kInterfaceFriendlyName[] = "Properties/{b3f8fa53-0004-438e-9003-51a46e139bfc},6";
// The endpoint's device description, such as "lumeko - Chat".
inline constexpr char kDeviceDescription[] = "Properties/{a45c254e-df1c-4efd-8020-67d146a850e0},2";
// The INF file of the endpoint's driver package.
inline constexpr char kInfPath[] = "Properties/{a8b865dd-2e3d-4094-ad97-e593a70c75d6},5";
// The hardware ID that the endpoint's driver was installed for, as its INF file spells it.
inline constexpr char kMatchingDeviceId[] = "Properties/{a8b865dd-2e3d-4094-ad97-e593a70c75d6},8";
// The setup text of the endpoint's driver.
inline constexpr char kSetupText[] = "Properties/{83da6326-97a6-4088-9453-a1923f573b29},3";

} // namespace mmdevicesRegistry

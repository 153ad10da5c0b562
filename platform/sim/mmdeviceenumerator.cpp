#include "mmdeviceenumerator.h"

#include "machine.h"
#include "mmdevice.h"
#include "mmdevicecollection.h"

namespace sim {

MMDeviceEnumerator::MMDeviceEnumerator(AudioEndpoints::Impl &endpoints)
    : ComObject(endpoints.liveObjects), m_endpoints(endpoints)
{
}

void *MMDeviceEnumerator::interfaceFor(REFIID riid)
{
    if (riid == IID_IUnknown || riid == IID_IMMDeviceEnumerator)
        return static_cast<IMMDeviceEnumerator *>(this);
    return nullptr;
}

HRESULT MMDeviceEnumerator::EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask, IMMDeviceCollection **ppDevices)
{
    Machine &m = m_endpoints.machine();
    const QString flow = flowName(dataFlow);
    HRESULT hr = S_OK;
    if (!ppDevices) {
        hr = E_POINTER;
    } else {
        *ppDevices = nullptr;
        if (auto f = m.injector().check("IMMDeviceEnumerator::EnumAudioEndpoints", flow)) {
            hr = f->result;
            if (SUCCEEDED(hr))
                *ppDevices = new MMDeviceCollection(m_endpoints, {});
        } else if ((dataFlow != eRender && dataFlow != eCapture && dataFlow != eAll) || dwStateMask == 0 ||
                   (dwStateMask & ~DWORD(DEVICE_STATEMASK_ALL))) {
            hr = E_INVALIDARG;
        } else {
            *ppDevices = new MMDeviceCollection(m_endpoints, m_endpoints.snapshot(dataFlow, dwStateMask));
        }
    }
    m.trace().record("IMMDeviceEnumerator::EnumAudioEndpoints", flow + QStringLiteral(" 0x%1").arg(dwStateMask, 0, 16),
                     hr);
    return hr;
}

HRESULT MMDeviceEnumerator::GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice **ppEndpoint)
{
    Machine &m = m_endpoints.machine();
    const QString flow = flowName(dataFlow);
    const QString roleText = roleName(role);
    HRESULT hr = S_OK;
    if (!ppEndpoint) {
        hr = E_POINTER;
    } else {
        *ppEndpoint = nullptr;
        if (auto f = m.injector().check("IMMDeviceEnumerator::GetDefaultAudioEndpoint", QStringList{flow, roleText})) {
            hr = f->result;
        } else if ((dataFlow != eRender && dataFlow != eCapture) ||
                   (role != eConsole && role != eMultimedia && role != eCommunications)) {
            hr = E_INVALIDARG;
        } else if (EndpointPtr ep = m_endpoints.defaultEndpoint(dataFlow, role)) {
            *ppEndpoint = new MMDevice(m_endpoints, ep);
        } else {
            hr = E_NOTFOUND;
        }
    }
    m.trace().record("IMMDeviceEnumerator::GetDefaultAudioEndpoint", flow + QLatin1Char(' ') + roleText, hr);
    return hr;
}

HRESULT MMDeviceEnumerator::GetDevice(LPCWSTR pwstrId, IMMDevice **ppDevice)
{
    Machine &m = m_endpoints.machine();
    const QString id = pwstrId ? QString::fromWCharArray(pwstrId) : QString();
    HRESULT hr = S_OK;
    if (ppDevice)
        *ppDevice = nullptr;
    if (!ppDevice || !pwstrId) {
        hr = E_POINTER;
    } else if (auto f = m.injector().check("IMMDeviceEnumerator::GetDevice", id)) {
        hr = f->result;
    } else if (EndpointPtr ep = m_endpoints.find(id)) {
        *ppDevice = new MMDevice(m_endpoints, ep);
    } else {
        hr = E_NOTFOUND;
    }
    m.trace().record("IMMDeviceEnumerator::GetDevice", id, hr);
    return hr;
}

HRESULT MMDeviceEnumerator::RegisterEndpointNotificationCallback(IMMNotificationClient *pClient)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    if (!pClient)
        hr = E_POINTER;
    else if (auto f = m.injector().check("IMMDeviceEnumerator::RegisterEndpointNotificationCallback"))
        hr = f->result;
    else
        hr = m_endpoints.registerClient(pClient);
    m.trace().record("IMMDeviceEnumerator::RegisterEndpointNotificationCallback", QString(), hr);
    return hr;
}

HRESULT MMDeviceEnumerator::UnregisterEndpointNotificationCallback(IMMNotificationClient *pClient)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    if (!pClient)
        hr = E_POINTER;
    else if (auto f = m.injector().check("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback"))
        hr = f->result;
    else
        hr = m_endpoints.unregisterClient(pClient);
    m.trace().record("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback", QString(), hr);
    return hr;
}

} // namespace sim

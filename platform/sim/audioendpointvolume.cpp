/*
 * Implements the volume COM object for one endpoint record, on top of the component state in
 * AudioEndpoints::Impl. Each implemented method checks its pointer arguments first, then asks the
 * machine's injector whether a failure is set for the function and endpoint id. Only when none is
 * set does it reach the Impl: registerVolumeCallback or unregisterVolumeCallback, setLevel or
 * setMute, or readVolume for the getters. A getter whose readVolume returns false answers
 * AUDCLNT_E_DEVICE_INVALIDATED. Every method records its result on the machine's trace before
 * returning, including the ones that answer E_NOTIMPL.
 */
#include "audioendpointvolume.h"

#include "machine.h"

namespace sim {

namespace {

// Trace text for an event-context GUID: its string form, or "null" when the caller passes none, so
// a trace shows which setters were given a context.
QString contextText(LPCGUID context)
{
    return context ? guidToString(*context) : QStringLiteral("null");
}

} // namespace

// Holding the EndpointPtr keeps the record alive after the endpoint is removed, so calls still
// reach a record that reads as not present.
AudioEndpointVolume::AudioEndpointVolume(AudioEndpoints::Impl &endpoints, EndpointPtr endpoint)
    : ComObject(endpoints.liveObjects), m_endpoints(endpoints), m_endpoint(std::move(endpoint))
{
}

// Both accepted IIDs yield the same IAudioEndpointVolume pointer; any other IID yields null. No
// AddRef happens in this method.
void *AudioEndpointVolume::interfaceFor(REFIID riid)
{
    if (riid == IID_IUnknown || riid == IID_IAudioEndpointVolume)
        return static_cast<IAudioEndpointVolume *>(this);
    return nullptr;
}

// Shared body of the unimplemented methods: it traces with the endpoint id alone and does no
// injector check, so no injected failure can change their E_NOTIMPL.
HRESULT AudioEndpointVolume::notImplemented(const char *function)
{
    m_endpoints.machine().trace().record(function, m_endpoint->id, E_NOTIMPL);
    return E_NOTIMPL;
}

// A null callback wins over any injected failure, and an injected result replaces the
// registration, so the callback is not added to the endpoint's list in that case.
HRESULT AudioEndpointVolume::RegisterControlChangeNotify(IAudioEndpointVolumeCallback *pNotify)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    if (!pNotify)
        hr = E_POINTER;
    else if (auto f = m.injector().check("IAudioEndpointVolume::RegisterControlChangeNotify", m_endpoint->id))
        hr = f->result;
    else
        hr = m_endpoints.registerVolumeCallback(m_endpoint, pNotify);
    m.trace().record("IAudioEndpointVolume::RegisterControlChangeNotify", m_endpoint->id, hr);
    return hr;
}

// Same order as registering: E_POINTER first, then the injector, and only then the Impl removes
// the callback.
HRESULT AudioEndpointVolume::UnregisterControlChangeNotify(IAudioEndpointVolumeCallback *pNotify)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    if (!pNotify)
        hr = E_POINTER;
    else if (auto f = m.injector().check("IAudioEndpointVolume::UnregisterControlChangeNotify", m_endpoint->id))
        hr = f->result;
    else
        hr = m_endpoints.unregisterVolumeCallback(m_endpoint, pNotify);
    m.trace().record("IAudioEndpointVolume::UnregisterControlChangeNotify", m_endpoint->id, hr);
    return hr;
}

// The count is read into a local and written to the caller only on success, so on every failure
// path *pnChannelCount keeps what the caller left there.
HRESULT AudioEndpointVolume::GetChannelCount(UINT *pnChannelCount)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    UINT channels = 0;
    if (!pnChannelCount)
        hr = E_POINTER;
    else if (auto f = m.injector().check("IAudioEndpointVolume::GetChannelCount", m_endpoint->id))
        hr = f->result;
    else if (!m_endpoints.readVolume(m_endpoint, nullptr, nullptr, &channels))
        hr = AUDCLNT_E_DEVICE_INVALIDATED;
    else
        *pnChannelCount = channels;
    m.trace().record("IAudioEndpointVolume::GetChannelCount", m_endpoint->id, hr);
    return hr;
}

// No range check on fLevel happens in this method, and no pointer check is needed; the value goes
// to setLevel as given.
HRESULT AudioEndpointVolume::SetMasterVolumeLevelScalar(float fLevel, LPCGUID pguidEventContext)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    if (auto f = m.injector().check("IAudioEndpointVolume::SetMasterVolumeLevelScalar", m_endpoint->id))
        hr = f->result;
    else
        hr = m_endpoints.setLevel(m_endpoint, fLevel, pguidEventContext);
    // The level is traced with 9 significant digits, enough for a float to read back exactly,
    // followed by the context text.
    m.trace().record("IAudioEndpointVolume::SetMasterVolumeLevelScalar",
                     QStringLiteral("%1 %2 %3")
                         .arg(m_endpoint->id, QString::number(fLevel, 'g', 9), contextText(pguidEventContext)),
                     hr);
    return hr;
}

HRESULT AudioEndpointVolume::GetMasterVolumeLevelScalar(float *pfLevel)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    float level = 0;
    if (!pfLevel)
        hr = E_POINTER;
    else if (auto f = m.injector().check("IAudioEndpointVolume::GetMasterVolumeLevelScalar", m_endpoint->id))
        hr = f->result;  // the out value stays as the caller left it
    else if (!m_endpoints.readVolume(m_endpoint, &level, nullptr, nullptr))
        hr = AUDCLNT_E_DEVICE_INVALIDATED;
    else
        *pfLevel = level;
    m.trace().record("IAudioEndpointVolume::GetMasterVolumeLevelScalar", m_endpoint->id, hr);
    return hr;
}

// Any nonzero BOOL counts as mute, but the trace shows the raw value, so a caller passing 2
// appears as "2" while the endpoint is muted.
HRESULT AudioEndpointVolume::SetMute(BOOL bMute, LPCGUID pguidEventContext)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    if (auto f = m.injector().check("IAudioEndpointVolume::SetMute", m_endpoint->id))
        hr = f->result;
    else
        hr = m_endpoints.setMute(m_endpoint, bMute != FALSE, pguidEventContext);
    m.trace().record("IAudioEndpointVolume::SetMute",
                     QStringLiteral("%1 %2 %3").arg(m_endpoint->id).arg(bMute).arg(contextText(pguidEventContext)), hr);
    return hr;
}

// The stored bool is turned into exactly TRUE or FALSE for the caller.
HRESULT AudioEndpointVolume::GetMute(BOOL *pbMute)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    bool muted = false;
    if (!pbMute)
        hr = E_POINTER;
    else if (auto f = m.injector().check("IAudioEndpointVolume::GetMute", m_endpoint->id))
        hr = f->result;  // the out value stays as the caller left it
    else if (!m_endpoints.readVolume(m_endpoint, nullptr, &muted, nullptr))
        hr = AUDCLNT_E_DEVICE_INVALIDATED;
    else
        *pbMute = muted ? TRUE : FALSE;
    m.trace().record("IAudioEndpointVolume::GetMute", m_endpoint->id, hr);
    return hr;
}

// The index is checked against the channel count from the same readVolume call that gives the
// level; with 2 channels, nChannel 2 gives E_INVALIDARG.
HRESULT AudioEndpointVolume::GetChannelVolumeLevelScalar(UINT nChannel, float *pfLevel)
{
    // Every channel follows the master level.
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    float level = 0;
    UINT channels = 0;
    if (!pfLevel)
        hr = E_POINTER;
    else if (auto f = m.injector().check("IAudioEndpointVolume::GetChannelVolumeLevelScalar", m_endpoint->id))
        hr = f->result;
    else if (!m_endpoints.readVolume(m_endpoint, &level, nullptr, &channels))
        hr = AUDCLNT_E_DEVICE_INVALIDATED;
    else if (nChannel >= channels)
        hr = E_INVALIDARG;
    else
        *pfLevel = level;
    // The trace adds the channel index after the endpoint id, separated by a space.
    m.trace().record("IAudioEndpointVolume::GetChannelVolumeLevelScalar",
                     m_endpoint->id + QLatin1Char(' ') + QString::number(nChannel), hr);
    return hr;
}

// The dB, per-channel-set, step, hardware-support and range methods all answer through
// notImplemented, ignoring their arguments, null pointers included.
HRESULT AudioEndpointVolume::SetMasterVolumeLevel(float, LPCGUID)
{
    return notImplemented("IAudioEndpointVolume::SetMasterVolumeLevel");
}

HRESULT AudioEndpointVolume::GetMasterVolumeLevel(float *)
{
    return notImplemented("IAudioEndpointVolume::GetMasterVolumeLevel");
}

HRESULT AudioEndpointVolume::SetChannelVolumeLevel(UINT, float, LPCGUID)
{
    return notImplemented("IAudioEndpointVolume::SetChannelVolumeLevel");
}

HRESULT AudioEndpointVolume::SetChannelVolumeLevelScalar(UINT, float, LPCGUID)
{
    return notImplemented("IAudioEndpointVolume::SetChannelVolumeLevelScalar");
}

HRESULT AudioEndpointVolume::GetChannelVolumeLevel(UINT, float *)
{
    return notImplemented("IAudioEndpointVolume::GetChannelVolumeLevel");
}

HRESULT AudioEndpointVolume::GetVolumeStepInfo(UINT *, UINT *)
{
    return notImplemented("IAudioEndpointVolume::GetVolumeStepInfo");
}

HRESULT AudioEndpointVolume::VolumeStepUp(LPCGUID)
{
    return notImplemented("IAudioEndpointVolume::VolumeStepUp");
}

HRESULT AudioEndpointVolume::VolumeStepDown(LPCGUID)
{
    return notImplemented("IAudioEndpointVolume::VolumeStepDown");
}

HRESULT AudioEndpointVolume::QueryHardwareSupport(DWORD *)
{
    return notImplemented("IAudioEndpointVolume::QueryHardwareSupport");
}

HRESULT AudioEndpointVolume::GetVolumeRange(float *, float *, float *)
{
    return notImplemented("IAudioEndpointVolume::GetVolumeRange");
}

} // namespace sim

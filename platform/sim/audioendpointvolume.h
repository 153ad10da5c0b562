// AudioEndpointVolume: an endpoint's master volume and mute, and the callbacks that hear of their
// changes. Every object of one endpoint shares the endpoint's values and its callback list. The
// methods the programs do not use (dB levels, single channels, steps) answer E_NOTIMPL.
#pragma once

#include "audioendpoints_p.h"
#include "comobject.h"

namespace sim {

class AudioEndpointVolume final : public ComObject<AudioEndpointVolume, IAudioEndpointVolume> {
public:
    AudioEndpointVolume(AudioEndpoints::Impl &endpoints, EndpointPtr endpoint);
    // Returns the interface pointer for riid or null; it does no reference counting of its own.
    void *interfaceFor(REFIID riid);

    // Both fail with E_POINTER on a null callback and otherwise go through the injector and the
    // shared callback list.
    HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback *pNotify) override;
    HRESULT STDMETHODCALLTYPE UnregisterControlChangeNotify(IAudioEndpointVolumeCallback *pNotify) override;
    HRESULT STDMETHODCALLTYPE GetChannelCount(UINT *pnChannelCount) override;
    HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(float fLevelDB, LPCGUID pguidEventContext) override;
    HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(float fLevel, LPCGUID pguidEventContext) override;
    HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(float *pfLevelDB) override;
    HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(float *pfLevel) override;
    HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT nChannel, float fLevelDB, LPCGUID pguidEventContext) override;
    HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT nChannel, float fLevel,
                                                          LPCGUID pguidEventContext) override;
    HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT nChannel, float *pfLevelDB) override;
    HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT nChannel, float *pfLevel) override;
    HRESULT STDMETHODCALLTYPE SetMute(BOOL bMute, LPCGUID pguidEventContext) override;
    HRESULT STDMETHODCALLTYPE GetMute(BOOL *pbMute) override;
    HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT *pnStep, UINT *pnStepCount) override;
    HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID pguidEventContext) override;
    HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID pguidEventContext) override;
    HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD *pdwHardwareSupportMask) override;
    HRESULT STDMETHODCALLTYPE GetVolumeRange(float *pflVolumeMindB, float *pflVolumeMaxdB,
                                             float *pflVolumeIncrementdB) override;

private:
    // Traces the named function with the endpoint id and returns E_NOTIMPL.
    HRESULT notImplemented(const char *function);

    // A reference, not an owner: the Impl has to outlive every object built on it.
    AudioEndpoints::Impl &m_endpoints;
    // Fixed for the object's life; since the record is shared, a level or mute set through another
    // object, or by a world change, is what this one reads.
    const EndpointPtr m_endpoint;
};

} // namespace sim

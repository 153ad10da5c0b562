// Per-application default endpoints, as the Windows Runtime factory
// "Windows.Media.Internal.AudioPolicyConfig" sets and reads them, and Windows Runtime strings.
//
// A set is kept per application, flow and role and persisted in the registry's per-application
// endpoint store (HKCU\Software\Microsoft\Multimedia\Audio\DefaultEndpoint): one subkey per
// application, its default value the application (the image's device path, or "Family!AppId" for a
// packaged one), the value "%03u_%03u" (flow, role) the endpoint interface path. With session moves
// on (the default), setting the multimedia role moves the application's live sessions of that
// flow to the endpoint, asynchronously, as Windows does.
//
// Injection: "RoGetActivationFactory" (subject: the IID in braces), "WindowsCreateString",
// "IAudioPolicyConfigFactory::SetPersistedDefaultAudioEndpoint" and "::GetPersistedDefaultAudioEndpoint"
// (the role, "eConsole" or "eMultimedia").
#pragma once

#include "recordlog.h"

#include "../winplatform.h"

#include <QMutex>
#include <QString>
#include <QVector>
#include <atomic>

namespace sim {

class Machine;

struct AppEndpointCall {
    bool set = false;
    uint32_t pid = 0;
    EDataFlow flow = eRender;
    ERole role = eConsole;
    QString path;  // set: the path given (empty for null); get: the path answered
    HRESULT result = S_OK;
};

class AppEndpoints {
public:
    explicit AppEndpoints(Machine &machine);

    // Which interface IDs the factory answers: the current one, the older one, or neither (the
    // class is then not registered).
    enum class Factory { Current, Older, None };
    void setFactory(Factory factory);
    void setMoveSessions(bool move);

    // The application's path for a flow and role, empty when it has none.
    QString endpointPath(uint32_t pid, EDataFlow flow, ERole role) const;
    QVector<AppEndpointCall> calls() const;
    int64_t callCount() const;  // every call since the last clear, not only the ones kept
    void clearCalls();
    int liveStrings() const { return m_liveStrings.load(); }
    int liveFactories() const { return m_liveFactories.load(); }

    void clear();

    // --- Used by the declarations ------------------------------------------------------------
    Factory factory() const;
    HRESULT set(uint32_t pid, EDataFlow flow, ERole role, const QString &path);
    HRESULT get(uint32_t pid, EDataFlow flow, ERole role, QString *path);
    std::atomic<int> m_liveStrings{0};
    std::atomic<int> m_liveFactories{0};

private:
    QString identity(uint32_t pid) const;
    QString subkey(const QString &identity) const;

    Machine &m_machine;
    mutable QMutex m_mutex;
    Factory m_factory = Factory::Current;
    bool m_moveSessions = true;
    RecordLog<AppEndpointCall> m_calls;
};

} // namespace sim

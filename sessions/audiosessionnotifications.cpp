/*
 * Forwards each non-null new session Windows reports as a signal without arguments, keeping no
 * session pointer, and returns S_OK even for a null session.
 */
#include "audiosessionnotifications.h"

AudioSessionNotifications::AudioSessionNotifications(QObject *parent)
    : QObject(parent), ComSink(IID_IAudioSessionNotification)
{
}

AudioSessionNotifications::~AudioSessionNotifications() = default;

HRESULT STDMETHODCALLTYPE AudioSessionNotifications::OnSessionCreated(IAudioSessionControl *NewSession)
{
    if (NewSession)
        emit sigSessionCreated();
    return S_OK;
}

// Audio-session requests, and the session manager's notifications forwarded to the client.
#include "mixwardenwidget.h"

void MixwardenWidget::onGetAudioSessionInfos()
{
}

void MixwardenWidget::onGetDeviceAudioSessionInfos(QString)
{
}

void MixwardenWidget::onSetAppDefaultDevice(int, QString, QString, QString, QString)
{
}

void MixwardenWidget::onUpdateDeviceAudioSessionInfos(QString, QJsonArray)
{
}

void MixwardenWidget::onDisplayNameChanged(QString, QString, QString, QString, int, QString, QString)
{
}

void MixwardenWidget::onIconPathChanged(QString, QString, QString, QString, int, QString, QString)
{
}

void MixwardenWidget::onGroupingParamChanged(QString, QString, QString, QString, int, QString, QString, QString)
{
}

void MixwardenWidget::onAudioSessionStateActive(QString, QString, QString, QString, QString, int, QString, QString)
{
}

void MixwardenWidget::onAudioSessionStateInactive(QString, QString, QString, QString, QString, int, QString, QString)
{
}

void MixwardenWidget::onAudioSessionStateExpired(QString, QString, QString, QString, QString, int, QString, QString)
{
}

void MixwardenWidget::onAudioSessionDisconnected(QString, QString, QString, QString, QString, int, QString, QString)
{
}

void MixwardenWidget::onFinishSetAppDefaultDevice(QString, QString, bool)
{
}

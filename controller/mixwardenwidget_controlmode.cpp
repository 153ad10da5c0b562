// Control mode and mixes: normal and streamer mode, the personal and streaming synthesizers, the
// game/chat balance and the optional channels Browser, Aux2 and Aux3.
#include "mixwardenwidget.h"

void MixwardenWidget::onSetControlMode(lumekoSoftwareMode)
{
}

void MixwardenWidget::onFinishSetControlMode(lumekoSoftwareMode)
{
}

void MixwardenWidget::onSwitchPersonalSynthesizerDevice(QString, QString)
{
}

void MixwardenWidget::onSwitchStreamingSynthesizerDevice(QString, QString)
{
}

void MixwardenWidget::onAddToPersonalSynthesizer(QString, QString, bool)
{
}

void MixwardenWidget::onAddToStreamingSynthesizer(QString, QString, bool)
{
}

void MixwardenWidget::onSetPersonalSynthesizerDeviceVolume(QString, QString, uint)
{
}

void MixwardenWidget::onSetPersonalSynthesizerDeviceMute(QString, QString, bool)
{
}

void MixwardenWidget::onSetStreamingSynthesizerDeviceVolume(QString, QString, uint)
{
}

void MixwardenWidget::onSetStreamingSynthesizerDeviceMute(QString, QString, bool)
{
}

void MixwardenWidget::onSetGamingChatMixEnable(bool)
{
}

void MixwardenWidget::onSetGamingChatMixProportion(int, int)
{
}

void MixwardenWidget::onAddOutputDevice(QString)
{
}

void MixwardenWidget::onRemoveOutputDevice(QString)
{
}

void MixwardenWidget::updateSynthesizerControl(QString, QString, bool, uint)
{
}

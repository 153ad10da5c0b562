// Device control requests: the endpoint lists, switching a channel's or the microphone's real
// device, the Windows default device, and the mute and volume of one endpoint.
#include "mixwardenwidget.h"

void MixwardenWidget::onGetOutputDeviceInfos()
{
}

void MixwardenWidget::onGetInputDeviceInfos()
{
}

void MixwardenWidget::onSwitchOutputDevice(lumekoDeviceType, QString, QString)
{
}

void MixwardenWidget::onSwitchInputDevice(lumekoDeviceType, QString, QString)
{
}

void MixwardenWidget::onSwitchMicrophoneInputDevice(QString, QString)
{
}

void MixwardenWidget::onSetCurrentOutputDevice(QString, QString)
{
}

void MixwardenWidget::onSetCurrentInputDevice(QString, QString)
{
}

void MixwardenWidget::onGetOutputDeviceMute(QString, QString)
{
}

void MixwardenWidget::onGetInputDeviceMute(QString, QString)
{
}

void MixwardenWidget::onGetDeviceMute(QString, QString)
{
}

void MixwardenWidget::onGetOutputDeviceVolume(QString, QString)
{
}

void MixwardenWidget::onGetInputDeviceVolume(QString, QString)
{
}

void MixwardenWidget::onGetDeviceVolume(QString, QString)
{
}

void MixwardenWidget::onSetOutputDeviceMute(QString, QString, bool)
{
}

void MixwardenWidget::onSetInputDeviceMute(QString, QString, bool)
{
}

void MixwardenWidget::onSetDeviceMute(QString, QString, bool)
{
}

void MixwardenWidget::onSetOutputDeviceVolume(QString, QString, uint)
{
}

void MixwardenWidget::onSetInputDeviceVolume(QString, QString, uint)
{
}

void MixwardenWidget::onSetDeviceVolume(QString, QString, uint)
{
}

void MixwardenWidget::onIncreaseDeviceVolume(QString, QString, uint)
{
}

void MixwardenWidget::onDecreaseDeviceVolume(QString, QString, uint)
{
}

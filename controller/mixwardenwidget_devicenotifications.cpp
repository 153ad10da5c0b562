// The endpoint monitor's notifications: default changes, arrivals, removals, state and property
// changes, and volume or mute changes made by this program or by others.
#include "mixwardenwidget.h"

void MixwardenWidget::onDefaultCaptureDeviceChanged(QString)
{
}

void MixwardenWidget::onDefaultRenderDeviceChanged(QString)
{
}

void MixwardenWidget::onDeviceAdded(QString)
{
}

void MixwardenWidget::onDeviceRemoved(QString)
{
}

void MixwardenWidget::onDeviceActive(QString)
{
}

void MixwardenWidget::onDeviceDisabled(QString)
{
}

void MixwardenWidget::onDeviceNotPresent(QString)
{
}

void MixwardenWidget::onDeviceUnplugged(QString)
{
}

void MixwardenWidget::onPropertyValueChanged(QString)
{
}

void MixwardenWidget::onDeviceControlChanged(QString, bool, int, GUID)
{
}

void MixwardenWidget::onDeviceStateChanged(QString, bool, int, GUID)
{
}

void MixwardenWidget::handleDeviceRemoved(QString)
{
}

void MixwardenWidget::handlePropertyValueChanged(QString)
{
}

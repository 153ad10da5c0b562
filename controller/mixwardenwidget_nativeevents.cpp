// Window device notifications and the device selector.
#include "mixwardenwidget.h"

void MixwardenWidget::registerDeviceUnplugNotification()
{
}

bool MixwardenWidget::nativeEvent(const QByteArray &, void *, qintptr *)
{
    return false;
}

void MixwardenWidget::onRecordDeviceChanged(int)
{
}

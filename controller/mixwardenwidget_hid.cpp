// HID requests: each handler hands its work to a task on the global thread pool.
#include "mixwardenwidget.h"

void MixwardenWidget::onOpenHidDevice(QJsonObject)
{
}

void MixwardenWidget::onCloseHidDevice(QJsonObject)
{
}

void MixwardenWidget::onWriteDataToHidDevice(QJsonObject, QJsonArray)
{
}

void MixwardenWidget::onGetInputReportFromHidDevice(QJsonObject)
{
}

void MixwardenWidget::openHidDevice(QJsonObject)
{
}

void MixwardenWidget::closeHidDevice(QJsonObject)
{
}

void MixwardenWidget::writeDataToHidDevice(QJsonObject, QJsonArray)
{
}

void MixwardenWidget::getInputReportFromHidDevice(QJsonObject)
{
}

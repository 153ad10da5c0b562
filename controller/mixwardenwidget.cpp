#include "mixwardenwidget.h"

#include <QDebug>

MixwardenWidget::MixwardenWidget(QWidget *parent) : QWidget(parent) {}

MixwardenWidget::~MixwardenWidget() = default;

void MixwardenWidget::restoreWindow(QString arguments)
{
    qInfo() << "MixwardenWidget::restoreWindow" << arguments;
}

void MixwardenWidget::printfInfo(QString info)
{
    qInfo() << info;
}

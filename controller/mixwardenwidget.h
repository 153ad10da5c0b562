// The controller: a hidden widget that owns every service of the program.
#pragma once

#include <QString>
#include <QWidget>

class MixwardenWidget : public QWidget {
    Q_OBJECT
public:
    explicit MixwardenWidget(QWidget *parent = nullptr);
    ~MixwardenWidget() override;

public slots:
    // A second start of the program handed over its arguments; only logged, the window stays hidden.
    void restoreWindow(QString arguments);
    void printfInfo(QString info);
};

#pragma once

#include "config/csconfig.h"

#include <QFrame>

class QPushButton;

// A red bar that tells the agent the key did not reach the system's credential store, with a
// button to try again. It follows the settings on its own: it shows on a failure and stays until
// dismissed or until a later try succeeds.
class KeyNoticeBar : public QFrame
{
    Q_OBJECT

public:
    explicit KeyNoticeBar(QWidget *parent = nullptr);

private:
    void onKeyStoreStateChanged(CsConfig::KeyStoreState state);

    QPushButton *m_retryButton = nullptr;
};

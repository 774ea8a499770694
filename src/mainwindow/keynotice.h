#pragma once

#include "config/csconfig.h"

#include <QFrame>

class QLabel;
class QPushButton;

// A red bar that tells the agent the key did not reach the system's credential store (and, when
// so, that it waits in config.ini meanwhile), with a button to try again. It follows the settings on its own: it shows
// on a failure and stays until dismissed or until a later try succeeds.
class KeyNoticeBar : public QFrame
{
    Q_OBJECT

public:
    explicit KeyNoticeBar(QWidget *parent = nullptr);

private:
    void onKeyStoreStateChanged(CsConfig::KeyStoreState state);
    void updateText();

    QLabel *m_text = nullptr;
    QPushButton *m_retryButton = nullptr;
};

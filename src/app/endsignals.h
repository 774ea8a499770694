#pragma once

#include <QObject>

class QSocketNotifier;

// A logout or shutdown asks the program to end with SIGTERM or SIGHUP; left to their default,
// they end it at once and lose the draft of the last second and the writes still queued. Here
// they turn into `endRequested` on the GUI thread, for the caller to end as the agent's own
// "退出" does. One object for the process; nothing on systems without these signals (Windows
// ends a windowed program through the session manager, which Qt reports as commitDataRequest).
class EndSignals : public QObject
{
    Q_OBJECT
public:
    explicit EndSignals(QObject *parent = nullptr);
    ~EndSignals() override;

signals:
    void endRequested();

private:
    QSocketNotifier *m_notifier = nullptr;
};

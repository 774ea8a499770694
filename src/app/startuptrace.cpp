/*
 * Prints start-up milestones to standard error when the environment asks for them. An
 * application-wide event filter catches the first paint and then removes itself, while signals of
 * the window and the configuration report the later steps through the same print function. The
 * callbacks hold their own copies of the timer, so the caller's need not outlive the call.
 */
#include "app/startuptrace.h"

#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QListView>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

void printMilestone(const char *name, const QElapsedTimer &sinceMain, const QWidget *window)
{
    // A timer started now has the present as its reference, so msecsSinceReference() reads the
    // clock itself.
    QElapsedTimer now;
    now.start();
    // Looked up at each print; rows=-1 means there is no such list, rows=0 an empty one.
    const auto *list = window->findChild<QListView *>(QStringLiteral("sessionList"));
    std::fprintf(stderr, "startup %s main=%lld monotonic=%lld rows=%d\n", name,
                 static_cast<long long>(sinceMain.elapsed()), static_cast<long long>(now.msecsSinceReference()),
                 list ? list->model()->rowCount() : -1);
    std::fflush(stderr);
}

// The first paint of any widget of the window; the milestone is printed once the paint pass that
// it belongs to has ended, so the whole frame is drawn.
class FirstPaintWatch : public QObject
{
public:
    FirstPaintWatch(QWidget *window, const QElapsedTimer &sinceMain)
        : QObject(window)
        , m_window(window)
        , m_sinceMain(sinceMain)
    {
        qApp->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget *>(watched)->window() == m_window) {
            // Removed before the print is queued, so further paints of the same pass cannot queue
            // a second one.
            qApp->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                printMilestone("first-paint", m_sinceMain, m_window);
                deleteLater();
            });
        }
        return false;
    }

private:
    QWidget *m_window;
    QElapsedTimer m_sinceMain;
};

} // namespace

void traceStartup(QWidget *window, const QElapsedTimer &sinceMain)
{
    if (qEnvironmentVariableIsEmpty("CS_STARTUP_TRACE"))
        return;
    new FirstPaintWatch(window, sinceMain);
    if (auto *workbench = qobject_cast<CsMainWindow *>(window)) {
        QObject::connect(workbench, &CsMainWindow::historiesRestored, window,
                         [sinceMain, window] { printMilestone("histories", sinceMain, window); });
    }
    // Each time the store has answered all it was asked about the key.
    CsConfig *config = CsConfig::instance();
    // Both signals below can arrive with a read or write still under way; those calls print
    // nothing.
    const auto settled = [config, sinceMain, window] {
        if (config->isReadingKey() || config->keyStoreState() == CsConfig::KeyStoreState::Writing)
            return;
        printMilestone(config->isKeyInFile() ? "key-in-file" : "key-in-store", sinceMain, window);
    };
    QObject::connect(config, &CsConfig::keyRead, window, settled);
    QObject::connect(config, &CsConfig::keyStoreStateChanged, window, settled);
}

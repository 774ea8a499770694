/*
 * Stands in for the desktop in tests: requests are recorded in lists, and menus, dialogs,
 * questions and file choosers are answered from queues, so nothing waits for a user. Answers must
 * be queued before the tested code asks; each is used once, and an empty queue acts like a user
 * who cancels. Scheduled calls wait in a list until runLastScheduled or runScheduledOf runs them,
 * whatever their delay.
 */
#include "support/fakedesktop.h"

#include <QAction>
#include <QDialog>
#include <QMenu>

#include <climits>

// The text must match exactly, any mnemonic ampersand included, and the first match wins; with no
// match the menu counts as dismissed.
void FakeDesktop::answerMenu(const QString &actionText)
{
    answerMenuWith([actionText](QMenu *menu, const QPoint &) -> QAction * {
        for (QAction *action : menu->actions()) {
            if (action->text() == actionText)
                return action;
        }
        return nullptr;
    });
}

void FakeDesktop::answerMenuAt(int index)
{
    // value() gives nullptr for an index out of range, which reads as a dismissed menu.
    answerMenuWith([index](QMenu *menu, const QPoint &) { return menu->actions().value(index); });
}

bool FakeDesktop::runLastScheduled()
{
    if (scheduled.isEmpty())
        return false;
    // A copy: the call may schedule the next one, which can move the list's storage.
    const std::function<void()> run = scheduled.last().run;
    // The entry stays in the list, so a second call runs it again unless something newer was
    // scheduled; a cancelled one does nothing but still returns true.
    run();
    return true;
}

int FakeDesktop::runScheduledOf(const QString &owner)
{
    QList<Scheduled> due;
    // Walking backwards keeps takeAt from shifting entries not yet visited, and prepend restores
    // the scheduling order. All are taken out before the first runs, so a call that schedules
    // itself again waits for the next round.
    for (int i = int(scheduled.size()) - 1; i >= 0; --i) {
        if (scheduled.at(i).owner == owner)
            due.prepend(scheduled.takeAt(i));
    }
    int ran = 0;
    for (const Scheduled &call : qAsConst(due)) {
        if (!call.cancelled()) {
            call.run();
            ++ran;
        }
    }
    return ran;
}

QAction *FakeDesktop::runMenu(QMenu *menu, const QPoint &globalPos)
{
    MenuRun run;
    run.menu = menu;
    run.parent = menu->parent();
    run.pos = globalPos;
    // Texts, checks and icons are copied now, as the menu may change or be gone by the time a test
    // looks.
    for (const QAction *action : menu->actions()) {
        run.texts << action->text();
        run.checked << action->isChecked();
        run.icons << action->icon();
    }
    menus.append(run);
    return m_menuAnswers.isEmpty() ? nullptr : m_menuAnswers.dequeue()(menu, globalPos);
}

int FakeDesktop::execDialog(QDialog &dialog)
{
    dialogs.append(QString::fromLatin1(dialog.metaObject()->className()));
    return m_dialogAnswers.isEmpty() ? int(QDialog::Rejected) : m_dialogAnswers.dequeue()(dialog);
}

int FakeDesktop::ask(QWidget *parent, const Question &question)
{
    questions.append({parent, question});
    // An answer that isn't among the buttons gives -1, just like an empty queue, and falls back to
    // the cancel button. With three buttons, the text of the second gives 1.
    const int chosen = m_questionAnswers.isEmpty() ? -1 : int(question.buttons.indexOf(m_questionAnswers.dequeue()));
    return chosen >= 0 ? chosen : question.cancelButton;
}

QString FakeDesktop::openFileName(QWidget *parent, const QString &caption, const QString &filter)
{
    files.append({false, parent, caption, filter, QString()});
    // Open and save requests draw on the same queue, so answers must be queued in the order the
    // choosers appear.
    return m_fileAnswers.isEmpty() ? QString() : m_fileAnswers.dequeue();
}

QString FakeDesktop::saveFileName(QWidget *parent, const QString &caption, const QString &suggested,
                                  const QString &filter)
{
    files.append({true, parent, caption, filter, suggested});
    return m_fileAnswers.isEmpty() ? QString() : m_fileAnswers.dequeue();
}

bool FakeDesktop::openUrl(const QUrl &url)
{
    urls.append(url);
    return true;
}

QDateTime FakeDesktop::now()
{
    return m_now.isValid() ? m_now : QDateTime::currentDateTime();
}

int FakeDesktop::schedule(int delayMs, QObject *context, std::function<void()> call)
{
    // Wraps to 1 after INT_MAX, as signed overflow would be undefined.
    m_lastId = m_lastId == INT_MAX ? 1 : m_lastId + 1;
    Scheduled entry;
    entry.id = m_lastId;
    entry.delayMs = delayMs;
    if (context)
        entry.owner = QString::fromLatin1(context->metaObject()->className());
    // Tells a call made without a context, which may run, from one whose context has died; the
    // guard is null in both cases.
    const bool bound = context != nullptr;
    entry.run = [cancelled = entry.cancelFlag, guard = QPointer<QObject>(context), bound, call = std::move(call)] {
        if (!*cancelled && (!bound || guard))
            call();
    };
    scheduled.append(entry);
    return entry.id;
}

void FakeDesktop::cancel(int scheduledId)
{
    // Only sets the flag that the stored call checks; the entry stays in the list, and an unknown
    // id changes nothing.
    for (Scheduled &entry : scheduled) {
        if (entry.id == scheduledId)
            *entry.cancelFlag = true;
    }
}

void FakeDesktop::showNotification(QSystemTrayIcon *, const QString &title, const QString &text,
                                   QSystemTrayIcon::MessageIcon icon, int ms, int sessionId)
{
    notifications.append({title, text, icon, ms, sessionId});
}

void FakeDesktop::flashTaskbar(QWidget *, bool on)
{
    flashes.append(on);
}

void FakeDesktop::playSound(const QString &path)
{
    sounds.append(path);
    if (m_soundOutput)
        m_soundOutput->playSound(path);
}

bool FakeDesktop::setGlobalShortcut(const QKeySequence &sequence, std::function<void()> activated, QString *error)
{
    globalShortcuts.append(sequence);
    // An empty sequence gives the shortcut up, so it succeeds even while a refusal is set.
    const bool refused = !sequence.isEmpty() && !m_shortcutRefusal.isEmpty();
    if (error)
        *error = refused ? m_shortcutRefusal : QString();
    // A refusal also drops the shortcut held before, so pressGlobalShortcut then returns false.
    m_heldShortcut = refused ? QKeySequence() : sequence;
    m_shortcutActivated = m_heldShortcut.isEmpty() ? nullptr : std::move(activated);
    return !refused;
}

bool FakeDesktop::pressGlobalShortcut()
{
    if (m_heldShortcut.isEmpty() || !m_shortcutActivated)
        return false;
    // A copy: the call may ask for another shortcut.
    const std::function<void()> activated = m_shortcutActivated;
    activated();
    return true;
}

#include "platform/soundplayer.h"

#include <QDir>

#ifdef Q_OS_WIN
#include <QLibrary>
#else
#include <QCoreApplication>
#include <QHash>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSoundEffect>
#include <QUrl>
#endif

namespace SoundPlayer {
namespace {

#ifdef Q_OS_WIN
using PlaySoundWFn = int(__stdcall *)(const wchar_t *, void *, unsigned long);
constexpr unsigned long kSndFlags = 0x20003; // SND_FILENAME | SND_ASYNC | SND_NODEFAULT

PlaySoundWFn playSoundW()
{
    static bool looked = false;
    static PlaySoundWFn fn = nullptr;
    if (!looked) {
        looked = true;
        // Never unloaded: an asynchronous sound may still be playing at exit.
        QLibrary winmm(QStringLiteral("winmm.dll"));
        fn = reinterpret_cast<PlaySoundWFn>(winmm.resolve("PlaySoundW"));
    }
    return fn;
}
#else
struct Effects
{
    QPointer<QObject> app; // effects are made only while the application lives
    QHash<QString, QSoundEffect *> byPath;
};

// One effect per file, each given its source once and never destroyed. Changing the source of an
// effect, or deleting one, makes Qt 5's sample cache wait on the caller's thread for its loading
// thread to end, and that thread may never end (seen without a sound server): the GUI would hang,
// at the latest on exit. The cache itself ends the thread cleanly when the process exits.
Effects *effects()
{
    static bool looked = false;
    // Kept on the heap and never freed, so the effects stay reachable to the end.
    static Effects &all = *new Effects;
    if (!looked) {
        looked = true;
        if (QCoreApplication::instance()) {
            // The cache reads files through a network manager in its loading thread, and the
            // first manager of a process sets up bearer management with a blocking call into the
            // main thread. Doing that here first means the loading thread never waits for us.
            QNetworkAccessManager warmUp;
            all.app = QCoreApplication::instance();
        }
    }
    return all.app ? &all : nullptr;
}
#endif

} // namespace

void playFile(const QString &path)
{
#ifdef Q_OS_WIN
    if (PlaySoundWFn fn = playSoundW()) {
        const QString native = QDir::toNativeSeparators(path);
        fn(reinterpret_cast<const wchar_t *>(native.utf16()), nullptr, kSndFlags);
    }
#else
    Effects *all = effects();
    if (!all)
        return;
    QSoundEffect *&effect = all->byPath[path];
    if (!effect) {
        effect = new QSoundEffect;
        effect->setSource(QUrl::fromLocalFile(path));
    }
    for (QSoundEffect *other : qAsConst(all->byPath))
        other->stop();
    // Without a sound server the effect stays "Loading" for good; play() then only queues, so
    // nothing here ever waits for it.
    effect->play();
#endif
}

} // namespace SoundPlayer

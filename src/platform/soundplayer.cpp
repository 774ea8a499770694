#include "platform/soundplayer.h"

#include <QDir>

#ifdef Q_OS_WIN
#include <QLibrary>
#else
#include <QCoreApplication>
#include <QPointer>
#include <QSoundEffect>
#include <QUrl>
#endif

namespace SoundPlayer {
namespace {

int g_lookups = 0;
int g_handedOver = 0;

#ifdef Q_OS_WIN
using PlaySoundWFn = int(__stdcall *)(const wchar_t *, void *, unsigned long);
constexpr unsigned long kSndFlags = 0x20003; // SND_FILENAME | SND_ASYNC | SND_NODEFAULT

PlaySoundWFn playSoundW()
{
    static bool looked = false;
    static PlaySoundWFn fn = nullptr;
    if (!looked) {
        looked = true;
        ++g_lookups;
        // Never unloaded: an asynchronous sound may still be playing at exit.
        QLibrary winmm(QStringLiteral("winmm.dll"));
        fn = reinterpret_cast<PlaySoundWFn>(winmm.resolve("PlaySoundW"));
    }
    return fn;
}
#else
QSoundEffect *effect()
{
    static bool looked = false;
    static QPointer<QSoundEffect> player;
    if (!looked) {
        looked = true;
        ++g_lookups;
        // Owned by the application so that it goes away while the audio backend still exists.
        if (QCoreApplication::instance())
            player = new QSoundEffect(QCoreApplication::instance());
    }
    return player.data();
}
#endif

} // namespace

void playFile(const QString &path)
{
#ifdef Q_OS_WIN
    if (PlaySoundWFn fn = playSoundW()) {
        ++g_handedOver;
        const QString native = QDir::toNativeSeparators(path);
        fn(reinterpret_cast<const wchar_t *>(native.utf16()), nullptr, kSndFlags);
    }
#else
    if (QSoundEffect *player = effect()) {
        ++g_handedOver;
        // Without a sound server the effect stays "Loading" for good; play() only queues, so
        // nothing here ever waits for it.
        player->stop();
        player->setSource(QUrl::fromLocalFile(path));
        player->play();
    }
#endif
}

int lookupCount()
{
    return g_lookups;
}

int handedOverCount()
{
    return g_handedOver;
}

} // namespace SoundPlayer

#pragma once

#include <QString>

// The system's sound output behind SystemDesktop::playSound. On Windows this is PlaySoundW of
// winmm; elsewhere Qt Multimedia.
namespace SoundPlayer {

// Starts playing a WAV file and returns at once; a new sound cuts off one that still plays.
// Without a working player (no winmm, no audio device) nothing is heard and nothing is reported.
void playFile(const QString &path);

} // namespace SoundPlayer

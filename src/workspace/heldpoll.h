#pragma once
// The rhythm of a site that holds polls: what each poll asks it to hold, how soon the next one
// goes, and when the holds are given up for the 2 s rhythm of a site that answers at once.

#include "client/siteapi.h"

#include <QString>

// The longest hold asked for, whatever the site allows.
constexpr int kLongestHoldMs = 20000;
// However fast the site answers, polls start at least this far apart.
constexpr int kShortestPollGapMs = 250;
// Empty answers in a row, each back well before its hold could have run out, that give the holds up.
constexpr int kCutShortAnswersToGiveUp = 3;

// What the status tooltip adds once the holds are given up.
QString heldPollsGivenUpNotice();

// The hold to ask of a site that allows `siteMaxMs`: 0 from a site that does not hold.
int holdWaitMs(qint64 siteMaxMs);

// Whether an answer of a hold of `waitMs` that took `tookMs` came back with nothing new well
// before the hold could have run out, as a proxy in the way cutting long requests answers.
bool answerCutShort(int waitMs, qint64 tookMs, bool nothingNew);

// One binding's holds. A poll without an answer before it asks for none; each good answer tells
// whether the site holds, how long, and the state version the next poll brings.
class HeldPollRhythm
{
public:
    PollHold nextHold() const;
    // Takes in the good answer to a poll that asked for `asked` and took `tookMs` on the desktop's
    // clock; returns the delay before the next poll.
    int takeAnswer(const PollHold &asked, const PollReply &reply, qint64 tookMs);
    // Answers were cut short too often: the 2 s rhythm for the rest of the binding.
    bool givenUp() const { return m_givenUp; }

private:
    int m_waitMs = 0;
    std::optional<qint64> m_sv;
    int m_cutShortInRow = 0;
    bool m_givenUp = false;
};

/*
 * Holds the table that pairs each emoji name with its picture file, and the table's length.
 * Including the header matters: without its extern declarations these const objects would be
 * private to this source file.
 */
#include "emoji.h"

namespace site {

// The order is the order of the workbench's emoji grid.
const Emoji kEmoji[] = {
    {"微笑", "smile.png"},  {"撇嘴", "pout.png"},     {"花痴", "infatuation.png"}, {"发呆", "daze.png"},
    {"得意", "proud.png"},  {"流泪", "tear.png"},     {"害羞", "shy.png"},         {"闭嘴", "hush.png"},
    {"睡觉", "sleep.png"},  {"大哭", "sob.png"},      {"尴尬", "awkward.png"},     {"发怒", "angry.png"},
    {"调皮", "tongue.png"}, {"呲牙", "grin.png"},     {"惊讶", "surprise.png"},    {"难过", "sad.png"},
    {"抓狂", "crazy.png"},  {"呕吐", "vomit.png"},    {"偷笑", "chuckle.png"},     {"可爱", "cute.png"},
    {"白眼", "eyroll.png"}, {"傲慢", "arrogant.png"}, {"困", "sleepy.png"},        {"惊恐", "fright.png"},
    {"流汗", "sweat.png"},  {"憨笑", "silly.png"},    {"悠闲", "leisure.png"},     {"奋斗", "strive.png"},
    {"咒骂", "curse.png"},  {"疑问", "question.png"}, {"嘘", "shush.png"},         {"晕", "dizzy.png"},
    {"衰", "down.png"},     {"骷髅", "skull.png"},    {"敲打", "knock.png"},       {"再见", "bye.png"},
    {"擦汗", "wipe.png"},   {"抠鼻", "nose.png"},     {"鼓掌", "clap.png"},        {"坏笑", "evil.png"},
};
// Computed here because sizeof needs the complete array, while the header declares it without a
// size. Ten rows of four give 40, and new entries are counted automatically.
const std::size_t kEmojiCount = sizeof(kEmoji) / sizeof(kEmoji[0]);

} // namespace site

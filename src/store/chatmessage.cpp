#include "store/chatmessage.h"
// Placeholder until the local store lands.
QJsonObject ChatMessage::toJson() const { return {}; }
ChatMessage ChatMessage::fromJson(const QJsonObject &) { return {}; }
bool ChatMessage::operator==(const ChatMessage &) const { return false; }

#pragma once

#include <QString>

// One visitor session of the list, as the window holds it and the chat panel shows it.
struct SessionEntry
{
    int id = 0;
    QString visitorName;
    QString avatarKey;
    QString lastMessage;
    int unread = 0;
};

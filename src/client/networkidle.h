#pragma once

class QNetworkAccessManager;
class QObject;

// Deletes `owner` once `network` has no reply left unfinished: at once, before returning, when it
// has none. The answers themselves still run their handlers, so an owner that lets go of its
// callers must make those handlers do nothing first.
void deleteWhenNetworkIdle(QObject *owner, QNetworkAccessManager *network);

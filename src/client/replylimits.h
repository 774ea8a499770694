#pragma once
// Bounds on what one reply may cost: a body larger than a cap, or a transfer that goes on past a
// total time however steadily it trickles, is ended on this side with a reason the agent reads.
#include <QByteArray>
#include <QString>
#include <QtGlobal>

class QNetworkReply;

// Ends `reply` (abort) once it has brought more than `maxBytes`, once it announces more, or
// `totalMs` after now; either bound off when not positive. Qt reads on only as far as a small
// buffer while nobody takes the bytes: the caller reads them as they come, or with `keepBody`
// they are gathered here for limitedReplyBody.
void limitReply(QNetworkReply *reply, qint64 maxBytes, int totalMs, bool keepBody = false);
// The body of a reply limited with `keepBody`; else what the reply still holds.
QByteArray limitedReplyBody(QNetworkReply *reply);
// Why limitReply ended the reply, as the agent reads it ("站点回复超过 32 MB，已中止",
// "站点回复超过 60 秒仍未完成，已中止"), with the technical text on the next line; empty when it
// did not end it.
QString limitedReplyError(const QNetworkReply *reply);

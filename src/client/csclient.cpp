#include "client/csclient.h"
CsClient::CsClient(QObject *parent)
    : QObject(parent)
{
}
void CsClient::setSiteUrl(const QString &) {}

#include "store/csstore.h"
CsStore::CsStore(QObject *parent)
    : QObject(parent)
{
}

#pragma once
// Placeholder until the local store lands; replaced whole by it.
#include <QObject>

class CsStore : public QObject
{
    Q_OBJECT
public:
    explicit CsStore(QObject *parent = nullptr);
};

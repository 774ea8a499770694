#pragma once
// Placeholder until the API client lands; replaced whole by it.
#include <QObject>
#include <QString>

class CsClient : public QObject
{
    Q_OBJECT
public:
    explicit CsClient(QObject *parent = nullptr);
    void setSiteUrl(const QString &url);
};

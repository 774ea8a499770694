#pragma once

#include <QTranslator>

// Gives Qt's standard button captions their Chinese form without a translation file. Every
// lookup is answered: a text outside the table comes back unchanged.
class ZhTranslator : public QTranslator
{
public:
    using QTranslator::QTranslator;

    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *sourceText, const char *disambiguation = nullptr,
                      int n = -1) const override;
};

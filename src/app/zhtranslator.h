#pragma once

#include <QTranslator>

// Gives Qt's standard button captions their Chinese form without a translation file. It is
// installed after Qt's own Chinese catalogue, so its 13 captions win; a text outside the table
// gets no answer here and goes on to Qt's catalogue, or comes back unchanged.
class ZhTranslator : public QTranslator
{
public:
    using QTranslator::QTranslator;

    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *sourceText, const char *disambiguation = nullptr,
                      int n = -1) const override;
};

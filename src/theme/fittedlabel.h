#pragma once

#include <QLabel>

// A one-line label that never asks its layout for more room than it has: a text too long for it
// ends in "…", and its tool tip then starts with the whole text. Works on whatever QLabel::setText
// was given, so callers keep treating it as a plain QLabel.
class FittedLabel : public QLabel
{
    Q_OBJECT

public:
    explicit FittedLabel(const QString &text = QString(), QWidget *parent = nullptr);

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;
    // The text as drawn now: the whole text, or its start and "…".
    QString shownText() const;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};

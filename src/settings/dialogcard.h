#pragma once

#include <QColor>
#include <QDialog>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QPushButton>
#include <QVBoxLayout>

// The card a frameless dialog draws itself as, in a 12-px margin that its soft shadow falls into.
// The card's own layout is the caller's.
inline QFrame *addDialogCard(QDialog *dialog, const QString &objectName)
{
    auto *outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(12, 12, 12, 12);
    outer->setSpacing(0);
    auto *card = new QFrame(dialog);
    card->setObjectName(objectName);
    auto *shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(24);
    shadow->setColor(QColor(0, 0, 0, 45));
    shadow->setOffset(0, 3);
    card->setGraphicsEffect(shadow);
    outer->addWidget(card);
    return card;
}

// A dialog's button: styled by its object name, never the default that Enter presses.
inline QPushButton *dialogButton(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(objectName);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    return b;
}

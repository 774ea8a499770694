/*
 * Watches a field through an event filter and sets its hint colour again after events that may
 * have replaced the palette.
 */
#include "theme/placeholder.h"

#include <QColor>
#include <QEvent>
#include <QPalette>
#include <QWidget>

namespace {

void applyGrey(QWidget *field)
{
    const QColor grey = QColor::fromRgb(kPlaceholderGrey);
    QPalette palette = field->palette();
    // Setting the same palette again would only send another change event.
    if (palette.color(QPalette::Active, QPalette::PlaceholderText) == grey &&
        palette.color(QPalette::Inactive, QPalette::PlaceholderText) == grey)
        return;
    palette.setColor(QPalette::PlaceholderText, grey);
    field->setPalette(palette);
}

class PlaceholderKeeper : public QObject
{
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Polish:
        case QEvent::StyleChange:
        case QEvent::PaletteChange:
        case QEvent::Show:
            // setPalette may send a PaletteChange of its own, which comes back here; applyGrey
            // finds the grey already there and returns, so the chain ends.
            applyGrey(static_cast<QWidget *>(watched));
            break;
        default:
            break;
        }
        return false;
    }
};

} // namespace

void keepPlaceholderGrey(QWidget *field)
{
    // The field is the keeper's parent and deletes it.
    field->installEventFilter(new PlaceholderKeeper(field));
    applyGrey(field);
}

#pragma once

#include <QLabel>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QWidget>

// One bubble row of the message column.
//
// The column is aligned to the top, and a layout so aligned takes its height from its rows'
// size hints, never from their heights for a width. A row that has been laid out therefore
// reports, as its size hint, the height its content needs at the width it has; otherwise a
// narrow panel would squeeze every bubble that wraps into more lines than at its full width.
class BubbleRow : public QWidget
{
public:
    explicit BubbleRow(QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
};

// The text bubble: a rich-text, word-wrapping QLabel whose sizes are measured once.
//
// A stock QLabel lays its document out six to eight times to answer its size hints, and again
// for every height-for-width question; with thousands of bubbles that is most of the time a
// conversation takes to open. This one lays the text out once at its widest, keeps the
// numbers and drops the document. Heights for other widths use the same sums as QLabel, so
// the label's own painting always fits. The bubble is as wide as its text up to the maximum
// width, instead of QLabel's golden-ratio guess.
class BubbleTextLabel : public QLabel
{
public:
    explicit BubbleTextLabel(QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent *event) override;

private:
    struct Extras
    {
        int horizontal = 0;
        int vertical = 0;
    };
    Extras extras() const;
    // Lays the text out for a widget of `width` pixels; -1 means "as wide as the text wants,
    // up to the maximum width". Returns the widget size.
    QSize measure(int width) const;
    void ensureMeasured() const;

    mutable bool m_measured = false;
    mutable QString m_measuredText;
    mutable QSize m_sizeHint;
    mutable QSize m_minimumSizeHint;
    // The last height asked for besides the preferred width: a resize asks for one width at a time.
    mutable int m_lastWidth = -1;
    mutable int m_lastHeight = 0;
};

// The file bubble: the file mark and the name, as wide as the name up to `maximumWidth()`, the
// name elided in the middle to the width the row gives it. It never asks for more room than a
// narrow panel has.
class FileBubbleButton : public QPushButton
{
public:
    FileBubbleButton(const QString &fileName, qint64 size, QWidget *parent = nullptr);

    QString fileName() const { return m_fileName; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    // Room the button takes besides the name: padding, border, the mark and its gap.
    int chromeWidth() const;
    void updateText();

    QString m_fileName;
};

// A one-line label that never widens its window: a text longer than its room is elided at the
// end, and the whole text is its tool tip.
class ElidedLabel : public QLabel
{
public:
    explicit ElidedLabel(const QString &text, QWidget *parent = nullptr);

    void setFullText(const QString &text);
    QString fullText() const { return m_fullText; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateText();

    QString m_fullText;
};

class QAction;
class QMenu;
// Adds an item in red for an action that destroys something ("删除该条记录"). Qt 5 applies no
// style sheet rule to a single menu item, so the item is a widget of its own; a click or Enter
// on it is chosen as any other item is.
QAction *addDangerAction(QMenu *menu, const QString &text);

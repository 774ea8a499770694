// The emoji popup beside the input box: a grid of the built-in set; a click types its token.
#include "chat/chatformat.h"
#include "chat/composer.h"
#include "chat/emoji.h"

#include <QFrame>
#include <QGridLayout>
#include <QPushButton>
#include <QTextEdit>

void Composer::toggleEmojiPanel()
{
    // A click outside already closed the popup; this click then only throws the old one away.
    if (m_emojiPanel) {
        closeEmojiPanel();
        return;
    }

    auto *panel = new QFrame(this, Qt::Popup);
    panel->setObjectName(QStringLiteral("emojiPanel"));
    panel->setStyleSheet(QStringLiteral("QFrame{background:#ffffff;border:1px solid #ececec;border-radius:10px;}"));
    auto *grid = new QGridLayout(panel);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setSpacing(3);
    m_emojiPanel = panel;

    const QStringList names = emojiNames();
    for (int k = 0; k < names.size(); ++k) {
        const QString &name = names.at(k);
        auto *button = new QPushButton(panel);
        button->setFixedSize(36, 36);
        button->setToolTip(name);
        const QString file = emojiFileForName(name);
        if (!file.isEmpty()) {
            button->setIcon(QIcon(QStringLiteral(":/vesk/emoji/") + file));
            button->setIconSize(QSize(28, 28));
        }
        button->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;border-radius:6px;}"
                                             "QPushButton:hover{background:#eef4fb;}"));
        connect(button, &QPushButton::clicked, this, [this, name] { insertEmoji(name); });
        grid->addWidget(button, k / 8, k % 8);
    }

    panel->adjustSize();
    const QPoint buttonTopLeft = m_emojiButton->mapToGlobal(QPoint(0, 0));
    // A popup has no frame: placing its client area places all of it, whatever the platform
    // guesses about frames before the window exists.
    panel->setGeometry(
        QRect(emojiPopupPosition(buttonTopLeft, m_emojiButton->height(), panel->height()), panel->size()));
    panel->show();
}

void Composer::insertEmoji(const QString &name)
{
    m_input->insertPlainText(QLatin1Char('[') + name + QLatin1Char(']'));
    if (m_emojiPanel)
        closeEmojiPanel();
    m_input->setFocus();
}

void Composer::closeEmojiPanel()
{
    m_emojiPanel->hide();
    m_emojiPanel->deleteLater();
    m_emojiPanel = nullptr;
}

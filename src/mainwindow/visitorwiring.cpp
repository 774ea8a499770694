// The visitor's column: it follows the conversation shown, tells the chat header when the
// visitor types, and opens earlier conversations the way the search opens ended ones.
#include "chat/chatwidget.h"
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "mainwindow/searchpane.h"
#include "visitor/visitorpanel.h"

#include <QHBoxLayout>
#include <QSplitter>

void CsMainWindow::buildVisitorPanel(QSplitter *splitter)
{
    // Beside the conversation within its part of the splitter: the agent sizes the list against
    // the two together, and the column keeps its own width.
    const int at = splitter->indexOf(m_chat);
    auto *beside = new QWidget;
    beside->setObjectName(QStringLiteral("conversationArea"));
    auto *row = new QHBoxLayout(beside);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    splitter->insertWidget(at, beside);
    m_visitorPanel = new VisitorPanel(m_desktop, beside);
    m_visitorPanel->setFolded(CsConfig::instance()->visitorPanelFolded);
    row->addWidget(m_chat, 1);
    row->addWidget(m_visitorPanel);
    connect(m_chat, &ChatWidget::sessionShown, m_visitorPanel, &VisitorPanel::showSession);
    connect(m_visitorPanel, &VisitorPanel::visitorTypingChanged, m_chat, &ChatWidget::setVisitorTyping);
    connect(m_visitorPanel, &VisitorPanel::foldedChanged, this, [](bool folded) {
        CsConfig *config = CsConfig::instance();
        config->visitorPanelFolded = folded;
        config->save();
    });
    connect(m_visitorPanel, &VisitorPanel::earlierConversationRequested, this,
            [this](int sessionId, const QString &name) {
                m_searchPane->showEndedConversation(sessionId, name, 0, siteOf(m_ws));
            });
}

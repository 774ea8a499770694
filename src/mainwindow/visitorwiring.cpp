// The visitor's column: it follows the conversation shown, tells the chat header when the
// visitor types, and opens earlier conversations the way the search opens ended ones.
#include "chat/chatwidget.h"
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "mainwindow/searchpane.h"
#include "visitor/visitorpanel.h"

#include <QSplitter>

void CsMainWindow::buildVisitorPanel(QSplitter *splitter)
{
    m_visitorPanel = new VisitorPanel(m_desktop, splitter);
    m_visitorPanel->setFolded(CsConfig::instance()->visitorPanelFolded);
    splitter->addWidget(m_visitorPanel);
    splitter->setStretchFactor(splitter->indexOf(m_visitorPanel), 0);
    connect(m_chat, &ChatWidget::sessionShown, m_visitorPanel, &VisitorPanel::showSession);
    connect(m_visitorPanel, &VisitorPanel::visitorTypingChanged, m_chat, &ChatWidget::setVisitorTyping);
    connect(m_visitorPanel, &VisitorPanel::foldedChanged, this, [](bool folded) {
        CsConfig *config = CsConfig::instance();
        config->visitorPanelFolded = folded;
        config->save();
    });
    connect(m_visitorPanel, &VisitorPanel::earlierConversationRequested, this,
            [this](int sessionId, const QString &name) { m_searchPane->showEndedConversation(sessionId, name, 0); });
}

/*
 * Shows a warning bar driven by the key store state in CsConfig. The constructor builds the
 * widgets, subscribes to state changes and then applies the current state by hand. After that the
 * slot alone reacts: a failure refreshes the text and shows the bar, an idle store hides it. The
 * retry button only asks CsConfig for another try, and the outcome comes back through the same
 * signal.
 */
#include "mainwindow/keynotice.h"

#include "theme/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

KeyNoticeBar::KeyNoticeBar(QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("keyNotice"));
    // The object name keeps the bar's background and border off the label, since QLabel is itself
    // a QFrame. One arg() call fills both %1 places.
    setStyleSheet(QStringLiteral("QFrame#keyNotice{background:#fdecea;border:none;border-bottom:1px solid #f5c2c0;}"
                                 "QLabel{color:%1;font-size:12px;background:transparent;}"
                                 "QPushButton{background:transparent;border:none;color:%1;font-size:12px;"
                                 "padding:2px 4px;}QPushButton:hover{color:#b71c1c;}"
                                 "QPushButton:disabled{color:#e9a3a1;}")
                      .arg(CsPalette::statusFailed));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 6, 6);
    layout->setSpacing(4);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("keyNoticeText"));
    // The stretch gives the text the spare width and keeps both buttons at the right edge.
    layout->addWidget(m_text, 1);
    m_retryButton = new QPushButton(QStringLiteral("重试"), this);
    m_retryButton->setObjectName(QStringLiteral("keyNoticeRetry"));
    m_retryButton->setCursor(Qt::PointingHandCursor);
    layout->addWidget(m_retryButton);
    auto *close = new QPushButton(QStringLiteral("×"), this);
    close->setObjectName(QStringLiteral("keyNoticeClose"));
    close->setCursor(Qt::PointingHandCursor);
    close->setToolTip(QStringLiteral("关闭"));
    layout->addWidget(close);

    CsConfig *config = CsConfig::instance();
    connect(m_retryButton, &QPushButton::clicked, config, &CsConfig::retryKeyStore);
    // Closing only hides the bar; the next failure shows it again.
    connect(close, &QPushButton::clicked, this, &QWidget::hide);
    connect(config, &CsConfig::keyStoreStateChanged, this, &KeyNoticeBar::onKeyStoreStateChanged);
    updateText();
    // A failure from before the connection sends no signal, so the state is read once here. An
    // explicit hide also keeps the bar hidden when its parent is shown.
    setVisible(config->keyStoreState() == CsConfig::KeyStoreState::Failed);
}

void KeyNoticeBar::updateText()
{
    // The key in use is not lost while the store is away: it waits in config.ini.
    m_text->setText(CsConfig::instance()->isKeyInFile()
                        ? QStringLiteral("系统凭据库不可用，客服 Key 暂存于本机配置文件")
                        : QStringLiteral("客服 Key 未能保存到系统凭据库"));
}

void KeyNoticeBar::onKeyStoreStateChanged(CsConfig::KeyStoreState state)
{
    // While a try is under way the bar stays as it is; only its button waits.
    m_retryButton->setEnabled(state != CsConfig::KeyStoreState::Writing);
    if (state == CsConfig::KeyStoreState::Failed) {
        // The text is chosen anew on each failure, because whether the key is in the file may have
        // changed since the last one.
        updateText();
        show();
    } else if (state == CsConfig::KeyStoreState::Idle)
        hide();
}

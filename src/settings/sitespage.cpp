/*
 * Lets the agent keep a list of further sites beside the first one, and edits one of them at a
 * time in a modal dialog. The page works on its own copy and writes nothing to disk: the edited
 * sites, the newly typed keys and the sites that went away are collected for the caller to read
 * afterwards. The dialog accepts a new address or key only after that exact pair has passed the
 * bind check, whose answer comes through a callback and may arrive late. Each accepted change
 * alters the copy first and then rebuilds the visible list from it.
 */
#include "settings/sitespage.h"

#include "client/siteapi.h"
#include "platform/desktop.h"
#include "settings/dialogcard.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
QIcon colourIcon(const QString &colour)
{
    QPixmap pixmap(12, 12);
    pixmap.fill(QColor(colour));
    return QIcon(pixmap);
}
} // namespace

// Whether this is an addition is settled once, from the address handed in, so clearing the address
// field later does not turn an edit into an addition.
SiteEditDialog::SiteEditDialog(const BoundSite &site, int position, SiteBindCheck check, QWidget *parent)
    : QDialog(parent)
    , m_site(site)
    , m_adding(site.siteUrl.isEmpty())
    , m_check(std::move(check))
{
    setObjectName(QStringLiteral("siteEditDialog"));
    setWindowTitle(m_adding ? QStringLiteral("添加站点") : QStringLiteral("编辑站点"));
    auto *rows = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    m_urlEdit = new QLineEdit(site.siteUrl, this);
    m_urlEdit->setObjectName(QStringLiteral("siteAddressEdit"));
    form->addRow(QStringLiteral("网站地址"), m_urlEdit);
    auto *keyRow = new QHBoxLayout;
    m_keyEdit = new QLineEdit(this);
    m_keyEdit->setObjectName(QStringLiteral("siteKeyEdit"));
    // The field starts empty even when editing, so a key that is already stored is not shown;
    // leaving it empty keeps that key.
    m_keyEdit->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    if (!m_adding)
        m_keyEdit->setPlaceholderText(QStringLiteral("不修改则留空"));
    keyRow->addWidget(m_keyEdit, 1);
    QPushButton *checkButton = dialogButton(QStringLiteral("检测绑定"), QStringLiteral("siteCheckButton"), this);
    keyRow->addWidget(checkButton);
    form->addRow(QStringLiteral("客服 Key"), keyRow);
    m_nameEdit = new QLineEdit(site.shortName, this);
    m_nameEdit->setObjectName(QStringLiteral("siteNameEdit"));
    m_nameEdit->setPlaceholderText(QStringLiteral("默认为网站域名"));
    form->addRow(QStringLiteral("简称"), m_nameEdit);
    m_colourCombo = new QComboBox(this);
    m_colourCombo->setObjectName(QStringLiteral("siteColourCombo"));
    for (const QString &colour : siteColourPalette())
        m_colourCombo->addItem(colourIcon(colour), colour, colour);
    // A colour that is not in the palette gives -1 from findData(), which qMax turns into 0, so
    // the first palette entry is selected and would be saved.
    m_colourCombo->setCurrentIndex(qMax(0, m_colourCombo->findData(siteColour(site, position))));
    form->addRow(QStringLiteral("颜色"), m_colourCombo);
    rows->addLayout(form);
    m_status = new QLabel(QStringLiteral("未检测"), this);
    m_status->setObjectName(QStringLiteral("siteBindStatus"));
    // Error texts come from the site: never markup.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    rows->addWidget(m_status);
    auto *footer = new QHBoxLayout;
    footer->addStretch(1);
    QPushButton *cancel = dialogButton(QStringLiteral("取消"), QStringLiteral("siteCancelButton"), this);
    m_saveButton = dialogButton(QStringLiteral("保存"), QStringLiteral("siteSaveButton"), this);
    footer->addWidget(cancel);
    footer->addWidget(m_saveButton);
    rows->addLayout(footer);

    // Runs on each edit of address or key and once at the end of the constructor, so Save starts
    // disabled for a new site and enabled for an unchanged one.
    const auto changed = [this] { m_saveButton->setEnabled(!needsCheck()); };
    connect(m_urlEdit, &QLineEdit::textChanged, this, changed);
    connect(m_keyEdit, &QLineEdit::textChanged, this, changed);
    connect(checkButton, &QPushButton::clicked, this, &SiteEditDialog::onCheck);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_saveButton, &QPushButton::clicked, this, &SiteEditDialog::onSave);
    changed();
}

bool SiteEditDialog::needsCheck() const
{
    const QString url = m_urlEdit->text().trimmed();
    const QString key = m_keyEdit->text().trimmed();
    if (url.isEmpty())
        return true;
    // A site kept as it was needs no check; anything new must have bound.
    if (!m_adding && key.isEmpty() && url == m_site.siteUrl)
        return false;
    // The good check counts only for the pair it was made with. After checking key "k1", typing
    // "k2" disables Save, and typing "k1" again enables it without another check. An existing site
    // whose address changes needs its key typed too, because an empty key cannot be checked.
    return key.isEmpty() || url != m_checkedUrl || key != m_checkedKey;
}

void SiteEditDialog::onCheck()
{
    const QString url = m_urlEdit->text().trimmed();
    const QString key = m_keyEdit->text().trimmed();
    if (url.isEmpty() || key.isEmpty()) {
        m_status->setText(QStringLiteral("请填写网站地址和客服 Key"));
        return;
    }
    m_status->setText(QStringLiteral("检测中…"));
    // The callback carries its own copies of the address and key, because the fields may be edited
    // before the answer comes and the answer speaks only for the pair that was sent.
    m_check(url, key,
            [self = QPointer<SiteEditDialog>(this), url, key](bool ok, const QString &err, const BoundAgent &agent) {
                // The agent may have closed the dialog meanwhile.
                if (!self)
                    return;
                // A failure leaves the last good pair in place, so going back to that pair still
                // allows a save.
                if (!ok) {
                    self->m_status->setText(QStringLiteral("绑定失败：") + err);
                    return;
                }
                self->m_checkedUrl = url;
                self->m_checkedKey = key;
                self->m_checkedAgent = agent.name;
                self->m_status->setText(QStringLiteral("绑定成功：") +
                                        (agent.nickname.isEmpty() ? agent.name : agent.nickname));
                // Asked afresh rather than simply enabled: if the fields changed while the check
                // ran, Save stays disabled.
                self->m_saveButton->setEnabled(!self->needsCheck());
            });
}

void SiteEditDialog::onSave()
{
    if (needsCheck())
        return;
    const QString url = m_urlEdit->text().trimmed();
    // When only the short name or colour changed, the agent name stays and m_key remains empty,
    // which tells editSite() that there is no key to store. Otherwise needsCheck() has already
    // made sure that the checked values belong to this address and key.
    if (url != m_site.siteUrl || !m_keyEdit->text().trimmed().isEmpty()) {
        m_site.siteUrl = url;
        m_site.agentName = m_checkedAgent;
        m_key = m_checkedKey;
    }
    m_site.shortName = m_nameEdit->text().trimmed();
    m_site.colour = m_colourCombo->currentData().toString();
    accept();
}

// `more` is kept twice: m_sites takes the edits, while m_before stays as it was so that removed()
// can compare the two.
SitesPage::SitesPage(const BoundSite &first, const QList<BoundSite> &more, SiteBindCheck check, Desktop *desktop,
                     QWidget *parent)
    : QWidget(parent)
    , m_first(first)
    , m_before(more)
    , m_sites(more)
    , m_check(std::move(check))
    , m_desktop(desktop)
{
    setObjectName(QStringLiteral("sitesPage"));
    auto *rows = new QVBoxLayout(this);
    rows->setContentsMargins(24, 20, 24, 20);
    auto *note =
        new QLabel(QStringLiteral("所有站点的会话显示在同一个列表中。移除站点不会删除本机保存的聊天记录。"), this);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color:#888888;font-size:12px;"));
    rows->addWidget(note);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("siteList"));
    rows->addWidget(m_list, 1);
    auto *buttons = new QHBoxLayout;
    QPushButton *add = dialogButton(QStringLiteral("添加站点…"), QStringLiteral("ghostBtn"), this);
    m_editButton = dialogButton(QStringLiteral("编辑…"), QStringLiteral("ghostBtn"), this);
    m_removeButton = dialogButton(QStringLiteral("移除"), QStringLiteral("ghostBtn"), this);
    buttons->addWidget(add);
    buttons->addWidget(m_editButton);
    buttons->addWidget(m_removeButton);
    buttons->addStretch(1);
    rows->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, &SitesPage::addSite);
    connect(m_editButton, &QPushButton::clicked, this, &SitesPage::editSite);
    connect(m_removeButton, &QPushButton::clicked, this, &SitesPage::removeSite);
    // The first site is the binding page's: it is neither edited nor removed here.
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int row) {
        m_editButton->setEnabled(row > 0);
        m_removeButton->setEnabled(row > 0);
    });
    showSites();
}

void SitesPage::showSites()
{
    // Read before clear(), which loses the current row. The list holds at least the first site, so
    // the bound is valid: with the last of four rows removed, row 3 becomes row 2, and on the
    // first call -1 becomes 0.
    const int row = m_list->currentRow();
    m_list->clear();
    QList<BoundSite> all{m_first};
    all += m_sites;
    for (int i = 0; i < all.size(); ++i) {
        const BoundSite &site = all.at(i);
        // The index serves as the colour position: 0 for the first site and 1 onwards for the
        // others, the same numbers that addSite() and editSite() give the dialog.
        auto *item = new QListWidgetItem(colourIcon(siteColour(site, i)),
                                         QStringLiteral("%1  ·  %2").arg(siteShortName(site), site.siteUrl), m_list);
        item->setToolTip(site.siteUrl);
    }
    m_list->setCurrentRow(qBound(0, row, m_list->count() - 1));
    m_editButton->setEnabled(m_list->currentRow() > 0);
    m_removeButton->setEnabled(m_list->currentRow() > 0);
}

bool SitesPage::addSite()
{
    // With two further sites the new one gets position 3, the row it will take in the list.
    SiteEditDialog dialog(BoundSite(), int(m_sites.size()) + 1, m_check, this);
    if (m_desktop->execDialog(dialog) != QDialog::Accepted)
        return false;
    m_sites.append(dialog.site());
    m_keys.append({dialog.site(), dialog.key()});
    showSites();
    // showSites() restores the earlier selection, so the new last row has to be chosen after it.
    m_list->setCurrentRow(m_list->count() - 1);
    emit countChanged(int(m_sites.size()) + 1);
    return true;
}

void SitesPage::editSite()
{
    // Row 0 is the first site, so row 2 stands for m_sites[1]. The first site and an empty
    // selection both give a negative index and are turned away below.
    const int index = m_list->currentRow() - 1;
    if (index < 0 || index >= m_sites.size())
        return;
    SiteEditDialog dialog(m_sites.at(index), index + 1, m_check, this);
    if (m_desktop->execDialog(dialog) != QDialog::Accepted)
        return;
    m_sites[index] = dialog.site();
    // Only an edit that brought a new key adds an entry, paired with the site as edited. The
    // number of sites is unchanged, so countChanged is not emitted.
    if (!dialog.key().isEmpty())
        m_keys.append({dialog.site(), dialog.key()});
    showSites();
}

void SitesPage::removeSite()
{
    const int index = m_list->currentRow() - 1;
    if (index < 0 || index >= m_sites.size())
        return;
    m_sites.removeAt(index);
    showSites();
    emit countChanged(int(m_sites.size()) + 1);
}

// A site is recognised by its address and agent name together. A new short name or colour
// therefore leaves it in place, while a new address, or a key that binds as another agent, makes
// the old entry count as removed.
QList<BoundSite> SitesPage::removed() const
{
    QList<BoundSite> gone;
    for (const BoundSite &site : m_before) {
        const bool kept = std::any_of(m_sites.cbegin(), m_sites.cend(), [&site](const BoundSite &now) {
            return now.siteUrl == site.siteUrl && now.agentName == site.agentName;
        });
        if (!kept)
            gone.append(site);
    }
    return gone;
}

#pragma once

#include "config/sitelist.h"
#include "settings/settingssite.h"

#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

#include <functional>

class Desktop;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

// Checks whether a key binds at an address, on a client of its own: the first site's client
// stays where it is.
using SiteBindCheck = std::function<void(const QString &siteUrl, const QString &key, SettingsSite::BindCheckDone done)>;

// One site after the first: its address and key (checked with the site before it can be saved),
// its short name and colour. Editing a site keeps its key unless a new one is typed.
class SiteEditDialog : public QDialog
{
    Q_OBJECT
public:
    // `site` empty: a new site; `position` picks the default colour.
    SiteEditDialog(const BoundSite &site, int position, SiteBindCheck check, QWidget *parent = nullptr);

    BoundSite site() const { return m_site; }
    // The key typed and checked; empty when the site keeps the one it has.
    QString key() const { return m_key; }

private:
    void onCheck();
    void onSave();
    // A new site, or a new address or key, needs a good check before it is saved.
    bool needsCheck() const;

    BoundSite m_site;
    bool m_adding = false;
    SiteBindCheck m_check;
    QString m_key;
    QString m_checkedUrl;
    QString m_checkedKey;
    QString m_checkedAgent;
    QLineEdit *m_urlEdit = nullptr;
    QLineEdit *m_keyEdit = nullptr;
    QLineEdit *m_nameEdit = nullptr;
    QComboBox *m_colourCombo = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_saveButton = nullptr;
};

// The settings' list of bound sites ("站点"): the first site (edited on the binding page) and
// the others, which are added, edited and removed here. A removed site's folder stays on disk.
class SitesPage : public QWidget
{
    Q_OBJECT
public:
    SitesPage(const BoundSite &first, const QList<BoundSite> &more, SiteBindCheck check, Desktop *desktop,
              QWidget *parent = nullptr);

    // The sites after the first, as edited.
    const QList<BoundSite> &sites() const { return m_sites; }
    // Keys to store for the sites that got one here.
    const QList<QPair<BoundSite, QString>> &newKeys() const { return m_keys; }
    // Sites that were bound when the dialog opened and are not any more.
    QList<BoundSite> removed() const;

    // Runs the dialog for a new site; true when one was added.
    bool addSite();

signals:
    // Counting the first site.
    void countChanged(int count);

private:
    void editSite();
    void removeSite();
    void showSites();

    BoundSite m_first;
    QList<BoundSite> m_before;
    QList<BoundSite> m_sites;
    QList<QPair<BoundSite, QString>> m_keys;
    SiteBindCheck m_check;
    Desktop *m_desktop = nullptr;
    QListWidget *m_list = nullptr;
    QPushButton *m_editButton = nullptr;
    QPushButton *m_removeButton = nullptr;
};

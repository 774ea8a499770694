#pragma once

#include "config/agentsettings.h"
#include "settings/sitespage.h"

#include <QDialog>
#include <QPoint>
#include <QString>

#include <optional>

struct BoundAgent;
class CannedReplyLibrary;
class Desktop;
class QCheckBox;
class QComboBox;
class QFrame;
class QKeySequenceEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QStackedWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class SettingsSite;

// Binds the workbench to a site and edits the agent's preferences. Frameless and translucent:
// it draws its own card, title bar and footer, and moves when the title bar is dragged.
// Made for one modal run; exec() is accepted only by a save, after which settings() holds what
// was saved. Applying and storing that is the caller's; the autostart entry is written here.
class CSSettingsDialog : public QDialog
{
    Q_OBJECT

public:
    // Shows `stored`. The bind check and a saved binding go to `site` (not owned). The preview
    // sound plays on `desktop`, the system's when none is given.
    CSSettingsDialog(const AgentSettings &stored, SettingsSite *site, QWidget *parent = nullptr,
                     Desktop *desktop = nullptr);

    // What the agent saved; until a save, what the dialog was handed.
    const AgentSettings &settings() const { return m_settings; }
    bool isBound() const { return m_bound; }

    // The library "管理快捷回复…" edits (not owned; none: the button is disabled).
    void setCannedReplies(CannedReplyLibrary *library);
    // Why the show/hide shortcut cannot be had here, shown next to its field; empty when it can.
    void setHotkeyProblem(const QString &problem);
    // The bound sites: `first` is the binding this dialog edits, `more` the others. With one
    // site the binding page offers "添加站点…"; the page "站点" joins the pages once there are two.
    void setSites(const BoundSite &first, const QList<BoundSite> &more, SiteBindCheck check);
    // Null until setSites().
    const SitesPage *sitesPage() const { return m_sitesPage; }

    // Shown when no site has been stored yet: a site on this machine.
    static QString defaultSiteUrl();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private slots:
    void onTest();
    void onSave();
    void onPreviewSound();
    void onManageCannedReplies();

private:
    void buildWindow();
    void loadStored();
    void onBindChecked(bool ok, const QString &err, const BoundAgent &agent);

    AgentSettings m_settings;
    SettingsSite *m_site = nullptr;
    Desktop *m_desktop = nullptr;
    QLineEdit *m_companyEdit = nullptr;
    QLineEdit *m_siteEdit = nullptr;
    QLineEdit *m_keyEdit = nullptr;
    QLineEdit *m_nicknameEdit = nullptr;
    QLabel *m_bindStatus = nullptr;
    QPushButton *m_testButton = nullptr;
    QPushButton *m_saveButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPushButton *m_closeButton = nullptr;
    QPushButton *m_previewButton = nullptr;
    QComboBox *m_soundCombo = nullptr;
    QCheckBox *m_soundCheck = nullptr;
    QCheckBox *m_autostartCheck = nullptr;
    QComboBox *m_orderCombo = nullptr;
    QSpinBox *m_waitWarnSpin = nullptr;
    QSpinBox *m_waitUrgentSpin = nullptr;
    QCheckBox *m_alertRepeatCheck = nullptr;
    QSpinBox *m_alertRepeatSpin = nullptr;
    QCheckBox *m_autoAwayCheck = nullptr;
    QSpinBox *m_autoAwaySpin = nullptr;
    QPlainTextEdit *m_greetingEdit = nullptr;
    QComboBox *m_sendModeCombo = nullptr;
    QKeySequenceEdit *m_hotkeyEdit = nullptr;
    QPushButton *m_hotkeyClearButton = nullptr;
    QLabel *m_hotkeyStatus = nullptr;
    QPushButton *m_cannedButton = nullptr;
    QPushButton *m_addSiteButton = nullptr;
    SitesPage *m_sitesPage = nullptr;
    CannedReplyLibrary *m_cannedReplies = nullptr;
    QFrame *m_titleBar = nullptr;
    // The pages beside the binding's, and the column that chooses them.
    QListWidget *m_pageList = nullptr;
    QStackedWidget *m_pages = nullptr;
    QPoint m_dragOffset;
    QString m_agentName;
    QString m_avatarKey;
    // The site's upload limit as the last bind check told it; 0 when not known.
    qint64 m_maxUpload = 0;
    // The greeting the site holds as the last good bind check reported it; none when it did not.
    std::optional<QString> m_siteGreeting;
    // The agent has typed into the greeting since the dialog opened.
    bool m_greetingTyped = false;
    bool m_bound = false;
    // Set once the dialog has finished; a bind check answering later changes nothing.
    bool m_finished = false;
};

// What a save sends as the greeting with the work status: none while the field holds exactly the
// greeting the site reported, so the site keeps its own; otherwise the field's text, trimmed.
std::optional<QString> greetingToSend(const QString &fieldText, const std::optional<QString> &siteGreeting);

// The avatar key inside an avatar address from the bind check: what follows the last
// "/cs_avatar/", when that holds a "/"; otherwise empty.
QString avatarKeyFromBindAvatar(const QString &agentAvatar);

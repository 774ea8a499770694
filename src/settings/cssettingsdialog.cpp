/*
 * Shows the client's settings on several pages, checks the binding with the site and gathers the
 * fields into one settings value on save. The constructor builds the widgets, fills them from the
 * stored settings and only then connects the change signals, because from there on a change counts
 * as an edit. onTest asks the site and returns at once; onBindChecked later keeps the answer in
 * members such as m_bound and m_siteGreeting, which onSave combines with the fields. m_settings
 * stays as it was given until onSave replaces it. setCannedReplies and setSites supply, after
 * construction, what two of the pages work on.
 */
#include "settings/cssettingsdialog.h"

#include "chat/chatformat.h"
#include "platform/autostart.h"
#include "settings/cannedreplydialog.h"
#include "settings/dialogcard.h"
#include "settings/settingssite.h"

#include "client/csclient.h"
#include "client/networkerror.h"
#include "media/sounds.h"
#include "platform/desktop.h"
#include "theme/palette.h"
#include "theme/placeholder.h"

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <initializer_list>

namespace {

// Set once on the card and inherited by everything inside it, so a rule here also reaches the
// fields of all pages. Buttons are matched by object name (primaryBtn, ghostBtn, closeBtn), which
// makes those names part of the styling. CS_ACCENT_GREEN has to expand to a string literal, since
// it is joined to its neighbours by literal concatenation.
const QString kCardStyle = QStringLiteral(
    "QFrame#settingsCard{background:#ffffff;border-radius:10px;}"
    "QLabel{color:#333333;font-size:13px;background:transparent;}"
    "QLineEdit{background:#ffffff;border:1px solid #dcdcdc;border-radius:6px;padding:8px 10px;font-size:13px;"
    "color:#222222;selection-background-color:" CS_ACCENT_GREEN ";}"
    "QLineEdit:focus{border-color:" CS_ACCENT_GREEN ";}"
    "QPlainTextEdit{background:#ffffff;border:1px solid #dcdcdc;border-radius:6px;padding:8px 10px;font-size:13px;"
    "color:#222222;}"
    "QPlainTextEdit:focus{border-color:" CS_ACCENT_GREEN ";}"
    "QComboBox{background:#ffffff;border:1px solid #dcdcdc;border-radius:6px;padding:8px 10px;font-size:13px;"
    "color:#222222;min-width:170px;}"
    "QComboBox:focus{border-color:" CS_ACCENT_GREEN ";}"
    "QSpinBox{background:#ffffff;border:1px solid #dcdcdc;border-radius:6px;padding:0 10px;font-size:13px;"
    "color:#222222;selection-background-color:" CS_ACCENT_GREEN ";}"
    "QSpinBox:focus{border-color:" CS_ACCENT_GREEN ";}"
    "QKeySequenceEdit QLineEdit{min-height:22px;}"
    "QComboBox::drop-down{border:none;width:24px;}"
    "QComboBox::down-arrow{image:url(:/vesk/arrow_down.png);width:12px;height:12px;}"
    "QComboBox QAbstractItemView{background:#ffffff;border:1px solid #dcdcdc;border-radius:6px;"
    "selection-background-color:#e8f7ee;}"
    "QCheckBox{font-size:13px;color:#333333;spacing:8px;background:transparent;}"
    "QCheckBox::indicator{width:16px;height:16px;border:1px solid #d0d0d0;border-radius:4px;background:#ffffff;}"
    "QCheckBox::indicator:checked{background:" CS_ACCENT_GREEN ";border-color:" CS_ACCENT_GREEN ";}"
    "QPushButton#primaryBtn{background:" CS_ACCENT_GREEN
    ";color:#ffffff;border:none;border-radius:6px;padding:9px 22px;"
    "font-size:13px;font-weight:600;}"
    "QPushButton#primaryBtn:hover{background:#06ad56;}"
    "QPushButton#primaryBtn:pressed{background:#059a4c;}"
    "QPushButton#primaryBtn:disabled{background:#d8e8df;color:#ffffff;}"
    "QPushButton#ghostBtn{background:#ffffff;color:#444444;border:1px solid #dcdcdc;border-radius:6px;"
    "padding:8px 16px;font-size:13px;}"
    "QPushButton#ghostBtn:hover{background:#f5f5f5;border-color:#c8c8c8;}"
    "QPushButton#closeBtn{background:transparent;border:none;color:#888888;font-size:22px;border-radius:15px;}"
    "QPushButton#closeBtn:hover{background:#f2f2f2;color:#333333;}");

// The left padding of 104 is the label column of 92 plus the form's horizontal spacing of 12, so
// the status text starts under the fields. It has to change together with kLabelColumn or the
// spacing in PageForm.
const QString kStatusGrey = QStringLiteral("color:#999999;font-size:12px;padding-left:104px;background:transparent;");
const QString kStatusGreen = QStringLiteral("color:#2e9e4f;font-size:12px;padding-left:104px;background:transparent;");
const QString kStatusRed = QStringLiteral("color:#e53935;font-size:12px;padding-left:104px;background:transparent;");

QLabel *sectionTitle(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral(
        "font-weight:600;color:#191919;font-size:13px;border-left:3px solid " CS_ACCENT_GREEN ";padding:1px 0 1px "
        "9px;background:transparent;"));
    return label;
}

// Given to combo and spin boxes in the loop at the end of buildWindow. Line edits take their
// height from the padding in the style sheet instead.
constexpr int kFieldHeight = 40;
// The labels of every page end at this offset, so that their fields start on one column.
constexpr int kLabelColumn = 92;

// A plain char array that is converted through QLatin1String, so it must stay within Latin-1. It
// is set on the page list itself and adds the left bar that marks the chosen page.
const char kPageListStyle[] =
    "QListWidget{background:#fafafa;border:none;border-right:1px solid #ededed;outline:none;padding-top:10px;}"
    "QListWidget::item{height:38px;padding-left:18px;color:#444444;font-size:13px;border:none;}"
    "QListWidget::item:hover{background:#f0f0f0;}"
    "QListWidget::item:selected{background:#e8f7ee;color:" CS_ACCENT_GREEN ";border-left:3px solid " CS_ACCENT_GREEN
    ";}"
    "QListWidget:focus{border-right:1px solid " CS_ACCENT_GREEN ";}";

// The rows of a page, with the page's margins.
QVBoxLayout *pageRows(QWidget *page)
{
    // Constructing the layout with the page as parent installs it there at once, so a page can
    // have just one call of this.
    auto *rows = new QVBoxLayout(page);
    rows->setContentsMargins(22, 18, 22, 18);
    rows->setSpacing(14);
    return rows;
}

// A form of a page: labels right-aligned in one column of the same width everywhere.
class PageForm : public QFormLayout
{
public:
    // Every field that is not fixed in size grows to the full width, so fields of different kinds
    // end on the same right edge as well as starting on one column.
    PageForm()
    {
        setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
        setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        setHorizontalSpacing(12);
        setVerticalSpacing(12);
    }
    // These two overloads hide the ones of QFormLayout, so a text label always passes through
    // columnLabel. An empty text also makes a label of full width, which keeps a check box without
    // a caption in the field column. The base functions are not virtual: a call through a
    // QFormLayout pointer would bypass this, which is why pageForm returns the derived type.
    void addRow(const QString &label, QWidget *field) { QFormLayout::addRow(columnLabel(label), field); }
    void addRow(const QString &label, QLayout *field) { QFormLayout::addRow(columnLabel(label), field); }

private:
    // The label is made without a parent and gets one when the form takes it over. The width is
    // fixed, so a caption wider than 92 does not push the fields of its page to the right.
    static QLabel *columnLabel(const QString &text)
    {
        auto *label = new QLabel(text);
        label->setFixedWidth(kLabelColumn);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return label;
    }
};

// The form has no parent yet. The caller must hand it to the page's rows with addLayout, which
// takes ownership and gives the widgets in it their parent.
PageForm *pageForm()
{
    return new PageForm;
}

// Sends a wheel turned over an unfocused field on to the page around it.
class WheelGuard : public QObject
{
public:
    using QObject::QObject;
    // The cast is unchecked, so the filter may be installed on widgets only. A wheel event over a
    // field that has the focus is passed through and changes its value as usual.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Wheel && !static_cast<QWidget *>(watched)->hasFocus()) {
            // Ignored, the event goes on to the parent; true keeps it from the field itself.
            event->ignore();
            return true;
        }
        return false;
    }
};

QLabel *note(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color:#999999;font-size:11px;background:transparent;"));
    return label;
}

// Enter in a field must neither close the dialog nor start a check by accident.
QPushButton *button(const QString &text, const QString &objectName, QWidget *parent)
{
    return dialogButton(text, objectName, parent);
}

} // namespace

// Cuts the key out of an avatar path by taking what follows the last marker. For
// "/files/cs_avatar/7/a.png" the marker is found at 6 and is 11 long, so the key is "7/a.png". The
// key must itself contain a slash: "/cs_avatar/a.png" yields an empty string, as does a path
// without the marker, and onBindChecked then keeps the avatar it had.
QString avatarKeyFromBindAvatar(const QString &agentAvatar)
{
    const QString marker = QStringLiteral("/cs_avatar/");
    const int at = agentAvatar.lastIndexOf(marker);
    if (at < 0)
        return QString();
    const QString rest = agentAvatar.mid(at + marker.size());
    return rest.contains(QLatin1Char('/')) ? rest : QString();
}

// No value means that the field still holds exactly what the site reported; an empty string is a
// real value and means no greeting. The comparison comes before trimming: with "Hi" from the site,
// "Hi" gives no value, while "Hi " gives "Hi" and a field of blanks gives "". When the site
// reported no greeting, the result always has a value.
std::optional<QString> greetingToSend(const QString &fieldText, const std::optional<QString> &siteGreeting)
{
    if (siteGreeting && fieldText == *siteGreeting)
        return std::nullopt;
    return fieldText.trimmed();
}

// A loopback address, which loadStored puts in the field when no site address has been stored.
QString CSSettingsDialog::defaultSiteUrl()
{
    return QStringLiteral("http://127.0.0.1:8765");
}

// The order of the body matters: loadStored writes to widgets that buildWindow creates, and the
// connections come last so that filling the fields neither enables saving nor marks the greeting
// as typed.
CSSettingsDialog::CSSettingsDialog(const AgentSettings &stored, SettingsSite *site, QWidget *parent, Desktop *desktop)
    : QDialog(parent)
    , m_settings(stored)
    , m_site(site)
    , m_desktop(desktop ? desktop : &Desktop::system())
{
    buildWindow();
    loadStored();

    connect(m_testButton, &QPushButton::clicked, this, &CSSettingsDialog::onTest);
    connect(m_saveButton, &QPushButton::clicked, this, &CSSettingsDialog::onSave);
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_closeButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_previewButton, &QPushButton::clicked, this, &CSSettingsDialog::onPreviewSound);
    // Connected only now, so filling the field above leaves the save button disabled.
    connect(m_companyEdit, &QLineEdit::textChanged, this, [this] { m_saveButton->setEnabled(true); });
    connect(m_autostartCheck, &QCheckBox::toggled, this, [this] { m_saveButton->setEnabled(true); });
    // Any change of the text sets this flag, not just a key press, and it is not reset here. Code
    // that fills the field for the site must therefore block the signals, as onBindChecked does.
    connect(m_greetingEdit, &QPlainTextEdit::textChanged, this, [this] { m_greetingTyped = true; });
    // Changes to these fields can be saved without a new binding check, since they do not depend
    // on the site. onSave then carries over the binding state that was loaded or last checked.
    const auto enableSave = [this] { m_saveButton->setEnabled(true); };
    connect(m_orderCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, enableSave);
    connect(m_waitWarnSpin, QOverload<int>::of(&QSpinBox::valueChanged), this, enableSave);
    connect(m_waitUrgentSpin, QOverload<int>::of(&QSpinBox::valueChanged), this, enableSave);
    connect(m_alertRepeatSpin, QOverload<int>::of(&QSpinBox::valueChanged), this, enableSave);
    connect(m_alertRepeatCheck, &QCheckBox::toggled, this, enableSave);
    connect(m_autoAwaySpin, QOverload<int>::of(&QSpinBox::valueChanged), this, enableSave);
    connect(m_autoAwayCheck, &QCheckBox::toggled, this, enableSave);
    connect(m_sendModeCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, enableSave);
    connect(m_hotkeyEdit, &QKeySequenceEdit::keySequenceChanged, this, enableSave);
    connect(m_hotkeyClearButton, &QPushButton::clicked, m_hotkeyEdit, &QKeySequenceEdit::clear);
    connect(m_cannedButton, &QPushButton::clicked, this, &CSSettingsDialog::onManageCannedReplies);
    // finished is emitted for accepting and rejecting alike. The dialog object can outlive its
    // closing, and this flag lets onBindChecked drop an answer that arrives in that time.
    connect(this, &QDialog::finished, this, [this] { m_finished = true; });

    // Relies on the fixed size set in buildWindow, so the geometry already has its final width and
    // height before the dialog is shown. Without a parent the position is left to the window
    // system.
    if (QWidget *p = parentWidget()) {
        QRect frame = geometry();
        frame.moveCenter(p->geometry().center());
        move(frame.topLeft());
    }
}

// Creates all widgets without connecting the fields' change signals. The pages are built first,
// then one loop adjusts their fields, so a combo or spin box added to a page needs no call of its
// own for height and wheel handling.
void CSSettingsDialog::buildWindow()
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // The window itself paints no background, so the corners outside the card's 10 pixel radius
    // stay transparent instead of showing as a square.
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(560, 620);

    QFrame *card = addDialogCard(this, QStringLiteral("settingsCard"));
    card->setStyleSheet(kCardStyle);

    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(0);

    // With the frame removed, this bar stands in for the system's title bar: the mouse handlers at
    // the end compare the press position with its rectangle.
    m_titleBar = new QFrame(card);
    m_titleBar->setObjectName(QStringLiteral("titleBar"));
    m_titleBar->setFixedHeight(56);
    m_titleBar->setStyleSheet(QStringLiteral("#titleBar{background:#ffffff;border-bottom:1px solid "
                                             "#ededed;border-top-left-radius:10px;border-top-right-radius:10px;}"));
    auto *titleLayout = new QHBoxLayout(m_titleBar);
    titleLayout->setContentsMargins(20, 0, 12, 0);
    titleLayout->setSpacing(8);
    auto *icon = new QLabel(m_titleBar);
    icon->setObjectName(QStringLiteral("titleIcon"));
    // Scaled for the screen's pixel ratio, so it stays sharp at 2x.
    const qreal dpr = devicePixelRatioF();
    // At a ratio of 2 the picture is scaled to 44 by 44 pixels and then marked with that ratio, so
    // it still takes up 22 by 22 in the layout.
    QPixmap titlePicture =
        QPixmap(QStringLiteral(":/vesk/ico/app.png"))
            .scaled(qRound(22 * dpr), qRound(22 * dpr), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    titlePicture.setDevicePixelRatio(dpr);
    icon->setPixmap(titlePicture);
    titleLayout->addWidget(icon);
    auto *title = new QLabel(QStringLiteral("客服端设置"), m_titleBar);
    title->setStyleSheet(QStringLiteral("font-size:15px;font-weight:600;color:#191919;background:transparent;"));
    titleLayout->addWidget(title);
    titleLayout->addStretch();
    m_closeButton = button(QStringLiteral("×"), QStringLiteral("closeBtn"), m_titleBar);
    m_closeButton->setFixedSize(30, 30);
    m_closeButton->setToolTip(QStringLiteral("关闭"));
    titleLayout->addWidget(m_closeButton);
    cardLayout->addWidget(m_titleBar);

    // The binding as it always was on the first page; what came later on pages of their own,
    // chosen in the column on the left, so that nothing needs three screens of scrolling.
    auto *body = new QWidget(card);
    body->setStyleSheet(QStringLiteral("background:#ffffff;"));
    auto *bodyLayout = new QHBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(0);
    m_pageList = new QListWidget(body);
    m_pageList->setObjectName(QStringLiteral("settingsPages"));
    m_pageList->setFixedWidth(104);
    m_pageList->setStyleSheet(QLatin1String(kPageListStyle));
    m_pageList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_pageList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    bodyLayout->addWidget(m_pageList);
    m_pages = new QStackedWidget(body);
    m_pages->setObjectName(QStringLiteral("settingsStack"));
    bodyLayout->addWidget(m_pages, 1);
    // Adds to the list and the stack in step, so that row n of the list is page n of the stack.
    // The connection from currentRowChanged to setCurrentIndex depends on this, and a page added
    // later must also go to the end of both.
    const auto addPage = [this](const QString &name, QWidget *page) {
        m_pageList->addItem(name);
        m_pages->addWidget(page);
    };

    // --- 绑定 ---
    auto *scroll = new QScrollArea(m_pages);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea{background:#ffffff;border:none;}"));
    auto *content = new QWidget(scroll);
    content->setStyleSheet(QStringLiteral("background:#ffffff;"));
    auto *rows = pageRows(content);

    auto *hint = new QLabel(QStringLiteral("在网站后台生成客服 Key，填入下方地址与 Key 后点击“检测绑定”。\n"
                                           "绑定成功后，客服端才会收到网站访客的会话。"),
                            content);
    hint->setObjectName(QStringLiteral("hintBox"));
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color:#5a6b7c;font-size:12px;padding:10px "
                                       "12px;background:#f5f8fc;border:1px solid #e6eef7;border-radius:6px;"));
    rows->addWidget(hint);

    rows->addWidget(sectionTitle(QStringLiteral("软件名称"), content));
    rows->addWidget(note(QStringLiteral("显示在窗口标题和右下角托盘提示中，可改成您的公司名称。"), content));
    m_companyEdit = new QLineEdit(content);
    m_companyEdit->setObjectName(QStringLiteral("companyEdit"));
    m_companyEdit->setPlaceholderText(QStringLiteral("例如：Korvanesti"));
    rows->addWidget(m_companyEdit);

    rows->addWidget(sectionTitle(QStringLiteral("绑定信息"), content));
    auto *form = pageForm();
    m_siteEdit = new QLineEdit(content);
    m_siteEdit->setObjectName(QStringLiteral("siteEdit"));
    form->addRow(QStringLiteral("网站地址"), m_siteEdit);
    auto *keyRow = new QWidget(content);
    auto *keyLayout = new QHBoxLayout(keyRow);
    keyLayout->setContentsMargins(0, 0, 0, 0);
    keyLayout->setSpacing(8);
    m_keyEdit = new QLineEdit(keyRow);
    m_keyEdit->setObjectName(QStringLiteral("keyEdit"));
    // Shows the key's characters while it is being edited and masks them otherwise, so a stored
    // key is not readable when the dialog opens.
    m_keyEdit->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    keyLayout->addWidget(m_keyEdit, 1);
    m_testButton = button(QStringLiteral("检测绑定"), QStringLiteral("ghostBtn"), keyRow);
    keyLayout->addWidget(m_testButton);
    form->addRow(QStringLiteral("客服 Key"), keyRow);
    m_nicknameEdit = new QLineEdit(content);
    m_nicknameEdit->setObjectName(QStringLiteral("nicknameEdit"));
    m_nicknameEdit->setPlaceholderText(QStringLiteral("访客看到的客服名称"));
    form->addRow(QStringLiteral("客服昵称"), m_nicknameEdit);
    rows->addLayout(form);

    m_bindStatus = new QLabel(QStringLiteral("未检测"), content);
    m_bindStatus->setObjectName(QStringLiteral("bindStatus"));
    // Carries the agent's name and error texts from the site: never markup.
    m_bindStatus->setTextFormat(Qt::PlainText);
    m_bindStatus->setWordWrap(true);
    m_bindStatus->setStyleSheet(kStatusGrey);
    rows->addWidget(m_bindStatus);
    m_addSiteButton = button(QStringLiteral("添加站点…"), QStringLiteral("ghostBtn"), content);
    m_addSiteButton->setObjectName(QStringLiteral("addSiteButton"));
    // Stays hidden until setSites decides between this button and a page for the sites.
    m_addSiteButton->hide();
    rows->addWidget(m_addSiteButton, 0, Qt::AlignLeft);

    rows->addWidget(sectionTitle(QStringLiteral("访客问候语"), content));
    rows->addWidget(note(QStringLiteral("新会话分配给你时自动发送，留空则不发送。"), content));
    m_greetingEdit = new QPlainTextEdit(content);
    m_greetingEdit->setObjectName(QStringLiteral("greetingEdit"));
    m_greetingEdit->setFixedHeight(70);
    m_greetingEdit->setPlaceholderText(QStringLiteral("例如：您好，欢迎咨询Korvanesti，请问有什么可以帮您？"));
    rows->addWidget(m_greetingEdit);
    rows->addStretch(1);
    scroll->setWidget(content);
    addPage(QStringLiteral("绑定"), scroll);

    // --- 提醒 ---
    auto *alerts = new QWidget(m_pages);
    auto *alertRows = pageRows(alerts);
    alertRows->addWidget(sectionTitle(QStringLiteral("新消息提示音"), alerts));
    auto *alertForm = pageForm();
    m_soundCheck = new QCheckBox(QStringLiteral("启用"), alerts);
    m_soundCheck->setObjectName(QStringLiteral("soundCheck"));
    alertForm->addRow(QString(), m_soundCheck);
    auto *soundRow = new QHBoxLayout;
    soundRow->setSpacing(10);
    m_soundCombo = new QComboBox(alerts);
    m_soundCombo->setObjectName(QStringLiteral("soundCombo"));
    soundRow->addWidget(m_soundCombo, 1);
    m_previewButton = button(QStringLiteral("试听"), QStringLiteral("ghostBtn"), alerts);
    soundRow->addWidget(m_previewButton);
    alertForm->addRow(QStringLiteral("提示音"), soundRow);
    m_alertRepeatCheck = new QCheckBox(QStringLiteral("访客未获回复时重复提醒"), alerts);
    m_alertRepeatCheck->setObjectName(QStringLiteral("alertRepeatCheck"));
    alertForm->addRow(QString(), m_alertRepeatCheck);
    m_alertRepeatSpin = new QSpinBox(alerts);
    m_alertRepeatSpin->setObjectName(QStringLiteral("alertRepeatSpin"));
    // setValue clamps to the range: a stored interval of 5 is shown as 10, and saving then writes
    // 10. The other spin boxes treat stored values outside their ranges in the same way.
    m_alertRepeatSpin->setRange(10, 600);
    m_alertRepeatSpin->setPrefix(QStringLiteral("每 "));
    m_alertRepeatSpin->setSuffix(QStringLiteral(" 秒"));
    alertForm->addRow(QStringLiteral("重复间隔"), m_alertRepeatSpin);
    alertRows->addLayout(alertForm);
    alertRows->addWidget(sectionTitle(QStringLiteral("工作状态"), alerts));
    auto *awayForm = pageForm();
    m_autoAwayCheck = new QCheckBox(QStringLiteral("无操作时自动设为离开"), alerts);
    m_autoAwayCheck->setObjectName(QStringLiteral("autoAwayCheck"));
    awayForm->addRow(QString(), m_autoAwayCheck);
    m_autoAwaySpin = new QSpinBox(alerts);
    m_autoAwaySpin->setObjectName(QStringLiteral("autoAwaySpin"));
    m_autoAwaySpin->setRange(1, 240);
    m_autoAwaySpin->setSuffix(QStringLiteral(" 分钟"));
    awayForm->addRow(QStringLiteral("无操作"), m_autoAwaySpin);
    alertRows->addLayout(awayForm);
    alertRows->addStretch(1);
    addPage(QStringLiteral("提醒"), alerts);

    // --- 会话列表 ---
    auto *listPage = new QWidget(m_pages);
    auto *listRows = pageRows(listPage);
    listRows->addWidget(sectionTitle(QStringLiteral("会话列表"), listPage));
    auto *listForm = pageForm();
    m_orderCombo = new QComboBox(listPage);
    m_orderCombo->setObjectName(QStringLiteral("orderCombo"));
    // The second argument is what gets stored: onSave writes the current item's data and
    // loadStored looks it up again. The visible text can change freely, but a changed data string
    // would no longer match settings already saved.
    m_orderCombo->addItem(QStringLiteral("按会话编号"), QStringLiteral("id"));
    m_orderCombo->addItem(QStringLiteral("按最新消息"), QStringLiteral("activity"));
    m_orderCombo->addItem(QStringLiteral("最久等待优先"), QStringLiteral("waiting"));
    listForm->addRow(QStringLiteral("会话排序"), m_orderCombo);
    // Both waiting limits share one range and unit, since onSave compares their values directly.
    const auto minutesSpin = [listPage](const QString &name) {
        auto *spin = new QSpinBox(listPage);
        spin->setObjectName(name);
        spin->setRange(1, 120);
        spin->setSuffix(QStringLiteral(" 分钟"));
        return spin;
    };
    m_waitWarnSpin = minutesSpin(QStringLiteral("waitWarnSpin"));
    listForm->addRow(QStringLiteral("等待变橙"), m_waitWarnSpin);
    m_waitUrgentSpin = minutesSpin(QStringLiteral("waitUrgentSpin"));
    listForm->addRow(QStringLiteral("等待变红"), m_waitUrgentSpin);
    listRows->addLayout(listForm);
    listRows->addStretch(1);
    addPage(QStringLiteral("会话列表"), listPage);

    // --- 快捷键 ---
    auto *keysPage = new QWidget(m_pages);
    auto *keyRows = pageRows(keysPage);
    keyRows->addWidget(sectionTitle(QStringLiteral("快捷键"), keysPage));
    auto *keyForm = pageForm();
    m_sendModeCombo = new QComboBox(keysPage);
    m_sendModeCombo->setObjectName(QStringLiteral("sendModeCombo"));
    m_sendModeCombo->addItem(QStringLiteral("Enter 发送，Ctrl+Enter 换行"), QStringLiteral("enter"));
    m_sendModeCombo->addItem(QStringLiteral("Ctrl+Enter 发送，Enter 换行"), QStringLiteral("ctrl"));
    keyForm->addRow(QStringLiteral("发送消息"), m_sendModeCombo);
    auto *hotkeyRow = new QWidget(keysPage);
    auto *hotkeyLayout = new QHBoxLayout(hotkeyRow);
    hotkeyLayout->setContentsMargins(0, 0, 0, 0);
    hotkeyLayout->setSpacing(8);
    m_hotkeyEdit = new QKeySequenceEdit(hotkeyRow);
    m_hotkeyEdit->setObjectName(QStringLiteral("hotkeyEdit"));
    hotkeyLayout->addWidget(m_hotkeyEdit, 1);
    m_hotkeyClearButton = button(QStringLiteral("清除"), QStringLiteral("ghostBtn"), hotkeyRow);
    hotkeyLayout->addWidget(m_hotkeyClearButton);
    keyForm->addRow(QStringLiteral("显示/隐藏窗口"), hotkeyRow);
    // In the form, so it lines up under the field it is about.
    m_hotkeyStatus = new QLabel(keysPage);
    m_hotkeyStatus->setObjectName(QStringLiteral("hotkeyStatus"));
    m_hotkeyStatus->setTextFormat(Qt::PlainText);
    m_hotkeyStatus->setWordWrap(true);
    keyForm->addRow(QString(), m_hotkeyStatus);
    keyRows->addLayout(keyForm);
    keyRows->addStretch(1);
    // Must come after m_hotkeyStatus is created. It puts the neutral hint there, which stays until
    // the owner reports a problem.
    setHotkeyProblem(QString());
    addPage(QStringLiteral("快捷键"), keysPage);

    // --- 快捷回复 ---
    auto *cannedPage = new QWidget(m_pages);
    auto *cannedRows = pageRows(cannedPage);
    cannedRows->addWidget(sectionTitle(QStringLiteral("快捷回复"), cannedPage));
    auto *cannedNote = note(QStringLiteral("在输入框开头输入“/”即可搜索并插入常用回复。"), cannedPage);
    cannedNote->setWordWrap(true);
    cannedRows->addWidget(cannedNote);
    m_cannedButton = button(QStringLiteral("管理快捷回复…"), QStringLiteral("ghostBtn"), cannedPage);
    // Enabled by setCannedReplies once there is a library to manage.
    m_cannedButton->setEnabled(false);
    cannedRows->addWidget(m_cannedButton, 0, Qt::AlignLeft);
    cannedRows->addStretch(1);
    addPage(QStringLiteral("快捷回复"), cannedPage);

    // --- 启动 ---
    auto *startPage = new QWidget(m_pages);
    auto *startRows = pageRows(startPage);
    startRows->addWidget(sectionTitle(QStringLiteral("启动"), startPage));
    m_autostartCheck = new QCheckBox(QStringLiteral("开机自动启动"), startPage);
    m_autostartCheck->setObjectName(QStringLiteral("autostartCheck"));
    m_autostartCheck->setToolTip(QStringLiteral("登录系统后自动启动，只在托盘中显示"));
    startRows->addWidget(m_autostartCheck);
    startRows->addStretch(1);
    addPage(QStringLiteral("启动"), startPage);

    // Connected before the first row is chosen, so that this choice already goes through the same
    // path as a click.
    connect(m_pageList, &QListWidget::currentRowChanged, m_pages, &QStackedWidget::setCurrentIndex);
    m_pageList->setCurrentRow(0);

    // One height and look for every field, and the wheel scrolls the page unless the field has
    // the keyboard: a wheel turned over a combo must not change the session order unseen.
    auto *wheelGuard = new WheelGuard(this);
    // findChildren goes through all levels, so fields nested in rows or in the scroll area are
    // found too. It sees just what exists now: the page that setSites creates later is not part of
    // this pass.
    for (QWidget *field : body->findChildren<QWidget *>()) {
        if (qobject_cast<QComboBox *>(field) || qobject_cast<QSpinBox *>(field)) {
            field->setFixedHeight(kFieldHeight);
            // Combo and spin boxes accept focus from the wheel by default. The wheel would then
            // give the field the focus first and the guard, which checks for focus, would let the
            // event through. StrongFocus leaves clicking and tabbing.
            field->setFocusPolicy(Qt::StrongFocus);
            field->installEventFilter(wheelGuard);
        }
        if (auto *spin = qobject_cast<QSpinBox *>(field)) {
            // The value can still be stepped with the arrow keys, or with the wheel while the
            // field has the focus.
            spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
            spin->setMinimumWidth(120);
        }
    }

    for (QWidget *edit : std::initializer_list<QWidget *>{m_companyEdit, m_nicknameEdit, m_greetingEdit})
        keepPlaceholderGrey(edit);
    cardLayout->addWidget(body, 1);

    auto *footer = new QFrame(card);
    footer->setObjectName(QStringLiteral("footer"));
    footer->setFixedHeight(64);
    footer->setStyleSheet(QStringLiteral("QFrame{background:#fafafa;border-top:1px solid "
                                         "#ededed;border-bottom-left-radius:10px;border-bottom-right-radius:10px;}"));
    auto *footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(24, 0, 24, 0);
    footerLayout->setSpacing(10);
    footerLayout->addStretch();
    m_cancelButton = button(QStringLiteral("取消"), QStringLiteral("ghostBtn"), footer);
    footerLayout->addWidget(m_cancelButton);
    m_saveButton = button(QStringLiteral("保存并继续"), QStringLiteral("primaryBtn"), footer);
    // Starts disabled; a successful check or a change in one of the fields connected to it in the
    // constructor turns it on.
    m_saveButton->setEnabled(false);
    footerLayout->addWidget(m_saveButton);
    cardLayout->addWidget(footer);
}

// Copies the stored settings into the fields, and into members for values that have no field, such
// as the agent's name, upload limit and avatar key. It must run once only, because it appends the
// sounds to the combo box.
void CSSettingsDialog::loadStored()
{
    const AgentSettings &s = m_settings;
    // Taken from the stored settings, so a binding confirmed earlier still counts when the agent
    // changes something else and saves without checking again.
    m_bound = s.bound;
    m_companyEdit->setText(s.companyName);
    m_siteEdit->setText(s.siteUrl.isEmpty() ? defaultSiteUrl() : s.siteUrl);
    m_keyEdit->setText(s.agentKey);
    m_nicknameEdit->setText(s.nickname);
    m_agentName = s.agentName;
    m_maxUpload = s.maxUpload;
    m_avatarKey = s.avatar;
    m_greetingEdit->setPlainText(s.greeting);
    m_soundCheck->setChecked(s.soundEnabled);
    // findData returns -1 for a value it does not know, and qMax turns that into 0, so an unknown
    // or empty order shows the first choice. Send mode and sound fall back in the same way.
    m_orderCombo->setCurrentIndex(qMax(0, m_orderCombo->findData(s.sessionOrder)));
    m_waitWarnSpin->setValue(s.waitWarnMinutes);
    m_waitUrgentSpin->setValue(s.waitUrgentMinutes);
    m_alertRepeatCheck->setChecked(s.alertRepeat);
    m_alertRepeatSpin->setValue(s.alertRepeatSeconds);
    m_autoAwayCheck->setChecked(s.autoAway);
    m_autoAwaySpin->setValue(s.autoAwayMinutes);
    // Asked from the platform and not read from the stored settings, so a change made outside the
    // dialog is shown correctly.
    m_autostartCheck->setChecked(Autostart::isEnabled());
    const int mode = m_sendModeCombo->findData(s.sendMode);
    m_sendModeCombo->setCurrentIndex(mode >= 0 ? mode : 0);
    // The portable form does not depend on the interface language or platform. onSave writes the
    // same format, and both must stay alike for the hotkey to survive a save.
    m_hotkeyEdit->setKeySequence(QKeySequence::fromString(s.hideHotkey, QKeySequence::PortableText));

    // The first part of each pair is the stored identifier and the second is the text shown. The
    // list has to be filled before the stored sound is looked up.
    for (const auto &choice : soundChoices())
        m_soundCombo->addItem(choice.second, choice.first);
    const int stored = m_soundCombo->findData(s.sound);
    m_soundCombo->setCurrentIndex(stored >= 0 ? stored : 0);
}

// Sends trimmed copies and leaves the fields as typed; onSave trims in the same way, so the
// address and key that were checked match those saved if the fields are not edited in between.
// With either of them blank no request is made and the binding state stays as it was.
void CSSettingsDialog::onTest()
{
    const QString site = m_siteEdit->text().trimmed();
    const QString key = m_keyEdit->text().trimmed();
    if (site.isEmpty() || key.isEmpty()) {
        m_bindStatus->setText(QStringLiteral("请填写网站地址和 Key"));
        return;
    }
    m_bindStatus->setText(QStringLiteral("检测中…"));
    // Saving is switched off when the check starts. onBindChecked turns it on again for a success
    // and leaves it alone for a failure.
    m_saveButton->setEnabled(false);
    // The dialog may be gone when the site answers; the answer then has nothing to update.
    QPointer<CSSettingsDialog> self(this);
    m_site->checkBinding(site, key, [self](bool ok, const QString &err, const BoundAgent &agent) {
        if (self)
            self->onBindChecked(ok, err, agent);
    });
}

// Takes the site's answer into the members and the fields. None of it reaches m_settings until
// onSave, so cancelling after a successful check discards it.
void CSSettingsDialog::onBindChecked(bool ok, const QString &err, const BoundAgent &agent)
{
    if (m_finished)
        return;
    if (!ok) {
        // A failed check also clears a binding that was stored as good, so onSave will not
        // publish. Forgetting the site's greeting makes greetingToSend return the field's text
        // instead of comparing it with an answer from an earlier check.
        m_bound = false;
        m_siteGreeting.reset();
        // The label gets the short text and the tool tip the detail. The label's plain text format
        // does not extend to its tool tip, which Qt may take for rich text, so the detail goes
        // through a helper of its own.
        m_bindStatus->setText(QStringLiteral("绑定失败：%1").arg(errorLine(err)));
        m_bindStatus->setToolTip(plainTextToolTip(errorDetail(err)));
        m_bindStatus->setStyleSheet(kStatusRed);
        return;
    }
    m_bound = true;
    m_agentName = agent.name;
    // A site that does not tell its limit leaves none known, also after a site that did.
    m_maxUpload = agent.maxUpload;
    // The site's nickname just fills an empty field. One that was stored or typed here is kept,
    // and onSave then uses it.
    if (!agent.nickname.isEmpty() && m_nicknameEdit->text().isEmpty())
        m_nicknameEdit->setText(agent.nickname);
    const QString key = avatarKeyFromBindAvatar(agent.avatar);
    // An answer without a usable key leaves the stored avatar in place instead of clearing it.
    if (!key.isEmpty())
        m_avatarKey = key;
    // Kept even when the field is not overwritten, because onSave compares against it. If the site
    // has "Hi" and the agent typed "Hello", the field stays "Hello" and is sent as a change.
    m_siteGreeting = agent.greeting;
    // What the agent typed here wins over the site's; filling the field is not typing.
    if (agent.greeting && !m_greetingTyped) {
        // Without the blocker, textChanged would set m_greetingTyped, and a second check could no
        // longer bring in a newer greeting from the site.
        const QSignalBlocker quiet(m_greetingEdit);
        m_greetingEdit->setPlainText(*agent.greeting);
    }
    m_bindStatus->setText(QStringLiteral("绑定成功：%1").arg(agent.name));
    // Removes the error detail that an earlier failed check may have left.
    m_bindStatus->setToolTip(QString());
    m_bindStatus->setStyleSheet(kStatusGreen);
    m_saveButton->setEnabled(true);
}

// Builds the new settings from the fields and the members kept by onBindChecked, stores them,
// brings autostart in line, publishes the agent if it is bound, and closes.
void CSSettingsDialog::onSave()
{
    // Starts from the current settings, so values that this dialog does not edit pass through
    // unchanged.
    AgentSettings edited = m_settings;
    const QString company = m_companyEdit->text().trimmed();
    edited.companyName = company.isEmpty() ? QStringLiteral("Korvanesti") : company;
    edited.siteUrl = m_siteEdit->text().trimmed();
    edited.agentKey = m_keyEdit->text().trimmed();
    edited.agentName = m_agentName;
    edited.maxUpload = m_maxUpload;
    const QString nickname = m_nicknameEdit->text().trimmed();
    // A blank nickname becomes the agent's name, which is itself empty when neither the stored
    // settings nor a check supplied one.
    edited.nickname = nickname.isEmpty() ? m_agentName : nickname;
    edited.avatar = m_avatarKey;
    edited.bound = m_bound;
    edited.soundEnabled = m_soundCheck->isChecked();
    edited.sound = m_soundCombo->currentData().toString();
    // greetingToSend returns no value just when m_siteGreeting is set and equals the field, so the
    // dereference of m_siteGreeting on the next line always finds one. The local copy gets the
    // greeting in either case, while the optional still tells whether it changed.
    const std::optional<QString> greeting = greetingToSend(m_greetingEdit->toPlainText(), m_siteGreeting);
    edited.greeting = greeting ? *greeting : *m_siteGreeting;
    edited.siteReportsGreeting = m_siteGreeting.has_value();
    edited.sessionOrder = m_orderCombo->currentData().toString();
    // The two limits can be set independently in the fields. With orange at 10 and red at 5, both
    // are saved as 10.
    edited.waitWarnMinutes = m_waitWarnSpin->value();
    // Red never before orange.
    edited.waitUrgentMinutes = qMax(m_waitWarnSpin->value(), m_waitUrgentSpin->value());
    edited.alertRepeat = m_alertRepeatCheck->isChecked();
    edited.alertRepeatSeconds = m_alertRepeatSpin->value();
    edited.autoAway = m_autoAwayCheck->isChecked();
    edited.autoAwayMinutes = m_autoAwaySpin->value();
    edited.sendMode = m_sendModeCombo->currentData().toString();
    edited.hideHotkey = m_hotkeyEdit->keySequence().toString(QKeySequence::PortableText);
    // Done before accept, which emits the dialog's signals: a handler that reads the settings then
    // already gets the new ones.
    m_settings = edited;
    // The platform is asked again at this point, and its entry is touched just when the wanted
    // state differs from the real one.
    if (m_autostartCheck->isChecked() != Autostart::isEnabled())
        Autostart::setEnabled(m_autostartCheck->isChecked());

    // The greeting is passed on as an optional, so that an unchanged greeting can be told from one
    // that was emptied. The dialog closes without waiting for an outcome.
    if (m_bound && !edited.agentKey.isEmpty())
        m_site->publishAgent(edited, greeting);
    accept();
}

// The pointer is kept and used when the button is clicked, so the library must outlive the dialog
// or be replaced with null, which disables the button.
void CSSettingsDialog::setCannedReplies(CannedReplyLibrary *library)
{
    m_cannedReplies = library;
    m_cannedButton->setEnabled(library != nullptr);
}

// Call this once: another call would create a second page and connect the add button again. The
// page is created at once, but it gets an entry in the list and the stack only when there is more
// than one site.
void CSSettingsDialog::setSites(const BoundSite &first, const QList<BoundSite> &more, SiteBindCheck check)
{
    m_sitesPage = new SitesPage(first, more, std::move(check), m_desktop, m_pages);
    // Can be called repeatedly, because it returns if the stack already holds the page. The lambda
    // captures nothing but the dialog, so the copy kept in the connection below stays valid after
    // this function returns.
    const auto showPage = [this] {
        if (m_pages->indexOf(m_sitesPage) >= 0)
            return;
        m_pageList->addItem(QStringLiteral("站点"));
        m_pages->addWidget(m_sitesPage);
        m_addSiteButton->hide();
    };
    connect(m_sitesPage, &SitesPage::countChanged, this, [showPage](int count) {
        // Once shown, the page stays while the dialog is open, also when sites are removed again.
        if (count > 1)
            showPage();
    });
    // Selects the last row as the sites page. This holds because showPage appends it at the end,
    // and it requires countChanged to have been handled before addSite returns true.
    connect(m_addSiteButton, &QPushButton::clicked, this, [this] {
        if (m_sitesPage->addSite())
            m_pageList->setCurrentRow(m_pageList->count() - 1);
    });
    // With no further sites the button is the way in and the page stays out of the list; otherwise
    // the page is there from the start.
    if (more.isEmpty())
        m_addSiteButton->show();
    else
        showPage();
}

// An empty text means that the hotkey has no problem and brings back the grey hint; any other text
// is shown in red after a fixed introduction. It can be called again at any time, since text and
// colour are both replaced.
void CSSettingsDialog::setHotkeyProblem(const QString &problem)
{
    const bool ok = problem.isEmpty();
    m_hotkeyStatus->setText(ok ? QStringLiteral("在任何程序中按下都可显示或隐藏主窗口")
                               : QStringLiteral("全局快捷键不可用：%1").arg(problem));
    m_hotkeyStatus->setStyleSheet(QStringLiteral("color:%1;font-size:12px;background:transparent;")
                                      .arg(ok ? QStringLiteral("#999999") : QStringLiteral("#e53935")));
}

void CSSettingsDialog::onManageCannedReplies()
{
    if (!m_cannedReplies)
        return;
    // The dialog lives on the stack, so execDialog must not return before it has closed. The
    // canned replies are saved from there on their own, independently of this dialog's save and
    // cancel.
    CannedReplyDialog dialog(m_cannedReplies, m_desktop, this);
    m_desktop->execDialog(dialog);
}

void CSSettingsDialog::onPreviewSound()
{
    // Plays the sound selected at the moment, before it is saved and whether or not the sound is
    // switched on.
    playSound(*m_desktop, m_soundCombo->currentData().toString());
}

void CSSettingsDialog::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        // The bar lies inside the card, so its rectangle is turned into global coordinates to be
        // compared with the mouse position. The offset stored is the distance from the window's
        // corner to the pointer, and it stays constant during the drag.
        const QRect bar(m_titleBar->mapToGlobal(QPoint(0, 0)), m_titleBar->size());
        if (bar.contains(event->globalPos()))
            m_dragOffset = event->globalPos() - frameGeometry().topLeft();
    }
    QDialog::mousePressEvent(event);
}

void CSSettingsDialog::mouseMoveEvent(QMouseEvent *event)
{
    // A null offset means that no drag is going on. If the window is at (100, 100) and is pressed
    // at (150, 120), the offset is (50, 20); moving the pointer to (170, 130) puts the window at
    // (120, 110).
    if (!m_dragOffset.isNull() && (event->buttons() & Qt::LeftButton))
        move(event->globalPos() - m_dragOffset);
    QDialog::mouseMoveEvent(event);
}

void CSSettingsDialog::mouseReleaseEvent(QMouseEvent *event)
{
    // Ends the drag. A leftover offset would make the window jump when the left button is later
    // pressed outside the title bar and the mouse is moved.
    m_dragOffset = QPoint();
    QDialog::mouseReleaseEvent(event);
}

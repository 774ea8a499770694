/*
 * Edits a working copy of the canned replies and hands it to the library only on save. Rows of the
 * list widget match the indexes of m_entries, and code that reorders, removes or imports entries
 * rebuilds the list and then reloads the form by calling onRowChanged. Typing flows the other way:
 * onFieldsEdited writes the form into the current entry at each change. finishedEntries prepares
 * the raw entries for saving and export, and cancel or close drops the working copy. Import only
 * adds to the working copy, so it too takes effect on save.
 */
#include "settings/cannedreplydialog.h"

#include "platform/desktop.h"
#include "settings/dialogcard.h"
#include "theme/palette.h"
#include "theme/placeholder.h"

#include <QDir>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>

namespace {
// The # names must match the object names given in buildWindow. Rules with an object name win over
// the plain QPushButton rules whatever their order, which is how the close and primary buttons
// keep their own look.
const char kDialogStyle[] =
    "QFrame#cannedCard{background:#ffffff;border-radius:10px;}"
    "QFrame#cannedTitleBar{background:#ffffff;border-bottom:1px solid #ededed;border-top-left-radius:10px;"
    "border-top-right-radius:10px;}"
    "QPushButton#cannedClose{background:transparent;border:none;color:#888888;font-size:22px;border-radius:15px;"
    "padding:0;}"
    "QPushButton#cannedClose:hover{background:#f2f2f2;color:#333333;}"
    "QLabel{color:#333333;font-size:13px;background:transparent;}"
    "QListWidget{background:#fafafa;border:1px solid #e4e4e4;border-radius:6px;outline:none;font-size:13px;}"
    "QListWidget::item{padding:7px 8px;color:#1a1a1a;border-radius:4px;}"
    "QListWidget::item:selected{background:#e6f7ef;color:#1a1a1a;}"
    "QLineEdit,QPlainTextEdit{background:#ffffff;border:1px solid #dcdcdc;border-radius:6px;padding:6px 8px;"
    "font-size:13px;color:#222222;}"
    "QLineEdit:focus,QPlainTextEdit:focus{border-color:" CS_ACCENT_GREEN ";}"
    "QPushButton{background:#ffffff;color:#444444;border:1px solid #dcdcdc;border-radius:6px;padding:6px 14px;"
    "font-size:13px;}"
    "QPushButton:hover{background:#f5f5f5;border-color:#c8c8c8;}"
    "QPushButton:disabled{color:#bbbbbb;border-color:#e8e8e8;}"
    "QPushButton#primaryBtn{background:" CS_ACCENT_GREEN ";color:#ffffff;border:none;font-weight:600;padding:7px 22px;}"
    "QPushButton#primaryBtn:hover{background:#06ad56;}";
const QString kStatusGrey = QStringLiteral("color:#8a8a8a;font-size:12px;");
const QString kStatusRed = QStringLiteral("color:#e53935;font-size:12px;");
const QString kJsonFilter = QStringLiteral("JSON 文件 (*.json)");

QPushButton *button(const QString &text, const char *objectName, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(objectName));
    b->setCursor(Qt::PointingHandCursor);
    // Enter in the text field must not save the dialog by accident.
    b->setAutoDefault(false);
    return b;
}

// For display only; a blank title stays blank in the entry until finishedEntries replaces it in
// its copy.
QString listTitle(const CannedReply &reply)
{
    const QString title = reply.title.trimmed();
    return title.isEmpty() ? QStringLiteral("（无标题）") : title;
}
} // namespace

// Builds the widgets and fills the list before the list and form signals are connected, so setting
// up runs none of their handlers. Without a library the list starts empty and onSave reports a
// failure; without a desktop the system one is used.
CannedReplyDialog::CannedReplyDialog(CannedReplyLibrary *library, Desktop *desktop, QWidget *parent)
    : QDialog(parent)
    , m_library(library)
    , m_desktop(desktop ? desktop : &Desktop::system())
{
    if (m_library)
        m_entries = m_library->replies();
    buildWindow();
    fillList();

    connect(m_list, &QListWidget::currentRowChanged, this, &CannedReplyDialog::onRowChanged);
    connect(m_titleEdit, &QLineEdit::textEdited, this, &CannedReplyDialog::onFieldsEdited);
    // Unlike textEdited on the line edits, textChanged also fires when code sets the text, which
    // is why onRowChanged raises m_loading.
    connect(m_textEdit, &QPlainTextEdit::textChanged, this, &CannedReplyDialog::onFieldsEdited);
    connect(m_tagsEdit, &QLineEdit::textEdited, this, &CannedReplyDialog::onFieldsEdited);
    connect(m_addButton, &QPushButton::clicked, this, &CannedReplyDialog::onAdd);
    connect(m_deleteButton, &QPushButton::clicked, this, &CannedReplyDialog::onDelete);
    connect(m_upButton, &QPushButton::clicked, this, &CannedReplyDialog::onMoveUp);
    connect(m_downButton, &QPushButton::clicked, this, &CannedReplyDialog::onMoveDown);
    connect(m_importButton, &QPushButton::clicked, this, &CannedReplyDialog::onImport);
    connect(m_exportButton, &QPushButton::clicked, this, &CannedReplyDialog::onExport);
    connect(m_saveButton, &QPushButton::clicked, this, &CannedReplyDialog::onSave);
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);

    m_list->setCurrentRow(m_entries.isEmpty() ? -1 : 0);
    // With an empty list the row stays -1 and no signal comes, so this call has to clear and
    // disable the form.
    onRowChanged(m_list->currentRow());
}

void CannedReplyDialog::buildWindow()
{
    setObjectName(QStringLiteral("cannedReplyDialog"));
    setWindowTitle(QStringLiteral("快捷回复管理"));
    // A card like the settings it opens from: no window frame, a shadow, a title bar to move it by.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QLatin1String(kDialogStyle));
    resize(744, 580);

    QFrame *card = addDialogCard(this, QStringLiteral("cannedCard"));
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(0);

    m_titleBar = new QFrame(card);
    m_titleBar->setObjectName(QStringLiteral("cannedTitleBar"));
    m_titleBar->setFixedHeight(56);
    m_titleBar->installEventFilter(this);
    auto *titleLayout = new QHBoxLayout(m_titleBar);
    titleLayout->setContentsMargins(20, 0, 12, 0);
    // Takes the text from windowTitle, so setWindowTitle has to come first.
    auto *title = new QLabel(windowTitle(), m_titleBar);
    title->setObjectName(QStringLiteral("cannedTitle"));
    title->setStyleSheet(QStringLiteral("font-size:15px;font-weight:600;color:#191919;"));
    titleLayout->addWidget(title);
    titleLayout->addStretch();
    auto *close = button(QStringLiteral("×"), "cannedClose", m_titleBar);
    close->setFixedSize(30, 30);
    close->setToolTip(QStringLiteral("关闭"));
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    titleLayout->addWidget(close);
    cardLayout->addWidget(m_titleBar);

    auto *content = new QWidget(card);
    cardLayout->addWidget(content, 1);
    auto *root = new QVBoxLayout(content);
    root->setContentsMargins(20, 16, 20, 16);
    root->setSpacing(12);

    auto *hint = new QLabel(QStringLiteral("在输入框开头输入“/”即可搜索并插入快捷回复；回复内容中可用 {访客}、{客服}、"
                                           "{时间}，插入时换成访客名称、客服昵称和当前时间。"),
                            this);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color:#5a6b7c;font-size:12px;padding:8px 10px;background:#f5f8fc;"
                                       "border:1px solid #e6eef7;border-radius:6px;"));
    root->addWidget(hint);

    auto *body = new QHBoxLayout;
    body->setSpacing(16);
    root->addLayout(body, 1);

    auto *left = new QVBoxLayout;
    left->setSpacing(8);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("cannedEntries"));
    m_list->setMinimumWidth(220);
    left->addWidget(m_list, 1);
    auto *listButtons = new QHBoxLayout;
    listButtons->setSpacing(6);
    m_addButton = button(QStringLiteral("新增"), "cannedAdd", this);
    m_deleteButton = button(QStringLiteral("删除"), "cannedDelete", this);
    m_upButton = button(QStringLiteral("上移"), "cannedUp", this);
    m_downButton = button(QStringLiteral("下移"), "cannedDown", this);
    for (QPushButton *b : {m_addButton, m_deleteButton, m_upButton, m_downButton})
        listButtons->addWidget(b);
    left->addLayout(listButtons);
    body->addLayout(left);

    auto *form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(10);
    m_titleEdit = new QLineEdit(this);
    m_titleEdit->setObjectName(QStringLiteral("cannedTitleEdit"));
    m_titleEdit->setPlaceholderText(QStringLiteral("例如：问候"));
    form->addRow(QStringLiteral("标题"), m_titleEdit);
    m_textEdit = new QPlainTextEdit(this);
    m_textEdit->setObjectName(QStringLiteral("cannedTextEdit"));
    m_textEdit->setPlaceholderText(QStringLiteral("回复内容，可包含表情如 [微笑]"));
    form->addRow(QStringLiteral("内容"), m_textEdit);
    m_tagsEdit = new QLineEdit(this);
    m_tagsEdit->setObjectName(QStringLiteral("cannedTagsEdit"));
    m_tagsEdit->setPlaceholderText(QStringLiteral("可选，用逗号或空格分隔"));
    form->addRow(QStringLiteral("标签"), m_tagsEdit);
    body->addLayout(form, 1);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("cannedStatus"));
    // Carries file paths: never markup.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setStyleSheet(kStatusGrey);
    root->addWidget(m_status);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(8);
    m_importButton = button(QStringLiteral("导入…"), "cannedImport", this);
    m_exportButton = button(QStringLiteral("导出…"), "cannedExport", this);
    footer->addWidget(m_importButton);
    footer->addWidget(m_exportButton);
    footer->addStretch();
    m_cancelButton = button(QStringLiteral("取消"), "cannedCancel", this);
    m_saveButton = button(QStringLiteral("保存"), "primaryBtn", this);
    footer->addWidget(m_cancelButton);
    footer->addWidget(m_saveButton);
    root->addLayout(footer);
    // The type is spelled out because the pointers are of different classes and a plain braced
    // list would not deduce one.
    for (QWidget *edit : std::initializer_list<QWidget *>{m_titleEdit, m_textEdit, m_tagsEdit})
        keepPlaceholderGrey(edit);
}

// Moves the frameless window by its title bar. A left press stores the distance from the window's
// corner to the pointer: with the window at (100, 100) and a press at (150, 120) that is (50, 20),
// and a move to (180, 140) puts the window at (130, 120). A null offset means no drag is going on.
// Events are passed on in any case, not swallowed.
bool CannedReplyDialog::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (watched == m_titleBar &&
        (type == QEvent::MouseButtonPress || type == QEvent::MouseMove || type == QEvent::MouseButtonRelease)) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton)
            m_dragOffset = mouse->globalPos() - frameGeometry().topLeft();
        else if (type == QEvent::MouseMove && !m_dragOffset.isNull() && (mouse->buttons() & Qt::LeftButton))
            move(mouse->globalPos() - m_dragOffset);
        else if (type == QEvent::MouseButtonRelease)
            m_dragOffset = QPoint();
    }
    return QDialog::eventFilter(watched, event);
}

// Rebuilds the rows with the list's signals blocked, as clearing would otherwise run onRowChanged
// halfway through. Afterwards no row is current, so callers select one again and load the form.
void CannedReplyDialog::fillList()
{
    const QSignalBlocker blocker(m_list);
    m_list->clear();
    for (const CannedReply &reply : qAsConst(m_entries))
        m_list->addItem(listTitle(reply));
}

// The entry goes into m_entries before the row is selected, since setCurrentRow runs onRowChanged,
// which looks the row up there. Adding at the end needs no rebuild of the list.
void CannedReplyDialog::addEntry(const CannedReply &reply)
{
    m_entries.append(reply);
    m_list->addItem(listTitle(reply));
    m_list->setCurrentRow(m_entries.size() - 1);
    m_titleEdit->setFocus();
    m_titleEdit->selectAll();
}

void CannedReplyDialog::onRowChanged(int row)
{
    const bool valid = row >= 0 && row < m_entries.size();
    // setPlainText fires textChanged while the tags field still holds the previous row's tags.
    // Without this flag onFieldsEdited would write those tags into the newly selected entry.
    m_loading = true;
    const CannedReply reply = valid ? m_entries.at(row) : CannedReply();
    m_titleEdit->setText(reply.title);
    m_textEdit->setPlainText(reply.text);
    m_tagsEdit->setText(reply.tags.join(QStringLiteral("，")));
    m_loading = false;
    for (QWidget *field : std::initializer_list<QWidget *>{m_titleEdit, m_textEdit, m_tagsEdit})
        field->setEnabled(valid);
    updateButtons();
}

// Keeps the entry up to date as the user types, so switching rows loses nothing. The title is
// stored as typed; trimming it waits for finishedEntries.
void CannedReplyDialog::onFieldsEdited()
{
    const int row = m_list->currentRow();
    if (m_loading || row < 0 || row >= m_entries.size())
        return;
    CannedReply &reply = m_entries[row];
    reply.title = m_titleEdit->text();
    reply.text = m_textEdit->toPlainText();
    reply.tags = cannedTagsFrom(m_tagsEdit->text());
    m_list->item(row)->setText(listTitle(reply));
}

// The new entry starts without text, which onSave refuses, so the cursor ends up in the text
// field.
void CannedReplyDialog::onAdd()
{
    addEntry(CannedReply{QStringLiteral("新快捷回复"), QString(), {}});
    m_textEdit->setFocus();
}

void CannedReplyDialog::onDelete()
{
    const int row = m_list->currentRow();
    if (row < 0 || row >= m_entries.size())
        return;
    m_entries.removeAt(row);
    fillList();
    // Selects the entry that moved into the gap, or the new last one: deleting row 2 of three
    // gives min(2, 1) = 1, and deleting the only entry gives -1. In that last case setCurrentRow
    // changes nothing and sends no signal, so onRowChanged is called directly.
    m_list->setCurrentRow(qMin(row, int(m_entries.size()) - 1));
    onRowChanged(m_list->currentRow());
}

void CannedReplyDialog::onMoveUp()
{
    moveCurrent(-1);
}

void CannedReplyDialog::onMoveDown()
{
    moveCurrent(1);
}

// Moves the selected entry by step and keeps it selected; past either end nothing happens. The
// test for row < 0 matters for step 1: with no selection, -1 + 1 = 0 would pass as a target.
void CannedReplyDialog::moveCurrent(int step)
{
    const int row = m_list->currentRow();
    const int to = row + step;
    if (row < 0 || to < 0 || to >= m_entries.size())
        return;
    m_entries.move(row, to);
    fillList();
    m_list->setCurrentRow(to);
    onRowChanged(to);
}

void CannedReplyDialog::updateButtons()
{
    const int row = m_list->currentRow();
    m_deleteButton->setEnabled(row >= 0);
    m_upButton->setEnabled(row > 0);
    // With one entry and no selection, -1 < 0 would hold, hence the test for row >= 0.
    m_downButton->setEnabled(row >= 0 && row < m_entries.size() - 1);
}

void CannedReplyDialog::showStatus(const QString &text, bool error)
{
    m_status->setText(text);
    m_status->setStyleSheet(error ? kStatusRed : kStatusGrey);
}

// Returns copies with trimmed titles, a blank title being replaced by one made from the text, and
// leaves m_entries alone. emptyRow receives the index of the first entry whose text is blank, or
// -1. Such entries stay in the result, so its indexes still match the list rows, which onSave
// relies on.
QList<CannedReply> CannedReplyDialog::finishedEntries(int *emptyRow) const
{
    *emptyRow = -1;
    QList<CannedReply> finished;
    for (int i = 0; i < m_entries.size(); ++i) {
        CannedReply reply = m_entries.at(i);
        if (reply.text.trimmed().isEmpty() && *emptyRow < 0)
            *emptyRow = i;
        reply.title = reply.title.trimmed();
        if (reply.title.isEmpty())
            reply.title = cannedTitleFor(reply.text);
        finished.append(reply);
    }
    return finished;
}

void CannedReplyDialog::onImport()
{
    const QString path = m_desktop->openFileName(this, QStringLiteral("导入快捷回复"), kJsonFilter);
    if (path.isEmpty())
        return;
    const std::optional<QList<CannedReply>> read = CannedReplyLibrary::readFile(path);
    if (!read) {
        showStatus(QStringLiteral("无法导入：%1 不是快捷回复文件").arg(QDir::toNativeSeparators(path)), true);
        return;
    }
    // What the list already has (the same title and text) is not added twice.
    int added = 0;
    for (const CannedReply &reply : *read) {
        // Tags are not compared, so the same title and text with other tags counts as known.
        // Accepted entries join m_entries at once, so a repeat within the file is skipped too.
        const bool known = std::any_of(m_entries.cbegin(), m_entries.cend(), [&](const CannedReply &have) {
            return have.title == reply.title && have.text == reply.text;
        });
        if (known)
            continue;
        m_entries.append(reply);
        ++added;
    }
    // Read before fillList, which clears the selection. New entries went to the end, so the old
    // row number still points to the same entry.
    const int row = m_list->currentRow();
    fillList();
    m_list->setCurrentRow(row >= 0 ? row : (m_entries.isEmpty() ? -1 : 0));
    onRowChanged(m_list->currentRow());
    showStatus(added > 0 ? QStringLiteral("已导入 %1 条快捷回复，保存后生效").arg(added)
                         : QStringLiteral("文件中的快捷回复都已在列表中"));
}

// Writes the entries as they stand in the dialog, unsaved edits included. Unlike onSave it does
// not stop at an entry without text; emptyRow is only there because finishedEntries needs it.
void CannedReplyDialog::onExport()
{
    const QString path =
        m_desktop->saveFileName(this, QStringLiteral("导出快捷回复"), QStringLiteral("快捷回复.json"), kJsonFilter);
    if (path.isEmpty())
        return;
    int emptyRow = -1;
    const QList<CannedReply> entries = finishedEntries(&emptyRow);
    if (!CannedReplyLibrary::writeFile(path, entries)) {
        showStatus(QStringLiteral("导出失败：无法写入 %1").arg(QDir::toNativeSeparators(path)), true);
        return;
    }
    showStatus(QStringLiteral("已导出 %1 条快捷回复到 %2").arg(entries.size()).arg(QDir::toNativeSeparators(path)));
}

// Checks, then stores, then closes: a blank text or a failed write leaves the dialog open with the
// edits still in m_entries.
void CannedReplyDialog::onSave()
{
    int emptyRow = -1;
    const QList<CannedReply> entries = finishedEntries(&emptyRow);
    if (emptyRow >= 0) {
        m_list->setCurrentRow(emptyRow);
        m_textEdit->setFocus();
        showStatus(QStringLiteral("“%1”还没有内容").arg(listTitle(entries.at(emptyRow))), true);
        return;
    }
    if (!m_library || !m_library->setReplies(entries)) {
        const QString where = m_library ? QDir::toNativeSeparators(m_library->filePath()) : QString();
        showStatus(QStringLiteral("保存失败：无法写入 %1").arg(where), true);
        return;
    }
    accept();
}

#pragma once

#include "store/cannedreplies.h"

#include <QDialog>
#include <QList>
#include <QPoint>

class Desktop;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

// "快捷回复管理": adds, edits, deletes and reorders the canned replies and imports and exports
// them as JSON. It works on a copy: "保存" writes the library, "取消" leaves it as it was.
class CannedReplyDialog : public QDialog
{
    Q_OBJECT

public:
    // File dialogs go to `desktop` (not owned), the system's when none is given.
    CannedReplyDialog(CannedReplyLibrary *library, Desktop *desktop = nullptr, QWidget *parent = nullptr);

    // A new entry at the end, selected for editing.
    void addEntry(const CannedReply &reply);
    // The entries as the dialog shows them, unsaved changes included.
    QList<CannedReply> entries() const { return m_entries; }

private slots:
    void onAdd();
    void onDelete();
    void onMoveUp();
    void onMoveDown();
    void onImport();
    void onExport();
    void onSave();

protected:
    // Dragging the title bar moves the card.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildWindow();
    void fillList();
    void onRowChanged(int row);
    void onFieldsEdited();
    void moveCurrent(int step);
    void updateButtons();
    void showStatus(const QString &text, bool error = false);
    // The entries as they are saved or exported: titles from the text where there is none. The
    // first entry without text, or -1.
    QList<CannedReply> finishedEntries(int *emptyRow) const;

    CannedReplyLibrary *m_library = nullptr;
    Desktop *m_desktop = nullptr;
    QList<CannedReply> m_entries;
    QListWidget *m_list = nullptr;
    QLineEdit *m_titleEdit = nullptr;
    QPlainTextEdit *m_textEdit = nullptr;
    QLineEdit *m_tagsEdit = nullptr;
    QPushButton *m_addButton = nullptr;
    QPushButton *m_deleteButton = nullptr;
    QPushButton *m_upButton = nullptr;
    QPushButton *m_downButton = nullptr;
    QPushButton *m_importButton = nullptr;
    QPushButton *m_exportButton = nullptr;
    QPushButton *m_saveButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QLabel *m_status = nullptr;
    // Set while the fields are filled from an entry, so that filling them edits nothing.
    bool m_loading = false;
    QFrame *m_titleBar = nullptr;
    QPoint m_dragOffset;
};

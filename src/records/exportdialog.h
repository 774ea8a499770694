#pragma once

#include "records/conversationexport.h"

#include <QDialog>

class Desktop;
class QComboBox;
class QDateEdit;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;

// "导出聊天记录": one conversation, or every conversation of a period, as HTML, PDF or CSV.
class ExportDialog : public QDialog
{
    Q_OBJECT
public:
    // sessionId 0: no conversation of its own to offer, only a period.
    ExportDialog(Desktop *desktop, const QString &root, int sessionId, const QString &visitorName,
                 QWidget *parent = nullptr);

    // What the dialog's choices ask for (the path still empty).
    ExportRequest request() const;
    // Asks for the file's name and starts; false when the agent cancelled the name.
    bool startExport();
    ExportJob *job() const { return m_job; }
    QString stateText() const;

    static QString suggestedFileName(const QString &visitorName, ExportFormat format, const QDate &day);

private:
    void finish(bool ok, const QString &error, const QString &path);
    void setBusy(bool busy);

    Desktop *m_desktop;
    QString m_root;
    int m_sessionId;
    QString m_visitorName;
    QComboBox *m_format;
    QRadioButton *m_oneConversation;
    QRadioButton *m_period;
    QDateEdit *m_from;
    QDateEdit *m_to;
    QProgressBar *m_progress;
    QLabel *m_state;
    QPushButton *m_exportButton;
    QPushButton *m_cancelButton;
    ExportJob *m_job = nullptr;
};

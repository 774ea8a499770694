/*
 * Lets the agent choose format, scope and period, and runs the export behind a progress bar.
 * request() turns the widgets into an ExportRequest, startExport adds the path and hands it to a
 * new ExportJob, and the job's signals come back to the progress bar and to finish(). setBusy
 * switches the widgets between the two states. The dialog stays open afterwards, so another export
 * can follow.
 */
#include "records/exportdialog.h"

#include "platform/desktop.h"
#include "store/csstore.h"
#include "store/sessionentry.h"
#include "theme/palette.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// Html leaves the switch by break, so the function still returns a suffix for a value outside the
// enum.
QString suffixOf(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Pdf:
        return QStringLiteral("pdf");
    case ExportFormat::Csv:
        return QStringLiteral("csv");
    case ExportFormat::Html:
        break;
    }
    return QStringLiteral("html");
}

QString filterOf(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Pdf:
        return QStringLiteral("PDF 文件 (*.pdf)");
    case ExportFormat::Csv:
        return QStringLiteral("表格 (*.csv)");
    case ExportFormat::Html:
        break;
    }
    return QStringLiteral("网页 (*.html)");
}

} // namespace

ExportDialog::ExportDialog(Desktop *desktop, const QString &root, int sessionId, const QString &visitorName,
                           QWidget *parent)
    : QDialog(parent)
    , m_desktop(desktop)
    , m_root(root)
    , m_sessionId(sessionId)
    , m_visitorName(visitorName)
{
    setObjectName(QStringLiteral("exportDialog"));
    setWindowTitle(QStringLiteral("导出聊天记录"));
    setStyleSheet(
        QStringLiteral("#exportDialog{background:#ffffff;}QLabel{color:#1a1a1a;}"
                       "QPushButton{border-radius:6px;padding:6px 18px;font-size:14px;}"
                       "QPushButton#exportStart{background:" CS_ACCENT_GREEN
                       ";color:#ffffff;border:none;}QPushButton#exportCancel{background:#f2f2f2;"
                       "color:#1a1a1a;border:1px solid #dcdcdc;}QPushButton:focus{border:2px solid " CS_ACCENT_GREEN
                       ";}QPushButton:disabled{background:#a8dcc0;}"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(12);
    auto *form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setHorizontalSpacing(12);

    m_format = new QComboBox(this);
    m_format->addItem(QStringLiteral("网页（HTML，图片在文件内）"), int(ExportFormat::Html));
    m_format->addItem(QStringLiteral("PDF"), int(ExportFormat::Pdf));
    m_format->addItem(QStringLiteral("表格（CSV）"), int(ExportFormat::Csv));
    form->addRow(QStringLiteral("格式"), m_format);

    m_oneConversation = new QRadioButton(this);
    m_oneConversation->setText(QStringLiteral("本会话：") + visitorName);
    m_period = new QRadioButton(QStringLiteral("这段时间的全部会话"), this);
    auto *scope = new QVBoxLayout;
    scope->addWidget(m_oneConversation);
    scope->addWidget(m_period);
    form->addRow(QStringLiteral("范围"), scope);

    // Today counts as one of the days, so going back 6 gives a period of seven.
    m_from = new QDateEdit(desktop->now().date().addDays(-6), this);
    m_to = new QDateEdit(desktop->now().date(), this);
    auto *days = new QHBoxLayout;
    for (QDateEdit *edit : {m_from, m_to}) {
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        edit->setStyleSheet(QStringLiteral("QDateEdit{background:#ffffff;border:1px solid #dcdcdc;border-radius:6px;"
                                           "padding:3px 8px;min-height:22px;}QDateEdit:disabled{color:#b2b2b2;}"
                                           "QDateEdit:focus{border-color:" CS_ACCENT_GREEN ";}"));
    }
    days->addWidget(m_from);
    days->addWidget(new QLabel(QStringLiteral("至"), this));
    days->addWidget(m_to);
    days->addStretch(1);
    form->addRow(QStringLiteral("时段"), days);
    layout->addLayout(form);

    m_progress = new QProgressBar(this);
    // A range of 0 to 0 would make QProgressBar show its endless busy animation, so the maximum is
    // at least 1 here and in the progress handler.
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(6);
    m_progress->setStyleSheet(QStringLiteral("QProgressBar{background:#eeeeee;border:none;border-radius:3px;}"
                                             "QProgressBar::chunk{background:" CS_ACCENT_GREEN ";border-radius:3px;}"));
    m_progress->hide();
    layout->addWidget(m_progress);
    m_state = new QLabel(this);
    // The label shows paths and error texts; as plain text, markup characters in a file name
    // appear as they are.
    m_state->setTextFormat(Qt::PlainText);
    m_state->setWordWrap(true);
    m_state->setStyleSheet(QStringLiteral("color:#6b6b6b;font-size:12px;"));
    layout->addWidget(m_state);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancelButton = new QPushButton(QStringLiteral("关闭"), this);
    m_cancelButton->setObjectName(QStringLiteral("exportCancel"));
    m_exportButton = new QPushButton(QStringLiteral("导出…"), this);
    m_exportButton->setObjectName(QStringLiteral("exportStart"));
    m_exportButton->setDefault(true);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_exportButton);
    layout->addLayout(buttons);

    // Without a usable session the first choice is hidden, and the period has to be the checked
    // one, or request() would rest on a button nobody can see.
    const bool hasConversation = usableSessionId(sessionId);
    m_oneConversation->setVisible(hasConversation);
    (hasConversation ? m_oneConversation : m_period)->setChecked(true);
    const auto periodEnabled = [this] {
        m_from->setEnabled(m_period->isChecked());
        m_to->setEnabled(m_period->isChecked());
    };
    connect(m_period, &QRadioButton::toggled, this, periodEnabled);
    // The buttons were checked before toggled was connected, so the date fields need this first
    // call to match them.
    periodEnabled();
    connect(m_exportButton, &QPushButton::clicked, this, &ExportDialog::startExport);
    // One button with two meanings: during an export it cancels the job and leaves the dialog open
    // until finish() reports; otherwise it closes the dialog.
    connect(m_cancelButton, &QPushButton::clicked, this, [this] {
        if (m_job && m_job->isRunning())
            m_job->cancel();
        else
            reject();
    });
    resize(460, 300);
}

ExportRequest ExportDialog::request() const
{
    ExportRequest request;
    request.format = ExportFormat(m_format->currentData().toInt());
    request.root = m_root;
    // A single conversation is exported whole: the early return leaves the request's default
    // bounds, and the dates are not looked at.
    if (m_oneConversation->isChecked() && usableSessionId(m_sessionId)) {
        request.sessionIds = {m_sessionId};
        return request;
    }
    // Dates entered the wrong way round are swapped, not refused.
    const QDate from = std::min(m_from->date(), m_to->date());
    const QDate to = std::max(m_from->date(), m_to->date());
    request.fromSecs = QDateTime(from, QTime(0, 0)).toSecsSinceEpoch();
    // The end is exclusive, so it is the midnight after the last day: from the 3rd to the 5th, it
    // is the start of the 6th. Adding a day to the date, not 86400 seconds, keeps this right when
    // the clocks change.
    request.toSecs = QDateTime(to.addDays(1), QTime(0, 0)).toSecsSinceEpoch();
    return request;
}

// An empty visitor name is left out along with its dash, as for a period of all conversations. The
// name is cut to 40 characters to keep the file name short.
QString ExportDialog::suggestedFileName(const QString &visitorName, ExportFormat format, const QDate &day)
{
    QString base = QStringLiteral("聊天记录");
    const QString name = safeFileName(visitorName);
    if (!visitorName.isEmpty() && !name.isEmpty())
        base += QLatin1Char('-') + name.left(40);
    return base + QLatin1Char('-') + day.toString(QStringLiteral("yyyyMMdd")) + QLatin1Char('.') + suffixOf(format);
}

bool ExportDialog::startExport()
{
    // The export button is disabled during a run, but this method is public and can be called past
    // it.
    if (m_job && m_job->isRunning())
        return false;
    ExportRequest req = request();
    const QString suggested = QDir::home().filePath(
        suggestedFileName(req.sessionIds.isEmpty() ? QString() : m_visitorName, req.format, m_desktop->now().date()));
    req.path = m_desktop->saveFileName(this, QStringLiteral("导出聊天记录"), suggested, filterOf(req.format));
    if (req.path.isEmpty())
        return false;
    // A suffix the agent typed is kept even when it differs from the format: report becomes
    // report.csv, report.txt stays.
    if (QFileInfo(req.path).suffix().isEmpty())
        req.path += QLatin1Char('.') + suffixOf(req.format);
    // A job runs only once, so each export gets a new one. Deleting the old one also drops its
    // connections, and nothing late from it can reach the dialog.
    delete m_job;
    m_job = new ExportJob(req, this);
    const QString path = req.path;
    // The job emits from its worker thread. With the dialog as context the handlers run on the
    // dialog's own thread, where widgets may be touched. They are connected before start() so that
    // no signal is missed.
    connect(m_job, &ExportJob::progress, this, [this](int done, int total) {
        m_progress->setRange(0, std::max(1, total));
        m_progress->setValue(done);
    });
    // finished() does not carry the path, so the handler keeps its own copy for the message.
    connect(m_job, &ExportJob::finished, this,
            [this, path](bool ok, const QString &error) { finish(ok, error, path); });
    setBusy(true);
    m_state->setText(QStringLiteral("正在导出…"));
    m_job->start();
    return true;
}

void ExportDialog::setBusy(bool busy)
{
    m_progress->setVisible(busy);
    m_exportButton->setEnabled(!busy);
    m_format->setEnabled(!busy);
    m_cancelButton->setText(busy ? QStringLiteral("取消") : QStringLiteral("关闭"));
}

// An empty error with ok false is the job's sign for a cancelled export, so it has to be told
// apart before the error text is shown.
void ExportDialog::finish(bool ok, const QString &error, const QString &path)
{
    setBusy(false);
    if (ok)
        m_state->setText(QStringLiteral("已导出到 ") + QDir::toNativeSeparators(path));
    else if (error.isEmpty())
        m_state->setText(QStringLiteral("已取消导出"));
    else
        m_state->setText(error);
}

QString ExportDialog::stateText() const
{
    return m_state->text();
}

#pragma once

#include "records/workfigures.h"

#include <QWidget>

#include <atomic>
#include <memory>

class Desktop;
class QDateEdit;
class QLabel;
class QPushButton;
class QThread;
class QVBoxLayout;

// The visitor messages of each hour of the day as bars; drawn, no chart library.
class HourChart : public QWidget
{
    Q_OBJECT
public:
    explicit HourChart(QWidget *parent = nullptr);
    void setCounts(const std::array<int, 24> &counts);
    const std::array<int, 24> &counts() const { return m_counts; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::array<int, 24> m_counts{};
};

// "我的工作": the agent's own figures from this machine's copy of the conversations. It reads and
// counts off the GUI thread and sends nothing anywhere.
class WorkPage : public QWidget
{
    Q_OBJECT
public:
    enum class Range { Today, ThisWeek, Chosen };

    explicit WorkPage(Desktop *desktop, QWidget *parent = nullptr);
    // Waits for a count on its way.
    ~WorkPage() override;

    // The binding folder to read and the canned replies' texts; counts again.
    void setSource(const QString &root, const QStringList &cannedTexts);
    void showRange(Range range);
    // For the chosen range: whole local days, both included.
    void setChosenDays(const QDate &from, const QDate &to);
    void refresh();

    const WorkFigures &figures() const { return m_figures; }
    bool isCounting() const { return m_counting; }
    // Files read by the last count (the rest came from what the page remembered).
    int lastFilesRead() const { return m_lastFilesRead; }

signals:
    void figuresShown();

private:
    void showFigures(quint64 generation, const WorkFigures &figures, int filesRead);
    QPair<qint64, qint64> rangeSecs() const;
    QLabel *addTile(QLayout *row, const QString &title);

    Desktop *m_desktop;
    QString m_root;
    QStringList m_cannedTexts;
    Range m_range = Range::Today;
    std::shared_ptr<WorkRecordCache> m_cache;
    std::shared_ptr<std::atomic_bool> m_stop;
    QList<QThread *> m_threads;
    quint64 m_generation = 0;
    bool m_counting = false;
    int m_lastFilesRead = 0;
    WorkFigures m_figures;

    QPushButton *m_todayButton;
    QPushButton *m_weekButton;
    QPushButton *m_chosenButton;
    QDateEdit *m_fromEdit;
    QDateEdit *m_toEdit;
    QLabel *m_state;
    QLabel *m_conversations;
    QLabel *m_sent;
    QLabel *m_firstResponse;
    QLabel *m_response;
    QLabel *m_longestWait;
    HourChart *m_chart;
    QLabel *m_canned;
};

// "3 分 20 秒", "2 小时 5 分", "—" for -1.
QString workDurationText(qint64 secs);

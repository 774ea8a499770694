/*
 * Feeds lists of sessions to a model one after another and checks that its view hears of each
 * change as rows inserted, removed, moved or changed, and not as a reset or a layout change. One
 * test drives the model directly from a table of ids before and after; the other lets a workbench
 * poll a site and watches the model behind its list view. Both run Qt's model tester in fatal
 * mode, so an inconsistent step aborts the run. Signals are counted by one bundle of spies, which
 * has to be built after the starting rows are in place.
 */
#include "config/csconfig.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"
#include "workspace/sessionlistmodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

// The session list's model: polls reach the view as the rows they change, never as a reset,
// and the model stays consistent for Qt's own tester throughout.
class TestSessionListModel : public QObject
{
    Q_OBJECT
private slots:
    void setRows_data();
    void setRows();
    void followsPolls();
};

namespace {
// Two lists built from the same ids compare equal unless changedId names one of them: rowsOf({1,
// 2, 3}, 2) differs from rowsOf({1, 2, 3}) in the last message of row 2 alone. The default 0
// matches none of the ids used here, so it changes nothing.
QList<SessionRow> rowsOf(const QList<int> &ids, int changedId = 0)
{
    QList<SessionRow> rows;
    for (int id : ids) {
        SessionRow row;
        row.id = id;
        row.name = QStringLiteral("V%1").arg(id);
        row.lastMessage = id == changedId ? QStringLiteral("新消息") : QStringLiteral("暂无消息");
        rows.append(row);
    }
    return rows;
}

// What one change of the rows told the view.
struct Told
{
    explicit Told(QAbstractItemModel *model)
        : inserted(model, &QAbstractItemModel::rowsInserted)
        , removed(model, &QAbstractItemModel::rowsRemoved)
        , moved(model, &QAbstractItemModel::rowsMoved)
        , changed(model, &QAbstractItemModel::dataChanged)
        , reset(model, &QAbstractItemModel::modelReset)
        , layout(model, &QAbstractItemModel::layoutChanged)
    {}
    // Rows inserted and removed (ranges counted by rows), moves and changed rows.
    QList<int> counts() const
    {
        // Arguments 1 and 2 of both signals are the first and last row, inclusive, hence the + 1.
        // Rows 1 to 2 leaving in one signal count as 2, so the result does not depend on how the
        // model groups its ranges.
        const auto rows = [](const QSignalSpy &spy) {
            int n = 0;
            for (const QList<QVariant> &signal : spy)
                n += signal.at(2).toInt() - signal.at(1).toInt() + 1;
            return n;
        };
        // dataChanged carries its top left and bottom right indexes instead of row numbers, so the
        // rows are read from those.
        int changedRows = 0;
        for (const QList<QVariant> &signal : changed)
            changedRows += signal.at(1).toModelIndex().row() - signal.at(0).toModelIndex().row() + 1;
        return {rows(inserted), rows(removed), int(moved.count()), changedRows};
    }
    QSignalSpy inserted;
    QSignalSpy removed;
    QSignalSpy moved;
    QSignalSpy changed;
    QSignalSpy reset;
    QSignalSpy layout;
};
} // namespace

void TestSessionListModel::setRows_data()
{
    QTest::addColumn<QList<int>>("before");
    QTest::addColumn<QList<int>>("after");
    QTest::addColumn<int>("changedId");
    // Rows inserted, removed, moves, rows whose data changed.
    QTest::addColumn<QList<int>>("told");

    QTest::newRow("same rows tell nothing")
        << QList<int>{1, 2, 3} << QList<int>{1, 2, 3} << 0 << QList<int>{0, 0, 0, 0};
    QTest::newRow("one changed row") << QList<int>{1, 2, 3} << QList<int>{1, 2, 3} << 2 << QList<int>{0, 0, 0, 1};
    QTest::newRow("new sessions in the middle and at the end")
        << QList<int>{1, 3} << QList<int>{1, 2, 3, 4} << 0 << QList<int>{2, 0, 0, 0};
    QTest::newRow("ended sessions, a run and a single")
        << QList<int>{1, 2, 3, 4, 5} << QList<int>{1, 4} << 0 << QList<int>{0, 3, 0, 0};
    // 3 goes from the third place to the first in one move, and its new message changes its data:
    // both are told, separately.
    QTest::newRow("the newest moves to the top")
        << QList<int>{1, 2, 3, 4} << QList<int>{3, 1, 2, 4} << 3 << QList<int>{0, 0, 1, 1};
    // Two moves are enough: 3 to the front gives 3, 1, 2, then 2 before 1 gives 3, 2, 1.
    QTest::newRow("reversed") << QList<int>{1, 2, 3} << QList<int>{3, 2, 1} << 0 << QList<int>{0, 0, 2, 0};
    // 5 is inserted, 1 and 3 are removed, one move puts 4 before 2, and 2 has a new message.
    QTest::newRow("all at once") << QList<int>{1, 2, 3, 4} << QList<int>{5, 4, 2} << 2 << QList<int>{1, 2, 1, 1};
    QTest::newRow("from nothing") << QList<int>{} << QList<int>{2, 1} << 0 << QList<int>{2, 0, 0, 0};
    QTest::newRow("to nothing") << QList<int>{2, 1} << QList<int>{} << 0 << QList<int>{0, 2, 0, 0};
}

void TestSessionListModel::setRows()
{
    QFETCH(QList<int>, before);
    QFETCH(QList<int>, after);
    QFETCH(int, changedId);
    QFETCH(QList<int>, told);

    SessionListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setRows(rowsOf(before));
    // Attached between the two calls, so that filling the empty model is not counted.
    Told spies(&model);
    model.setRows(rowsOf(after, changedId));

    QCOMPARE(model.ids(), after);
    for (int row = 0; row < after.size(); ++row) {
        const QModelIndex index = model.index(row);
        QCOMPARE(index.data(SessionRole::Id).toInt(), after.at(row));
        QCOMPARE(index.data(SessionRole::LastMessage).toString(), rowsOf(after, changedId).at(row).lastMessage);
    }
    QCOMPARE(spies.counts(), told);
    QCOMPARE(spies.reset.count() + spies.layout.count(), 0);
}

void TestSessionListModel::followsPolls()
{
    Workbench wb;
    // Under this order the session with the new message goes to the top; the move expected below
    // depends on it.
    CsConfig::instance()->sessionOrder = QStringLiteral("activity");
    wb.start(pollData(10, sessions({1, 2, 3})));
    QVERIFY(wb.waitScheduled(1));
    QAbstractItemModel *model = wb.list()->model();
    QVERIFY(qobject_cast<SessionListModel *>(model));
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QCOMPARE(wb.rowIds(), (QList<int>{1, 2, 3}));

    // A new session, a message that changes one row and puts it first, one that ends.
    Told spies(model);
    QJsonObject message = siteMessage(2, 21, "agent", QStringLiteral("您好"));
    message.insert(QStringLiteral("created_at"), 1714550400 + 60);
    QVERIFY(wb.poll(pollData(11, sessions({1, 2, 3, 4}), {message})));
    QCOMPARE(wb.rowIds(), (QList<int>{2, 1, 3, 4}));
    QCOMPARE(spies.inserted.count(), 1);
    QCOMPARE(spies.moved.count(), 1);
    QVERIFY(wb.poll(pollData(12, sessions({2, 3, 4}))));
    QCOMPARE(wb.rowIds(), (QList<int>{2, 3, 4}));
    QCOMPARE(spies.removed.count(), 1);
    QCOMPARE(spies.reset.count() + spies.layout.count(), 0);

    // A quiet poll tells the view nothing.
    spies.inserted.clear();
    // The reset and layout spies need no clearing, since both were just found at 0.
    spies.removed.clear();
    spies.moved.clear();
    spies.changed.clear();
    // Cursor and sessions repeat the poll before, so the rows come out equal.
    QVERIFY(wb.poll(pollData(12, sessions({2, 3, 4}))));
    QCOMPARE(spies.counts(), (QList<int>{0, 0, 0, 0}));
}

CS_TEST_MAIN(TestSessionListModel)
#include "tst_sessionlistmodel.moc"

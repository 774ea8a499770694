#include "workspace/sessionlistmodel.h"

#include <QSet>

bool SessionRow::operator==(const SessionRow &other) const
{
    return id == other.id && name == other.name && lastMessage == other.lastMessage && toolTip == other.toolTip &&
           badge == other.badge && avatarKey == other.avatarKey && waiting == other.waiting &&
           waitingColour == other.waitingColour && draft == other.draft && site == other.site &&
           siteName == other.siteName && siteColour == other.siteColour && siteFailing == other.siteFailing;
}

int SessionListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant SessionListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return QVariant();
    const SessionRow &row = m_rows.at(index.row());
    switch (role) {
    case SessionRole::Id:
        return row.id;
    case SessionRole::Name:
        return row.name;
    case SessionRole::ToolTip:
        return row.toolTip;
    case SessionRole::LastMessage:
        return row.lastMessage;
    case SessionRole::Badge:
        return row.badge;
    case SessionRole::AvatarKey:
        return row.avatarKey;
    case SessionRole::Waiting:
        return row.waiting;
    case SessionRole::WaitingColour:
        return row.waitingColour;
    case SessionRole::Draft:
        return !row.draft.isEmpty();
    case SessionRole::DraftText:
        return row.draft;
    case SessionRole::Site:
        return row.site;
    case SessionRole::SiteName:
        return row.siteName;
    case SessionRole::SiteColour:
        return row.siteColour;
    case SessionRole::SiteFailing:
        return row.siteFailing;
    default:
        return QVariant();
    }
}

namespace {
using RowKey = QPair<int, int>;

RowKey keyOf(const SessionRow &row)
{
    return {row.site, row.id};
}
} // namespace

int SessionListModel::rowOfSession(int sessionId, int site) const
{
    for (int row = 0; row < m_rows.size(); ++row) {
        if (keyOf(m_rows.at(row)) == RowKey(site, sessionId))
            return row;
    }
    return -1;
}

QModelIndex SessionListModel::indexOfSession(int sessionId, int site) const
{
    const int row = rowOfSession(sessionId, site);
    return row < 0 ? QModelIndex() : index(row);
}

QList<int> SessionListModel::ids(int site) const
{
    QList<int> ids;
    ids.reserve(m_rows.size());
    for (const SessionRow &row : m_rows) {
        if (row.site == site)
            ids.append(row.id);
    }
    return ids;
}

void SessionListModel::setRows(const QList<SessionRow> &rows)
{
    QSet<RowKey> wanted;
    for (const SessionRow &row : rows)
        wanted.insert(keyOf(row));
    // Rows of sessions that are gone, from the bottom up so that the rows above keep their place.
    for (int row = int(m_rows.size()) - 1; row >= 0; --row) {
        if (wanted.contains(keyOf(m_rows.at(row))))
            continue;
        int first = row;
        while (first > 0 && !wanted.contains(keyOf(m_rows.at(first - 1))))
            --first;
        beginRemoveRows(QModelIndex(), first, row);
        m_rows.erase(m_rows.begin() + first, m_rows.begin() + row + 1);
        endRemoveRows();
        row = first;
    }
    // Then top-down: the rows above are in place, so a row found further down moves up as it is,
    // and a session without a row gets a new one.
    for (int target = 0; target < rows.size(); ++target) {
        const SessionRow &next = rows.at(target);
        int at = -1;
        for (int row = target; row < m_rows.size(); ++row) {
            if (keyOf(m_rows.at(row)) == keyOf(next)) {
                at = row;
                break;
            }
        }
        if (at < 0) {
            beginInsertRows(QModelIndex(), target, target);
            m_rows.insert(target, next);
            endInsertRows();
            continue;
        }
        if (at != target) {
            beginMoveRows(QModelIndex(), at, at, QModelIndex(), target);
            m_rows.move(at, target);
            endMoveRows();
        }
        if (m_rows.at(target) != next) {
            m_rows[target] = next;
            emit dataChanged(index(target), index(target));
        }
    }
}

#pragma once

#include "store/searchquery.h"

#include <QList>

class SearchConnection;

// How the newest hits are found. Both give the same hits in the same order.
enum class SearchPlan {
    // Walks the text index newest second first and stops once the limit and its second are in.
    IndexOrder,
    // Takes every match and sorts them all by time: the plain way, kept to check the walk by.
    SortAll,
};

// Runs query over an open index: hits grouped by session, each named after its session's visitor.
// *failed when SQLite gave up on it, as it does on a damaged file.
QList<SearchHit> findHits(SearchConnection &connection, const SearchQuery &query, bool *failed,
                          SearchPlan plan = SearchPlan::IndexOrder);

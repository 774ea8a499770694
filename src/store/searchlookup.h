#pragma once

#include "store/searchquery.h"

#include <QList>

class SearchConnection;

// Runs query over an open index: hits grouped by session, each named after its session's visitor.
// *failed when SQLite gave up on it, as it does on a damaged file.
QList<SearchHit> findHits(SearchConnection &connection, const SearchQuery &query, bool *failed);

/*
 * Gives FTS5 a tokenizer that emits overlapping grams of one and two characters for stored text,
 * but a single folded token for a query. registerGramTokenizer() fetches the FTS5 interface of a
 * connection and hands it the three callbacks; FTS5 then calls tokenize() both when rows are
 * indexed and when a search is parsed. Both paths fold through appendFolded(), since query and
 * index must agree byte for byte.
 */
#include "store/searchgrams.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

namespace {

// The length of the UTF-8 sequence that starts with lead; a broken one counts one byte, as
// SQLite's own reading of text moves on by one.
int sequenceLength(unsigned char lead)
{
    if (lead < 0xc0)
        return 1;
    if (lead < 0xe0)
        return 2;
    if (lead < 0xf0)
        return 3;
    if (lead < 0xf8)
        return 4;
    return 1;
}

bool isAsciiBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

char foldAscii(char c)
{
    // Bytes of multi-byte UTF-8 characters lie outside A to Z, so folding byte by byte can't
    // damage them.
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Queries are split at white space, so no word ever holds a blank: grams with one are left out.
void appendFolded(std::string &token, const char *text, int length)
{
    for (int i = 0; i < length; ++i)
        token.push_back(foldAscii(text[i]));
}

using TokenCallback = int (*)(void *, int, const char *, int, int, int);

// Lives as long as the connection; FTS5 only hands it back.
int gramTokenizerInstance = 0;

int createTokenizer(void *, const char **, int, Fts5Tokenizer **tokenizer)
{
    *tokenizer = reinterpret_cast<Fts5Tokenizer *>(&gramTokenizerInstance);
    return SQLITE_OK;
}

// Nothing to free: createTokenizer() hands out the address of a static.
void deleteTokenizer(Fts5Tokenizer *)
{}

int tokenize(Fts5Tokenizer *, void *context, int flags, const char *text, int bytes, TokenCallback token)
{
    std::string gram;
    if (flags & FTS5_TOKENIZE_QUERY) {
        if (bytes <= 0)
            return SQLITE_OK;
        // "AB" becomes the one token "ab", equal to the stored pair. A word of three characters
        // would equal no stored gram.
        appendFolded(gram, text, bytes);
        return token(context, 0, gram.data(), int(gram.size()), 0, bytes);
    }
    int at = 0;
    while (at < bytes) {
        // Clamped to the bytes left, so a sequence cut off at the end is not read past it. For "ab
        // c" the loop emits "a", "ab", "b" and "c": the blank yields nothing and stops "b" from
        // pairing.
        const int first = std::min(sequenceLength(static_cast<unsigned char>(text[at])), bytes - at);
        const int next = at + first;
        if (first == 1 && isAsciiBlank(text[at])) {
            at = next;
            continue;
        }
        gram.clear();
        appendFolded(gram, text + at, first);
        int rc = token(context, 0, gram.data(), int(gram.size()), at, next);
        // A callback's error ends the walk and goes back to FTS5 unchanged.
        if (rc != SQLITE_OK)
            return rc;
        if (next < bytes) {
            const int second = std::min(sequenceLength(static_cast<unsigned char>(text[next])), bytes - next);
            if (!(second == 1 && isAsciiBlank(text[next]))) {
                // gram still holds the first character, so appending makes the pair, which starts
                // at the same offset.
                appendFolded(gram, text + next, second);
                rc = token(context, 0, gram.data(), int(gram.size()), at, next + second);
                if (rc != SQLITE_OK)
                    return rc;
            }
        }
        // Moves on by one character, not two, so that the second also begins a pair.
        at = next;
    }
    return SQLITE_OK;
}

fts5_api *ftsApi(sqlite3 *db)
{
    fts5_api *api = nullptr;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK)
        return nullptr;
    // Running the query makes fts5() store its interface pointer in api, and the type string must
    // match exactly. If that fails, api stays null and registration reports false.
    sqlite3_bind_pointer(statement, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
    sqlite3_finalize(statement);
    return api;
}

} // namespace

bool registerGramTokenizer(sqlite3 *db)
{
    fts5_api *api = ftsApi(db);
    if (!api)
        return false;
    static fts5_tokenizer tokenizer{createTokenizer, deleteTokenizer, tokenize};
    return api->xCreateTokenizer(api, kGramTokenizer, nullptr, &tokenizer, nullptr) == SQLITE_OK;
}

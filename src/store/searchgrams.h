#pragma once

struct sqlite3;

// The name of the tokenizer that cuts a text into every character and every pair of neighbouring
// characters, so that the one- and two-character words the trigram index cannot find have an
// index of their own. Letters are folded as LIKE folds them (ASCII only), so a word finds what
// a scan of the same word would. As a query, a word is taken whole as one token.
constexpr char kGramTokenizer[] = "cs_grams";

// Makes the tokenizer known to db; every connection that reads or writes the index needs it.
bool registerGramTokenizer(sqlite3 *db);

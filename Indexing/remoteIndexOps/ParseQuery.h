// Normalisation of browse query criteria: values in user terms (priority and yes/no words,
// folder names, named or relative date ranges, sizes with a unit) become the literal values and
// operators that the index compares against. Date values are seconds since 1970, local time.
#pragma once

#include "xml/databrowse.h"

#include <cstdint>
#include <string>
#include <vector>

// Rewrites the criteria of every query that has a query type, in place. A field id the message
// library does not know ends the rewriting: that query and the later ones stay as they were.
// The application type is not used.
void ParseQuery(std::vector<databrowse::Query>& queries, long applicationType);

// Start (00:00:00) and end (23:59:59) of a named range ("Yesterday", "ThisWeek", "LastMonth",
// "Last5Years", ...; any other name is today). Weeks run from Sunday. The integer is unused.
int64_t getFrom(std::string rangeName, int unused);
int64_t getTo(std::string rangeName, int unused);

// "N/op": now minus N days (a negative N counts as 0; a time before 1970, or a count too large
// to compute, gives 0); `op` receives the text after the slash ("=" when there is none).
int64_t getRelativeTimeStamp(std::string text, std::string& op);

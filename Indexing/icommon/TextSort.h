// Sorting a text file in place, one line per record, by the whole line or by one column.
#pragma once

#include "base/BatchSort.h"
#include "base/CAutoMemory.h"
#include "icommon/TDebuggable.h"

#include <string>

// Values 0 and 1 both sort with the plain BatchSort engine and differ only in the criterionZero
// flag passed to its init; only BatchSortColumn uses the column arguments.
enum BatchSortListSortCriteria { BatchSortEngineOrder = 0, BatchSortEngineOrderPlain = 1, BatchSortColumn = 2 };

class BatchSortByColumn : public BatchSort {
public:
    BatchSortByColumn(unsigned int column, std::string delimiter, short columnType, unsigned long long extraValue);

    // Columns count from 1: with delimiter "," the line "a,b,c" gives "b" for column 2, while
    // column 0 or 4 gives empty text.
    COzString getColumnFromString(const char* line);
    int cmpFunc(const void* line1, const void* line2) override;

protected:
    bool customOrder() const override { return true; }

private:
    unsigned int column;
    std::string delimiter;
    short columnType;
    unsigned long long extraValue;
    TDebuggable logger;
};

int sortAndReplace(const char* path, bool criterionZero, bool ascending, bool thirdFlag);
// A positive topN keeps that many lines: the last ones for an ascending column sort, otherwise the
// first.
int sortAndReplaceEx(const char* path, BatchSortListSortCriteria criteria, int topN, bool ascending, bool thirdFlag,
                     unsigned int column, std::string delimiter, short columnType, unsigned long long extraValue);

extern "C" {
bool _ascending(const std::string& a, const std::string& b);
bool _descending(const std::string& a, const std::string& b);
}

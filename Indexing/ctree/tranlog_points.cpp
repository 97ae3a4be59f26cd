// The points at which the table operations write their transaction-log lines. The chunk files
// and the line writer come with the transaction log itself; until then (and whenever logging is
// off, the default) a line costs nothing. The two size answers are the table's own.
#include "ctree.h"

#include <cstring>

void TCtreeTable::TranLog_addTransaction(TranLog_LineType) {}

void TCtreeTable::TranLog_addTransaction(TranLog_LineType, int) {}

void TCtreeTable::TranLog_addTransaction(TranLog_LineType, char*) {}

void TCtreeTable::TranLog_addRecordTransaction(TranLog_LineType, int, void* record) {
    // A variable-length record is packed whatever the switches say: the record operations rely
    // on tmpImage holding the packed form afterwards.
    if (varlenRecord) packImage(record);
}

void TCtreeTable::TranLog_appendTransactionHeader(TranLog_LineType, int) {}

void TCtreeTable::TranLog_appendField(int, void*) {}

void TCtreeTable::TranLog_appendField(int value) { TranLog_appendField(4, &value); }

void TCtreeTable::TranLog_appendField(char* text) {
    TranLog_appendField(text ? static_cast<int>(strlen(text)) + 1 : 1, text ? text : const_cast<char*>(""));
}

void TCtreeTable::TranLog_doneAppend() {}

void TCtreeTable::TranLog_openFile() {}

void TCtreeTable::TranLog_closeFile(bool) {}

int TCtreeTable::TranLog_getRecordBufSize() {
    if (tranLogRecordBufSize == 0) {
        unsigned kept = 0;
        for (unsigned f = 1; f < getFieldsCount(); ++f)
            if (getFieldOffset(f) > getFieldOffset(kept)) kept = f;
        tranLogRecordBufSize = getFieldOffset(kept) + getFieldLength(kept);
    }
    return tranLogRecordBufSize;
}

int TCtreeTable::TranLog_getIndexBufSize(unsigned index) {
    return index < getIndexesCount() ? static_cast<int>(indexDefs[index].ikeylen) : 0;
}

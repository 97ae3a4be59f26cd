// A table with a field of every kind for the console and dump tests, and indexes whose keys
// hold every kind of segment. Its last string fills the image to the end (no byte left for a
// terminator beyond its declared length).
#pragma once

#include "ctree.h"

class FieldTable : public TCtreeTable {
public:
    enum Field { Fixed, U8, I8, U32, I32, Blob, U64, Real, I16, Var, Tail };
    static const unsigned imageBytes = 46;

    int initialize(const char* name) override {
        int code = internalInitialize(name, 1, 11, 4, 6, imageBytes, 38);
        if (code != 0) return code;
        int sum = setNextField("Fixed", 0, ctFT_FSTRING, 8);
        sum += setNextField("U8", 8, ctFT_UINT8, 1);
        sum += setNextField("I8", 9, ctFT_INT8, 1);
        sum += setNextField("U32", 10, ctFT_UINT32, 4);
        sum += setNextField("I32", 14, ctFT_INT32, 4);
        sum += setNextField("Blob", 18, ctFT_BINARY, 2);
        sum += setNextField("U64", 20, ctFT_UINT64, 8);
        sum += setNextField("Real", 28, ctFT_DOUBLE, 8);
        sum += setNextField("I16", 36, ctFT_INT16, 2);
        sum += setNextField("Var", 38, ctFT_VSTRING, 4);
        sum += setNextField("Tail", 43, ctFT_VSTRING, 3);
        sum += setNextIndex("ByU32", 4, TKeyTypeFixed, 0, 0, 0, 1, 0);
        sum += setNextIndex("ByI8", 1, TKeyTypeFixed, 0, 0, 0, 1, 1);
        sum += setNextIndex("ByFixed", 8, TKeyTypeFixed, 1, 0, ' ', 1, 2);
        sum += setNextIndex("Mixed", 18, TKeyTypeFixed, 0, 0, 0, 3, 3);
        sum += setNextSegment(U32, 4, 1);
        sum += setNextSegment(I8, 1, 1);
        sum += setNextSegment(Fixed, 8, 1);
        sum += setNextSegment(I16, 2, 1);
        sum += setNextSegment(U64, 8, 1);
        sum += setNextSegment(Real, 8, 1);
        return sum != 0 ? -1 : initializeComplete();
    }
    void registerTable() override { internalRegisterTable(4, 2, 4); }
    const char* getTableType() override { return "Field Sample"; }

    char* record() { return image; }
};

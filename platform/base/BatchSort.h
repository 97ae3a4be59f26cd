// The platform's external sort of text files, one line per record: sorted runs of a bounded
// size, sorted on several threads, spilled to the work folder when the file is large, then
// merged into the output. Lines compare byte-wise unless a subclass overrides cmpFunc.
#pragma once

#include <string>

class Sortable {
public:
    virtual ~Sortable() = default;
    const char* getFatalErrMsg() const { return fatalErrMsg.c_str(); }

protected:
    std::string fatalErrMsg;
};

class BatchSort : public Sortable {
public:
    BatchSort();
    ~BatchSort() override;

    // flag1: ascending order; flag2 and flag3 are accepted and kept. 0 when ready.
    int init(char* inFile, char* outFile, char* workFolder, int flag1, int flag2, int flag3, long reserved);
    // 0 when the output holds every line of the input in order; the input is left as it was.
    int sort();

    // Orders two NUL-terminated lines (below 0: the first goes first).
    virtual int cmpFunc(const void* line1, const void* line2);

    // Bytes of input sorted in memory at once (tests make it small to force spilled runs).
    void setRunBytes(size_t bytes) { runBytes = bytes; }
    // The run size of engines made from then on in this process and the processes it starts
    // (8 MiB unless set); runs spill to disk past 32 of them.
    static void setDefaultRunBytes(size_t bytes);

protected:
    // Whether cmpFunc is overridden; byte order is compared without a virtual call otherwise.
    virtual bool customOrder() const { return false; }

    int ascendingOrder; // the order flag: non-zero ascending
    int secondFlag;
    int thirdFlag;

private:
    bool fail(const std::string& message);

    std::string inPath, outPath, workPath;
    size_t runBytes;
    bool ready;
};

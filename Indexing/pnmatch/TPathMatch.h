// The path matcher for UTF-8 patterns and paths: byte matching, except for wildcard patterns
// holding "?" or "[", which are matched on code points so that "?" stands for one character.
#pragma once

#include "base/UtfConversion.h"
#include "icommon/TDebuggable.h"
#include "pnmatch/TPathMatchTemplate.h"

class TPathMatch : public TDebuggable {
public:
    static const int kUnicodeUnits = 1029;     // code points of a converted pattern or path, NUL included
    static const int kComponentBytes = 1024;   // bytes of a converted next component, NUL excluded

    TPathMatch();
    ~TPathMatch() override;

    virtual int initialize(const char* pattern, bool useWildcards, bool basenameWildcardsOnly);
    virtual bool match(const char* path);
    int fnmatch(const char* pattern, const char* text, int flags, bool unicode);
    // Into a buffer of at least 1026 bytes.
    int getNextBasename(char* buffer);

    bool nextBasenameExists() const;
    bool isRecursiveMatch() const;
    bool isMatchEverything() const;
    bool isLiteralMatch() const;

    void setDelimiter(char value);
    void setEscape(char value);
    void caseSensitive();
    void caseInsensitive();
    char getDelimiter() const { return narrowMatcher.getDelimiter(); }
    char getEscape() const { return narrowMatcher.getEscape(); }
    bool getCaseSensitivity() const { return narrowMatcher.getCaseSensitivity(); }

    static const char* convError(ConversionResult result);

    // Work of the matcher that ran last (see TPathMatchTemplate::getStepCount).
    unsigned long long getStepCount() const;
    size_t getMaskWords() const;

protected:
    TPathMatchTemplate<char> narrowMatcher;
    TPathMatchTemplate<unsigned int> wideMatcher;
    bool unicodePattern;
    bool unicodeMatched;
    bool asciiPattern; // the pattern is ASCII: on ASCII paths bytes and code points match alike
};

// Also takes Windows share paths ("\\server\share\..."): their two leading backslashes become the
// pseudo-root "\UNC-NT_". Such paths need the backslash as delimiter (setDelimiter).
class TPathMatchUnc : public TPathMatch {
public:
    int initialize(const char* pattern, bool useWildcards, bool basenameWildcardsOnly) override;
    bool match(const char* path) override;
};

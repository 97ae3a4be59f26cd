// The text control file "Control" of an index folder: name=value lines of the index version
// and properties, read under a shared lock and rewritten under an exclusive one.
#pragma once

#include "icommon/TDebuggable.h"
#include "idxport/ZBFile.h"

#include <string>
#include <sys/types.h>
#include <vector>

class TCtrlFile : public TDebuggable {
public:
    TCtrlFile();
    ~TCtrlFile() override;
    TCtrlFile(const TCtrlFile&) = delete;
    TCtrlFile& operator=(const TCtrlFile&) = delete;

    int open(const char* path);
    int create(const char* path);
    int recreate();
    int close();

    const char* getVersion();
    int setVersion(const char* text);

    int addAttribute(const char* name);
    int setAttribute(const char* name, const char* value);
    int getAttribute(const char* name, char** value);
    int writeAttributes();
    void freeAll();
    int getLastError() const { return lastError; }

protected:
    struct Attribute {
        char* name;
        char* value;
    };

    // The comment line and every attribute, written to the given open file.
    int writeAttributesTo(ZBFile& target);
    // The attributes in a new synced file of a private name beside `path`, made with `mode`
    // (less the umask, or exactly `mode` with `exactMode`): 0 and its path in `fresh`, or -1
    // with nothing left.
    int writeNewFile(std::string& fresh, mode_t mode, bool exactMode);
    // Applies one line of the file by the reading rules.
    void applyLine(char* line);
    // Opens the remembered path read-write and takes the lock; after the lock the path must
    // still name the file locked (a rewrite replaces the file), else the open is repeated.
    int openLocked(sfLockMode_t mode, const char* openFailure, const char* lockFailure);
    void outOfMemory(const char* what);

    Attribute* attributes;
    int count;
    int capacity;
    int lastError;
    ZBFile file;
    std::string path;
    bool released; // attributes freed after an allocation failure: later uses fail with 8
};

class IndexVersion {
public:
    IndexVersion() = default;
    explicit IndexVersion(const char* text) { initialize(text); }
    IndexVersion& operator=(IndexVersion&& other) noexcept;
    void initialize(const char* text);

    std::string text;
    int major = 0;
    int minor = 0;
};

enum ImageEncodingMode { ImageEncodingNo = 0, ImageEncodingYes = 1, ImageEncodingPartial = 2 };

class TFilterCtrlFile : public TCtrlFile {
public:
    TFilterCtrlFile();

    int open(const char* folder);
    int create(const char* folder);
    virtual int checkIndex(const char* folder);

    const char* getPlatform();
    int setPlatform(const char* platform);
    char getDelimiter();
    int setDelimiter(char delimiter);
    int isCaseSensitive();
    int setCaseSensitivity(int on);
    bool isSPDB();
    int setSPDB(bool on);

    const IndexVersion& getIndexVersion() const { return version; }

protected:
    // folder + '/' + "Control"; false (last error ENAMETOOLONG) when that exceeds a line's room.
    bool controlPath(const char* folder, std::string& out);
    // "y"/"n" attribute: 1, 0, or -1 for none (-2 for another value, handed out in *value).
    int yesNo(const char* name, char** value);

    IndexVersion version;
};

class TIdxCtrlFile : public TFilterCtrlFile {
public:
    TIdxCtrlFile();

    int checkIndex(const char* folder) override;

    int getImageMode();
    int setImageMode(ImageEncodingMode mode);
    int getVsBtypeFlag();
    int setVsBtypeFlag(int flag);
    int isMultiImageBackup();
    int setMultiImageBackup(int flag);
    bool isExtentEncoded();
    int setExtentEncoded(bool on);

    bool isVersion2() const { return version2Flag; }

private:
    int numberAttribute(const char* name, int& kept);

    bool version2Flag;
    int vsBtypeFlag;
    int multiImageBackup;
};

// A set of strings sorted once, then searched by halving.
class StringStore {
public:
    StringStore() = default;
    virtual ~StringStore() = default;

    int add(const char* text);
    bool search(const char* text);
    void clear();
    size_t size() const { return used; }
    size_t slots() const { return strings.size(); }

private:
    std::vector<std::string> strings;
    size_t used = 0;
    bool sorted = false;
};

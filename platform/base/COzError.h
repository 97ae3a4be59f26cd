// Error value of the platform: a 32-bit code (negative = error) and shared details
// (kind, number, message and the chain of code locations it passed through).
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

// A spot in the source: file, full function signature and line. The texts are kept, not copied.
class FXCodeLocation {
public:
    FXCodeLocation(const char* file, const char* function, int line)
        : file(file), function(function), line(line) {}
    ~FXCodeLocation() {}

    const char* file;
    const char* function;
    int line;
};

#define FX_HERE FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

// How the number of an error is to be read.
enum class FXErrorKind { None, ErrNo, Win32, Int };

class FXErrorPrivate {
public:
    FXErrorKind kind = FXErrorKind::None;
    long number = 0;
    std::string message;
    std::vector<FXCodeLocation> chain;
    // The text a caller added where it passed the error on, by chain index (may be shorter).
    std::vector<std::string> notes;
};

class COzError {
public:
    COzError() : code_(0) {}
    COzError(const COzError& other) = default;
    COzError& operator=(const COzError& other) = default;
    ~COzError() = default;

    static COzError Success() { return COzError(); }
    bool IsError() const { return code_ < 0; }
    int GetErrorCode() const { return code_; }

    // Adds the caller's location to the chain; every copy sharing the details sees it.
    COzError& Push(const FXCodeLocation& location);
    // The same, with the caller's own text for that step (shown beside the location).
    COzError& Push(const FXCodeLocation& location, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Message, kind, number and the chain of locations, for the log.
    std::string AsString() const;

    const FXErrorPrivate* details() const { return details_.get(); }

private:
    friend class FXErrorUtil;
    int code_;
    std::shared_ptr<FXErrorPrivate> details_;
};

class FXErrorUtil {
public:
    static COzError ErrorErrNo(const FXCodeLocation& at, long errNo, const char* format = nullptr, ...)
        __attribute__((format(printf, 3, 4)));
    static COzError ErrorWin32(const FXCodeLocation& at, long number, const char* format = nullptr, ...)
        __attribute__((format(printf, 3, 4)));
    static COzError ErrorInt(const FXCodeLocation& at, long number, const char* format = nullptr, ...)
        __attribute__((format(printf, 3, 4)));

    static bool IsErrNo(const COzError& err, long errNo);
    static bool IsWin32(const COzError& err, long number);
    // The number the error was made with, whatever its kind; 0 for a success.
    static long GetErrNo(const COzError& err);

private:
    static COzError make(FXErrorKind kind, const FXCodeLocation& at, long number, const char* format, va_list args);
};

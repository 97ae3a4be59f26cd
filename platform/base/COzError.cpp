/*
 * Builds error values, records the places they pass through and renders them as text. The three
 * factories differ only in the kind they hand to make, which creates the shared details. A success
 * carries no details, and the other functions here read their absence as nothing to add, match or
 * report.
 */
#include "base/COzError.h"

#include <cstdio>
#include <cstring>

COzError& COzError::Push(const FXCodeLocation& location) {
    if (details_) details_->chain.push_back(location);
    return *this;
}

COzError& COzError::Push(const FXCodeLocation& location, const char* format, ...) {
    if (!details_) return *this;
    details_->chain.push_back(location);
    // A longer text is cut to 2047 bytes by vsnprintf.
    char buf[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // The Push without a text adds no note, so notes can be shorter than chain; growing it keeps
    // both on the same index. If this is the third location and no note exists yet, two empty
    // notes come before this one.
    details_->notes.resize(details_->chain.size());
    details_->notes.back() = buf;
    return *this;
}

static const char* kindName(FXErrorKind kind) {
    switch (kind) {
    case FXErrorKind::ErrNo: return "errno";
    case FXErrorKind::Win32: return "win32";
    case FXErrorKind::Int: return "int";
    default: return "none";
    }
}

std::string COzError::AsString() const {
    if (!details_) return code_ < 0 ? "error " + std::to_string(code_) : "success";
    std::string text = details_->message.empty() ? std::string("error") : details_->message;
    text += " [";
    text += kindName(details_->kind);
    text += " ";
    text += std::to_string(details_->number);
    if (details_->kind == FXErrorKind::ErrNo && details_->number > 0) {
        char buf[128];
        text += ": ";
        // The GNU strerror_r returns the text, which need not lie in buf, so its result is
        // appended and not the buffer.
        text += strerror_r(static_cast<int>(details_->number), buf, sizeof buf);
    }
    text += "]";
    for (size_t k = 0; k < details_->chain.size(); ++k) {
        const FXCodeLocation& at = details_->chain[k];
        text += "\n  at ";
        text += at.function ? at.function : "?";
        text += " (";
        text += at.file ? at.file : "?";
        text += ":" + std::to_string(at.line) + ")";
        if (k < details_->notes.size() && !details_->notes[k].empty()) text += ": " + details_->notes[k];
    }
    return text;
}

COzError FXErrorUtil::make(FXErrorKind kind, const FXCodeLocation& at, long number, const char* format,
                           va_list args) {
    COzError err;
    err.details_ = std::make_shared<FXErrorPrivate>();
    err.details_->kind = kind;
    err.details_->number = number;
    if (format) {
        char buf[2048];
        vsnprintf(buf, sizeof buf, format, args);
        err.details_->message = buf;
    }
    err.details_->chain.push_back(at);
    // A made error is always an error: the code is the negated number, -1 for 0.
    long magnitude = number < 0 ? -number : number;
    // The details keep the number with its sign; the code drops it, so 5 and -5 both give -5.
    err.code_ = magnitude == 0 ? -1 : -static_cast<int>(magnitude & 0x7fffffff);
    return err;
}

// A macro, because va_start must run in the function that has the variable arguments. It relies on
// the parameter names at, number and format, and returns for its caller.
#define FX_MAKE(kind)                                          \
    va_list args;                                              \
    va_start(args, format);                                    \
    COzError err = make(kind, at, number, format, args);       \
    va_end(args);                                              \
    return err

COzError FXErrorUtil::ErrorErrNo(const FXCodeLocation& at, long number, const char* format, ...) {
    FX_MAKE(FXErrorKind::ErrNo);
}
COzError FXErrorUtil::ErrorWin32(const FXCodeLocation& at, long number, const char* format, ...) {
    FX_MAKE(FXErrorKind::Win32);
}
COzError FXErrorUtil::ErrorInt(const FXCodeLocation& at, long number, const char* format, ...) {
    FX_MAKE(FXErrorKind::Int);
}

// Kind and number must both match, so a Win32 error 2 does not pass for ENOENT.
bool FXErrorUtil::IsErrNo(const COzError& err, long errNo) {
    const FXErrorPrivate* d = err.details();
    return d && d->kind == FXErrorKind::ErrNo && d->number == errNo;
}

bool FXErrorUtil::IsWin32(const COzError& err, long number) {
    const FXErrorPrivate* d = err.details();
    return d && d->kind == FXErrorKind::Win32 && d->number == number;
}

long FXErrorUtil::GetErrNo(const COzError& err) {
    const FXErrorPrivate* d = err.details();
    return d ? d->number : 0;
}

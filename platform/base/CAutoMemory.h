// Owned character buffers, strings and small value helpers of the platform.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

template <typename T>
class CAutoMemory {
public:
    CAutoMemory() = default;
    explicit CAutoMemory(uint64_t size) { Allocate(size); }
    ~CAutoMemory() {
        if (owner_) Release();
    }
    CAutoMemory(const CAutoMemory&) = delete;
    CAutoMemory& operator=(const CAutoMemory&) = delete;

    // Makes an owned buffer of `size` elements (zeroed); the valid size becomes `size`.
    void Allocate(uint64_t size) {
        if (owner_) Release();
        buffer_ = size ? new T[size]() : nullptr;
        allocated_ = size;
        valid_ = size;
        owner_ = true;
    }
    // Points at a buffer that stays the caller's.
    void Attach(T* buffer, uint64_t size) {
        if (owner_) Release();
        buffer_ = buffer;
        allocated_ = size;
        valid_ = size;
        owner_ = false;
    }
    void Release() {
        if (!buffer_) return;
        if (owner_) delete[] buffer_;
        buffer_ = nullptr;
        allocated_ = 0;
        valid_ = 0;
    }
    const T* Ptr_const() const { return valid_ ? buffer_ : nullptr; }
    T* Ptr() { return valid_ ? buffer_ : nullptr; }
    uint64_t Size() const { return valid_; }
    uint64_t AllocatedSize() const { return allocated_; }
    void SetValidSize(uint64_t size) { valid_ = size <= allocated_ ? size : allocated_; }
    bool IsOwner() const { return owner_; }

private:
    uint64_t allocated_ = 0;
    T* buffer_ = nullptr;
    uint64_t valid_ = 0;
    bool owner_ = true;
};

class COzString {
public:
    COzString() = default;
    COzString(const char* text) : text_(text ? text : "") {}
    COzString(const std::string& text) : text_(text) {}

    const char* c_str() const { return text_.c_str(); }
    const std::string& str() const { return text_; }
    uint64_t Length() const { return text_.size(); }
    bool IsEmpty() const { return text_.empty(); }

    // The number as text in the string's conversion buffer ("%hd", "%d", "%llu", "%g"): its
    // length, or -1 when the formatter fails.
    int ConvertToStr(short value);
    int ConvertToStr(int value);
    int ConvertToStr(unsigned long long value);
    int ConvertToStr(double value);
    COzString& Append(const char* text, uint64_t length) {
        if (text) text_.append(text, length);
        return *this;
    }

    COzString& operator+=(char c) {
        conversion_[0] = c;
        conversion_[1] = 0;
        return Append(conversion_, 1);
    }
    COzString& operator+=(const char* text) { if (text) text_ += text; return *this; }
    COzString& operator+=(short value) { return appendNumber(ConvertToStr(value)); }
    COzString& operator+=(int value) { return appendNumber(ConvertToStr(value)); }
    COzString& operator+=(unsigned long long value) { return appendNumber(ConvertToStr(value)); }
    COzString& operator+=(double value) { return appendNumber(ConvertToStr(value)); }
    COzString& operator+=(const COzString& other) { return Append(other.text_.data(), other.text_.size()); }
    COzString operator+(const COzString& other) const { COzString r(*this); r += other; return r; }
    bool operator==(const COzString& other) const { return text_ == other.text_; }
    bool operator<(const COzString& other) const { return text_ < other.text_; }

    // Splits at any character of `separators`. Between the open and the close quote
    // separators are plain text; the escape character takes the next character as it is.
    // Empty fields are kept. With stripQuotes the quote characters are left out of the fields.
    std::vector<COzString> Tokenize(char openQuote, char closeQuote, char escape, const char* separators,
                                    bool stripQuotes) const;

private:
    COzString& appendNumber(int length) { return length < 0 ? *this : Append(conversion_, static_cast<uint64_t>(length)); }
    std::string text_;
    char conversion_[50] = {};
};

namespace rycast {
template <typename T>
inline long long lld(T value) { return static_cast<long long>(value); }
template <typename T>
inline unsigned long long llu(T value) { return static_cast<unsigned long long>(value); }
} // namespace rycast

// A span of time in 100-nanosecond units.
class CTimeInterval {
public:
    explicit CTimeInterval(long long units = 0) : units_(units) {}
    ~CTimeInterval() {}
    static CTimeInterval FromSeconds(long long seconds) { return CTimeInterval(seconds * 10000000LL); }
    static CTimeInterval FromMilliseconds(long long ms) { return CTimeInterval(ms * 10000LL); }
    long long AsMilliseconds() const { return units_ / 10000; }
    long long Units() const { return units_; }

private:
    long long units_;
};

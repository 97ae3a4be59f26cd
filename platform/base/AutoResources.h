// Small owners of a file descriptor and of a byte array, as the platform's file and codec
// interfaces hand them out.
#pragma once

#include <unistd.h>

// True for a descriptor that may be used (0 or more).
inline bool _dac_is_valid_handle(int fd) { return fd >= 0; }

// Owns one file descriptor (-1 for none); closes it on reset and at the end.
class auto_handle {
public:
    auto_handle() = default;
    explicit auto_handle(int fd) : fd_(fd) {}
    ~auto_handle() { reset(-1); }
    auto_handle(const auto_handle&) = delete;
    auto_handle& operator=(const auto_handle&) = delete;

    int get() const { return fd_; }
    // Closes the held descriptor when valid, then holds fd.
    void reset(int fd = -1) {
        if (_dac_is_valid_handle(fd_) && fd_ != fd) ::close(fd_);
        fd_ = fd;
    }
    // Stores without closing.
    void __set(int fd) { fd_ = fd; }

private:
    int fd_ = -1;
};

// Owns an array made with new[]; deletes it on reset and at the end.
template <class T>
class auto_ptr_array {
public:
    auto_ptr_array() = default;
    explicit auto_ptr_array(T* p) : p_(p) {}
    ~auto_ptr_array() { reset(nullptr); }
    auto_ptr_array(const auto_ptr_array&) = delete;
    auto_ptr_array& operator=(const auto_ptr_array&) = delete;

    T* get() const { return p_; }
    void reset(T* p = nullptr) {
        if (p_ && p_ != p) delete[] p_;
        p_ = p;
    }
    // Gives up ownership.
    T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

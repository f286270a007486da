#pragma once
// Owns one file descriptor and closes it when it goes out of scope.

#include <utility>

namespace tdlib::fs {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }

    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes now and returns close()'s result: a delayed write-back may only show its error here.
    int close();

private:
    void reset() {
        if (fd_ >= 0) close();
    }

    int fd_ = -1;
};

}  // namespace tdlib::fs

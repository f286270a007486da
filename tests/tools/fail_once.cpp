// Preloaded into a daemon by a test (LD_PRELOAD) to make one write fail once, as a full disk or an
// I/O error would: the first call (or the TD_TEST_FAIL_NTH-th) of the kind TD_TEST_FAIL_OP names
// whose target matches the glob TD_TEST_FAIL_MATCH fails with EIO, or SQLITE_IOERR for a
// statement. TD_TEST_FAIL_TIMES makes that many matching calls fail from there on ("always":
// every one), as a disk that stays full would. Kinds: "rename" (the target path), "unlink" (unlink and remove, the path), "read"
// (an open for reading, the path: a file that cannot be read) and "sql" (the statement's text). When it fires it writes what it failed into the file TD_TEST_FAIL_FIRED,
// so the test knows the failure happened. With TD_TEST_FAIL_ARM set, calls count only once that
// file exists, so a test arms it after the set-up it does not mean to fail. Every other call goes
// through unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Rule {
    const char* op = nullptr;
    const char* match = nullptr;
    const char* fired = nullptr;
    const char* arm = nullptr;
    long nth = 1;
    long times = 1;  // 0: every call from the nth on
};

const Rule& rule() {
    static const Rule r = [] {
        Rule out;
        out.op = std::getenv("TD_TEST_FAIL_OP");
        out.match = std::getenv("TD_TEST_FAIL_MATCH");
        out.fired = std::getenv("TD_TEST_FAIL_FIRED");
        out.arm = std::getenv("TD_TEST_FAIL_ARM");
        if (const char* n = std::getenv("TD_TEST_FAIL_NTH")) out.nth = std::strtol(n, nullptr, 10);
        if (const char* t = std::getenv("TD_TEST_FAIL_TIMES"))
            out.times = std::strcmp(t, "always") == 0 ? 0 : std::strtol(t, nullptr, 10);
        return out;
    }();
    return r;
}

std::atomic<long> seen{0};

// Whether this call is the one to fail; records it when it is.
bool fails(const char* op, const char* target) {
    const Rule& r = rule();
    if (r.op == nullptr || r.match == nullptr || target == nullptr || std::strcmp(r.op, op) != 0) return false;
    if (fnmatch(r.match, target, 0) != 0) return false;
    if (r.arm != nullptr && ::access(r.arm, F_OK) != 0) return false;
    const long call = seen.fetch_add(1) + 1;
    if (call < r.nth || (r.times > 0 && call >= r.nth + r.times)) return false;
    if (r.fired != nullptr) {
        const int fd = ::open(r.fired, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] auto n = ::write(fd, target, std::strlen(target));
            ::close(fd);
        }
    }
    return true;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    if (fails("rename", to)) {
        errno = EIO;
        return -1;
    }
    return real(from, to);
}

int unlink(const char* path) {
    static const auto real = next<int (*)(const char*)>("unlink");
    if (fails("unlink", path)) {
        errno = EIO;
        return -1;
    }
    return real(path);
}

int remove(const char* path) {
    static const auto real = next<int (*)(const char*)>("remove");
    if (fails("unlink", path)) {
        errno = EIO;
        return -1;
    }
    return real(path);
}

int open(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    if ((flags & O_ACCMODE) == O_RDONLY && fails("read", path)) {
        errno = EIO;
        return -1;
    }
    // The mode is there only when the call creates the file.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        const mode_t mode = va_arg(args, mode_t);
        va_end(args);
        return real(path, flags, mode);
    }
    return real(path, flags);
}

int sqlite3_step(sqlite3_stmt* stmt) {
    static const auto real = next<int (*)(sqlite3_stmt*)>("sqlite3_step");
    if (fails("sql", sqlite3_sql(stmt))) return SQLITE_IOERR;
    return real(stmt);
}

}  // extern "C"

// This test program's own write, fsync and rename (or renameat): while a
// case records, each call on a path under the watched directory is noted, then goes on to the C
// library's. A file replaced safely shows its writes, its fsync, the rename
// and the directory's fsync, in that order. Include it in one source file of
// a test program only.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace file_calls {

inline std::string watched;  // a directory; empty: nothing is recorded
inline std::vector<std::string> events;
// Nonzero: a rename of a watched file fails with this errno, and is not done.
inline int rename_fails_with = 0;

inline std::string path_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

inline std::string canonical(const char* path) {
    std::error_code ignored;
    return std::filesystem::weakly_canonical(path, ignored).string();
}

inline bool in_watched(const std::string& path) {
    if (watched.empty() || path.compare(0, watched.size(), watched) != 0) return false;
    return path.size() == watched.size() || path[watched.size()] == '/';
}

// Several writes in a row to one file are one event.
inline void note(const std::string& event) {
    if (events.empty() || events.back() != event || event.compare(0, 6, "write ") != 0) events.push_back(event);
}

// Records under dir from now on, with the events so far forgotten.
inline void watch(const std::string& dir) {
    watched = canonical(dir.c_str());
    events.clear();
}

inline std::vector<std::string> stop() {
    watched.clear();
    return events;
}

// What replacing target safely records: the new text written to a file of its
// own (the one renamed), that file synced, the rename, then the directory
// synced so that the rename itself survives a crash.
inline std::vector<std::string> safe_replacement(const std::vector<std::string>& seen, const std::string& target) {
    const std::string to = canonical(target.c_str());
    std::string temp = "?";
    for (const std::string& e : seen) {
        if (e.compare(0, 7, "rename ") == 0 && e.size() > to.size() + 8 &&
            e.compare(e.size() - to.size() - 1, std::string::npos, " " + to) == 0) {
            temp = e.substr(7, e.size() - to.size() - 8);
        }
    }
    const std::string dir = std::filesystem::path(to).parent_path().string();
    return {"write " + temp, "fsync " + temp, "rename " + temp + " " + to, "fsync " + dir};
}

template <class F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace file_calls

extern "C" ssize_t write(int fd, const void* buffer, size_t n) {
    static const auto real = file_calls::next_definition<ssize_t (*)(int, const void*, size_t)>("write");
    if (!file_calls::watched.empty()) {
        std::string path = file_calls::path_of(fd);
        if (file_calls::in_watched(path)) file_calls::note("write " + path);
    }
    return real(fd, buffer, n);
}

extern "C" int fsync(int fd) {
    static const auto real = file_calls::next_definition<int (*)(int)>("fsync");
    if (!file_calls::watched.empty()) {
        std::string path = file_calls::path_of(fd);
        if (file_calls::in_watched(path)) file_calls::note("fsync " + path);
    }
    return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto real = file_calls::next_definition<int (*)(const char*, const char*)>("rename");
    if (!file_calls::watched.empty()) {
        std::string a = file_calls::canonical(from), b = file_calls::canonical(to);
        if (file_calls::in_watched(a)) {
            file_calls::note("rename " + a + " " + b);
            if (file_calls::rename_fails_with != 0) {
                errno = file_calls::rename_fails_with;
                return -1;
            }
        }
    }
    return real(from, to);
}

// The same rename, named by the directory's descriptor and the names in it.
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    static const auto real = file_calls::next_definition<int (*)(int, const char*, int, const char*)>("renameat");
    if (!file_calls::watched.empty()) {
        auto full = [](int dir, const char* name) {
            if (name[0] == '/' || dir == AT_FDCWD) return file_calls::canonical(name);
            return file_calls::canonical((file_calls::path_of(dir) + "/" + name).c_str());
        };
        std::string a = full(from_dir, from), b = full(to_dir, to);
        if (file_calls::in_watched(a)) {
            file_calls::note("rename " + a + " " + b);
            if (file_calls::rename_fails_with != 0) {
                errno = file_calls::rename_fails_with;
                return -1;
            }
        }
    }
    return real(from_dir, from, to_dir, to);
}

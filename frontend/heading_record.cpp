// Where the log's last heading is, kept with the log itself in an extended
// attribute: it follows the file through a rename, a new log has none, and
// the log's contents stay as they are. A record is only a hint: the reader
// checks it against the file before trusting it.
#include <sys/xattr.h>

#include <charconv>
#include <cstdio>

#include "frontend/log_lines.h"

namespace {

constexpr const char* HEADING_RECORD_NAME = "user.thermlet.heading";

}  // namespace

std::uint64_t heading_window_hash(std::string_view bytes) {
    // FNV-1a: enough to tell bytes rewritten by hand from the ones recorded.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char ch : bytes) {
        hash ^= static_cast<unsigned char>(ch);
        hash *= 1099511628211ULL;
    }
    return hash;
}

bool heading_record_get(int fd, heading_record& record) {
    char value[96];
    const ssize_t size = fgetxattr(fd, HEADING_RECORD_NAME, value, sizeof value);
    if (size <= 0) return false;
    const char* at = value;
    const char* const end = value + size;
    long long fields[3] = {};
    for (long long& field : fields) {
        const auto [next, error] = std::from_chars(at, end, field);
        if (error != std::errc() || next == end || *next != ' ') return false;
        at = next + 1;
    }
    const auto [next, error] = std::from_chars(at, end, record.hash, 16);
    if (error != std::errc() || next != end) return false;
    record.offset = fields[0];
    record.window = fields[1];
    record.end = fields[2];
    return record.offset >= 0 && record.offset <= record.window && record.window < record.end;
}

void heading_record_set(int fd, const heading_record& record) {
    char value[96];
    const int size = std::snprintf(value, sizeof value, "%lld %lld %lld %llx", static_cast<long long>(record.offset),
                                   static_cast<long long>(record.window), static_cast<long long>(record.end),
                                   static_cast<unsigned long long>(record.hash));
    // Where the file system keeps no user attributes the next run reads the
    // log from its end as before.
    if (size > 0) [[maybe_unused]] const int set = fsetxattr(fd, HEADING_RECORD_NAME, value, static_cast<std::size_t>(size), 0);
}

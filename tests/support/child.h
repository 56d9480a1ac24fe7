// Runs a program as a child process and collects what it did.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct child_result {
    int status = -1;         // exit status, or -1 when it did not exit normally
    int signal = 0;          // the signal that ended it, if one did
    bool timed_out = false;  // killed at the deadline
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

// Runs program with args (argv[0] is the program path) in directory cwd
// (empty: the current one), with standard input from /dev/null. Kills it at
// the deadline.
child_result run_child(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd = "",
                       std::chrono::milliseconds deadline = std::chrono::seconds(30));

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

}  // namespace testsupport

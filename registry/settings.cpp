// The process-wide settings and run flags. The front end sets the defaults.
#include "registry/config.h"

std::string tty_device;
std::string log_path;
std::string rc_path;
int read_time = 0;
int log_type = 0;
std::string log_format;
unsigned run_flags = 0;

void setting_copy(std::string& dst, std::string_view src, std::size_t limit) {
    dst.assign(src.substr(0, limit));
}

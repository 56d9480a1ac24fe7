// thermlet_bench_ref [--flush] DEVICE SCRIPT
//
// The least a host can do to hold the same conversation: for each line of
// the script, either set the line speed ("b BAUD") or make one exchange
// ("x PRE_MS MID_MS POST_MS ANSWERS HEX..."): wait PRE, write the request in
// one call, wait MID, read ANSWERS bytes, wait POST. With --flush it also
// discards both queues before each exchange, as the adapter stacks do.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void pause_ms(double ms) {
    if (ms <= 0) return;
    long long ns = static_cast<long long>(ms * 1e6);
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&t, nullptr);
}

speed_t speed_of(long baud) {
    switch (baud) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: return B0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool flush = argc == 4 && std::strcmp(argv[1], "--flush") == 0;
    if (argc != 3 + flush) return 2;
    int fd = open(argv[1 + flush], O_RDWR | O_NOCTTY);
    FILE* script = std::fopen(argv[2 + flush], "r");
    if (fd < 0 || !script) return 2;
    termios t{};
    if (tcgetattr(fd, &t) != 0) return 2;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    static char line[1024];
    unsigned char request[512], answer[512];
    while (std::fgets(line, sizeof line, script)) {
        char* p = line + 1;
        if (line[0] == 'b') {
            speed_t s = speed_of(std::strtol(p, &p, 10));
            cfsetispeed(&t, s);
            cfsetospeed(&t, s);
            if (tcsetattr(fd, TCSANOW, &t) != 0) return 1;
            continue;
        }
        if (line[0] != 'x') continue;
        double pre = std::strtod(p, &p), mid = std::strtod(p, &p), post = std::strtod(p, &p);
        long answers = std::strtol(p, &p, 10), n = 0;
        if (answers < 0 || answers > 512) return 2;
        for (char* end; n < 512; ++n, p = end) {
            long v = std::strtol(p, &end, 16);
            if (end == p) break;
            request[n] = static_cast<unsigned char>(v);
        }
        pause_ms(pre);
        if (flush) tcflush(fd, TCIOFLUSH);
        if (write(fd, request, static_cast<size_t>(n)) != n) return 1;
        pause_ms(mid);
        for (long got = 0; got < answers;) {
            pollfd w{fd, POLLIN, 0};
            if (poll(&w, 1, 5000) != 1) return 1;
            ssize_t r = read(fd, answer + got, static_cast<size_t>(answers - got));
            if (r <= 0) return 1;
            got += r;
        }
        pause_ms(post);
    }
    close(fd);
    return 0;
}

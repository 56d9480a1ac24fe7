#include <cstdio>
int main() {
    std::fputs("thermlet: the front end is not built yet\n", stderr);
    return 1;
}

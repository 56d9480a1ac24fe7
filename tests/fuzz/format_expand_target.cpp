// The special tokens of a log format against the 160-byte expanded buffer:
// any format of up to 79 characters, any values.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/output.h"
#include "fuzz_input.h"
#include "registry/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    const int sensor = in.value<int32_t>();
    const float celsius = in.value<float>();
    const float fahrenheit = in.value<float>();
    rom_id rom{};
    for (uint8_t& b : rom) b = in.byte();
    // The format as the settings hold it: a C string cut at the setting's limit.
    std::string format(in.rest());
    format = format.substr(0, std::min(format.find('\0'), LOG_FORMAT_MAX));

    // Exactly the buffer's size on the heap, so that one byte past it is caught.
    std::vector<char> out(EXPANDED_FORMAT_SIZE, '\x7f');
    FUZZ_CHECK(format_expand(out.data(), format.c_str(), sensor, celsius, fahrenheit, rom) == 1);
    const void* end = std::memchr(out.data(), 0, out.size());
    FUZZ_CHECK(end != nullptr);
    const std::string expanded(out.data());

    // Text without a token is copied as it is.
    if (format.find('%') == std::string::npos) FUZZ_CHECK(expanded == format);
    return 0;
}

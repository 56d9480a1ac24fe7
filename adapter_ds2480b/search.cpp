// One search pass in one exchange: the adapter's search accelerator walks
// the 64 id bits, taking at each conflict the direction the request gives.
#include "adapter_ds2480b/protocol.h"

namespace {

constexpr uint8_t SEARCH_ROM = 0xF0;
constexpr uint8_t CONDITIONAL_SEARCH = 0xEC;
constexpr uint8_t ACCELERATOR_ON = 0xB1;   // ORed with the bus speed
constexpr uint8_t ACCELERATOR_OFF = 0xA1;  // ORed with the bus speed

constexpr int AREA_BYTES = 16;  // two bits per id bit
constexpr int NO_FORK = 255;    // stored only with search_done on
constexpr int UNUSABLE_FORK = 63;

bool area_bit(const uint8_t* area, int k) { return (area[k / 8] >> (k % 8)) & 1; }
void set_area_bit(uint8_t* area, int k) { area[k / 8] |= static_cast<uint8_t>(1 << (k % 8)); }

}  // namespace

int wire_next(int port, int with_reset, int alarm_only) {
    wire_search_state& s = wire_search(port);
    if (s.search_done) {
        wire_search_clear(s);
        return 0;
    }
    if (with_reset && !wire_reset(port)) {
        s.search_fork = 0;
        error_push(ERR_NO_DEVICES);
        return 0;
    }
    if (!serial_is_open(port)) {
        wire_search_clear(s);
        error_push(ERR_WRITE_COM);
        return 0;
    }

    // Direction at each id bit: the previous id's below the fork, 1 at it, 0 above.
    const int fork = s.search_fork;
    uint8_t directions[AREA_BYTES] = {};
    for (int i = 0; i < 64; ++i) {
        const int b = i + 1;
        if ((b < fork && area_bit(s.current_rom.data(), i)) || b == fork)
            set_area_bit(directions, 2 * i + 1);
    }

    link_request request(port);
    request.data();
    request.add(alarm_only ? CONDITIONAL_SEARCH : SEARCH_ROM);
    request.commands();
    request.add(ACCELERATOR_ON | link_bus_speed(port));
    request.data();
    for (uint8_t b : directions) request.add(b);  // odd bits only: never 0xE3
    request.commands();
    request.add(ACCELERATOR_OFF | link_bus_speed(port));

    uint8_t answer[1 + AREA_BYTES];  // the search command read back, then the area
    if (!link_send(port, request) || !link_receive(port, sizeof answer, answer)) {
        adapter_detect(port);
        wire_search_clear(s);
        return 0;
    }

    const uint8_t* area = answer + 1;
    rom_id id{};
    int new_fork = NO_FORK;
    for (int i = 0; i < 64; ++i) {
        const bool value = area_bit(area, 2 * i + 1);
        if (value) set_area_bit(id.data(), i);
        if (area_bit(area, 2 * i) && !value) new_fork = i + 1;
    }

    crc8_reset(port, 0);
    unsigned crc = 0;
    for (uint8_t b : id) crc = crc8_add(port, b);
    if (crc != 0 || fork == UNUSABLE_FORK || id[0] == 0) {
        error_push(ERR_SEARCH);
        wire_search_clear(s);
        return 0;
    }

    s.search_done = new_fork == NO_FORK || new_fork == fork;
    s.current_rom = id;
    s.search_fork = new_fork;
    return 1;
}

// The DS2480B stack's own layers: the serial port under the link protocol,
// and the link state the search shares. Private to this folder and its tests.
#pragma once

#include <cstdint>

#include "onewire/wire.h"

// ---- Serial port ----
// serial_open's result when another process holds the device; nothing pushed.
constexpr int SERIAL_IN_USE = -1;
int serial_open(int port, const char* device);
void serial_close(int port);
void serial_flush(int port);
int serial_write(int port, int count, const uint8_t* bytes);
int serial_read(int port, int count, uint8_t* buffer);
void serial_break(int port);
void serial_set_baud(int port, int code);
// Waits up to ms for an answer that cannot be read (one sent at another
// line speed) and discards whatever came of it.
void serial_discard_answer(int port, int ms);
bool serial_is_open(int port);

// ---- Link ----
int adapter_detect(int port);

constexpr int LINK_MAX_BLOCK = 64;

// A request under construction: mode switch bytes are added as the request
// moves between commands and bus data, and the port's link mode follows.
class link_request {
public:
    explicit link_request(int port);
    void commands();  // what follows is commands
    void data();      // what follows is bus data
    void add(uint8_t byte) { bytes_[length_++] = byte; }
    void add_data(uint8_t byte);  // a data byte, 0xE3 doubled
    const uint8_t* bytes() const { return bytes_; }
    int length() const { return length_; }

private:
    int port_;
    int length_ = 0;
    uint8_t bytes_[1 + 2 * LINK_MAX_BLOCK];  // a block with every byte 0xE3
};

// Flush, then write the request: 9 pushed when the write falls short.
bool link_send(int port, const link_request& request);
// Read exactly count answer bytes: 10 pushed when fewer arrive.
bool link_receive(int port, int count, uint8_t* answer);

uint8_t link_bus_speed(int port);

// ---- For tests ----
int ds2480b_read_timeout_ms();
int ds2480b_power_level(int port);

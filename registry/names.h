// Names that the user gives to ROM ids (--names FILE), and the printed form
// of an id with its name. Names belong to ids, not to sensor numbers, so they
// survive a new discovery.
#pragma once

#include <string>

#include "onewire/wire.h"

// Reads the names file; a later call replaces the table. 0: read, -1: a
// message naming the file (and the line) was printed on standard error.
int names_read(const std::string& path);
// True once a names file was read.
bool names_loaded();
// The id's name, or null when it has none.
const std::string* sensor_name(const rom_id& rom);
// The id's name, or the id as 16 hex digits when it has none.
std::string sensor_label(const rom_id& rom);
// The id as rom_print prints it; then " (NAME)" when it has a name; then a
// newline when the flag is set.
void rom_print_named(const rom_id& rom, int newline);
// The heading of a verbose scratchpad dump: the sensor's id and name, only
// while a names file is in force.
void names_dump_heading(const rom_id& rom);
// Empties the table. For tests.
void names_reset();

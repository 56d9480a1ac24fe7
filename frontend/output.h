// Output and log layouts: where every reading and sample line goes.
#pragma once

#include <cstddef>

#include "measure/measure.h"

constexpr std::size_t EXPANDED_FORMAT_SIZE = 160;
constexpr std::size_t READING_LINE_SIZE = 1024;

// Fills the format's special tokens (%s %C %F %R %N %L) into out, which holds
// EXPANDED_FORMAT_SIZE bytes. Returns 1.
int format_expand(char* out, const char* format, int sensor, float celsius, float fahrenheit,
                  const rom_id& rom);

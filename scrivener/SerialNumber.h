#pragma once
#include <cstdint>

// Sets the counter behind GetSerialNumber (0 starts afresh); for tests of the wrap.
void SetSerialCounter(uint32_t value);

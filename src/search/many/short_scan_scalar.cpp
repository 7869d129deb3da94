// Plain path of the short-pattern bitmap's pass: one key rolled a position at
// a time.
#define KORVANE_MULTI_TARGET
#define KORVANE_MULTI_WIDTH 0
#define KORVANE_MULTI_NAME(name) name##_scalar
#include "many/short_scan_body.hpp"

// Plain path of the shared filter's probe loop.
#define KORVANE_MULTI_TARGET
#define KORVANE_MULTI_WIDTH 0
#define KORVANE_MULTI_NAME(name) name##_scalar
#include "many/multi_scan_body.hpp"

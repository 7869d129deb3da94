// The function attributes that enable each wide instruction set for the
// multi_* and ngram_filter_* kernel files.
#pragma once

#define KORVANE_MULTI_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define KORVANE_MULTI_AVX512_TARGET \
    __attribute__((target("avx2,bmi,bmi2,popcnt,avx512f,avx512bw,avx512vl")))

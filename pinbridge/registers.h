// The input registers beyond the bit tables: there only when the fail-safe
// or the counters are asked for, so that without them the bridge's address
// layout is what it has always been.
#ifndef PINBRIDGE_REGISTERS_H
#define PINBRIDGE_REGISTERS_H

#include "pinmap.h"

// The count of the counted input at bit b: its high word in register 2b,
// its low word in 2b + 1, wrapping at 2^32 as a meter's does.
constexpr int countHighRegister(int bit)
{
    return 2 * bit;
}
constexpr int countLowRegister(int bit)
{
    return 2 * bit + 1;
}

// The communication watchdog, after every count any bit can have: 1 while
// tripped, 0 otherwise; then how many times it has tripped since the
// start, high word first.
constexpr int kFailsafeStateRegister = 2 * kTableSize;
constexpr int kFailsafeTripsHighRegister = kFailsafeStateRegister + 1;
constexpr int kFailsafeTripsLowRegister = kFailsafeStateRegister + 2;

// The input register table with them.
constexpr int kExtendedInputRegisters = kFailsafeTripsLowRegister + 1;

#endif

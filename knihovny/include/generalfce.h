// The general library of the installation: time helpers, the increment
// file writer for programs supervised by pacer, parameter and state files,
// parsing, packing, diagnostics, machine identity, MD5 and Base64, and IP
// patterns. The token splitter and the thread base class have headers of
// their own, included here.
#ifndef GENERALFCE_H
#define GENERALFCE_H

#include <sys/time.h>
#include <pthread.h>
#include <ctime>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "splitter.h"
#include "thread.h"

// ---- Time, sleep and wait helpers ----

// ---- Text-to-value parsing ----

// ---- Increment file writer ----

// ---- Parameter files ----

// ---- Output and input state files ----

// ---- Bit and byte packing ----

// ---- Hex messages and diagnostics ----

// ---- Status texts for HTML reports ----

// ---- Machine identity ----

// ---- MD5 and Base64 ----

// ---- IP address patterns ----

#endif

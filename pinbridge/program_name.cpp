/*
 * Defines the program's name once, with external linkage despite the const.
 */
#include "diagnostics.h"

extern const char kProgramName[] = "pinbridge";

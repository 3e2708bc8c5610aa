// The bridge's error lines on standard error: "pinbridge: " and the
// formatted text, as one line. The format attribute has the compiler check
// each call's arguments against its format.
#ifndef PINBRIDGE_DIAGNOSTICS_H
#define PINBRIDGE_DIAGNOSTICS_H

#include <cstdarg>

void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As warn, with ": " and the text of errno as it was on the call.
void warnErrno(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For a caller that takes a format of its own.
void vwarn(const char* format, std::va_list arguments) __attribute__((format(printf, 1, 0)));

#endif

// The daemons' error lines on standard error: the program's name, ": " and
// the formatted text, as one line. The format attribute has the compiler
// check each call's arguments against its format.
#ifndef VALDOR_SUPPORT_DIAGNOSTICS_H
#define VALDOR_SUPPORT_DIAGNOSTICS_H

#include <cstdarg>

// The name each line begins with. Every program that links these functions
// defines it once, in its core library, so that its unit tests write the
// same lines as the program itself.
extern const char kProgramName[];

void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As warn, with ": " and the text of errno as it was on the call.
void warnErrno(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For a caller that takes a format of its own.
void vwarn(const char* format, std::va_list arguments) __attribute__((format(printf, 1, 0)));

#endif

// The fuzz input as a file, for the readers that take a path, and a quiet
// standard output for the readers that echo what they read.
#ifndef VALDOR_FUZZ_INPUT_FILE_H
#define VALDOR_FUZZ_INPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

// Replaces the content of the harness's input file with data and returns a
// path that opens it from its first byte. The file lives in memory only
// (memfd_create), so runs leave nothing on disk, not even after a crash, and
// parallel fuzzing processes never share one. Aborts when the file cannot be
// made or written: a harness whose reader silently saw nothing would report
// no findings.
const std::string& WriteFuzzInputFile(const uint8_t* data, size_t size);

// Points standard output at /dev/null, once at start-up: a reader's echo
// would otherwise flood the fuzzer's log. Aborts on failure.
void SilenceStandardOutput();

#endif

// What incFile reads of an increment file, for the benchmark whose peers
// must read it the same way.
#ifndef GENERALFCE_INCREMENT_FILE_INTERNAL_H
#define GENERALFCE_INCREMENT_FILE_INTERNAL_H

#include <string>

namespace increment_file_internal {

// The counter on the first line of the file, or 0 when there is none.
int readCounter(const std::string& path);

} // namespace increment_file_internal

#endif

// pacer --check: the table read as the daemon reads it, listed, with what
// is probably a mistake in it, and nothing started.
#ifndef PACER_TABLE_CHECK_H
#define PACER_TABLE_CHECK_H

#include <cstdio>
#include <string>

// Lists each active command of the table at path on out and writes a
// warning per probable mistake on err, the reader's own messages among
// them. Returns the number of warnings.
int CheckTable(const std::string& path, FILE* out, FILE* err);

#endif

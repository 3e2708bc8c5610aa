// A fresh temporary directory for a test, and whole-file reading and
// writing, throwing where the scratch directory of harness/ reports: a
// test cannot go on without them.
#ifndef TESTS_TEMP_DIR_H
#define TESTS_TEMP_DIR_H

#include <string>

#include "scratch_dir.h"

// A fresh temporary directory below $TMPDIR (or /tmp), removed with
// everything in it at the end. Throws when it cannot be made.
class TempDir {
public:
    TempDir();

    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // Writes content to name in the directory and returns the full path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    ScratchDir dir_;
};

// Replaces the file's content; throws when it cannot be written.
void WriteWholeFile(const std::string& path, const std::string& content);
// The file's content, empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

#endif

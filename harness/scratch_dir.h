// A fresh directory under $TMPDIR (or /tmp) for the files of one test or
// benchmark run, removed with everything in it when the object goes.
// Failures are reported, not thrown, so that a caller decides how a run
// ends without it.
#ifndef VALDOR_HARNESS_SCRATCH_DIR_H
#define VALDOR_HARNESS_SCRATCH_DIR_H

#include <string>

class ScratchDir {
public:
    ScratchDir() = default;
    // A failed removal goes to standard error: there is no one else to
    // tell by then.
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Makes the directory, its name prefix followed by six random
    // characters. False with the reason, naming the pattern, in error.
    bool create(const std::string& prefix, std::string& error);
    // The same, the reason written to standard error.
    bool create(const std::string& prefix);

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Replaces the content of name in the directory. False after
    // reporting the path and the reason on standard error.
    bool write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

#endif

// A fresh directory under $TMPDIR (or /tmp) for the pin maps, sim files,
// tables and start stamps of one benchmark run, removed with everything in
// it when the object goes.
#ifndef BENCH_SCRATCH_DIR_H
#define BENCH_SCRATCH_DIR_H

#include <string>

class ScratchDir {
public:
    ScratchDir() = default;
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Makes the directory; prefix names the benchmark. False after reporting.
    bool create(const std::string& prefix);
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Replaces the content of path. False after reporting.
bool writeTextFile(const std::string& path, const std::string& content);

#endif

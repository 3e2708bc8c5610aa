// Parameter files: one entry a line, the name, one space and the value.
// Reading adds to the caller's map, so callers preset defaults first.

#include "generalfce.h"
#include "file_handles.h"
#include "path_parts.h"
#include "line_reader.h"
#include "whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

// Removes a temporary file unless it has been renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& path) : _path(path) {}
    ~TemporaryFile()
    {
        if (!_path.empty())
            ::unlink(_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void keep() { _path.clear(); }

private:
    std::string _path;
};

enum class LineKind { entry, skipped, bad };

LineKind storeLine(std::string& line, ParamMap& params)
{
    if (line.empty() || line[0] == '#' || line[0] == '$' || line[0] == ' ')
        return LineKind::skipped;
    std::string::size_type nul = line.find('\0');
    if (nul != std::string::npos)
        line.resize(nul);
    std::string::size_type space = line.find(' ');
    std::string name = line.substr(0, space);
    if (name.empty())
        return LineKind::bad;
    params[name] = space == std::string::npos ? std::string() : line.substr(space + 1);
    return LineKind::entry;
}

bool readParams(const std::string& path, ParamMap& params, bool verbose)
{
    FilePtr file(std::fopen(path.c_str(), "re"));
    if (!file) {
        if (verbose)
            std::cout << "Nelze otevrit konfiguracni soubor" << std::endl;
        return false;
    }
    // A line too long, a file past the reader's bound and a read error are
    // told on standard error with the path, where a verbose reader tells
    // anything.
    bool bad = false;
    const bool whole = ReadBoundedLines(file.get(), path, verbose ? stderr : nullptr, [&](const TextLine& read) {
        // A last line without its newline has never been an entry.
        if (!read.newline)
            return true;
        std::string line;
        line.reserve(read.text.size());
        for (const char c : read.text)
            if (c != '\r')
                line.push_back(c);
        if (storeLine(line, params) == LineKind::bad) {
            bad = true;
            return false;
        }
        return true;
    });
    if (bad) {
        if (verbose)
            std::cout << "Chybny konfiguracni soubor" << std::flush;
        return false;
    }
    // A read error (a directory, a failing disk) or a file past the bound
    // is not the end of the file: the map may lack the file's later lines.
    if (!whole) {
        if (verbose)
            std::cout << "Nelze otevrit konfiguracni soubor" << std::endl;
        return false;
    }
    return true;
}

std::string baseNameOf(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path of the file that symbolic links at the path lead to, even when
// that file does not exist yet. False for a loop of links.
bool followLinks(std::string path, std::string& target)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = path;
            return true;
        }
        char buffer[PATH_MAX];
        ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
        if (length <= 0 || length == static_cast<ssize_t>(sizeof buffer))
            return false;
        std::string link(buffer, static_cast<std::string::size_type>(length));
        path = link[0] == '/' ? link : DirectoryOf(path) + "/" + link;
    }
    return false;
}

// The temporaries of target are named .NAME.tmp-PID-XXXXXX: the writer's
// process id, then the six random letters or digits mkostemp puts in.
std::string temporaryPrefix(const std::string& target)
{
    std::string prefix = ".";
    prefix += baseNameOf(target).substr(0, 200);
    prefix += ".tmp-";
    return prefix;
}

const char temporaryLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The writer's process id in the name of a temporary of prefix, or 0 when
// the name is not one.
pid_t writerOf(const char* name, const std::string& prefix)
{
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
        return 0;
    const char* digits = name + prefix.size();
    if (*digits < '1' || *digits > '9')
        return 0;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(digits, &end, 10);
    if (errno != 0 || pid <= 0 || pid > INT_MAX || *end != '-')
        return 0;
    const char* letters = end + 1;
    if (std::strlen(letters) != 6 || std::strspn(letters, temporaryLetters) != 6)
        return 0;
    return static_cast<pid_t>(pid);
}

struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A writer killed between creating its temporary and renaming it leaves
// the temporary behind, and nothing else would ever remove it. Each call
// therefore removes the temporaries of the same target whose writer no
// longer exists; the process id in the name tells whose a temporary is,
// and a temporary of a live process (our own threads among them) is left
// alone, since it may be renamed into place any moment. The limits: when
// a dead writer's process id has been reused, its temporary stays until
// that process has ended too. Process ids mean nothing across pid
// namespaces: a writer in another namespace that shares the directory can
// have its temporary removed under it, and that write is lost (or a stale
// one of its kept).
void removeStaleTemporaries(const std::string& target)
{
    std::unique_ptr<DIR, DirectoryCloser> dir(::opendir(DirectoryOf(target).c_str()));
    if (!dir)
        return;
    const std::string prefix = temporaryPrefix(target);
    const pid_t self = ::getpid();
    // readdir64: in a 32-bit program, readdir ends the listing with
    // EOVERFLOW at the first entry whose inode number or offset does not fit
    // 32 bits, as on a 64-bit kernel's ext4 under qemu.
    while (const struct dirent64* entry = ::readdir64(dir.get())) {
        const pid_t writer = writerOf(entry->d_name, prefix);
        if (writer == 0 || writer == self)
            continue;
        if (::kill(writer, 0) != 0 && errno == ESRCH)
            ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
}

// Creates a new file beside target with a name nobody else uses, for its
// owner alone (mkostemp's 0600) until replaceFile gives it its mode.
FileDescriptor createTemporary(const std::string& target, std::string& tempPath)
{
    std::string name = DirectoryOf(target) + "/" + temporaryPrefix(target) + std::to_string(::getpid()) + "-XXXXXX";
    FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.valid())
        tempPath = name;
    return fd;
}

// The process's umask, as /proc/self/status shows it (Linux 4.7 on): umask()
// can only be read by setting it, and a file another thread created before
// it was set back would get the wrong mode. False where it cannot be read.
bool currentUmask(mode_t& mask)
{
    FilePtr status(std::fopen("/proc/self/status", "re"));
    if (!status)
        return false;
    char line[256];
    while (std::fgets(line, sizeof line, status.get()) != nullptr) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value & 0777);
            return true;
        }
    }
    return false;
}

// A new file gets the mode open with 0666 would have given it, the umask
// taken off; where the umask cannot be read it keeps mkostemp's 0600,
// never more open than meant. (A default ACL of the directory is inherited
// all the same, its mask then the group bits of that mode.)
bool giveNewFileMode(int fd)
{
    mode_t mask = 0;
    return !currentUmask(mask) || ::fchmod(fd, 0666 & ~mask) == 0;
}

// A FIFO or a device cannot be replaced by a file; it is written as it is.
void writeInPlace(const std::string& target, const std::string& text)
{
    FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.valid())
        WriteAll(fd.get(), text);
}

void syncDirectory(const std::string& directory)
{
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        ::fsync(fd.get());
}

// Readers see the old file or the complete new one, never a part of it, and
// a power cut leaves one of the two on the disk.
void replaceFile(const std::string& path, const std::string& text)
{
    std::string target;
    if (!followLinks(path, target) || baseNameOf(target).empty())
        return;

    struct stat old;
    bool existed = ::stat(target.c_str(), &old) == 0;
    if (existed && !S_ISREG(old.st_mode)) {
        writeInPlace(target, text);
        return;
    }
    // Renaming over a file needs only the directory's permission; the file
    // is replaced only where it could have been opened for writing.
    if (existed && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return;

    removeStaleTemporaries(target);
    std::string tempPath;
    FileDescriptor fd = createTemporary(target, tempPath);
    if (!fd.valid())
        return;
    TemporaryFile temporary(tempPath);

    if (existed) {
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
            // Only root can give a file away; anyone else keeps their own.
        }
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0)
            return;
    } else if (!giveNewFileMode(fd.get())) {
        return;
    }
    if (!WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0 || !fd.close())
        return;
    if (::rename(tempPath.c_str(), target.c_str()) != 0)
        return;
    temporary.keep();
    syncDirectory(DirectoryOf(target));
}

} // namespace

bool ParamNacti(std::string path, std::map<std::string, std::string>& params)
{
    return readParams(path, params, true);
}

bool DataNacti(std::string path, std::map<std::string, std::string>& params)
{
    return readParams(path, params, false);
}

void ParamUloz(std::string path, std::map<std::string, std::string>& params)
{
    std::string text;
    for (const auto& entry : params) {
        text += entry.first;
        text += ' ';
        text += entry.second;
        text += '\n';
    }
    replaceFile(path, text);
}

void ParamTisk(std::map<std::string, std::string>& params)
{
    const char* rule = "----------------------";
    std::cout << rule << std::endl;
    std::cout << "----tisk parametru----" << std::endl;
    std::cout << rule << std::endl;
    for (const auto& entry : params)
        std::cout << entry.first << " '" << entry.second << "' " << std::endl;
    std::cout << rule << std::endl;
}

void ParamKombi(std::map<std::string, std::string>& target, std::map<std::string, std::string>& source)
{
    for (const auto& entry : source)
        target[entry.first] = entry.second;
}

#include "pacer.h"
#include "file_handles.h"
#include "splitter.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Numbers in the increment file are 32-bit on the board; reading them the
// same way everywhere keeps the comparison of counters identical.
long long ReadInt32(const std::string& text)
{
    const long long value = strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return value;
}

// The parent of pid from /proc/PID/stat, or -1 when it cannot be read.
long ParentOf(long pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FilePtr file(fopen(path.c_str(), "r"));
    if (!file)
        return -1;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, file.get());
    buf[n] = '\0';
    // The command name in parentheses may itself hold blanks and ')'.
    const char* close = strrchr(buf, ')');
    if (close == nullptr)
        return -1;
    char state;
    long parent;
    if (sscanf(close + 1, " %c %ld", &state, &parent) != 2)
        return -1;
    return parent;
}

} // namespace

int ReadIncrementFile(std::string file, _command* data)
{
    FilePtr f(fopen(file.c_str(), "r"));
    if (!f) {
        printf("Error opening file %s\n", data->file_inc.c_str());
        fflush(stdout);
        return -1;
    }
    char line[100];
    if (fgets(line, sizeof line, f.get()) == nullptr)
        return -1;

    Splitter fields(line, ";");
    if (fields.size() != 2)
        return -1;
    data->file_inc_time = ReadInt32(fields[0]);
    data->file_pid = static_cast<long>(ReadInt32(fields[1]));
    return data->file_pid > 0 ? 1 : -1;
}

bool IsDescendantOf(long pid, long ancestor)
{
    if (pid <= 0)
        return false;
    long current = ParentOf(pid);
    // A chain of parents is short; the bound only guards against a loop in
    // the face of pids being reused while we walk.
    for (int hops = 0; hops < 4096 && current > 0; ++hops) {
        if (current == ancestor)
            return true;
        if (current == 1)
            return false;
        current = ParentOf(current);
    }
    return false;
}

void WatchdogCheck(_command& rec, FILE* out)
{
    if (ReadIncrementFile(rec.file_inc, &rec) != 1)
        return;

    const bool dead = rec.file_inc_time == rec.file_inc_time_old;
    fprintf(out, "%s%c[%d;%d;%dm--> %s Alive File exist ...New:%lld Old:%lld PID:%ld %c[%d;%d;%dm\n",
            dead ? "File DEAD " : "File OK ", 27, 0, 0, dead ? 31 : 32, rec.file_inc.c_str(),
            rec.file_inc_time, rec.file_inc_time_old, rec.file_pid, 27, 0, 0, 37);
    if (!dead) {
        rec.file_inc_time_old = rec.file_inc_time;
    } else if (IsDescendantOf(rec.file_pid, static_cast<long>(getpid()))) {
        // A process that is already gone needs no killing.
        (void)kill(static_cast<pid_t>(rec.file_pid), SIGKILL);
    } else {
        // Whoever can write the file must not be able to make us kill an
        // arbitrary process, nor may a recycled pid hit a stranger.
        fprintf(out, "Not killing PID %ld: it is not one of the commands of this pacer\n", rec.file_pid);
    }
    fflush(out);
}

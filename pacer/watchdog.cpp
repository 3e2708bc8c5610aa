#include "pacer.h"
#include "file_handles.h"
#include "lenient_int.h"
#include "proc_stat.h"
#include "splitter.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>

namespace {

// The parent of pid, or -1 when it cannot be read.
long ParentOf(long pid)
{
    const std::optional<ProcStat> stat = ReadProcStat(static_cast<pid_t>(pid));
    return stat ? stat->parent : -1;
}

} // namespace

int ReadIncrementFile(std::string file, _command* data, FILE* out)
{
    FilePtr f(fopen(file.c_str(), "r"));
    if (!f) {
        fprintf(out, "Error opening file %s\n", data->file_inc.c_str());
        fflush(out);
        return -1;
    }
    char line[100];
    if (fgets(line, sizeof line, f.get()) == nullptr)
        return -1;

    Splitter fields(line, ";");
    if (fields.size() != 2)
        return -1;
    data->file_inc_time = ParseLenientInt32(fields[0].c_str());
    data->file_pid = static_cast<long>(ParseLenientInt32(fields[1].c_str()));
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
    if (ReadIncrementFile(rec.file_inc, &rec, out) != 1)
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

#include "pacer.h"
#include "file_handles.h"
#include "increment_record.h"
#include "proc_stat.h"
#include "regular_file.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// The parent of pid, or -1 when it cannot be read.
long ParentOf(long pid)
{
    const std::optional<ProcStat> stat = ReadProcStat(static_cast<pid_t>(pid));
    return stat ? stat->parent : -1;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The children of every process in /proc that is in session, by parent, as
// the directory stood while it was read.
std::unordered_map<long, std::vector<long>> ChildrenInSession(long session)
{
    std::unordered_map<long, std::vector<long>> children;
    // opendir opens close-on-exec.
    const std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
    if (!proc)
        return children;
    while (const dirent* entry = readdir(proc.get())) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0)
            continue;
        const std::optional<ProcStat> stat = ReadProcStat(static_cast<pid_t>(pid));
        if (stat && stat->session == session)
            children[stat->parent].push_back(pid);
    }
    return children;
}

// Stopped or ended: it forks no more.
bool Held(long pid)
{
    const std::optional<ProcStat> stat = ReadProcStat(static_cast<pid_t>(pid));
    return !stat || stat->state == 'T' || stat->state == 't' || stat->state == 'Z' || stat->state == 'X';
}

// Waits until each of pids has stopped or ended, or the deadline has come:
// kill only queues SIGSTOP, and a process that has not yet stopped may
// still be forking.
void WaitUntilHeld(const std::vector<long>& pids, std::chrono::steady_clock::time_point deadline)
{
    for (long pid : pids)
        while (!Held(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

int ReadIncrementFile(std::string file, _command* data, FILE* out)
{
    const RegularFile opened = OpenRegularFile(file);
    if (opened.kind != nullptr) {
        // A FIFO would hold the sweep until someone wrote to it.
        fprintf(out, "Not reading file %s: it is not a regular file (%s)\n", data->file_inc.c_str(), opened.kind);
        fflush(out);
        return -1;
    }
    if (!opened.file) {
        fprintf(out, "Error opening file %s\n", data->file_inc.c_str());
        fflush(out);
        return -1;
    }
    const std::optional<std::string> line = increment_record::FirstLine(opened.file.get());
    if (!line)
        return -1;
    const std::optional<increment_record::WatchdogFields> fields = increment_record::WatchdogReading(*line);
    if (!fields)
        return -1;
    data->file_inc_time = fields->counter;
    data->file_pid = static_cast<long>(fields->pid);
    return fields->accepted() ? 1 : -1;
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

void KillWithDescendants(long pid)
{
    const std::optional<ProcStat> program = ReadProcStat(static_cast<pid_t>(pid));
    if (!program)
        return;
    // Killed one by one, a child the program forks in the meantime, or a
    // grandchild of a child not yet killed, would escape to init. So each
    // is stopped first, and /proc is read again once every process found
    // has stopped, until a reading finds no new one: a stopped process
    // cannot fork, so that last reading is complete. The wait for the stops
    // is bounded, for a process in an uninterruptible sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<long> held{pid};
    std::unordered_set<long> known{pid};
    (void)kill(static_cast<pid_t>(pid), SIGSTOP);
    WaitUntilHeld(held, deadline);
    // Each round holds at least one more process; the bound is against a
    // fork bomb that outruns the stops.
    for (int round = 0; round < 1000; ++round) {
        const std::unordered_map<long, std::vector<long>> children = ChildrenInSession(program->session);
        std::vector<long> fresh;
        // Walks down from every process held, so that a grandchild whose
        // parent was found in this very reading is taken too. Only the
        // program's own session: a child in a session of its own (setsid)
        // was started to outlive it, and so were its children.
        std::vector<long> pending = held;
        std::unordered_set<long> walked;
        while (!pending.empty()) {
            const long parent = pending.back();
            pending.pop_back();
            if (!walked.insert(parent).second)
                continue;
            const auto found = children.find(parent);
            if (found == children.end())
                continue;
            for (long child : found->second) {
                if (known.insert(child).second)
                    fresh.push_back(child);
                pending.push_back(child);
            }
        }
        if (fresh.empty())
            break;
        for (long child : fresh) {
            (void)kill(static_cast<pid_t>(child), SIGSTOP);
            held.push_back(child);
        }
        WaitUntilHeld(fresh, deadline);
    }
    // A process that is already gone needs no killing.
    for (long member : held)
        (void)kill(static_cast<pid_t>(member), SIGKILL);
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
        KillWithDescendants(rec.file_pid);
    } else {
        // Whoever can write the file must not be able to make us kill an
        // arbitrary process, nor may a recycled pid hit a stranger.
        fprintf(out, "Not killing PID %ld: it is not one of the commands of this pacer\n", rec.file_pid);
    }
    fflush(out);
}

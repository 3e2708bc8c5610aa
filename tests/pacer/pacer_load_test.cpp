// The built pacer with a full table: a hundred commands of every sort at
// once. Periodic commands record each run in a file of their own, failing
// commands fail in several ways, endless commands never end by themselves,
// supervised samples count or stall, and one increment file names a process
// that pacer did not start. Under that load the schedule must hold, the
// watchdog must kill exactly the stalled programs, and SIGINT must end pacer
// once nothing runs, leaving no process of its commands behind.
#include "child_process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

enum class Kind {
    Periodic, // a short run that records its start and its end
    Slow,     // the same, but a run takes longer than the period
    Failing,  // exits non-zero, is killed by a signal or does not exist
    Endless,  // runs until the test kills it
    Foreign,  // endless, supervised through a file naming a process pacer did not start
    Counting, // supervised sample that keeps counting
    Stalling, // supervised sample that stops counting after two rounds
};

const char* NameOf(Kind kind)
{
    switch (kind) {
    case Kind::Periodic: return "periodic";
    case Kind::Slow: return "slow";
    case Kind::Failing: return "failing";
    case Kind::Endless: return "endless";
    case Kind::Foreign: return "foreign";
    case Kind::Counting: return "counting";
    case Kind::Stalling: return "stalling";
    }
    return "?";
}

// A "Thread_N" line: pacer has just started the command.
struct Start {
    Clock::time_point at;
    long long next_run; // uptime second of the following due time
};

// A "File OK" or "File DEAD" line of the watchdog.
struct Check {
    size_t line;
    Clock::time_point at;
    bool dead;
    long long counter;
    long long old;
    long pid;
    bool refused = false; // DEAD, but pacer would not kill the process: not one of its own
};

// One command of the table and what pacer printed about it.
struct Entry {
    int index = 0; // pacer's 1-based position, the N of "Thread_N"
    Kind kind = Kind::Periodic;
    int period = 1;
    double hold = 0;     // Periodic, Slow: how long a run takes
    int variant = 0;     // Failing: which way it fails
    std::string command;
    std::string record;  // Periodic, Slow: "s" and "e" per run; Endless, Foreign: the pid of the run
    std::string inc = "-1";
    std::string missing; // Failing: the program that does not exist
    long pid_at_quiet = 0;   // Endless, Foreign, Counting: its process when the load ended
    bool alive_at_quiet = false;
    std::vector<Start> starts;
    std::vector<Check> checks;
};

// Each sort is spread evenly over the table, and so over the start-up pass.
std::vector<Entry> PlanTable()
{
    struct Slot {
        double key;
        Entry entry;
    };
    std::vector<Slot> slots;
    auto add = [&](Kind kind, int count, auto&& fill) {
        for (int j = 0; j < count; ++j) {
            Entry e;
            e.kind = kind;
            fill(j, e);
            slots.push_back({(j + 0.5) / count, e});
        }
    };
    add(Kind::Periodic, 60, [](int j, Entry& e) {
        e.period = 1 + j % 3;
        e.hold = 0.1 * (1 + (j / 3) % 3);
    });
    add(Kind::Slow, 4, [](int j, Entry& e) {
        e.period = 1 + j % 2;
        e.hold = 2.5;
    });
    add(Kind::Failing, 16, [](int j, Entry& e) {
        e.period = 1 + (j / 4) % 2;
        e.variant = j % 4;
    });
    add(Kind::Endless, 6, [](int j, Entry& e) { e.period = 1 + j / 2; });
    add(Kind::Foreign, 1, [](int, Entry& e) { e.period = 1; });
    // Checked at least two seconds apart (the due test works in whole
    // seconds), so the sample's beat every half second always shows.
    add(Kind::Counting, 6, [](int j, Entry& e) { e.period = 3 + j % 2; });
    add(Kind::Stalling, 7, [](int j, Entry& e) { e.period = 1 + j % 2; });
    std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.key < b.key; });

    std::vector<Entry> entries;
    for (Slot& slot : slots) {
        slot.entry.index = static_cast<int>(entries.size()) + 1;
        entries.push_back(slot.entry);
    }
    return entries;
}

// Fills in the command lines. Every command that would otherwise keep pacer
// busy first looks for the quiet file, so that once the test creates it no
// run of them starts anything any more and SIGINT can get through.
void WriteCommands(std::vector<Entry>& entries, const TempDir& dir, const std::string& quiet,
                   const std::string& foreign_inc)
{
    const std::string guard = "[ ! -e " + quiet + " ] && ";
    for (Entry& e : entries) {
        const std::string n = std::to_string(e.index);
        switch (e.kind) {
        case Kind::Periodic:
        case Kind::Slow: {
            e.record = dir.file("run-" + n);
            char hold[32];
            snprintf(hold, sizeof hold, "%.1f", e.hold);
            e.command = guard + "echo s >> " + e.record + " && sleep " + hold + " && echo e >> " + e.record;
            break;
        }
        case Kind::Failing: {
            const char* ways[] = {"exit 3", "false", nullptr, "kill -9 $$"};
            if (ways[e.variant] != nullptr) {
                e.command = ways[e.variant];
            } else {
                e.missing = "/nonexistent/pacer-load-" + n;
                e.command = e.missing;
            }
            break;
        }
        case Kind::Endless:
        case Kind::Foreign:
            e.record = dir.file("pid-" + n);
            e.command = guard + "echo $$ > " + e.record + " && exec sleep 1000";
            if (e.kind == Kind::Foreign)
                e.inc = foreign_inc;
            break;
        case Kind::Counting:
        case Kind::Stalling:
            e.inc = dir.file("inc-" + n);
            e.command = guard + "exec " + std::string(SAMPLE_BINARY) + " " + e.inc;
            if (e.kind == Kind::Stalling)
                e.command += " 2";
            break;
        }
    }
}

// Every fifth command also hands its starts to the user log hook.
std::string TableText(const std::vector<Entry>& entries)
{
    std::string text = "# a full table: every sort of command at once\n";
    for (const Entry& e : entries)
        text += std::to_string(e.period) + ";" + e.command + ";" + (e.index % 5 == 0 ? "1" : "0") + ";" + e.inc + "\n";
    return text;
}

// The process id after the ";" of an increment file, or in a pid file.
long PidInFile(const std::string& path)
{
    const std::string text = ReadWholeFile(path);
    const auto semicolon = text.find(';');
    const std::string field = semicolon == std::string::npos ? text : text.substr(semicolon + 1);
    return strtol(field.c_str(), nullptr, 10);
}

// Removes every occurrence of piece from text; returns how many there were.
int EraseAll(std::string& text, const std::string& piece)
{
    int count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) {
        text.erase(at, piece.size());
        ++count;
    }
    return count;
}

// A command's runs as recorded in its file: "s" at the start and "e" at
// the end of each.
struct RunRecord {
    int runs = 0;
    std::optional<int> broken_at; // first line out of turn: a second "s" before the "e" is two runs at once
};

RunRecord ReadRunRecord(const std::string& path)
{
    RunRecord record;
    std::istringstream in(ReadWholeFile(path));
    std::string line;
    bool running = false;
    for (int number = 1; std::getline(in, line); ++number) {
        const bool expected = line == (running ? "e" : "s");
        if (!expected && !record.broken_at)
            record.broken_at = number;
        if (line == "s")
            ++record.runs;
        running = line == "s";
    }
    return record;
}

// True while pid is a live process of the process group pgid: a pid read
// from a file may have been reused by anything once its process is gone.
bool LiveIn(long pid, pid_t pgid)
{
    if (pid <= 0)
        return false;
    const auto proc = ReadProcStat(static_cast<pid_t>(pid));
    return proc && proc->group == pgid && proc->state != 'Z' && proc->state != 'X';
}

// Live processes of the process group pgid, as "PID (name)".
std::vector<std::string> LiveMembersOf(pid_t pgid)
{
    std::vector<std::string> members;
    std::error_code ignored;
    for (const auto& item : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = item.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (LiveIn(pid, pgid))
            members.push_back(name + " " + ReadProcStat(pid).value_or(ProcStat{}).name);
    }
    return members;
}

// CPU seconds of the process itself and of its children it has reaped.
std::pair<double, double> CpuSecondsOf(pid_t pid)
{
    const auto stat = ReadProcStat(pid);
    if (!stat)
        return {-1, -1};
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {(stat->utime + stat->stime) / tick, (stat->cutime + stat->cstime) / tick};
}

// "Thread_N (next_run: R) : S "command" ", printed as a runner starts.
struct TraceLine {
    int index;
    long long next_run;
    std::string command;
};

std::optional<TraceLine> ParseTrace(const std::string& text)
{
    TraceLine trace{};
    int seconds = 0;
    int consumed = 0;
    if (sscanf(text.c_str(), "Thread_%d (next_run: %lld) : %d \"%n", &trace.index, &trace.next_run, &seconds,
               &consumed) != 3 ||
        consumed == 0 || text.size() < static_cast<size_t>(consumed) + 2 ||
        text.compare(text.size() - 2, 2, "\" ") != 0)
        return std::nullopt;
    trace.command = text.substr(static_cast<size_t>(consumed), text.size() - 2 - static_cast<size_t>(consumed));
    return trace;
}

// "File OK|DEAD <colour>--> PATH Alive File exist ...New:N Old:O PID:P <colour>".
struct CheckLine {
    bool dead;
    std::string path;
    long long counter;
    long long old;
    long pid;
};

std::optional<CheckLine> ParseCheck(const std::string& text)
{
    CheckLine check{};
    std::string head;
    if (text.rfind("File OK \x1b[0;0;32m--> ", 0) == 0) {
        head = "File OK \x1b[0;0;32m--> ";
    } else if (text.rfind("File DEAD \x1b[0;0;31m--> ", 0) == 0) {
        head = "File DEAD \x1b[0;0;31m--> ";
        check.dead = true;
    } else {
        return std::nullopt;
    }
    const std::string middle = " Alive File exist ...New:";
    const std::string tail = " \x1b[0;0;37m";
    const auto at = text.rfind(middle);
    if (at == std::string::npos || at < head.size() || text.size() < tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    check.path = text.substr(head.size(), at - head.size());
    const std::string numbers = text.substr(at + middle.size(), text.size() - tail.size() - at - middle.size());
    int consumed = 0;
    if (sscanf(numbers.c_str(), "%lld Old:%lld PID:%ld%n", &check.counter, &check.old, &check.pid, &consumed) != 3 ||
        static_cast<size_t>(consumed) != numbers.size())
        return std::nullopt;
    return check;
}

// Sorts pacer's lines after the table echo onto the entries; every one of
// them must be a whole line of a known sort, also with a hundred runners
// printing at once.
void Attribute(const std::vector<OutputLine>& lines, size_t from, std::vector<Entry>& entries)
{
    std::map<std::string, Entry*> by_inc;
    for (Entry& e : entries)
        if (e.inc != "-1")
            by_inc[e.inc] = &e;
    // The refusal is the main thread's next line after its DEAD line; only
    // runners' traces come in between.
    Check* last_check = nullptr;
    for (size_t i = from; i < lines.size(); ++i) {
        const std::string& text = lines[i].text;
        if (i == from && text.empty()) {
            // the blank line that closes the table's echo
        } else if (text.rfind("Thread_", 0) == 0) {
            const auto trace = ParseTrace(text);
            if (!trace) {
                ADD_FAILURE() << "broken trace line " << i << ": " << text;
                continue;
            }
            const int index = trace->index;
            if (index < 1 || index > static_cast<int>(entries.size())) {
                ADD_FAILURE() << "trace of an unknown command: " << text;
                continue;
            }
            Entry& e = entries[static_cast<size_t>(index - 1)];
            EXPECT_EQ(trace->command, e.command) << "line " << i;
            e.starts.push_back({lines[i].at, trace->next_run});
        } else if (text.rfind("File ", 0) == 0) {
            const auto check = ParseCheck(text);
            if (!check) {
                ADD_FAILURE() << "broken watchdog line " << i << ": " << text;
                continue;
            }
            const auto owner = by_inc.find(check->path);
            if (owner == by_inc.end()) {
                ADD_FAILURE() << "watchdog line for an unknown file: " << text;
                continue;
            }
            owner->second->checks.push_back(
                {i, lines[i].at, check->dead, check->counter, check->old, check->pid});
            last_check = &owner->second->checks.back();
        } else if (text.rfind("Not killing PID ", 0) == 0) {
            const long pid = std::stol(text.substr(16));
            if (last_check == nullptr || !last_check->dead || last_check->pid != pid)
                ADD_FAILURE() << "refusal without its DEAD line at line " << i << ": " << text;
            else
                last_check->refused = true;
            last_check = nullptr;
        } else if (text.rfind("Error opening file ", 0) != 0 && text != "Uvolnuji Prostredky") {
            ADD_FAILURE() << "unexpected line " << i << ": " << text;
        }
    }
}

// The command's starts and checks in the order they came, for a failure
// message; times in seconds after since.
std::string History(const Entry& e, Clock::time_point since)
{
    struct Event {
        Clock::time_point at;
        std::string text;
    };
    std::vector<Event> events;
    char buf[160];
    for (const Start& s : e.starts) {
        snprintf(buf, sizeof buf, "\n  %6.2f start, next run at %lld", Seconds(s.at - since), s.next_run);
        events.push_back({s.at, buf});
    }
    for (const Check& c : e.checks) {
        snprintf(buf, sizeof buf, "\n  %6.2f %s New:%lld Old:%lld PID:%ld", Seconds(c.at - since),
                 c.dead ? "DEAD" : "OK", c.counter, c.old, c.pid);
        events.push_back({c.at, buf});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    std::string text;
    for (const Event& event : events)
        text += event.text;
    return text;
}

// The events of a command's history that came before until.
template <typename Item>
std::vector<Item> Before(const std::vector<Item>& items, Clock::time_point until)
{
    std::vector<Item> before;
    for (const Item& item : items)
        if (item.at < until)
            before.push_back(item);
    return before;
}

// What the load did to the schedule, printed for whoever reads the log.
struct Summary {
    std::map<std::string, double> min_gap; // by sort and period
    std::map<std::string, double> max_gap;
    double period1_gaps = 0;               // sum of the gaps of the period 1 commands: the sweep's own period
    int period1_count = 0;
    std::map<long long, int> lateness; // whole uptime seconds after the due time
    int short_gaps = 0;                // starts sooner than the period after the previous one
    int gaps = 0;
};

// A command that ends by itself runs again whenever its period has run
// out: the first start is the start-up pass, the sweep takes over from the
// second. Each due time is a period after the sweep that handled the
// command, so at the source the starts keep to the period exactly.
void ExpectKeepsItsSchedule(const Entry& e, Clock::time_point until, Summary& summary)
{
    SCOPED_TRACE(std::string(NameOf(e.kind)) + " command " + std::to_string(e.index) + " (period " +
                 std::to_string(e.period) + "): " + e.command);
    const std::vector<Start> starts = Before(e.starts, until);
    ASSERT_GE(starts.size(), 3u) << "the sweep hardly started it";

    const double p = e.period;
    const bool slow = e.kind == Kind::Slow;
    // The lower bound is taken at the source, from the seconds the trace
    // lines name, since each line arrives late by its own delay through a
    // hundred runners and the pipe (under qemu, over half a second): sweep
    // starts are whole seconds apart, at least the period, and for a slow
    // command at least its run rounded up, as it is started again only
    // once it has ended. A slow command started again while it still ran,
    // or a short one started at every sweep, would show a second.
    const long long min_scheduled_gap = slow ? static_cast<long long>(std::ceil(e.hold)) : e.period;
    double sum = 0;
    for (size_t k = 2; k < starts.size(); ++k) {
        const double gap = Seconds(starts[k].at - starts[k - 1].at);
        sum += gap;
        EXPECT_GE(starts[k].next_run - starts[k - 1].next_run, min_scheduled_gap)
            << "start " << k << " came " << gap << " s after the one before";
        const std::string sort = std::string(slow ? "slow" : "short") + " period " + std::to_string(e.period);
        auto& lo = summary.min_gap.try_emplace(sort, gap).first->second;
        lo = std::min(lo, gap);
        auto& hi = summary.max_gap.try_emplace(sort, gap).first->second;
        hi = std::max(hi, gap);
        if (!slow && e.period == 1) {
            summary.period1_gaps += gap;
            ++summary.period1_count;
        }
        ++summary.gaps;
        if (!slow && gap < p - 0.5)
            ++summary.short_gaps;
        if (!slow) {
            // Started at uptime second next_run - period; due since the
            // previous start's next_run.
            const long long late = (starts[k].next_run - e.period) - starts[k - 1].next_run;
            ++summary.lateness[late];
            EXPECT_LE(late, 3) << "start " << k << " came " << late << " s after its due time";
        }
    }
    const double mean = sum / static_cast<double>(starts.size() - 2);
    if (slow) {
        EXPECT_GE(mean, e.hold - 0.3);
        EXPECT_LE(mean, e.hold + p + 2.0);
    } else {
        EXPECT_GE(mean, 0.6 * p);
        EXPECT_LE(mean, 2.0 * p + 1.0);
    }
}

// Every start of a recording command ran it, and no two runs overlapped.
void ExpectRunsOneAtATime(const Entry& e, Clock::time_point quiet_at)
{
    SCOPED_TRACE(std::string(NameOf(e.kind)) + " command " + std::to_string(e.index) + ": " + e.command);
    const RunRecord record = ReadRunRecord(e.record);
    EXPECT_FALSE(record.broken_at.has_value())
        << "two runs at once in " << e.record << " at line " << *record.broken_at;
    // The start printed just before the quiet file appeared may or may not
    // have seen it.
    const int started = static_cast<int>(Before(e.starts, quiet_at).size());
    EXPECT_GE(record.runs, started - 1);
    EXPECT_LE(record.runs, started + 1);
}

// A counting program is judged alive at every check and never restarted;
// its process lives until the test ends it.
void ExpectNeverKilled(const Entry& e, Clock::time_point quiet_at)
{
    SCOPED_TRACE(std::string(NameOf(e.kind)) + " command " + std::to_string(e.index) + ": " + e.command);
    EXPECT_EQ(Before(e.starts, quiet_at).size(), 1u) << "started again, so its run ended";
    ASSERT_GT(e.pid_at_quiet, 0) << e.inc;
    EXPECT_TRUE(e.alive_at_quiet);
    int moved = 0;
    for (const Check& c : Before(e.checks, quiet_at)) {
        EXPECT_FALSE(c.dead) << "line " << c.line << ": New " << c.counter << " Old " << c.old;
        EXPECT_EQ(c.pid, e.pid_at_quiet) << "line " << c.line;
        if (c.old != -1 && c.counter > c.old)
            ++moved;
    }
    EXPECT_GE(moved, 1) << "no check saw the counter move";
}

// A stalled program is found dead while it runs and killed; the start
// after the kill shows that its run has ended (the sample never ends by
// itself), and the fresh process is seen counting. A DEAD line that names
// a process already gone (the file still holds the pid of the run before,
// the new one has not written yet) is refused, not a kill.
void ExpectKilledAndRestarted(const Entry& e, Clock::time_point since, int& kills, int& stale)
{
    SCOPED_TRACE(std::string(NameOf(e.kind)) + " command " + std::to_string(e.index) + ": " + e.command);
    bool fresh = false;
    int own_kills = 0;
    for (const Check& dead : e.checks) {
        if (!dead.dead)
            continue;
        if (dead.refused) {
            ++stale;
            continue;
        }
        ++own_kills;
        const auto restart = std::find_if(e.starts.begin(), e.starts.end(),
                                          [&](const Start& s) { return s.at > dead.at; });
        if (restart == e.starts.end())
            continue;
        fresh = fresh || std::any_of(e.checks.begin(), e.checks.end(), [&](const Check& c) {
                    return c.at > restart->at && !c.dead && c.pid > 0 && c.pid != dead.pid && c.old != -1 &&
                           c.counter > c.old;
                });
    }
    kills += own_kills;
    EXPECT_GE(own_kills, 1) << "never killed" << History(e, since);
    EXPECT_TRUE(fresh) << "no kill was followed by a fresh process that counts" << History(e, since);
}

TEST(PacerLoad, FullTableKeepsItsScheduleAndTheWatchdogKillsOnlyStalledPrograms)
{
    TempDir dir;
    // A process of the test's own: pacer must refuse to kill it.
    ChildProcess stranger("/bin/sleep", {"1000"});
    const std::string foreign_inc = dir.write("foreign.inc", "5;" + std::to_string(stranger.pid()) + "\n");
    const std::string quiet = dir.file("quiet");

    std::vector<Entry> entries = PlanTable();
    ASSERT_EQ(entries.size(), 100u);
    WriteCommands(entries, dir, quiet, foreign_inc);
    const std::string table = dir.write("pacertab", TableText(entries));

    ChildProcess pacer(PACER_BINARY, {table});
    const auto counted = pacer.waitForLineContaining("Pocet aktivnich prikazu", 10s);
    ASSERT_TRUE(counted);
    EXPECT_EQ(pacer.stdoutLines()[*counted].text, "--------Pocet aktivnich prikazu: 100-----------");
    // The start-up pass takes ten seconds; the sweep begins right after the
    // last of its starts.
    const auto last_of_pass = pacer.waitForLineContaining("Thread_100 ", 40s, *counted);
    ASSERT_TRUE(last_of_pass) << "the start-up pass did not finish";
    const Clock::time_point sweep_from = pacer.stdoutLines()[*last_of_pass].at;
    const Clock::time_point quiet_at = sweep_from + 11s;
    std::this_thread::sleep_until(quiet_at);
    ASSERT_TRUE(pacer.running()) << "pacer ended under load";
    const auto cpu = CpuSecondsOf(pacer.pid());

    // What must be alive at the end of the load, before the test ends it.
    for (Entry& e : entries) {
        if (e.kind == Kind::Endless || e.kind == Kind::Foreign || e.kind == Kind::Counting) {
            e.pid_at_quiet = PidInFile(e.kind == Kind::Counting ? e.inc : e.record);
            e.alive_at_quiet = LiveIn(e.pid_at_quiet, pacer.pid());
        }
    }
    EXPECT_TRUE(ProcessExists(stranger.pid())) << "pacer killed a process it did not start";

    // Quiet the table, end what never ends by itself and leave the stalled
    // samples to the watchdog: SIGINT only gets through while no command
    // runs, so pacer can only end once it has killed them.
    WriteWholeFile(quiet, "");
    for (const Entry& e : entries) {
        if (e.alive_at_quiet) {
            EXPECT_EQ(kill(static_cast<pid_t>(e.pid_at_quiet), SIGKILL), 0) << "PID " << e.pid_at_quiet;
        }
    }

    const Clock::time_point interrupt_from = Clock::now();
    const auto status = pacer.interruptUntilExit(45s);
    const double ending = Seconds(Clock::now() - interrupt_from);
    if (status) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    } else {
        std::string running;
        for (const std::string& member : LiveMembersOf(pacer.pid()))
            running += "\n  " + member;
        ADD_FAILURE() << "pacer did not end on SIGINT; still running:" << running;
        // Ended here with all its commands, so that the checks below see
        // the whole of its output.
        kill(-pacer.pid(), SIGKILL);
        pacer.waitExit(10s);
    }
    // The rest of its output; its commands held the pipe too.
    pacer.waitFor([] { return false; }, 10s);

    const std::vector<OutputLine> lines = pacer.stdoutLines();
    const auto released = std::find_if(lines.begin(), lines.end(),
                                       [](const OutputLine& l) { return l.text == "Uvolnuji Prostredky"; });
    EXPECT_TRUE(released != lines.end() || !status) << "no \"Uvolnuji Prostredky\"";
    // Runners started in the last step may print their trace after it,
    // nothing else may follow.
    if (released != lines.end()) {
        for (auto after = released + 1; after != lines.end(); ++after)
            EXPECT_EQ(after->text.rfind("Thread_", 0), 0u) << "after the release: " << after->text;
    }

    Attribute(lines, *counted + 1, entries);
    Summary summary;
    int kills = 0;
    int stale = 0;
    for (const Entry& e : entries) {
        switch (e.kind) {
        case Kind::Periodic:
        case Kind::Slow:
            ExpectKeepsItsSchedule(e, quiet_at, summary);
            ExpectRunsOneAtATime(e, quiet_at);
            break;
        case Kind::Failing:
            ExpectKeepsItsSchedule(e, quiet_at, summary);
            break;
        case Kind::Foreign:
            for (const Check& c : e.checks) {
                EXPECT_TRUE(!c.dead || c.refused) << "line " << c.line << " killed PID " << c.pid;
            }
            [[fallthrough]];
        case Kind::Endless:
            EXPECT_EQ(Before(e.starts, quiet_at).size(), 1u) << "endless command " << e.index << " started again";
            EXPECT_TRUE(e.alive_at_quiet) << "endless command " << e.index << ", PID " << e.pid_at_quiet;
            break;
        case Kind::Counting:
            ExpectNeverKilled(e, quiet_at);
            break;
        case Kind::Stalling:
            ExpectKilledAndRestarted(e, pacer.started(), kills, stale);
            break;
        }
    }

    const std::string refusal =
        "Not killing PID " + std::to_string(stranger.pid()) + ": it is not one of the commands of this pacer";
    EXPECT_GE(std::count_if(lines.begin(), lines.end(), [&](const OutputLine& l) { return l.text == refusal; }), 2);
    EXPECT_TRUE(ProcessExists(stranger.pid())) << "pacer killed a process it did not start";

    // Standard error holds only the shell's word on the missing programs.
    // The shell writes it in pieces ("sh: 1: ", the program with
    // ": not found", the newline), so the messages of runs that fail at the
    // same moment interleave.
    std::string errors = pacer.err();
    for (const Entry& e : entries) {
        if (!e.missing.empty()) {
            EXPECT_GE(EraseAll(errors, e.missing + ": not found"), 1) << e.missing;
        }
    }
    EraseAll(errors, "sh: 1: ");
    EraseAll(errors, "\n");
    EXPECT_EQ(errors, "") << "on standard error";

    // Pacer waited for its commands: none of them outlives it.
    std::vector<std::string> left;
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
        left = LiveMembersOf(pacer.pid());
        if (left.empty())
            break;
    }
    EXPECT_TRUE(left.empty()) << "still running after pacer ended: " << left.front();

    std::string lateness;
    for (const auto& [late, count] : summary.lateness)
        lateness += " " + std::to_string(late) + "s:" + std::to_string(count);
    printf("load: %.1f s of sweep; pacer CPU %.2f s, its commands %.2f s; ending took %.1f s; "
           "stalled samples killed %d times, %d checks found a stale PID\n",
           Seconds(quiet_at - sweep_from), cpu.first, cpu.second, ending, kills, stale);
    printf("load: sweep period %.3f s; lateness of starts in uptime seconds:%s; %d of %d gaps shorter than the "
           "period by half a second or more\n",
           summary.period1_gaps / std::max(1, summary.period1_count), lateness.c_str(), summary.short_gaps,
           summary.gaps);
    for (const auto& [sort, gap] : summary.min_gap)
        printf("load: %s: gaps between starts %.2f s to %.2f s\n", sort.c_str(), gap, summary.max_gap[sort]);
}

// The watchdog's contract: a program that beats at least once per period is
// never found still. Checks a period apart on the boot clock, whatever a
// sweep's lateness, leave every window between two checks a beat; programs
// beating at four fifths of their period, for a minute and more.
TEST(PacerLoad, ProgramsThatBeatOncePerPeriodAreNeverFoundStill)
{
    TempDir dir;
    const int periods[] = {1, 2, 3};
    const std::string quiet = dir.file("quiet");
    std::string table;
    for (int period : periods) {
        const std::string inc = dir.file("inc-" + std::to_string(period));
        table += std::to_string(period) + ";[ ! -e " + quiet + " ] && exec " + SAMPLE_BINARY + " " + inc + " -1 " +
                 std::to_string(800 * period) + ";0;" + inc + "\n";
    }
    ChildProcess pacer(PACER_BINARY, {dir.write("pacertab", table)});
    ASSERT_TRUE(pacer.waitForLineContaining("Thread_3 ", 20s));
    const Clock::time_point from = Clock::now();
    std::this_thread::sleep_until(from + 65s);
    ASSERT_TRUE(pacer.running());

    std::map<int, long> pids;
    for (int period : periods)
        pids[period] = PidInFile(dir.file("inc-" + std::to_string(period)));
    const auto lines = pacer.stdoutLines();
    for (int period : periods) {
        SCOPED_TRACE("period " + std::to_string(period));
        const std::string inc = dir.file("inc-" + std::to_string(period));
        int ok = 0;
        for (const OutputLine& l : lines) {
            if (l.text.find(inc + " Alive") == std::string::npos)
                continue;
            EXPECT_EQ(l.text.rfind("File OK ", 0), 0u) << l.text;
            ok += l.text.rfind("File OK ", 0) == 0;
        }
        // A check a period, from the first due time on.
        EXPECT_GE(ok, 60 / period - 2);
        int starts = 0;
        for (const OutputLine& l : lines)
            starts += l.text.rfind("Thread_" + std::to_string(period) + " ", 0) == 0;
        EXPECT_EQ(starts, 1) << "the sample was started again: it had been killed";
        EXPECT_TRUE(LiveIn(pids[period], pacer.pid())) << "PID " << pids[period];
    }

    // SIGINT gets through once the samples no longer run.
    WriteWholeFile(quiet, "");
    for (int period : periods)
        kill(static_cast<pid_t>(pids[period]), SIGKILL);
    const auto status = pacer.interruptUntilExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

} // namespace

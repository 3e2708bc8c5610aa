// The library's two writers under the faults that cost programs their
// state in the field: a kill at any moment of a write, and a full disk.
// incFile must leave a whole counter line that never goes back, as the
// watchdog's own reader sees it, and ParamUloz a whole generation of the
// map, with no temporary files piling up beside it.
#include "generalfce.h"
#include "increment_record.h"

#include <gtest/gtest.h>

#include "file_handles.h"
#include "temp_dir.h"
#include "whole_file.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: the sanitizer builds and qemu are slow, and the tests run in
// parallel.
constexpr auto kChildTimeout = 30s;

std::string counterLine(long long counter, pid_t pid)
{
    return std::to_string(counter) + ";" + std::to_string(pid) + "\n";
}

// The first line of an increment file as "N;PID" of digits only, which is
// what incFile writes; false for anything else, an empty file among it.
bool parseCounterLine(const std::string& content, long long& counter, pid_t& pid)
{
    const std::string::size_type end = content.find('\n');
    const std::string::size_type semicolon = content.find(';');
    if (end == std::string::npos || semicolon == std::string::npos || semicolon == 0 || semicolon + 1 >= end)
        return false;
    const std::string number = content.substr(0, semicolon);
    const std::string owner = content.substr(semicolon + 1, end - semicolon - 1);
    if (number.find_first_not_of("0123456789") != std::string::npos
        || owner.find_first_not_of("0123456789") != std::string::npos || number.size() > 10 || owner.size() > 10)
        return false;
    counter = std::stoll(number);
    pid = static_cast<pid_t>(std::stoll(owner));
    return true;
}

// What pacer's watchdog reads from the file: 1 and the counter and pid when
// it accepts the line, -1 otherwise.
int watchdogReads(const std::string& path, long long& counter, long& pid)
{
    FilePtr file(std::fopen(path.c_str(), "re"));
    if (!file)
        return -1;
    const std::optional<std::string> line = increment_record::FirstLine(file.get());
    const std::optional<increment_record::WatchdogFields> fields =
        line ? increment_record::WatchdogReading(*line) : std::nullopt;
    if (!fields)
        return -1;
    counter = fields->counter;
    pid = fields->pid;
    return fields->accepted() ? 1 : -1;
}

// Generation g of a parameter map: entries that all carry g, a number of
// them and lengths of their values that change from one generation to the
// next, so that a file cut short or mixed from two generations cannot pass
// for one.
ParamMap generation(long g)
{
    ParamMap map;
    const int entries = 1 + static_cast<int>(g % 4);
    for (int k = 0; k < entries; ++k) {
        const std::size_t length = static_cast<std::size_t>((g * 37 + k * 101) % 400);
        // Appended piece by piece: GCC 12 warns falsely about "g" + a
        // temporary string.
        std::string name = "entry";
        name += std::to_string(k);
        std::string value = "g";
        value += std::to_string(g);
        value += ':';
        value.append(length, static_cast<char>('a' + k));
        map[name] = value;
    }
    return map;
}

// The file ParamUloz writes for map: one "name value" line an entry, in
// the map's order.
std::string textOf(const ParamMap& map)
{
    std::string text;
    for (const auto& entry : map)
        text += entry.first + " " + entry.second + "\n";
    return text;
}

// The generation a parameter file holds, or -1 when it is not exactly one
// of them, byte for byte and as the library's reader sees it.
long generationIn(const std::string& path)
{
    ParamMap back;
    if (!DataNacti(path, back) || back.count("entry0") == 0)
        return -1;
    const std::string& value = back["entry0"];
    const std::string::size_type colon = value.find(':');
    if (value.size() < 2 || value[0] != 'g' || colon == std::string::npos)
        return -1;
    const std::string digits = value.substr(1, colon - 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
        return -1;
    const long g = std::stol(digits);
    return back == generation(g) && ReadWholeFile(path) == textOf(generation(g)) ? g : -1;
}

std::set<std::string> namesIn(const std::string& directory)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

bool isTemporaryOfParams(const std::string& name)
{
    return name.rfind(".params.tmp-", 0) == 0;
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A child process made by fork that runs body and ends; killed and reaped
// on every way out of the test. body gets a function that tells the parent
// it is ready (for a writer: its first write is done), so that a kill can
// be aimed at the writes rather than at the start of the child. The parent
// must have no other threads at the fork.
class ForkedChild {
public:
    explicit ForkedChild(const std::function<void(const std::function<void()>& ready)>& body)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        FileDescriptor readEnd(fds[0]);
        FileDescriptor writeEnd(fds[1]);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            readEnd.close();
            // Never outlive a test that died without killing us.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(120);
            body([&writeEnd] {
                if (writeEnd.valid()) {
                    const char byte = 'r';
                    (void)!::write(writeEnd.get(), &byte, 1);
                    writeEnd.close();
                }
            });
            ::_exit(0);
        }
        if (pid_ > 0)
            ready_ = std::move(readEnd);
    }
    ~ForkedChild() { killAndReap(); }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // True once the child has said it is ready; false when it ended first
    // or did not say so within timeout.
    bool waitReady(std::chrono::milliseconds timeout)
    {
        struct pollfd p = {ready_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return false;
        char byte = 0;
        return ::read(ready_.get(), &byte, 1) == 1;
    }

    // The wait status once the child has ended by itself, or nothing
    // when it still runs after timeout.
    std::optional<int> waitEnded(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (!reaped_) {
            const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
            if (done == pid_) {
                reaped_ = true;
                break;
            }
            if (done < 0 || Clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
        return status_;
    }

    // SIGKILL, then the wait status; once reaped, its pid may be reused.
    int killAndReap()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    FileDescriptor ready_;
};

// A writer that calls write again and again, after telling the parent its
// first call is done; it ends by itself only when nobody killed it in time.
void writeUntilKilled(const std::function<void()>& write, const std::function<void()>& ready)
{
    const auto deadline = Clock::now() + kChildTimeout;
    write();
    ready();
    while (Clock::now() < deadline)
        write();
}

// A fraction of a second in a plain build; four sanitized copies sharing
// two CPUs took some 25 s.
constexpr int kKills = 200;
constexpr auto kKillTimeLimit = 120s;

// Starts writers one after another and kills each a random 0 to 2 ms after
// its first write, kKills times or until the time limit; after each kill
// and reaping, check judges what the writer left, given its pid. The
// number of kills done.
int killWritersAtRandomMoments(const std::function<void()>& write, const std::function<void(pid_t)>& check)
{
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pause(0, 2000);
    const auto deadline = Clock::now() + kKillTimeLimit;
    int kills = 0;
    while (kills < kKills && Clock::now() < deadline) {
        SCOPED_TRACE("kill " + std::to_string(kills + 1));
        ForkedChild writer([&](const std::function<void()>& ready) { writeUntilKilled(write, ready); });
        if (!writer.started()) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return kills;
        }
        if (!writer.waitReady(kChildTimeout)) {
            ADD_FAILURE() << "the writer never finished its first write";
            return kills;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        const int status = writer.killAndReap();
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
            ADD_FAILURE() << "the writer was not writing when killed: wait status " << status;
            return kills;
        }
        ++kills;
        check(writer.pid());
        if (::testing::Test::HasFailure())
            return kills;
    }
    if (kills < kKills)
        ADD_FAILURE() << "only " << kills << " kills within the time limit";
    return kills;
}

TEST(WriterKilled, IncFileLeavesAWholeLineAndTheCounterGoesOn)
{
    TempDir dir;
    const std::string path = dir.file("inc");
    long long before = incFile(path);
    ASSERT_EQ(before, 1);

    const int kills = killWritersAtRandomMoments([&] { incFile(path); }, [&](pid_t writer) {
        const std::string content = ReadWholeFile(path);
        long long counter = 0;
        pid_t owner = 0;
        ASSERT_TRUE(parseCounterLine(content, counter, owner)) << "file: \"" << content << "\"";
        EXPECT_EQ(owner, writer) << content;
        // The writer finished a write before the kill.
        EXPECT_GT(counter, before) << content;
        // Between the write and the cut the old line's tail may follow;
        // the watchdog reads the first line alone.
        long long seen = 0;
        long seenPid = 0;
        EXPECT_EQ(watchdogReads(path, seen, seenPid), 1) << content;
        EXPECT_EQ(seen, counter) << content;
        EXPECT_EQ(seenPid, writer) << content;

        // The next writer goes on from the counter the dead one left.
        EXPECT_EQ(incFile(path), counter + 1) << content;
        EXPECT_EQ(ReadWholeFile(path), counterLine(counter + 1, getpid())) << content;
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"inc"});
        before = counter + 1;
    });
    std::printf("%d kills\n", kills);
}

// A program's first call creates the file; a kill there must not leave an
// empty one, which the watchdog would take for no counter at all.
TEST(WriterKilled, IncFileCreatesNoEmptyFile)
{
    TempDir dir;
    const std::string path = dir.file("inc");
    int absent = 0;
    const int kills = killWritersAtRandomMoments(
        [&] {
            ::unlink(path.c_str());
            incFile(path);
        },
        [&](pid_t writer) {
            const std::set<std::string> names = namesIn(dir.path());
            if (names.empty()) {
                ++absent;
                return;
            }
            EXPECT_EQ(names, std::set<std::string>{"inc"});
            EXPECT_EQ(ReadWholeFile(path), counterLine(1, writer));
        });
    std::printf("%d kills, %d between the removal and the creation\n", kills, absent);
}

TEST(WriterKilled, ParamUlozLeavesAWholeGenerationAndAtMostOneTemporary)
{
    TempDir dir;
    const std::string path = dir.file("params");
    long before = 1;
    ParamMap first = generation(before);
    ParamUloz(path, first);
    ASSERT_EQ(generationIn(path), before);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    int leftBehind = 0;
    // Each writer starts at the generation after the last one seen, so
    // that the generations in the file only ever go up.
    long next = before + 1;
    const int kills = killWritersAtRandomMoments(
        [&] {
            ParamMap map = generation(next++);
            ParamUloz(path, map);
        },
        [&](pid_t writer) {
            const long found = generationIn(path);
            ASSERT_GE(found, 0) << "file: \"" << ReadWholeFile(path) << "\"";
            EXPECT_GT(found, before);
            EXPECT_EQ(modeOf(path), 0640u);
            std::set<std::string> names = namesIn(dir.path());
            names.erase("params");
            EXPECT_LE(names.size(), 1u);
            // The dead writer's own, not one of an earlier writer's.
            for (const std::string& name : names)
                EXPECT_EQ(name.rfind(".params.tmp-" + std::to_string(writer) + "-", 0), 0u) << name;
            leftBehind += static_cast<int>(names.size());

            // The next call removes what the dead writer left.
            ParamMap map = generation(found + 1);
            ParamUloz(path, map);
            EXPECT_EQ(generationIn(path), found + 1);
            EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"params"});
            before = found + 1;
            next = before + 1;
        });
    std::printf("%d kills, %d left a temporary file\n", kills, leftBehind);
}

// ---- A kill just before a chosen system call ----

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned kAuditArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr unsigned kAuditArch = AUDIT_ARCH_I386;
#else
constexpr unsigned kAuditArch = 0;
#endif

#ifndef SECCOMP_RET_KILL_PROCESS
#define SECCOMP_RET_KILL_PROCESS SECCOMP_RET_KILL
#endif

enum class Call { pwrite, ftruncate, linkat, write, fchmod, fsync, rename };

// The system call numbers the C library may use for call on this machine.
std::vector<long> numbersOf(Call call)
{
    switch (call) {
    case Call::pwrite:
        return {SYS_pwrite64};
    case Call::ftruncate:
#ifdef SYS_ftruncate64
        return {SYS_ftruncate, SYS_ftruncate64};
#else
        return {SYS_ftruncate};
#endif
    case Call::linkat:
        return {SYS_linkat};
    case Call::write:
        return {SYS_write};
    case Call::fchmod:
        return {SYS_fchmod};
    case Call::fsync:
        return {SYS_fsync};
    case Call::rename: {
        std::vector<long> numbers;
#ifdef SYS_renameat
        numbers.push_back(SYS_renameat);
#endif
#ifdef SYS_rename
        numbers.push_back(SYS_rename);
#endif
#ifdef SYS_renameat2
        numbers.push_back(SYS_renameat2);
#endif
        return numbers;
    }
    }
    return {};
}

constexpr int kNoSeccomp = 77;

// Makes the kernel kill the calling process the moment it makes call,
// before the call does anything: what a kill at that moment leaves. False
// where no filter can be installed (qemu's user emulation refuses them).
bool dieAt(Call call)
{
    if (kAuditArch == 0)
        return false;
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (long number : numbersOf(call)) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    struct sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    // No core file of the deliberate death.
    struct rlimit noCore = {0, 0};
    return ::setrlimit(RLIMIT_CORE, &noCore) == 0 && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0
        && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Runs write in a child that dies at call. False with the reason (or a
// skip) when the child did not die there.
::testing::AssertionResult killedAt(Call call, const std::function<void()>& write, bool& noSeccomp)
{
    noSeccomp = false;
    ForkedChild child([&](const std::function<void()>&) {
        if (!dieAt(call))
            ::_exit(kNoSeccomp);
        write();
    });
    if (!child.started())
        return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    const std::optional<int> status = child.waitEnded(kChildTimeout);
    if (!status)
        return ::testing::AssertionFailure() << "the writer did not end";
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == kNoSeccomp) {
        noSeccomp = true;
        return ::testing::AssertionSuccess();
    }
    if (!WIFSIGNALED(*status) || WTERMSIG(*status) != SIGSYS)
        return ::testing::AssertionFailure() << "the writer never made that call: wait status " << *status;
    return ::testing::AssertionSuccess();
}

const char* const kNoSeccompMessage = "seccomp filters cannot be installed here (qemu's user emulation?)";

TEST(WriterKilledAtACall, IncFileLeavesTheOldLineOrTheNewOne)
{
    // A pid wider than any the test can have: the new line is shorter than
    // this one, so the cut has something to do.
    const std::string wide = "99;2147483647\n";
    enum class Left { oldLine, newLineAndTail, nothing };
    struct Case {
        const char* what;
        bool existing;
        Call call;
        Left left;
    };
    const Case cases[] = {
        {"before the line is written", true, Call::pwrite, Left::oldLine},
        {"between the write and the cut", true, Call::ftruncate, Left::newLineAndTail},
        {"before a new file's line is written", false, Call::pwrite, Left::nothing},
        {"before a new file is linked into place", false, Call::linkat, Left::nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("inc");
        if (c.existing)
            WriteWholeFile(path, wide);

        bool noSeccomp = false;
        ASSERT_TRUE(killedAt(c.call, [&] { incFile(path); }, noSeccomp));
        if (noSeccomp)
            GTEST_SKIP() << kNoSeccompMessage;

        long long counter = 0;
        long pid = 0;
        const std::string content = ReadWholeFile(path);
        switch (c.left) {
        case Left::oldLine:
            EXPECT_EQ(content, wide);
            EXPECT_EQ(watchdogReads(path, counter, pid), 1);
            EXPECT_EQ(counter, 99);
            break;
        case Left::newLineAndTail: {
            long long written = 0;
            pid_t writer = 0;
            ASSERT_TRUE(parseCounterLine(content, written, writer)) << content;
            const std::string line = counterLine(100, writer);
            ASSERT_EQ(written, 100) << content;
            ASSERT_LT(line.size(), wide.size());
            EXPECT_EQ(content, line + wide.substr(line.size()));
            // Both readers stop at the first line end.
            EXPECT_EQ(watchdogReads(path, counter, pid), 1);
            EXPECT_EQ(counter, 100);
            EXPECT_EQ(pid, writer);
            break;
        }
        case Left::nothing:
            EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{});
            break;
        }
        const long long next = c.left == Left::nothing ? 1 : c.left == Left::oldLine ? 100 : 101;
        EXPECT_EQ(incFile(path), next);
        EXPECT_EQ(ReadWholeFile(path), counterLine(next, getpid()));
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"inc"});
    }
}

TEST(WriterKilledAtACall, ParamUlozLeavesTheOldGenerationAndOneTemporary)
{
    const Call calls[] = {Call::fchmod, Call::write, Call::fsync, Call::rename};
    for (Call call : calls) {
        SCOPED_TRACE("killed before call " + std::to_string(static_cast<int>(call)));
        TempDir dir;
        const std::string path = dir.file("params");
        ParamMap old = generation(1);
        ParamUloz(path, old);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

        bool noSeccomp = false;
        ASSERT_TRUE(killedAt(call, [&] {
            ParamMap map = generation(2);
            ParamUloz(path, map);
        }, noSeccomp));
        if (noSeccomp)
            GTEST_SKIP() << kNoSeccompMessage;

        EXPECT_EQ(generationIn(path), 1);
        EXPECT_EQ(modeOf(path), 0640u);
        std::set<std::string> names = namesIn(dir.path());
        names.erase("params");
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(isTemporaryOfParams(*names.begin())) << *names.begin();

        ParamMap map = generation(3);
        ParamUloz(path, map);
        EXPECT_EQ(generationIn(path), 3);
        EXPECT_EQ(modeOf(path), 0640u);
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"params"});
    }
}

// Only the temporaries of the same target whose writer is gone are
// removed; anything that may be a live write, or is not one of ours, stays.
TEST(ParamUlozTemporaries, OnlyThoseOfDeadWritersOfTheSameFileAreRemoved)
{
    ForkedChild gone([](const std::function<void()>&) {});
    ASSERT_TRUE(gone.started());
    ASSERT_TRUE(gone.waitEnded(kChildTimeout).has_value());
    ForkedChild alive([](const std::function<void()>& ready) {
        ready();
        ::pause();
    });
    ASSERT_TRUE(alive.started());
    ASSERT_TRUE(alive.waitReady(kChildTimeout));

    const std::string dead = std::to_string(gone.pid());
    const std::string live = std::to_string(alive.pid());
    const std::string self = std::to_string(getpid());
    struct Case {
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {".params.tmp-" + dead + "-aB3xYz", true},
        {".params.tmp-" + live + "-aB3xYz", false},
        // Another thread of this process may be writing it.
        {".params.tmp-" + self + "-aB3xYz", false},
        {".other.tmp-" + dead + "-aB3xYz", false},
        {".params.tmp-" + dead + "-aB3xYz7", false},
        {".params.tmp-" + dead + "-aB3", false},
        {".params.tmp-0" + dead + "-aB3xYz", false},
        {".params.tmpaB3xYz", false},
        {"params.tmp-" + dead + "-aB3xYz", false},
    };
    TempDir dir;
    std::set<std::string> expected = {"params"};
    for (const Case& c : cases) {
        dir.write(c.name, "stale\n");
        if (!c.removed)
            expected.insert(c.name);
    }
    ParamMap map = generation(5);
    ParamUloz(dir.file("params"), map);
    EXPECT_EQ(generationIn(dir.file("params")), 5);
    EXPECT_EQ(namesIn(dir.path()), expected);
}

// ---- A full disk ----

// A tmpfs of its own on a directory, so that filling it hits nobody else;
// unmounted on every way out of the test.
class SmallTmpfs {
public:
    SmallTmpfs() = default;
    ~SmallTmpfs()
    {
        if (path_.empty())
            return;
        if (::umount2(path_.c_str(), 0) != 0 && ::umount2(path_.c_str(), MNT_DETACH) != 0)
            std::fprintf(stderr, "cannot unmount %s: %s\n", path_.c_str(), std::strerror(errno));
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    // 0, or the errno of mount(2).
    int mount(const std::string& directory, const std::string& options)
    {
        if (::mount("tmpfs", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return errno;
        path_ = directory;
        return 0;
    }

private:
    std::string path_;
};

// Takes every block that comes free on the file system, as a busy log
// writer beside the program does: a writer that frees its file's blocks
// before it has written the new content loses them to this one.
class SpaceTaker {
public:
    explicit SpaceTaker(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd_.valid())
            thread_ = std::thread([this] { run(); });
    }
    ~SpaceTaker()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    SpaceTaker(const SpaceTaker&) = delete;
    SpaceTaker& operator=(const SpaceTaker&) = delete;

    bool running() const { return thread_.joinable(); }
    long taken() const { return taken_; }

private:
    void run()
    {
        // A byte at the start of each further page takes a page of the
        // tmpfs.
        off_t offset = 0;
        while (!stop_) {
            if (::pwrite(fd_.get(), "x", 1, offset) == 1) {
                offset += 4096;
                ++taken_;
            } else {
                std::this_thread::yield();
            }
        }
    }

    FileDescriptor fd_;
    std::atomic<bool> stop_{false};
    std::atomic<long> taken_{0};
    std::thread thread_;
};

TEST(WritersOnAFullDisk, TheOldContentSurvivesEveryFailedWrite)
{
    TempDir dir;
    const std::string disk = dir.file("small");
    ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
    SmallTmpfs tmpfs;
    const int mounted = tmpfs.mount(disk, "size=256k,mode=0755");
    if (mounted == EPERM || mounted == EACCES)
        GTEST_SKIP() << "mounting a tmpfs on " << disk
                     << " is not allowed here (it needs root outside a container): " << std::strerror(mounted);
    ASSERT_EQ(mounted, 0) << "mount tmpfs on " << disk << ": " << std::strerror(mounted);

    const std::string inc = disk + "/inc";
    const std::string fresh = disk + "/fresh";
    const std::string params = disk + "/params";
    long long counter = incFile(inc);
    ASSERT_EQ(counter, 1);
    long g = 1;
    ParamMap first = generation(g);
    ParamUloz(params, first);
    ASSERT_EQ(generationIn(params), g);

    {
        FileDescriptor filler(::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(filler.valid()) << std::strerror(errno);
        const std::string block(4096, 'f');
        int error = 0;
        // The bound only keeps a tmpfs that ignored its size from filling
        // the machine.
        for (int blocks = 0; blocks < 16384 && error == 0; ++blocks)
            if (!WriteAll(filler.get(), block))
                error = errno;
        ASSERT_EQ(error, ENOSPC) << std::strerror(error);
    }
    SpaceTaker taker(disk + "/taker");
    ASSERT_TRUE(taker.running()) << std::strerror(errno);
    const std::set<std::string> files = {"inc", "params", "filler", "taker"};

    int counterFailures = 0, freshFailures = 0, paramFailures = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));

        testing::internal::CaptureStderr();
        const long long result = incFile(inc);
        std::string errors = testing::internal::GetCapturedStderr();
        if (result == counter + 1) {
            counter = result;
        } else {
            ++counterFailures;
            EXPECT_EQ(result, counter);
            EXPECT_NE(errors.find(inc), std::string::npos) << errors;
        }
        ASSERT_EQ(ReadWholeFile(inc), counterLine(counter, getpid()));

        testing::internal::CaptureStderr();
        const int created = incFile(fresh);
        errors = testing::internal::GetCapturedStderr();
        if (created == 0) {
            ++freshFailures;
            EXPECT_EQ(errors, fresh + ": " + std::strerror(ENOSPC) + "\n");
            EXPECT_FALSE(std::filesystem::exists(fresh));
        } else {
            EXPECT_EQ(created, 1);
            EXPECT_EQ(ReadWholeFile(fresh), counterLine(1, getpid()));
            ::unlink(fresh.c_str());
        }

        ParamMap map = generation(g + 1);
        ParamUloz(params, map);
        const long found = generationIn(params);
        if (found == g + 1) {
            g = found;
        } else {
            ++paramFailures;
            ASSERT_EQ(found, g) << "file: \"" << ReadWholeFile(params) << "\"";
        }
        ASSERT_EQ(namesIn(disk), files);
    }
    // Not one failure would mean the disk was never full, and the test
    // proved nothing.
    EXPECT_GT(freshFailures, 0);
    EXPECT_GT(paramFailures, 0);
    std::printf("300 rounds: %d counter writes failed, %d creations failed, %d parameter writes failed; "
                "%ld pages taken by the competing writer\n",
                counterFailures, freshFailures, paramFailures, taker.taken());
}

} // namespace

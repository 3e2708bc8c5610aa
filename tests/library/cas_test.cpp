// Tests of the time, sleep and wait helpers.
// Real sleeps are short and checked with generous slack: a loaded machine
// only ever makes them longer, so lower bounds are firm and upper bounds
// are far from the value a wrong implementation would give.
#include "generalfce.h"
#include "cas_internal.h"
#include "proc_stat.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

timeval tv(long long seconds, long long micros)
{
    timeval t{};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_usec = static_cast<suseconds_t>(micros);
    return t;
}

timeval nowPlus(long long micros)
{
    timeval t{};
    gettimeofday(&t, nullptr);
    long long total = static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec + micros;
    return tv(total / 1000000, total % 1000000);
}

void setFlag(bool& flag)
{
    std::atomic_ref<bool>(flag).store(true);
}

// Sets the flag from another thread at the moment when. The caller takes
// when from a clock read before the thread exists, so a thread that gets
// going late can set the flag later, never sooner, than the test counts on.
std::thread setFlagAt(bool& flag, Clock::time_point when)
{
    return std::thread([&flag, when] {
        std::this_thread::sleep_until(when);
        setFlag(flag);
    });
}

// Sets TZ for one test and puts the previous value back afterwards.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_)
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone()
    {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

const char* const kCet = "CET-1CEST,M3.5.0,M10.5.0/3";

// ---- Arithmetic and comparisons ----

struct ArithmeticCase {
    timeval a, b;
    timeval result;
    int sign;
};

template <size_t N>
void ExpectArithmetic(int (*operation)(timeval*, timeval*, timeval*), const char* op,
                      const ArithmeticCase (&cases)[N])
{
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.tv_sec << "," << c.a.tv_usec << op << c.b.tv_sec << ","
                                        << c.b.tv_usec);
        timeval a = c.a, b = c.b, r = tv(99, 99);
        EXPECT_EQ(operation(&r, &a, &b), c.sign);
        EXPECT_EQ(r.tv_sec, c.result.tv_sec);
        EXPECT_EQ(r.tv_usec, c.result.tv_usec);
    }
}

TEST(CasTimeval, MinusTable)
{
    const ArithmeticCase cases[] = {
        {tv(5, 200000), tv(3, 900000), tv(1, 300000), 0},
        {tv(3, 900000), tv(5, 200000), tv(1, 300000), 1},
        {tv(7, 5), tv(7, 5), tv(0, 0), 0},
        {tv(0, 0), tv(0, 1), tv(0, 1), 1},
        {tv(10, 0), tv(0, 1), tv(9, 999999), 0},
        // Unnormalised inputs count at their total: (1, -1) is 999999 us,
        // (0, 2500000) is 2.5 s.
        {tv(1, -1), tv(0, 0), tv(0, 999999), 0},
        {tv(0, 2500000), tv(1, 0), tv(1, 500000), 0},
        {tv(-2, 0), tv(1, 0), tv(3, 0), 1},
        {tv(2000000000, 999999), tv(-2000000000, 0), tv(4000000000LL, 999999), 0},
    };
    ExpectArithmetic(TimevalMinus, " - ", cases);
}

TEST(CasTimeval, AddTable)
{
    const ArithmeticCase cases[] = {
        {tv(1, 600000), tv(2, 500000), tv(4, 100000), 0},
        {tv(0, 0), tv(0, 0), tv(0, 0), 0},
        {tv(-5, 0), tv(2, 250000), tv(2, 750000), 1},
        {tv(-1, 0), tv(1, 0), tv(0, 0), 0},
        {tv(0, -1), tv(0, 0), tv(0, 1), 1},
        {tv(0, 999999), tv(0, 1), tv(1, 0), 0},
        {tv(3, 2000000), tv(0, 0), tv(5, 0), 0},
    };
    ExpectArithmetic(TimevalAdd, " + ", cases);
}

TEST(CasTimeval, ResultMayBeAnInput)
{
    timeval a = tv(5, 200000), b = tv(3, 900000);
    EXPECT_EQ(TimevalMinus(&a, &a, &b), 0);
    EXPECT_EQ(a.tv_sec, 1);
    EXPECT_EQ(a.tv_usec, 300000);

    a = tv(5, 200000);
    EXPECT_EQ(TimevalMinus(&b, &a, &b), 0);
    EXPECT_EQ(b.tv_sec, 1);
    EXPECT_EQ(b.tv_usec, 300000);

    a = tv(1, 700000);
    EXPECT_EQ(TimevalAdd(&a, &a, &a), 0);
    EXPECT_EQ(a.tv_sec, 3);
    EXPECT_EQ(a.tv_usec, 400000);
}

TEST(CasTimeval, MensiAndVetsiRovnoTable)
{
    struct Case {
        timeval a, b;
        bool less;
    };
    const Case cases[] = {
        {tv(3, 900000), tv(5, 200000), true},
        {tv(5, 200000), tv(3, 900000), false},
        {tv(4, 4), tv(4, 4), false},
        {tv(4, 4), tv(4, 5), true},
        {tv(1, 0), tv(0, 1000000), false}, // equal totals
        {tv(-1, 0), tv(0, 0), true},
        {tv(0, -1), tv(0, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.tv_sec << "," << c.a.tv_usec << " vs " << c.b.tv_sec << ","
                                        << c.b.tv_usec);
        timeval a = c.a, b = c.b;
        EXPECT_EQ(TimevalMensi(&a, &b), c.less);
        EXPECT_EQ(TimevalVetsiRovno(&a, &b), !c.less);
        timeval ignored{};
        EXPECT_EQ(TimevalMensi(&a, &b), TimevalMinus(&ignored, &a, &b) == 1);
    }
}

TEST(CasTimeval, TmOutTable)
{
    struct Case {
        timeval a, b;
        long long ms;
        bool out;
    };
    const Case cases[] = {
        {tv(10, 500000), tv(9, 0), 1500, false},  // exactly 1500 ms
        {tv(10, 500001), tv(9, 0), 1500, true},   // one microsecond more
        {tv(9, 0), tv(10, 500001), 1500, true},   // either direction
        {tv(9, 0), tv(10, 500000), 1500, false},
        {tv(12, 0), tv(9, 0), 2999, true},        // q < seconds
        {tv(12, 0), tv(9, 0), 3000, false},
        {tv(12, 0), tv(9, 0), 4000, false},       // q > seconds
        {tv(5, 0), tv(5, 0), 0, false},
        {tv(5, 1), tv(5, 0), 0, true},
        {tv(5, 0), tv(5, 0), -1, true},           // a negative ms is always out
        {tv(5, 0), tv(5, 0), -1500, true},
        {tv(0, 0), tv(3000000, 0), 3000000000LL, false}, // beyond 32 bits
        {tv(0, 0), tv(3000000, 1), 3000000000LL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.tv_sec << "," << c.a.tv_usec << " vs " << c.b.tv_sec << ","
                                        << c.b.tv_usec << " ms " << c.ms);
        timeval a = c.a, b = c.b;
        EXPECT_EQ(TimevalTmOut(&a, &b, c.ms), c.out);
    }
}

// ---- Elapsed time ----
// Each "false" case has at least half a second of margin before it could
// turn true.

TEST(CasUplynul, SecondsAndMilliseconds)
{
    EXPECT_TRUE(UplynulTimeoutOd(nowPlus(-1600000), 0, 1500));
    EXPECT_FALSE(UplynulTimeoutOd(nowPlus(-1000000), 0, 1500));
    // Milliseconds above 999 count in full: 5 s + 6000 ms is 11 s.
    EXPECT_FALSE(UplynulTimeoutOd(nowPlus(-10000000), 5, 6000));
    EXPECT_TRUE(UplynulTimeoutOd(nowPlus(-10000000), 5, 4000));
    // A since in the future counts by its distance too.
    EXPECT_TRUE(UplynulTimeoutOd(nowPlus(10000000), 5, 0));
    EXPECT_FALSE(UplynulTimeoutOd(nowPlus(10000000), 20, 0));
}

TEST(CasUplynul, Timeval)
{
    EXPECT_TRUE(UplynulTimeoutOd(nowPlus(-2000000), tv(1, 500000)));
    EXPECT_FALSE(UplynulTimeoutOd(nowPlus(-2000000), tv(3, 0)));
    EXPECT_TRUE(UplynulTimeoutOd(nowPlus(-600000), tv(0, 100000)));
}

// ---- Time stamps ----

using AtFormat = int (*)(char*, int, time_t);

struct StampCase {
    const char* name;
    AtFormat format;
    time_t when;
    const char* zone;
    const char* text;
};

TEST(CasStamp, FixedTimesTable)
{
    const StampCase cases[] = {
        {"TiskTed", cas_internal::tiskTedAt, 1706745599, "UTC", "20240131_235959"},
        {"TiskTed", cas_internal::tiskTedAt, 1706741999, kCet, "20240131_235959"},
        {"TiskTed", cas_internal::tiskTedAt, 1719828000, kCet, "20240701_120000"}, // summer time
        {"TiskTed2", cas_internal::tiskTed2At, 1706745599, "UTC", "31.01.2024 23:59:59"},
        {"TiskTed3", cas_internal::tiskTed3At, 1706745599, "UTC", "31.01.2024 23:59:59: "},
        {"TiskRokTyden", cas_internal::tiskRokTydenAt, 1706745599, "UTC", "2024_05"},
        // The calendar year with the ISO week of the other year.
        {"TiskRokTyden", cas_internal::tiskRokTydenAt, 1609459200, "UTC", "2021_53"},
        {"TiskRokTyden", cas_internal::tiskRokTydenAt, 1735603200, "UTC", "2024_01"},
        // 23:30 UTC on 31 December 2020 is already 2021 in CET.
        {"TiskRokTyden", cas_internal::tiskRokTydenAt, 1609457400, "UTC", "2020_53"},
        {"TiskRokTyden", cas_internal::tiskRokTydenAt, 1609457400, kCet, "2021_53"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " at " << c.when << " in " << c.zone);
        TimeZone zone(c.zone);
        char buf[100];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(c.format(buf, sizeof buf, c.when), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(CasStamp, TooSmallBufferGivesZero)
{
    TimeZone zone("UTC");
    char buf[32];
    // "20240131_235959" is 15 characters and needs 16 bytes.
    EXPECT_EQ(cas_internal::tiskTedAt(buf, 15, 1706745599), 0);
    EXPECT_EQ(cas_internal::tiskTedAt(buf, 16, 1706745599), 15);
    EXPECT_STREQ(buf, "20240131_235959");
    EXPECT_EQ(cas_internal::tiskTed3At(buf, 21, 1706745599), 0);
    EXPECT_EQ(cas_internal::tiskTed3At(buf, 22, 1706745599), 21);
    EXPECT_EQ(cas_internal::tiskTed2At(buf, 0, 1706745599), 0);
    EXPECT_EQ(TiskTed(buf, 0), 0);
    EXPECT_EQ(TiskTed(buf, -5), 0);
}

// The forms of now: their shape, and the same text as the fixed-time form
// of a moment around the call.
TEST(CasStamp, NowFormsTable)
{
    struct Case {
        const char* name;
        int (*bufForm)(char*, int);
        std::string (*stringForm)();
        AtFormat at;
        const char* shape;
    };
    const Case cases[] = {
        {"TiskTed", TiskTed, TiskTed, cas_internal::tiskTedAt, R"(\d{8}_\d{6})"},
        {"TiskRokTyden", TiskRokTyden, TiskRokTyden, cas_internal::tiskRokTydenAt, R"(\d{4}_\d{2})"},
        {"TiskTed2", TiskTed2, TiskTed2, cas_internal::tiskTed2At, R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2})"},
        {"TiskTed3", TiskTed3, TiskTed3, cas_internal::tiskTed3At, R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}: )"},
    };
    TimeZone zone(kCet);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::regex shape(c.shape);
        char buf[100];
        time_t before = time(nullptr);
        int count = c.bufForm(buf, sizeof buf);
        std::string text = c.stringForm();
        time_t after = time(nullptr);
        EXPECT_EQ(count, static_cast<int>(std::strlen(buf)));
        EXPECT_TRUE(std::regex_match(std::string(buf), shape)) << buf;
        EXPECT_TRUE(std::regex_match(text, shape)) << text;
        std::vector<std::string> allowed;
        for (time_t t = before; t <= after; ++t) {
            char expected[100];
            c.at(expected, sizeof expected, t);
            allowed.push_back(expected);
        }
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), text), allowed.end()) << text;
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), std::string(buf)), allowed.end()) << buf;
    }
}

TEST(CasStamp, TiskTedMilisecOfTimevalTable)
{
    struct Case {
        timeval t;
        const char* zone;
        const char* text;
    };
    const Case cases[] = {
        {tv(125, 250000), kCet, "02:05,250"},
        {tv(125, 250000), "UTC", "02:05,250"},
        {tv(3599, 999999), kCet, "59:59,999"},
        {tv(0, 7000), "UTC", "00:00,7"},           // no leading zeros
        {tv(3600, 7000), "UTC", "01.01.1970 01:00:00,7"},
        {tv(3600, 0), kCet, "01.01.1970 02:00:00,0"},
        {tv(1706745599, 42999), "UTC", "31.01.2024 23:59:59,42"},
        {tv(1706741999, 999), kCet, "31.01.2024 23:59:59,0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t.tv_sec << "," << c.t.tv_usec << " in " << c.zone);
        TimeZone zone(c.zone);
        EXPECT_EQ(TiskTedMilisec(c.t), c.text);
    }
}

TEST(CasStamp, TiskTedMilisecOfTimevalThatCannotBeLocalTime)
{
    if (sizeof(time_t) < 8)
        GTEST_SKIP() << "every 32-bit time_t has a local time";
    TimeZone zone("UTC");
    // A year far beyond what tm_year holds: localtime_r fails.
    EXPECT_EQ(TiskTedMilisec(tv(static_cast<long long>(1) << 62, 5000)), "");
}

TEST(CasStamp, TiskTedMilisecOfNow)
{
    TimeZone zone(kCet);
    std::string text = TiskTedMilisec();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2},(0|[1-9]\d{0,2}))")))
        << text;
}

TEST(CasStamp, TedMilisec)
{
    TimeZone zone("UTC");
    tm out{};
    int ms = -1;
    // time() reads the coarse clock, which may still be a tick behind the
    // one the stamp comes from, so the bounds come from gettimeofday too.
    timeval before{};
    timeval after{};
    gettimeofday(&before, nullptr);
    tm* result = TedMilisec(&out, &ms);
    gettimeofday(&after, nullptr);
    ASSERT_EQ(result, &out);
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 999);
    time_t back = timegm(&out);
    EXPECT_GE(back, before.tv_sec);
    EXPECT_LE(back, after.tv_sec);
}

// ---- Sleeping ----

TEST(CasSleep, MySleepSleepsTheGivenTime)
{
    auto start = Clock::now();
    MySleep(0, 200000000);
    EXPECT_GE(secondsSince(start), 0.195);
    start = Clock::now();
    MySleep(0, 0);
    EXPECT_LT(secondsSince(start), 0.9);
}

// Delivers SIGUSR1 (with a handler that does nothing and no SA_RESTART) to
// one thread every 50 ms until destroyed, so that a sleep on that thread is
// cut short whenever it starts.
class SignalPelter {
public:
    explicit SignalPelter(pthread_t target)
    {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &old_);
        thread_ = std::thread([this, target] {
            while (!done_.load()) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~SignalPelter()
    {
        done_.store(true);
        thread_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }

private:
    struct sigaction old_ {};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(CasSleep, MySleepEndsEarlyOnASignal)
{
    auto start = Clock::now();
    {
        SignalPelter pelter(pthread_self());
        MySleep(10, 0);
    }
    EXPECT_LT(secondsSince(start), 8.0);
}

TEST(CasSleep, SleepSensitiveReturnsAtOnce)
{
    bool stop = false;
    auto start = Clock::now();
    SleepSensitive(0, &stop);
    SleepSensitive(-3, &stop);
    stop = true;
    SleepSensitive(5, &stop);
    EXPECT_LT(secondsSince(start), 0.9);
}

TEST(CasSleep, SleepSensitiveEndsAfterTheStepInWhichTheFlagIsSet)
{
    bool stop = false;
    auto start = Clock::now();
    // Half a second into the second step, as long as the first begins
    // within half a second of start.
    std::thread setter = setFlagAt(stop, start + std::chrono::milliseconds(1500));
    SleepSensitive(10, &stop);
    double elapsed = secondsSince(start);
    setter.join();
    EXPECT_GE(elapsed, 1.95); // the second whole step is slept out
    EXPECT_LT(elapsed, 8.0);  // far from all ten steps
}

TEST(CasSleep, SleepSensitiveRunsAllStepsWithoutTheFlag)
{
    auto start = Clock::now();
    SleepSensitive(1, nullptr);
    EXPECT_GE(secondsSince(start), 0.95);
}

TEST(CasSleep, SleepSensitiveCountsAStepCutShortBySignal)
{
    bool stop = false;
    auto start = Clock::now();
    {
        SignalPelter pelter(pthread_self());
        SleepSensitive(3, &stop);
    }
    // Three steps that all end at a signal take about 150 ms, not 3 s.
    EXPECT_LT(secondsSince(start), 2.5);
}

TEST(CasSleep, SleepSensitive2ReturnsAtOnceOnEitherFlag)
{
    bool off = false, on = true;
    auto start = Clock::now();
    SleepSensitive2(5, &on, &off);
    SleepSensitive2(5, &off, &on);
    SleepSensitive2(0, &off, &off);
    EXPECT_LT(secondsSince(start), 0.9);
}

TEST(CasSleep, SleepSensitive2EndsOnTheSecondFlagFromAnotherThread)
{
    bool stop1 = false, stop2 = false;
    auto start = Clock::now();
    // Inside the first step: the check before it has to come within half a
    // second of start.
    std::thread setter = setFlagAt(stop2, start + std::chrono::milliseconds(500));
    SleepSensitive2(10, &stop1, &stop2);
    double elapsed = secondsSince(start);
    setter.join();
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, 8.0);
}

// ---- Waiting on a condition variable ----

class CasWait : public testing::Test {
protected:
    void TearDown() override
    {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }

    // Under the mutex: the flag (unless only a wake-up), then a signal.
    std::thread signalAfter(int ms, bool setTheFlag)
    {
        return std::thread([this, ms, setTheFlag] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            pthread_mutex_lock(&mutex);
            if (setTheFlag)
                flag = true;
            pthread_cond_broadcast(&cond);
            pthread_mutex_unlock(&mutex);
        });
    }

    bool flag = false;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

TEST_F(CasWait, FlagAlreadyTrueReturnsZeroWithoutWaiting)
{
    flag = true;
    // With a time-out of nothing, a wait before the check would give 110.
    EXPECT_EQ(waitOnCondition(&flag, &cond, &mutex, 0, 0), 0);
    EXPECT_EQ(waitOnCondition(&flag, &cond, &mutex, 0), 0);
    // The mutex is free again.
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    pthread_mutex_unlock(&mutex);
}

TEST_F(CasWait, TimesOutWithoutASignal)
{
    auto start = Clock::now();
    EXPECT_EQ(waitOnCondition(&flag, &cond, &mutex, 0, 200), ETIMEDOUT);
    EXPECT_GE(secondsSince(start), 0.19);
    EXPECT_EQ(ETIMEDOUT, 110);

    EXPECT_EQ(waitOnCondition(&flag, &cond, &mutex, 0), ETIMEDOUT);
    start = Clock::now();
    EXPECT_EQ(waitOnCondition(&flag, &cond, &mutex, 1), ETIMEDOUT);
    EXPECT_GE(secondsSince(start), 0.95);
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    pthread_mutex_unlock(&mutex);
}

TEST_F(CasWait, WakeUpWithTheFlagFromAnotherThread)
{
    std::thread setter = signalAfter(100, true);
    auto start = Clock::now();
    EXPECT_EQ(waitOnCondition(&flag, &cond, &mutex, 30, 0), 0);
    EXPECT_LT(secondsSince(start), 20.0);
    setter.join();

    flag = false;
    setter = signalAfter(100, true);
    start = Clock::now();
    EXPECT_EQ(waitOnCondition(&flag, &cond, &mutex, 30), 0);
    EXPECT_LT(secondsSince(start), 20.0);
    setter.join();
}

TEST_F(CasWait, WakeUpWithoutTheFlagKeepsTheDeadline)
{
    std::thread waker = signalAfter(50, false);
    auto start = Clock::now();
    EXPECT_EQ(waitOnCondition(&flag, &cond, &mutex, 0, 400), ETIMEDOUT);
    EXPECT_GE(secondsSince(start), 0.39);
    waker.join();

    waker = signalAfter(50, false);
    start = Clock::now();
    EXPECT_EQ(waitOnCondition(&flag, &cond, &mutex, 1), ETIMEDOUT);
    EXPECT_GE(secondsSince(start), 0.95);
    waker.join();
}

TEST_F(CasWait, ALockErrorIsTheResult)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_destroy(&mutex);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    ASSERT_EQ(pthread_mutex_lock(&mutex), 0);
    // Locked by this thread already: the lock fails, nothing is waited.
    EXPECT_EQ(waitOnCondition(&flag, &cond, &mutex, 30, 0), EDEADLK);
    EXPECT_EQ(waitOnCondition(&flag, &cond, &mutex, 30), EDEADLK);
    pthread_mutex_unlock(&mutex);
}

// Scripted timed waits through the seam: each call takes the next result,
// may set the flag, and records the deadline it was given.
struct WaitScript {
    std::vector<int> results;
    std::vector<bool> setFlag;
    bool* flag = nullptr;
    std::vector<timespec> deadlines;
};
WaitScript script;

int scriptedWait(pthread_cond_t*, pthread_mutex_t*, const timespec* until)
{
    std::size_t call = script.deadlines.size();
    script.deadlines.push_back(*until);
    if (call >= script.results.size())
        return ETIMEDOUT; // more calls than scripted: ends any loop; the count fails the test
    if (call < script.setFlag.size() && script.setFlag[call])
        *script.flag = true;
    return script.results[call];
}

void runScript(std::vector<int> results, std::vector<bool> sets, bool* flag)
{
    script = WaitScript{};
    script.results = std::move(results);
    script.setFlag = std::move(sets);
    script.flag = flag;
}

TEST_F(CasWait, SecondsAndMillisecondsEndOnAFailingWait)
{
    runScript({EINVAL}, {}, &flag);
    EXPECT_EQ(cas_internal::waitOnConditionVia(scriptedWait, &flag, &cond, &mutex, 1, 0), EINVAL);
    EXPECT_EQ(script.deadlines.size(), 1u);
}

TEST_F(CasWait, WholeSecondsEndOnAFailingWait)
{
    runScript({EINVAL}, {}, &flag);
    EXPECT_EQ(cas_internal::waitOnConditionVia(scriptedWait, &flag, &cond, &mutex, 1), EINVAL);
    EXPECT_EQ(script.deadlines.size(), 1u);
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    pthread_mutex_unlock(&mutex);
}

TEST_F(CasWait, SpuriousWakeUpsWaitAgainUntilTheSameDeadline)
{
    runScript({0, 0, ETIMEDOUT}, {}, &flag);
    timeval before = nowPlus(0);
    EXPECT_EQ(cas_internal::waitOnConditionVia(scriptedWait, &flag, &cond, &mutex, 2, 1500), ETIMEDOUT);
    timeval after = nowPlus(0);
    ASSERT_EQ(script.deadlines.size(), 3u);
    for (const timespec& d : script.deadlines) {
        EXPECT_EQ(d.tv_sec, script.deadlines[0].tv_sec);
        EXPECT_EQ(d.tv_nsec, script.deadlines[0].tv_nsec);
    }
    // The deadline is 3.5 s after a moment within the call, in nanoseconds
    // of whole microseconds.
    long long deadlineUs = static_cast<long long>(script.deadlines[0].tv_sec) * 1000000 +
                           script.deadlines[0].tv_nsec / 1000;
    EXPECT_EQ(script.deadlines[0].tv_nsec % 1000, 0);
    EXPECT_GE(deadlineUs, static_cast<long long>(before.tv_sec) * 1000000 + before.tv_usec + 3500000);
    EXPECT_LE(deadlineUs, static_cast<long long>(after.tv_sec) * 1000000 + after.tv_usec + 3500000);

    runScript({0, 0, ETIMEDOUT}, {}, &flag);
    before = nowPlus(0);
    EXPECT_EQ(cas_internal::waitOnConditionVia(scriptedWait, &flag, &cond, &mutex, 4), ETIMEDOUT);
    after = nowPlus(0);
    ASSERT_EQ(script.deadlines.size(), 3u);
    for (const timespec& d : script.deadlines) {
        EXPECT_EQ(d.tv_sec, script.deadlines[0].tv_sec);
        EXPECT_EQ(d.tv_nsec, script.deadlines[0].tv_nsec);
    }
    EXPECT_GE(script.deadlines[0].tv_sec, before.tv_sec + 4);
    EXPECT_LE(script.deadlines[0].tv_sec, after.tv_sec + 4);
}

TEST_F(CasWait, FlagSetDuringTheWaitTable)
{
    struct Case {
        int waitResult;
        int fiveArgs;  // seconds and milliseconds: the flag is checked at the top
        int fourArgs;  // whole seconds: the wait's own result
    };
    const Case cases[] = {
        {0, 0, 0},
        {ETIMEDOUT, ETIMEDOUT, ETIMEDOUT}, // time-out and flag together
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitResult);
        flag = false;
        runScript({c.waitResult}, {true}, &flag);
        EXPECT_EQ(cas_internal::waitOnConditionVia(scriptedWait, &flag, &cond, &mutex, 5, 0), c.fiveArgs);
        EXPECT_EQ(script.deadlines.size(), 1u);

        flag = false;
        runScript({c.waitResult}, {true}, &flag);
        EXPECT_EQ(cas_internal::waitOnConditionVia(scriptedWait, &flag, &cond, &mutex, 5), c.fourArgs);
        EXPECT_EQ(script.deadlines.size(), 1u);
    }
}

// ---- Polling a flag ----

TEST(CasWaitSleep, FlagAlreadyTrueReturnsOneBeforeAnyStep)
{
    bool flag = true;
    // With a time-out of nothing, one step would give 110.
    EXPECT_EQ(waitOnConditionSleep(&flag, 0, 0), 1);
}

TEST(CasWaitSleep, NoTimeOutGives110AfterOneStep)
{
    bool flag = false;
    auto start = Clock::now();
    EXPECT_EQ(waitOnConditionSleep(&flag, 0, 0), 110);
    EXPECT_GE(secondsSince(start), 0.049);
}

// The state letter of one of this process's threads ('R', 'S', ...).
char threadState(pid_t tid)
{
    const std::optional<ProcStat> stat = ReadProcStat(tid);
    return stat ? stat->state : '?';
}

TEST(CasWaitSleep, TimeOutAndFlagAtOneCheckGive110)
{
    bool flag = false;
    pid_t caller = gettid();
    std::atomic<bool> done{false};
    // Sets the flag once the caller sleeps, that is past its first check and
    // inside its first step; with a time-out of nothing both hold after it.
    std::thread setter([&] {
        while (!done.load() && threadState(caller) != 'S')
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        setFlag(flag);
    });
    EXPECT_EQ(waitOnConditionSleep(&flag, 0, 0), 110);
    done.store(true);
    setter.join();
}

TEST(CasWaitSleep, TimesOut)
{
    bool flag = false;
    auto start = Clock::now();
    EXPECT_EQ(waitOnConditionSleep(&flag, 0, 300), 110);
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.3);
    EXPECT_LT(elapsed, 5.0);
}

TEST(CasWaitSleep, SeesAFlagSetByAnotherThread)
{
    bool flag = false;
    auto start = Clock::now();
    std::thread setter = setFlagAt(flag, start + std::chrono::milliseconds(120));
    EXPECT_EQ(waitOnConditionSleep(&flag, 30, 0), 1);
    double elapsed = secondsSince(start);
    setter.join();
    EXPECT_GE(elapsed, 0.1);
    EXPECT_LT(elapsed, 20.0);
}

// ---- Uptime ----

int failingSysinfo(struct sysinfo*)
{
    errno = EFAULT;
    return -1;
}

int fixedSysinfo(struct sysinfo* info)
{
    info->uptime = 123456;
    return 0;
}

TEST(CasUptime, FromSysinfoOr36000)
{
    EXPECT_EQ(cas_internal::uptimeVia(failingSysinfo), 36000);
    EXPECT_EQ(cas_internal::uptimeVia(fixedSysinfo), 123456);
}

TEST(CasUptime, MatchesTheKernel)
{
    double proc = -1;
    std::ifstream("/proc/uptime") >> proc;
    long long uptime = getUptime();
    EXPECT_GT(uptime, 0);
    if (proc >= 0) {
        EXPECT_GE(uptime, static_cast<long long>(proc) - 2);
        EXPECT_LE(uptime, static_cast<long long>(proc) + 2);
    }
}

} // namespace

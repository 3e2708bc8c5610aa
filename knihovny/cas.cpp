// Time, sleep and wait helpers of the general library: sleeps,
// sleeps that a flag cuts short, condition waits with a time-out, timeval
// arithmetic, uptime and time stamps.
#include "generalfce.h"
#include "cas_internal.h"
#include "stop_flag.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

constexpr long long kMicro = 1000000;

long long totalMicros(const timeval& t)
{
    return static_cast<long long>(t.tv_sec) * kMicro + static_cast<long long>(t.tv_usec);
}

// Normalised timeval of a total in microseconds (negative totals keep the sign
// in both fields, which is only used as an input to the arithmetic below).
timeval fromMicros(long long total)
{
    timeval t{};
    t.tv_sec = static_cast<time_t>(total / kMicro);
    t.tv_usec = static_cast<suseconds_t>(total % kMicro);
    return t;
}

// |total| into result; 1 when total is negative.
int storeAbsolute(timeval* result, long long total)
{
    bool negative = total < 0;
    long long magnitude = negative ? -total : total;
    long long micros = magnitude % kMicro;
    result->tv_usec = static_cast<suseconds_t>(micros);
    result->tv_sec = static_cast<time_t>((magnitude - micros) / kMicro);
    return negative ? 1 : 0;
}

timeval now()
{
    timeval t{};
    gettimeofday(&t, nullptr);
    return t;
}

int formatAt(char* buf, int size, const char* format, time_t when)
{
    if (buf == nullptr || size <= 0)
        return 0;
    tm fields{};
    if (localtime_r(&when, &fields) == nullptr) {
        buf[0] = '\0';
        return 0;
    }
    return static_cast<int>(strftime(buf, static_cast<size_t>(size), format, &fields));
}

std::string formatNow(int (*format)(char*, int, time_t))
{
    char buf[100];
    if (format(buf, sizeof buf, time(nullptr)) == 0)
        return "";
    return buf;
}

// "text,ms" with the milliseconds as a plain %d. The texts here are at most
// 19 characters; the precision only bounds the output for the compiler.
std::string withMillis(const char* text, long milliseconds)
{
    char buf[100];
    std::snprintf(buf, sizeof buf, "%.80s,%d", text, static_cast<int>(milliseconds));
    return buf;
}

const char* const kTed = "%Y%m%d_%H%M%S";
const char* const kRokTyden = "%Y_%V";
const char* const kTed2 = "%d.%m.%Y %H:%M:%S";
const char* const kTed3 = "%d.%m.%Y %H:%M:%S: ";
const char* const kMinSec = "%M:%S";

} // namespace

// ---- Sleeping ----

void MySleep(long seconds, long nanoseconds)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = nanoseconds;
    nanosleep(&t, nullptr);
}

void SleepSensitive(int seconds, bool* stop)
{
    if (seconds <= 0 || StopRequested(stop))
        return;
    for (int step = 0; step < seconds; ++step) {
        sleep(1); // cut short by a signal, it still counts as a step
        if (StopRequested(stop))
            return;
    }
}

void SleepSensitive2(int seconds, bool* stop1, bool* stop2)
{
    if (seconds <= 0 || StopRequested(stop1) || StopRequested(stop2))
        return;
    for (int step = 0; step < seconds; ++step) {
        sleep(1);
        if (StopRequested(stop1) || StopRequested(stop2))
            return;
    }
}

// ---- Arithmetic and comparisons ----

int TimevalMinus(timeval* result, timeval* a, timeval* b)
{
    long long difference = totalMicros(*a) - totalMicros(*b);
    return storeAbsolute(result, difference);
}

int TimevalAdd(timeval* result, timeval* a, timeval* b)
{
    long long sum = totalMicros(*a) + totalMicros(*b);
    return storeAbsolute(result, sum);
}

bool TimevalMensi(timeval* a, timeval* b)
{
    timeval ignored{};
    return TimevalMinus(&ignored, a, b) == 1;
}

bool TimevalVetsiRovno(timeval* a, timeval* b)
{
    return !TimevalMensi(a, b);
}

bool TimevalTmOut(timeval* a, timeval* b, long long ms)
{
    timeval d{};
    TimevalMinus(&d, a, b);
    long long q = ms / 1000;
    long long r = ms % 1000;
    long long seconds = static_cast<long long>(d.tv_sec);
    if (q < seconds)
        return true;
    if (q == seconds)
        return r * 1000 < static_cast<long long>(d.tv_usec);
    return false;
}

bool UplynulTimeoutOd(timeval since, timeval timeout)
{
    timeval current = now();
    timeval d{};
    TimevalMinus(&d, &current, &since);
    return TimevalMensi(&timeout, &d);
}

bool UplynulTimeoutOd(timeval since, int seconds, int milliseconds)
{
    timeval timeout = fromMicros(static_cast<long long>(seconds) * kMicro + static_cast<long long>(milliseconds) * 1000);
    return UplynulTimeoutOd(since, timeout);
}

// ---- Time stamps ----

namespace cas_internal {

int tiskTedAt(char* buf, int size, time_t when) { return formatAt(buf, size, kTed, when); }
int tiskRokTydenAt(char* buf, int size, time_t when) { return formatAt(buf, size, kRokTyden, when); }
int tiskTed2At(char* buf, int size, time_t when) { return formatAt(buf, size, kTed2, when); }
int tiskTed3At(char* buf, int size, time_t when) { return formatAt(buf, size, kTed3, when); }

} // namespace cas_internal

int TiskTed(char* buf, int size) { return cas_internal::tiskTedAt(buf, size, time(nullptr)); }
std::string TiskTed() { return formatNow(cas_internal::tiskTedAt); }
int TiskRokTyden(char* buf, int size) { return cas_internal::tiskRokTydenAt(buf, size, time(nullptr)); }
std::string TiskRokTyden() { return formatNow(cas_internal::tiskRokTydenAt); }
int TiskTed2(char* buf, int size) { return cas_internal::tiskTed2At(buf, size, time(nullptr)); }
std::string TiskTed2() { return formatNow(cas_internal::tiskTed2At); }
int TiskTed3(char* buf, int size) { return cas_internal::tiskTed3At(buf, size, time(nullptr)); }
std::string TiskTed3() { return formatNow(cas_internal::tiskTed3At); }

tm* TedMilisec(tm* out, int* milliseconds)
{
    timeval t = now();
    time_t seconds = t.tv_sec;
    tm* result = localtime_r(&seconds, out);
    *milliseconds = static_cast<int>(t.tv_usec / 1000);
    return result;
}

std::string TiskTedMilisec()
{
    timeval t = now();
    char text[100];
    if (formatAt(text, sizeof text, kTed2, t.tv_sec) == 0)
        return "";
    return withMillis(text, static_cast<long>(t.tv_usec / 1000));
}

std::string TiskTedMilisec(timeval t)
{
    char text[100];
    const char* format = t.tv_sec < 3600 ? kMinSec : kTed2;
    if (formatAt(text, sizeof text, format, t.tv_sec) == 0)
        return "";
    return withMillis(text, static_cast<long>(t.tv_usec / 1000));
}

// ---- Waiting with a time-out ----

namespace cas_internal {

int waitOnConditionVia(TimedWait wait, bool* flag, pthread_cond_t* cond, pthread_mutex_t* mutex, int seconds,
                       int milliseconds)
{
    int locked = pthread_mutex_lock(mutex);
    if (locked != 0)
        return locked;
    timeval start = now();
    timeval span = fromMicros(static_cast<long long>(seconds) * kMicro + static_cast<long long>(milliseconds) * 1000);
    timeval deadline{};
    TimevalAdd(&deadline, &start, &span);
    timespec until{};
    until.tv_sec = deadline.tv_sec;
    until.tv_nsec = static_cast<long>(deadline.tv_usec) * 1000;

    int result = 0;
    for (;;) {
        if (StopRequested(flag)) {
            result = 0;
            break;
        }
        int rc = wait(cond, mutex, &until);
        if (rc != 0) {
            result = rc; // ETIMEDOUT at the deadline, or the wait's error
            break;
        }
    }
    pthread_mutex_unlock(mutex);
    return result;
}

int waitOnConditionVia(TimedWait wait, bool* flag, pthread_cond_t* cond, pthread_mutex_t* mutex, int seconds)
{
    int locked = pthread_mutex_lock(mutex);
    if (locked != 0)
        return locked;
    timeval start = now();
    timespec until{};
    until.tv_sec = start.tv_sec + seconds;
    until.tv_nsec = static_cast<long>(start.tv_usec) * 1000;

    int result = 0;
    if (!StopRequested(flag)) {
        for (;;) {
            int rc = wait(cond, mutex, &until);
            // With the flag set this is 0 after a wake-up, or 110 when the
            // time-out and the flag came together. Any other failure ends the
            // wait too instead of repeating it without end.
            if (StopRequested(flag) || rc != 0) {
                result = rc;
                break;
            }
        }
    }
    pthread_mutex_unlock(mutex);
    return result;
}

} // namespace cas_internal

int waitOnCondition(bool* flag, pthread_cond_t* cond, pthread_mutex_t* mutex, int seconds, int milliseconds)
{
    return cas_internal::waitOnConditionVia(pthread_cond_timedwait, flag, cond, mutex, seconds, milliseconds);
}

int waitOnCondition(bool* flag, pthread_cond_t* cond, pthread_mutex_t* mutex, int seconds)
{
    return cas_internal::waitOnConditionVia(pthread_cond_timedwait, flag, cond, mutex, seconds);
}

int waitOnConditionSleep(bool* flag, int seconds, int milliseconds)
{
    timeval start = now();
    timeval timeout = fromMicros(static_cast<long long>(seconds) * kMicro + static_cast<long long>(milliseconds) * 1000);
    if (StopRequested(flag))
        return 1;
    for (;;) {
        MySleep(0, 50000000);
        timeval current = now();
        timeval elapsed{};
        TimevalMinus(&elapsed, &current, &start);
        if (TimevalMensi(&timeout, &elapsed))
            return ETIMEDOUT;
        if (StopRequested(flag))
            return 1;
    }
}

// ---- Uptime ----

namespace cas_internal {

long long uptimeVia(SysinfoCall call)
{
    struct sysinfo info {};
    if (call(&info) != 0)
        return 36000;
    return static_cast<long long>(info.uptime);
}

} // namespace cas_internal

long long getUptime()
{
    return cas_internal::uptimeVia(sysinfo);
}

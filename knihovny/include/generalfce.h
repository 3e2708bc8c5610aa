// The general library of the installation: time helpers, the increment
// file writer for programs supervised by pacer, parameter and state files,
// parsing, packing, diagnostics, machine identity, MD5 and Base64, and IP
// patterns. The token splitter and the thread base class have headers of
// their own, included here.
#ifndef GENERALFCE_H
#define GENERALFCE_H

#include <sys/time.h>
#include <pthread.h>
#include <ctime>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "splitter.h"
#include "thread.h"

// ---- Time, sleep and wait helpers ----
// Reentrant: no static state, local time through localtime_r. Stop flags are
// owned by the caller and may be set by another thread or a signal handler;
// SleepSensitive, SleepSensitive2 and waitOnConditionSleep read them with
// atomic loads, afresh at every check. A null flag counts as never set.

// MySleep: one nanosleep of the given time; a signal ends it early and the
// rest is not slept.
void MySleep(long seconds, long nanoseconds);
// Sleeps in steps of sleep(1), at most seconds steps; returns at once when
// seconds <= 0 or *stop is already true, else after the first step after
// which *stop is true. A step cut short by a signal still counts as one.
void SleepSensitive(int seconds, bool* stop);
// The same, ending when either flag is true (stop1 is checked first).
void SleepSensitive2(int seconds, bool* stop1, bool* stop2);

// timeval arithmetic on the totals in microseconds (signed 64-bit), so
// microseconds outside 0..999999 are taken at their total value; results are
// normalised. result may be the same object as an input.
// TimevalMinus: result = |a - b|; returns 1 when a - b is negative, else 0.
int TimevalMinus(timeval* result, timeval* a, timeval* b);
// TimevalAdd: result = |a + b|; returns 1 when a + b is negative, else 0.
int TimevalAdd(timeval* result, timeval* a, timeval* b);
// Mensi: a < b. VetsiRovno: a >= b.
bool TimevalMensi(timeval* a, timeval* b);
bool TimevalVetsiRovno(timeval* a, timeval* b);
// TmOut (time-out): the distance between a and b, either way, is more than
// ms milliseconds (microsecond precision); a negative ms is always true.
bool TimevalTmOut(timeval* a, timeval* b, long long ms);
// UplynulTimeoutOd (time-out elapsed since): the distance between now
// (gettimeofday) and since, either way, is more than timeout (strictly).
bool UplynulTimeoutOd(timeval since, timeval timeout);
// The same with a time-out of seconds + milliseconds (the total counts, so
// milliseconds may exceed 999).
bool UplynulTimeoutOd(timeval since, int seconds, int milliseconds);

// Time stamps of the local time now (Tisk: print, Ted: now). The char* forms
// strftime into buf of size bytes and return strftime's count (0 when the
// text does not fit); the string forms return the text.
// "%Y%m%d_%H%M%S", such as 20240131_235959.
int TiskTed(char* buf, int size);
std::string TiskTed();
// "%Y_%V": calendar year and ISO week, such as 2024_05 (1 January 2021 gives
// 2021_53).
int TiskRokTyden(char* buf, int size);
std::string TiskRokTyden();
// "%d.%m.%Y %H:%M:%S", such as 31.01.2024 23:59:59.
int TiskTed2(char* buf, int size);
std::string TiskTed2();
// "%d.%m.%Y %H:%M:%S: ", a log-line prefix ending in a colon and a blank.
int TiskTed3(char* buf, int size);
std::string TiskTed3();

// TedMilisec: now (gettimeofday) in local calendar fields into *out and its
// microseconds / 1000 into *milliseconds; returns out, or null when the
// conversion fails.
tm* TedMilisec(tm* out, int* milliseconds);
// Now as "%d.%m.%Y %H:%M:%S,ms", the milliseconds without leading zeros
// (7 ms ends in ",7").
std::string TiskTedMilisec();
// t as "%M:%S,ms" when its seconds are below 3600 (a duration), else as
// "%d.%m.%Y %H:%M:%S,ms" in local time; ms is t's microseconds / 1000.
// Both TiskTedMilisec forms give "" when the local time cannot be formed.
std::string TiskTedMilisec(timeval t);

// Waits on cond with mutex (locked and unlocked here) until *flag, read
// under the mutex, is true or the deadline on the real-time clock passes.
// The thread that sets the flag does so under mutex, then signals cond.
// Returns 0 when it saw the flag true, ETIMEDOUT (110) at the deadline, or
// any other error of the lock or the wait (a failing wait is not repeated).
// A wake-up without the flag waits again with the same deadline.
int waitOnCondition(bool* flag, pthread_cond_t* cond, pthread_mutex_t* mutex, int seconds, int milliseconds);
// Whole seconds: 0 when the flag is already true; otherwise the result of
// the wait after which the flag is true (110 when the time-out and the flag
// came together), or 110 at the deadline, or the error of a failing wait.
int waitOnCondition(bool* flag, pthread_cond_t* cond, pthread_mutex_t* mutex, int seconds);
// Polls *flag in steps of 50 ms without a condition variable: 1 when it saw
// the flag true, 110 when the time-out (seconds + milliseconds) has passed;
// when both hold at one check the result is 110.
int waitOnConditionSleep(bool* flag, int seconds, int milliseconds);

// Seconds since boot from sysinfo; 36000 when sysinfo fails.
long long getUptime();

// ---- Text-to-value parsing ----
// The txt2vector family splits like strtok_r: delim is a set of characters,
// runs of them count as one and empty fields are dropped. Number fields are
// read leniently (no number gives 0) and clamped to the int range.
std::vector<int> txt2vectorInt(std::string text, std::string delim);
std::vector<int> txt2vectorInt(const char* text, const char* delim);
std::vector<int> txtHex2vectorInt(std::string text, std::string delim);
std::vector<bool> txt2vectorBool(const char* text, const char* delim);
std::vector<double> txt2vectorDbl(std::string text, std::string delim);
std::vector<std::string> txt2vector(std::string text, std::string delim);
std::vector<std::string> txt2vector(const char* text, const char* delim);
// One byte per field: the field's decimal value modulo 256.
std::string txt2string(std::string text, std::string delim);

// Checked conversions: the whole text must be the number, else def.
// The empty text gives 0.
long jtstrtol(const char* str, long def);
long jtstrtolHex(const char* str, long def);
double jtstrtod(const char* str, double def);

// Orizni (trim): drops up to two trailing CR/LF characters in place and
// returns the remaining length.
int Orizni(char* str);
// 99999 marks "no value" and passes through both scalings unchanged.
// delit99999 (divide): x / 10.
double delit99999(double x);
// nasobit99999 (multiply): factor * x truncated toward zero.
int nasobit99999(double x, int factor);
// hi * 256 + lo, both taken as unsigned bytes.
int chars2int(char hi, char lo);
std::string urldecode(std::string text);
// Fixed notation with six decimals, as printf's %f.
std::string to__string(double x);
std::string SearchReplace(std::string str, std::string search, std::string replace);

// ---- Increment file writer ----
// Liveness beat for a program supervised by pacer: raises the counter in the
// increment file at path and records the caller's pid ("counter;pid\n").
// Returns the new counter, or the counter found (0 if none) when the file
// cannot be written. A counter found negative or at the int maximum
// restarts at 1, so the beat never stalls.
int incFile(std::string path);

// ---- Parameter files ----
// The entries of a parameter file by name.
typedef std::map<std::string, std::string> ParamMap;

// A parameter file holds one entry a line: the name, one space, the value
// (verbatim to the line end). CR bytes are dropped; empty lines and lines
// that begin with '#', '$' or a space are skipped; a last line without a
// line end is ignored. Reading adds to the map (the last line of a name
// wins), so defaults can be preset.
// ParamNacti (read parameters): true when read to the end; false when the
// file cannot be read or a line begins with a NUL byte, with a message on
// standard output. Entries of the lines before a bad line stay in params.
bool ParamNacti(std::string path, std::map<std::string, std::string>& params);
// DataNacti (read data): the same, silently.
bool DataNacti(std::string path, std::map<std::string, std::string>& params);
// ParamUloz (save parameters): replaces the file at path atomically (the file
// a symbolic link at path leads to), keeping its permission bits. Silent;
// check the file to know it was written.
void ParamUloz(std::string path, std::map<std::string, std::string>& params);
// ParamTisk (print parameters): a framed list on standard output.
void ParamTisk(std::map<std::string, std::string>& params);
// ParamKombi (combine): copies every entry of source into target.
void ParamKombi(std::map<std::string, std::string>& target, std::map<std::string, std::string>& source);

// ---- Output and input state files ----
// Three parameter files shared with the process that drives the inputs and
// outputs, each ending with the line "@": the output state file (OUT1..OUT5,
// each 0, 1 or 2), the input state file (IN1..IN10) and the click counter
// file (CLICK1..CLICK10, up to eight 16-bit counters each). An output value
// of 1 or 2 is stored as such, every other value as 0.
// setOut: writes the whole output state file; true when written.
bool setOut(int out1, int out2, int out3, int out4, int out5, std::string path);
// setOut: changes output 1..5 in an existing, complete output state file and
// writes the others back as read; false when the file shows no "@" line in
// three reads (it is then left as it is) or cannot be written.
bool setOut(int output, int value, std::string path);
// getIO (get inputs and outputs): polls the files every 10 ms (an empty
// path leaves that file out) until one of them differs from last, or *stop
// becomes true (it is read atomically, so another thread or a signal handler
// may set it). Then last and report (95 ints each) get the state read:
// [n-1] input n, [10*k+n-1] counter k of input n, [89+n] output n; report
// holds each counter's increase since last. True when a change was found.
bool getIO(bool* stop, int* last, int* report, std::string inputsPath, std::string clicksPath,
           std::string outputsPath);

// ---- Bit and byte packing ----
// Bit 0 is the least significant bit throughout.
unsigned short byte2word(unsigned char hi, unsigned char lo);
// Flags from bit 15 down to bit 0.
unsigned short bits2word(bool b15, bool b14, bool b13, bool b12, bool b11, bool b10, bool b9, bool b8,
                         bool b7, bool b6, bool b5, bool b4, bool b3, bool b2, bool b1, bool b0);
// Flags from bit 0 up to bit 15.
unsigned short bits2word2(bool b0, bool b1, bool b2, bool b3, bool b4, bool b5, bool b6, bool b7,
                          bool b8, bool b9, bool b10, bool b11, bool b12, bool b13, bool b14, bool b15);
// Flags from bit 7 down to bit 0.
unsigned char bits2byte(bool b7, bool b6, bool b5, bool b4, bool b3, bool b2, bool b1, bool b0);
// bityOdDo (bits from, to): bits from..to of value, both included, moved down
// to bit 0. The shift is arithmetic, so with to >= 31 a negative value stays
// negative. Defined for 0 <= from <= 31 and to >= 0; outside that it gives 0.
int bityOdDo(int value, int from, int to);
// Binary digits, highest bit first: 8 or 16 characters.
std::string byte2bits(unsigned char value);
std::string word2bits(unsigned short value);

// ---- Hex messages and diagnostics ----
// Text form of a byte message (zprava): bytes 32..126 stand for themselves,
// every other byte is "0x" and its value in three DECIMAL digits (10 is
// 0x010, 200 is 0x200). The caller's text needs 5 * strlen(message) + 1
// bytes; a decoded message is never longer than its text.
void HexZprava2StrHexZprava(char* message, char* text);
// Reverses the above; an escape's value is taken modulo 256, a value of 0
// and an escape cut short by the end of the text add nothing.
void StrHexZprava2HexZprava(char* text, char* message);
// Dumps to standard output (tisk: print).
// "%02X" separated by commas, ten bytes to a line.
void binTiskHex(int count, const unsigned char* data);
// Bytes 32..125 as themselves, others as " %02X"; one line.
void binTiskHex2(int count, const char* data);
// Bytes 33..126 as themselves, others as '_', ten to a line, then a line end.
void binTiskText(int count, const unsigned char* data);
// One LOG_INFO line in the user facility under the name ident.
void systemLog(const char* ident, const char* message);
// The message on standard output first, then as systemLog.
void systemLogAndPrint(const char* ident, const char* message);
// TiskPole (print array): the title on its own line unless empty, then every
// element in decimal followed by a blank (char elements as 0..255).
void TiskPole(std::string title, char* values, int count);
void TiskPole(std::string title, int* values, int count);
void TiskPole(std::string title, bool* values, int count);
// "RECV: " and a received byte, in hex or decimal; without hex in both.
void TiskByte(unsigned char value, bool hex);
void TiskByte(unsigned char value);
// The calling thread's stack, at most 10 frames, on standard output.
void print_trace();

// ---- Status texts for HTML reports ----
// Czech state words in UTF-8; the ...Td variants give a whole table cell,
// red where the state needs attention.
// Otevreno/Zavreno: open/closed (true is open, red in the cell).
std::string OtevrenoZavreno(bool open);
std::string OtevrenoZavrenoTd(bool open);
// Ano/Ne: yes/no (yes is red in the cell).
std::string AnoNe(bool yes);
std::string AnoNeTd(bool yes);
// Bez napeti/V poradku: without voltage/in order (no voltage is red).
std::string BezNapetiVPoradku(bool noVoltage);
std::string BezNapetiVPoradkuTd(bool noVoltage);
// Zapnuto/Vypnuto: on/off (on is red in the cell).
std::string ZapnutoVypnuto(bool on);
std::string ZapnutoVypnutoTd(bool on);
// V poradku/Nekomunikuje: in order/not communicating (true communicates).
std::string VporadkuNekomunikujeTd(bool communicates);
// StavHovoru (call state): 0 idle, 1 call, 2 ringing, anything else other.
std::string StavHovoru(int state);
// The same words without diacritics.
std::string StavHovoruASCII(int state);
// Every state but idle is red.
std::string StavHovoruTd(int state);

// ---- Machine identity ----
// Each source gives "" when it is not available, else a tag letter and the
// last numberOfChar characters of its identity text. A text not longer than
// numberOfChar is refused (a negative numberOfChar refuses every text).
// DMI product UUID, tag "L" (readable by root only).
std::string getDesktopSystemUUID(int numberOfChar);
// D-Bus machine id, tag "L".
std::string getDesktopMachineUUID(int numberOfChar);
// Hardware address of eth0 as 12 upper-case hex digits, tag "G".
std::string getMacAsUUID(int numberOfChar);
// macOS platform UUID (through ioreg), tag "M".
std::string getMacSystemUUID(int numberOfChar);
// The three Linux sources mixed by exclusive-or into lower-case hex, tag
// "L"; "" when none can be read. A missing source counts as "0000000000",
// so numberOfChar of 10 or more then throws std::out_of_range.
std::string getLinuxUUID(int numberOfChar);
// getLinuxUUID with tag "P"; "P" alone when no source can be read.
std::string getPanelSystemUUID(int numberOfChar);
// getPanelSystemUUID(8): "P" and eight hex digits, such as P34163c14.
std::string getUUID();
// Standard output of a shell command line, or "ERROR" when it cannot start.
std::string execSysCmd(const char* cmd);
// Whether /proc/1/cgroup names docker, that is we run in a container.
bool isDocker();

// ---- MD5 and Base64 ----
// MD5 message digest of RFC 1321. An object collects data with update until
// finalize; hexdigest gives the digest only after that (empty before).
// update on a finished object does not change the digest it gives.
class MD5 {
public:
    typedef unsigned int size_type;

    MD5();
    // Digests all bytes of text (embedded zero bytes included) and finishes.
    MD5(const std::string& text);

    // Back to collecting, with a fresh state and bit count.
    void init();
    void update(const unsigned char* input, size_type length);
    void update(const char* input, size_type length);
    MD5& finalize();
    // 32 lower-case hexadecimal digits, or "" while still collecting.
    std::string hexdigest() const;

    // One compression of a 64-byte block into the state words.
    void transform(const unsigned char* block);
    // Little-endian conversions between length bytes and length / 4 words;
    // length is a multiple of 4.
    static void decode(unsigned int* output, const unsigned char* input, size_type length);
    static void encode(unsigned char* output, const unsigned int* input, size_type length);

private:
    enum { blocksize = 64 };

    bool _finalized;
    unsigned char _buffer[blocksize]; // bytes of the incomplete block
    unsigned int _count[2];           // message length in bits, low word first
    unsigned int _state[4];           // A, B, C, D
    unsigned char _digest[16];
};

std::ostream& operator<<(std::ostream& out, MD5 md5);
std::string md5(std::string text);

// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks).
std::string base64_encode(const unsigned char* bytes, unsigned int length);
// Decodes up to the end, the first "=" or the first character outside the
// alphabet, whichever comes first; the rest is ignored. An incomplete last
// group of two or three characters still yields its one or two bytes.
std::string base64_decode(const std::string& encoded);

// ---- IP address patterns ----
// ipOdpovidaVzoru (the IP address matches the pattern): each of the four
// dot-separated parts of pattern is "*" (anything), a decimal range low:high
// with both ends included, or text that the address part must equal. Runs
// of dots count as one. False for anything else, a null argument included.
bool ipOdpovidaVzoru(const char* ip, const char* pattern);

#endif

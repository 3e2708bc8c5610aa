#include "table_check.h"
#include "pacer.h"
#include "memory_stream.h"
#include "path_parts.h"
#include "regular_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Whole decimal integer, as a period is meant to be written; the scheduler
// reads "5s" as 5 and "five" as 0 without a word. How large it is does not
// matter here: the reader reports a period above the maximum.
bool IsDecimal(const std::string& text)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    strtoll(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0';
}

} // namespace

int CheckTable(const std::string& path, FILE* out, FILE* err)
{
    // On the heap, a hundred records being a large frame.
    const std::unique_ptr<_command[]> table = std::make_unique<_command[]>(MAX_PRIKAZU);

    MemoryStream echo;
    MemoryStream reader_err;
    if (!echo.stream() || !reader_err.stream()) {
        fprintf(err, "pacer: open_memstream: %s\n", strerror(errno));
        return 1;
    }
    const int count = ReadCommandTable(path, table.get(), MAX_PRIKAZU, echo.stream(), reader_err.stream());
    int warnings = reader_err.passOn(err);

    for (int i = 0; i < count; ++i) {
        const _command& rec = table[i];
        // The listing names the command as the running trace does; a
        // warning names its line, as an editor finds it.
        const int place = i + 1;
        const std::string at = path + ":" + std::to_string(rec.line);
        const bool watched = rec.file_inc != "-1";
        fprintf(out, "Thread_%d: period %s, log %s, increment file %s: \"%s\"\n", place, rec.cas.c_str(),
                rec.log_text.empty() ? "0" : rec.log_text.c_str(), watched ? rec.file_inc.c_str() : "none",
                rec.text.c_str());

        if (!IsDecimal(rec.cas)) {
            fprintf(err, "%s: period '%s' is not a number, read as %lld\n", at.c_str(), rec.cas.c_str(),
                    PeriodOf(rec));
            ++warnings;
        }
        if (!rec.log_text.empty() && rec.log_text != "0" && rec.log_text != "1") {
            fprintf(err, "%s: log flag '%s' is neither 0 nor 1, read as %d\n", at.c_str(), rec.log_text.c_str(),
                    rec.log);
            ++warnings;
        }
        if (watched && rec.file_inc.empty()) {
            // Watched all the same: every due time reports a file it cannot open.
            fprintf(err, "%s: increment file field is empty (no watchdog is -1 or no field)\n", at.c_str());
            ++warnings;
        } else if (watched) {
            const std::string dir = DirectoryOf(rec.file_inc);
            struct stat st;
            if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                fprintf(err, "%s: increment file '%s': no directory '%s'\n", at.c_str(), rec.file_inc.c_str(),
                        dir.c_str());
                ++warnings;
            } else if (const char* kind = NotRegularKind(rec.file_inc)) {
                // The watchdog refuses it at every check, and nothing
                // supervised can write its counter there.
                fprintf(err, "%s: increment file '%s' is not a regular file (%s)\n", at.c_str(),
                        rec.file_inc.c_str(), kind);
                ++warnings;
            }
        }
    }
    fprintf(out, "%d active command%s, %d warning%s\n", count, count == 1 ? "" : "s", warnings,
            warnings == 1 ? "" : "s");
    return warnings;
}

#include "pacer.h"
#include "file_handles.h"
#include "line_reader.h"
#include "regular_file.h"
#include "splitter.h"

#include <cstdlib>
#include <cstring>

int ReadCommandTable(const std::string& path, _command* table, int capacity, FILE* out, FILE* err)
{
    fprintf(out, "Reading conf file: %s\n", path.c_str());
    fflush(out);

    int count = 0;
    const RegularFile table_file = OpenRegularFile(path);
    const FilePtr& file = table_file.file;
    if (table_file.kind != nullptr) {
        // A FIFO or a terminal would hold the start-up until someone wrote
        // to it, a device such as /dev/zero would be read to the bound.
        fprintf(err, "%s: not a regular file (%s), not read\n", path.c_str(), table_file.kind);
    } else if (!file) {
        fprintf(err, "%s: %s\n", path.c_str(), strerror(table_file.error));
    } else {
        // A line is taken whole or not at all: a long line cut into pieces
        // would run as several truncated commands. The reader reports what
        // it skips and where it stopped; what it read before stays.
        ReadBoundedLines(file.get(), path, err, [&](const TextLine& read) {
            // The shell would get the command only up to the NUL.
            if (read.text.find('\0') != std::string_view::npos) {
                fprintf(err, "%s:%ld: refused, the line holds a NUL byte\n", path.c_str(), read.number);
                return;
            }
            if (read.text.empty())
                return;

            Splitter fields(std::string(read.text), ";");
            if (fields.size() < 2)
                return;

            // A line of two fields is a command without a log flag or an
            // increment file.
            const std::string& cas = fields[0];
            const std::string& text = fields[1];
            const int log = fields.size() > 2 ? atoi(fields[2].c_str()) : 0;
            const std::string file_inc = fields.size() > 3 ? fields[3] : std::string("-1");

            fprintf(out, "%s  %s  %d %s\n", cas.c_str(), text.c_str(), log, file_inc.c_str());

            if (cas.compare(0, 1, "#") == 0)
                return;
            if (count >= capacity) {
                fprintf(err, "%s:%ld: ignored, the table holds at most %d commands\n", path.c_str(),
                        read.number, capacity);
                return;
            }
            bool above = false;
            PeriodSeconds(cas, &above);
            if (above)
                fprintf(err, "%s:%ld: period '%s' is above the maximum %lld, read as %lld\n", path.c_str(),
                        read.number, cas.c_str(), kMaxPeriodSeconds, kMaxPeriodSeconds);
            _command& rec = table[count];
            rec.cas = cas;
            rec.text = text;
            rec.log = log;
            rec.log_text = fields.size() > 2 ? fields[2] : std::string();
            rec.file_inc = file_inc;
            rec.line = read.number;
            ++count;
        });
    }

    fprintf(out, "--------Pocet aktivnich prikazu: %d-----------\n\n", count);
    fflush(out);
    return count;
}

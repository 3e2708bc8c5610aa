#include "pacer.h"
#include "file_handles.h"
#include "splitter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    ~LineBuffer() { free(data); }
};

} // namespace

int ReadCommandTable(const std::string& path, _command* table, int capacity, FILE* out, FILE* err)
{
    fprintf(out, "Reading conf file: %s\n", path.c_str());
    fflush(out);

    int count = 0;
    FilePtr file(fopen(path.c_str(), "r"));
    if (!file) {
        fprintf(err, "%s: %s\n", path.c_str(), strerror(errno));
    } else {
        // Lines are read whole: a long line cut into pieces would run as
        // several truncated commands.
        LineBuffer buf;
        ssize_t length;
        int line_number = 0;
        while ((length = getline(&buf.data, &buf.capacity, file.get())) >= 0) {
            ++line_number;
            std::string line(buf.data, static_cast<size_t>(length));
            const std::string::size_type newline = line.find('\n');
            if (newline != std::string::npos)
                line.erase(newline);
            if (line.empty())
                continue;

            Splitter fields(line, ";");
            if (fields.size() < 2)
                continue;

            // A line of two fields is a command without a log flag or an
            // increment file.
            const std::string& cas = fields[0];
            const std::string& text = fields[1];
            const int log = fields.size() > 2 ? atoi(fields[2].c_str()) : 0;
            const std::string file_inc = fields.size() > 3 ? fields[3] : std::string("-1");

            fprintf(out, "%s  %s  %d %s\n", cas.c_str(), text.c_str(), log, file_inc.c_str());

            if (cas.compare(0, 1, "#") == 0)
                continue;
            if (count >= capacity) {
                fprintf(err, "%s:%d: ignored, the table holds at most %d commands\n", path.c_str(),
                        line_number, capacity);
                continue;
            }
            _command& rec = table[count];
            rec.cas = cas;
            rec.text = text;
            rec.log = log;
            rec.file_inc = file_inc;
            ++count;
        }
        if (ferror(file.get()))
            fprintf(err, "%s: %s\n", path.c_str(), strerror(errno));
    }

    fprintf(out, "--------Pocet aktivnich prikazu: %d-----------\n\n", count);
    fflush(out);
    return count;
}

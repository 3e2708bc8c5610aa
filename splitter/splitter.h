// Splits a line into fields at every occurrence of a delimiter string.
// Empty fields are kept, so a line always yields at least one field.
#ifndef GENERALFCE_SPLITTER_H
#define GENERALFCE_SPLITTER_H

#include <string>
#include <vector>

class Splitter {
public:
    typedef std::vector<std::string>::size_type size_type;

    Splitter(const std::string& src, const std::string& delim);

    // Replaces the fields with those of src; the old ones stay if building
    // the new ones fails.
    void reset(const std::string& src, const std::string& delim);

    // Range-checked: an index at or past size() throws std::out_of_range.
    std::string& operator[](size_type i);

    size_type size() const;

private:
    std::vector<std::string> _tokens;
};

#endif

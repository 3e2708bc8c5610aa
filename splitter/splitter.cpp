#include "splitter.h"

Splitter::Splitter(const std::string& src, const std::string& delim)
{
    reset(src, delim);
}

void Splitter::reset(const std::string& src, const std::string& delim)
{
    std::vector<std::string> fields;
    // An empty delimiter would match at the same place for ever; the whole
    // text is then one field.
    if (delim.empty()) {
        fields.push_back(src);
        _tokens.swap(fields);
        return;
    }
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type found = src.find(delim, start);
        if (found == std::string::npos) {
            fields.push_back(src.substr(start));
            break;
        }
        fields.push_back(src.substr(start, found - start));
        start = found + delim.size();
    }
    _tokens.swap(fields);
}

std::string& Splitter::operator[](size_type i)
{
    return _tokens.at(i);
}

Splitter::size_type Splitter::size() const
{
    return _tokens.size();
}

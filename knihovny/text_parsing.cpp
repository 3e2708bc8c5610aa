// Text-to-value parsing: delimited lists, checked number conversion, line-end
// trimming, URL decoding, search and replace, and the 99999 scalings.
#include "generalfce.h"
#include "lenient_int.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// strtok_r rules without strtok_r's state: any character of delim separates,
// runs of separators count as one, and no empty field is produced.
std::vector<std::string> splitAtAnyOf(const std::string& text, const std::string& delim)
{
    std::vector<std::string> fields;
    std::string::size_type start = text.find_first_not_of(delim);
    while (start != std::string::npos) {
        std::string::size_type end = text.find_first_of(delim, start);
        if (end == std::string::npos) {
            fields.push_back(text.substr(start));
            break;
        }
        fields.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(delim, end);
    }
    return fields;
}

int lenientInt(const std::string& field)
{
    return ParseLenientInt32(field.c_str());
}

long checkedStrtol(const char* str, long def, int base)
{
    if (str == nullptr)
        return def;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(str, &end, base);
    if (*end != '\0' || errno != 0)
        return def;
    // Out of range on the 32-bit board, where strtol itself reports ERANGE.
    if (value > INT_MAX || value < INT_MIN)
        return def;
    return value;
}

int hexDigitValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return std::tolower(c) - 'a' + 10;
}

}  // namespace

std::vector<int> txt2vectorInt(std::string text, std::string delim)
{
    std::vector<int> values;
    for (const std::string& field : splitAtAnyOf(text, delim))
        values.push_back(lenientInt(field));
    return values;
}

std::vector<int> txt2vectorInt(const char* text, const char* delim)
{
    return txt2vectorInt(std::string(text ? text : ""), std::string(delim ? delim : ""));
}

std::vector<int> txtHex2vectorInt(std::string text, std::string delim)
{
    std::vector<int> values;
    for (const std::string& field : splitAtAnyOf(text, delim))
        values.push_back(static_cast<int>(jtstrtolHex(field.c_str(), 0)));
    return values;
}

std::vector<bool> txt2vectorBool(const char* text, const char* delim)
{
    std::vector<bool> values;
    for (const std::string& field : splitAtAnyOf(text ? text : "", delim ? delim : ""))
        values.push_back(lenientInt(field) != 0);
    return values;
}

std::vector<double> txt2vectorDbl(std::string text, std::string delim)
{
    std::vector<double> values;
    for (const std::string& field : splitAtAnyOf(text, delim))
        values.push_back(std::strtod(field.c_str(), nullptr));
    return values;
}

std::vector<std::string> txt2vector(std::string text, std::string delim)
{
    return splitAtAnyOf(text, delim);
}

std::vector<std::string> txt2vector(const char* text, const char* delim)
{
    return splitAtAnyOf(text ? text : "", delim ? delim : "");
}

std::string txt2string(std::string text, std::string delim)
{
    std::string bytes;
    for (const std::string& field : splitAtAnyOf(text, delim))
        bytes.push_back(static_cast<char>(static_cast<unsigned char>(lenientInt(field))));
    return bytes;
}

long jtstrtol(const char* str, long def)
{
    return checkedStrtol(str, def, 10);
}

long jtstrtolHex(const char* str, long def)
{
    return checkedStrtol(str, def, 16);
}

double jtstrtod(const char* str, double def)
{
    if (str == nullptr)
        return def;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(str, &end);
    if (*end != '\0' || errno != 0)
        return def;
    return value;
}

int Orizni(char* str)
{
    if (str == nullptr)
        return 0;
    std::size_t n = std::strlen(str);
    for (int dropped = 0; dropped < 2 && n > 0; ++dropped) {
        if (str[n - 1] != '\n' && str[n - 1] != '\r')
            break;
        str[--n] = '\0';
    }
    return static_cast<int>(n);
}

double delit99999(double x)
{
    if (x == 99999)
        return x;
    return x / 10;
}

int nasobit99999(double x, int factor)
{
    if (x == 99999)
        return 99999;
    double product = factor * x;
    // Converting an out-of-range double to int is undefined; saturate as the
    // board's ARM conversion instruction does (NaN gives 0).
    if (std::isnan(product))
        return 0;
    if (product >= 2147483648.0)
        return INT_MAX;
    if (product <= -2147483649.0)
        return INT_MIN;
    return static_cast<int>(product);
}

int chars2int(char hi, char lo)
{
    return static_cast<unsigned char>(hi) * 256 + static_cast<unsigned char>(lo);
}

std::string urldecode(std::string text)
{
    std::string decoded;
    std::string::size_type i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '+') {
            decoded.push_back(' ');
            i += 1;
        } else if (c == '%') {
            if (i + 1 >= text.size())
                break;
            if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1]))
                && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                int byte = hexDigitValue(static_cast<unsigned char>(text[i + 1])) * 16
                    + hexDigitValue(static_cast<unsigned char>(text[i + 2]));
                decoded.push_back(static_cast<char>(byte));
                i += 3;
            } else {
                // A broken escape loses the "%" and the character after it.
                i += 2;
            }
        } else {
            decoded.push_back(c);
            i += 1;
        }
    }
    return decoded;
}

std::string to__string(double x)
{
    std::ostringstream out;
    out << std::fixed << x;
    return out.str();
}

std::string SearchReplace(std::string str, std::string search, std::string replace)
{
    if (search.empty())
        return str;
    std::string result;
    std::string::size_type pos = 0;
    std::string::size_type found;
    while ((found = str.find(search, pos)) != std::string::npos) {
        result.append(str, pos, found - pos);
        result.append(replace);
        pos = found + search.size();
    }
    result.append(str, pos, std::string::npos);
    return result;
}

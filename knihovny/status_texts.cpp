// Czech state words and HTML table cells for status pages. This file is
// UTF-8: the letters with diacritics are stored as their multi-byte forms,
// which the pages declare as their charset.
#include "generalfce.h"

namespace {

const char* const redCell = "<td bgcolor = \"red\">";

} // namespace

std::string OtevrenoZavreno(bool open)
{
    return open ? "Otevřeno" : "Zavřeno";
}

std::string OtevrenoZavrenoTd(bool open)
{
    // The only cells without a line end.
    return open ? std::string(redCell) + "Otevřeno</td>" : "<td >Zavřeno</td>";
}

std::string AnoNe(bool yes)
{
    return yes ? "Ano" : "Ne";
}

std::string AnoNeTd(bool yes)
{
    return yes ? std::string(redCell) + "Ano</td>\n" : "<td >Ne</td>\n";
}

std::string BezNapetiVPoradku(bool noVoltage)
{
    return noVoltage ? "Bez napětí" : "V pořádku";
}

std::string BezNapetiVPoradkuTd(bool noVoltage)
{
    return noVoltage ? std::string(redCell) + "Bez napětí</td>\n" : "<td>V pořádku</td>\n";
}

std::string ZapnutoVypnuto(bool on)
{
    return on ? "Zapnuto" : "Vypnuto";
}

std::string ZapnutoVypnutoTd(bool on)
{
    return on ? std::string(redCell) + "Zapnuto</td>\n" : "<td>Vypnuto</td>\n";
}

std::string VporadkuNekomunikujeTd(bool communicates)
{
    return communicates ? "<td>V pořádku</td>\n" : std::string(redCell) + "Nekomunikuje</td>\n";
}

std::string StavHovoru(int state)
{
    switch (state) {
    case 0: return "Klid";
    case 1: return "Hovor";
    case 2: return "Zvoní";
    default: return "Jiné";
    }
}

std::string StavHovoruASCII(int state)
{
    switch (state) {
    case 0: return "Klid";
    case 1: return "Hovor";
    case 2: return "Zvoni";
    default: return "Jine";
    }
}

std::string StavHovoruTd(int state)
{
    if (state == 0)
        return "<td>Klid</td>\n";
    return std::string(redCell) + StavHovoru(state) + "</td>\n";
}

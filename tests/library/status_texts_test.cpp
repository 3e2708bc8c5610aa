#include "generalfce.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// Expected texts are spelled as UTF-8 bytes so that they do not depend on
// how this file is encoded: r caron C5 99, e caron C4 9B, i acute C3 AD,
// a acute C3 A1, e acute C3 A9. Literals are split after each escape so that
// a following letter is not read as another hex digit.
#define OTEVRENO "Otev\xC5\x99" "eno"
#define ZAVRENO "Zav\xC5\x99" "eno"
#define BEZ_NAPETI "Bez nap\xC4\x9B" "t\xC3\xAD"
#define V_PORADKU "V po\xC5\x99\xC3\xA1" "dku"
#define ZVONI "Zvon\xC3\xAD"
#define JINE "Jin\xC3\xA9"
#define RED "<td bgcolor = \"red\">"

struct TextCase {
    const char* call;
    std::string actual;
    std::string expected;
};

TEST(StatusTexts, BooleanWordsAndCellsByteForByte)
{
    const TextCase cases[] = {
        {"OtevrenoZavreno(true)", OtevrenoZavreno(true), OTEVRENO},
        {"OtevrenoZavreno(false)", OtevrenoZavreno(false), ZAVRENO},
        {"OtevrenoZavrenoTd(true)", OtevrenoZavrenoTd(true), RED OTEVRENO "</td>"},
        {"OtevrenoZavrenoTd(false)", OtevrenoZavrenoTd(false), "<td >" ZAVRENO "</td>"},
        {"AnoNe(true)", AnoNe(true), "Ano"},
        {"AnoNe(false)", AnoNe(false), "Ne"},
        {"AnoNeTd(true)", AnoNeTd(true), RED "Ano</td>\n"},
        {"AnoNeTd(false)", AnoNeTd(false), "<td >Ne</td>\n"},
        {"BezNapetiVPoradku(true)", BezNapetiVPoradku(true), BEZ_NAPETI},
        {"BezNapetiVPoradku(false)", BezNapetiVPoradku(false), V_PORADKU},
        {"BezNapetiVPoradkuTd(true)", BezNapetiVPoradkuTd(true), RED BEZ_NAPETI "</td>\n"},
        {"BezNapetiVPoradkuTd(false)", BezNapetiVPoradkuTd(false), "<td>" V_PORADKU "</td>\n"},
        {"ZapnutoVypnuto(true)", ZapnutoVypnuto(true), "Zapnuto"},
        {"ZapnutoVypnuto(false)", ZapnutoVypnuto(false), "Vypnuto"},
        {"ZapnutoVypnutoTd(true)", ZapnutoVypnutoTd(true), RED "Zapnuto</td>\n"},
        {"ZapnutoVypnutoTd(false)", ZapnutoVypnutoTd(false), "<td>Vypnuto</td>\n"},
        {"VporadkuNekomunikujeTd(true)", VporadkuNekomunikujeTd(true), "<td>" V_PORADKU "</td>\n"},
        {"VporadkuNekomunikujeTd(false)", VporadkuNekomunikujeTd(false), RED "Nekomunikuje</td>\n"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.call;
}

TEST(StatusTexts, CallStatesByteForByte)
{
    const TextCase cases[] = {
        {"StavHovoru(0)", StavHovoru(0), "Klid"},
        {"StavHovoru(1)", StavHovoru(1), "Hovor"},
        {"StavHovoru(2)", StavHovoru(2), ZVONI},
        {"StavHovoru(3)", StavHovoru(3), JINE},
        {"StavHovoru(-1)", StavHovoru(-1), JINE},
        {"StavHovoru(INT_MIN)", StavHovoru(INT_MIN), JINE},
        {"StavHovoru(INT_MAX)", StavHovoru(INT_MAX), JINE},
        {"StavHovoruASCII(0)", StavHovoruASCII(0), "Klid"},
        {"StavHovoruASCII(1)", StavHovoruASCII(1), "Hovor"},
        {"StavHovoruASCII(2)", StavHovoruASCII(2), "Zvoni"},
        {"StavHovoruASCII(3)", StavHovoruASCII(3), "Jine"},
        {"StavHovoruASCII(-1)", StavHovoruASCII(-1), "Jine"},
        {"StavHovoruASCII(INT_MAX)", StavHovoruASCII(INT_MAX), "Jine"},
        {"StavHovoruTd(0)", StavHovoruTd(0), "<td>Klid</td>\n"},
        {"StavHovoruTd(1)", StavHovoruTd(1), RED "Hovor</td>\n"},
        {"StavHovoruTd(2)", StavHovoruTd(2), RED ZVONI "</td>\n"},
        {"StavHovoruTd(3)", StavHovoruTd(3), RED JINE "</td>\n"},
        {"StavHovoruTd(-1)", StavHovoruTd(-1), RED JINE "</td>\n"},
        {"StavHovoruTd(INT_MIN)", StavHovoruTd(INT_MIN), RED JINE "</td>\n"},
        {"StavHovoruTd(1000)", StavHovoruTd(1000), RED JINE "</td>\n"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.call;
}

TEST(StatusTexts, WordsWithDiacriticsHaveTheirUtf8ByteLengths)
{
    EXPECT_EQ(OtevrenoZavreno(true).size(), 9u);
    EXPECT_EQ(OtevrenoZavreno(false).size(), 8u);
    EXPECT_EQ(BezNapetiVPoradku(true).size(), 12u);
    EXPECT_EQ(BezNapetiVPoradku(false).size(), 11u);
    EXPECT_EQ(StavHovoru(2).size(), 6u);
    EXPECT_EQ(StavHovoru(7).size(), 5u);
    EXPECT_EQ(VporadkuNekomunikujeTd(true).size(), 21u);
}

} // namespace

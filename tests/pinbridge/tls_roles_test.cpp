// The roles file: what each role may use, and the lines refused with
// where they are.
#include <gtest/gtest.h>

#include "tls.h"

namespace {

// The name doubles as the test's name suffix, so it must stay unique and hold only letters, digits
// or underscores. The why text is the whole expected message, compared for equality.
struct RolesCase {
    std::string name;
    std::string text;
    std::string why;  // empty: read
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its reports
// instead of a dump of the struct.
void PrintTo(const RolesCase& c, std::ostream* os)
{
    *os << c.name;
}

class RolesFile : public testing::TestWithParam<RolesCase> {};

TEST_P(RolesFile, RefusesABadLineWithItsPlace)
{
    const RolesCase& c = GetParam();
    RoleTable roles;
    // An entry that none of the texts name, so that its presence afterwards tells a table left
    // alone from one replaced.
    roles["Before"] = FunctionRights().set(3);
    std::string why;
    const bool read = parseRoles(c.text, "roles.conf", roles, why);
    EXPECT_EQ(read, c.why.empty()) << why;
    EXPECT_EQ(why, c.why);
    // A refused file leaves what was there; a read one replaces it.
    EXPECT_EQ(roles.count("Before"), read ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, RolesFile,
    testing::Values(RolesCase{"Empty", "", ""},
                    RolesCase{"CommentsAndBlanks", "# roles\n\n   \nOperator: 01 05 # and more\n\tObserver:01\r\n", ""},
                    RolesCase{"NoColon", "Operator 01 05\n", "roles.conf:1: no ':' after the role's name"},
                    RolesCase{"BadName", "\nOp erator: 01\n",
                              "roles.conf:2: bad role name 'Op erator' (letters, digits, '-', '_' and '.')"},
                    RolesCase{"EmptyName", ": 01\n",
                              "roles.conf:1: bad role name '' (letters, digits, '-', '_' and '.')"},
                    RolesCase{"OneDigit", "Operator: 1\n",
                              "roles.conf:1: bad function code '1' (two hex digits, as 03 or 0F)"},
                    RolesCase{"ThreeDigits", "Operator: 010\n",
                              "roles.conf:1: bad function code '010' (two hex digits, as 03 or 0F)"},
                    RolesCase{"Comma", "Operator: 01,05\n",
                              "roles.conf:1: bad function code '01,05' (two hex digits, as 03 or 0F)"},
                    RolesCase{"Twice", "A: 01\nB: 02\nA: 03\n", "roles.conf:3: role 'A' named twice"}),
    [](const testing::TestParamInfo<RolesCase>& info) { return info.param.name; });

TEST(RolesFile, GivesEachRoleExactlyItsCodes)
{
    RoleTable roles;
    std::string why;
    ASSERT_TRUE(parseRoles("Operator: 01 0f 10 # writes\nObserver: 04\nNobody:\n", "r", roles, why)) << why;
    // Checked before the lookups below, since operator[] would add a missing role with no rights
    // and Nobody would then pass without having been parsed.
    ASSERT_EQ(roles.size(), 3u);
    EXPECT_EQ(roles["Operator"], FunctionRights().set(0x01).set(0x0f).set(0x10));
    EXPECT_EQ(roles["Observer"], FunctionRights().set(0x04));
    EXPECT_TRUE(roles["Nobody"].none());
}

}  // namespace

// pinbridge --check with the TLS options: the files loaded as the daemon
// loads them, the certificate's subject and end of validity listed, and
// what the daemon or every master would refuse counted as a warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_support.h"
#include "tls_support.h"

namespace {

struct CheckCase {
    const char* what;
    const char* cert;   // of the test certificates
    const char* key;
    const char* roles;  // the roles file's text; null: none
    int status;
    const char* err;    // the start of its one line after "pinbridge: ", "" for none; DIR the certificates', TMP the test's
};

class TlsCheck : public testing::TestWithParam<CheckCase> {};

std::string placed(std::string text, const std::string& certificates, const std::string& scratch)
{
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"DIR", certificates}, {"TMP", scratch}})
        for (size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, from.size(), to);
    return text;
}

TEST_P(TlsCheck, ListsTheCertificateAndWarnsAboutWhatWouldBeRefused)
{
    const CheckCase& c = GetParam();
    const TestCertificates& made = testCertificates();
    ASSERT_TRUE(made.made) << made.error;
    TempDir dir;
    std::vector<std::string> args = {"--check",   "-c",          dir.write("pinmap.conf", "11,I,0\n12,O,0\n"),
                                     "-g",        "sim:" + dir.file("gpio.sim"),
                                     "--tls-port", "8802",       "--tls-cert", made.pem(c.cert),
                                     "--tls-key", made.key(c.key), "--tls-ca", made.pem("ca")};
    if (c.roles != nullptr) {
        args.push_back("--tls-roles");
        args.push_back(dir.write("roles", c.roles));
    }
    ChildProcess process;
    ASSERT_TRUE(process.start(PINBRIDGE_PATH, args));
    EXPECT_EQ(process.exitCode(), c.status) << process.err();
    const std::string err = process.err();
    if (*c.err == '\0') {
        EXPECT_EQ(err, "");
    } else {
        EXPECT_EQ(err.rfind("pinbridge: " + placed(c.err, made.dir, dir.path()), 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
    // Whatever it warns about, the certificate itself is listed.
    const std::string out = process.out();
    EXPECT_NE(out.find("TLS on port 8802: "), std::string::npos) << out;
    EXPECT_NE(out.find(", valid until "), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Files, TlsCheck,
    testing::Values(CheckCase{"good", "server", "server", "Operator: 01 02 03 04 05 06 0F 10 17\n", 0, ""},
                    CheckCase{"expired", "expired", "expired", nullptr, 1, "DIR/expired.pem: the certificate expired on "},
                    CheckCase{"another key", "server", "operator", nullptr, 1, "DIR/operator.key: "},
                    CheckCase{"bad roles", "server", "server", "Operator 01\n", 1, "TMP/roles:1: "}),
    [](const testing::TestParamInfo<CheckCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p != '\0'; ++p)
            if (*p != ' ')
                name += *p;
        return name;
    });

}  // namespace

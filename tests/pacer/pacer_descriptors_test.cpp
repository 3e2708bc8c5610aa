// The built pacer as a black box: a command gets standard input, output
// and error from pacer and no other descriptor of it, even when it starts
// while the watchdog has an increment file or /proc open in another
// thread.
#include "child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;

const std::string kListingPrefix = "fds.";

int ListingsIn(const std::string& directory)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().filename().string().rfind(kListingPrefix, 0) == 0)
            ++count;
    return count;
}

// The descriptor numbers of a listing of descriptor_lister's.
std::set<std::string> DescriptorsOf(const std::string& listing)
{
    std::set<std::string> numbers;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line))
        numbers.insert(line.substr(0, line.find(" -> ")));
    return numbers;
}

// What the test itself was given beyond the standard descriptors (a test
// runner's, a terminal's) is not passed on to pacer: pacer is started with
// exactly 0, 1 and 2, so that whatever else a command has came from pacer.
void PassOnlyTheStandardDescriptors()
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd > 2)
            (void)fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
}

TEST(PacerDescriptors, ACommandInheritsOnlyTheStandardDescriptors)
{
    PassOnlyTheStandardDescriptors();
    TempDir dir;
    // Many commands due every second, each with an increment file that the
    // watchdog reads (and, the counter standing still, follows the pid's
    // parents through /proc) while the runners start the other commands.
    constexpr int kCommands = 16;
    constexpr int kListings = 8 * kCommands;
    std::string table;
    for (int i = 0; i < kCommands; ++i) {
        const std::string inc = dir.write("inc" + std::to_string(i), "1;" + std::to_string(getpid()) + "\n");
        table += std::string("1;") + DESCRIPTOR_LISTER + " " + dir.file(kListingPrefix) + ";0;" + inc + "\n";
    }
    const std::string tab = dir.write("pacertab", table);
    ChildProcess pacer(PACER_BINARY, {tab});
    EXPECT_TRUE(pacer.waitFor([&] { return ListingsIn(dir.path()) >= kListings; }, 60s))
        << ListingsIn(dir.path()) << " listings of " << kListings;
    const auto status = pacer.interruptUntilExit(20s);
    ASSERT_TRUE(status.has_value()) << "pacer did not end on SIGINT";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;

    // Every runner is joined at the exit, so every listing is complete.
    const std::set<std::string> standard = {"0", "1", "2"};
    int listings = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kListingPrefix, 0) != 0)
            continue;
        ++listings;
        std::ifstream in(entry.path());
        std::stringstream listing;
        listing << in.rdbuf();
        EXPECT_EQ(DescriptorsOf(listing.str()), standard) << name << ":\n" << listing.str();
    }
    EXPECT_GE(listings, kListings);
}

} // namespace

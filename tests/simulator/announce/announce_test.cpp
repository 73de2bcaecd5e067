// The announcements of the simulated analyzers a user's zeta-sim daemons serve: the
// file format, its round trip, stale and foreign files, and the checks on the
// directory that holds them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "simulator/announce/local_instruments.h"

namespace {

using namespace zeta;
namespace fs = std::filesystem;

/// Each test gets a scratch directory of its own.
class Announcements : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/announce_test.XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string address(const std::string& device = "inst0") {
        return "TCPIP0::127.0.0.1,5025::" + device + "::INSTR";
    }

    std::string dir_;
};

int dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0600)) {
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

TEST_F(Announcements, AnnouncementsRoundTripAndStaleOnesAreIgnored) {
    const std::string dir = dir_ + "/round";
    std::string why;
    const int gone = dead_pid();
    const std::string stale = dir + "/" + std::to_string(gone) + ".instruments";
    {
        auto a = sim::LocalAnnouncement::publish({{address(), "K2602B", 0}, {address("gpib0"), "bus interface", 0}},
                                                 &why, dir);
        ASSERT_TRUE(a) << why;
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));
        EXPECT_EQ(fs::status(a->path()).permissions() & fs::perms::all, fs::perms(0600));

        // A file of a process that has ended, one in another format and one others may read.
        write_file(stale,
                   "zeta-instruments 1\npid\t" + std::to_string(gone) + "\ninstrument\t" + address("inst3") + "\tX\n");
        const int me = ::getppid();  // runs, and is not us
        write_file(dir + "/" + std::to_string(me) + ".instruments", "hello\n");
        write_file(dir + "/1.instruments", "zeta-instruments 1\npid\t1\ninstrument\t" + address("inst4") + "\tX\n",
                   fs::perms(0644));

        const std::vector<sim::LocalInstrument> got = sim::read_local_instruments(&why, dir);
        ASSERT_EQ(got.size(), 2u) << why;
        EXPECT_EQ(got[0].address, address());
        EXPECT_EQ(got[0].model, "K2602B");
        EXPECT_EQ(got[0].pid, ::getpid());
        EXPECT_EQ(got[1].model, "bus interface");
    }
    // Withdrawn when the announcement goes; the next announcement sweeps the dead process's file away.
    EXPECT_TRUE(sim::read_local_instruments(&why, dir).empty());
    EXPECT_TRUE(fs::exists(stale));
    EXPECT_TRUE(sim::LocalAnnouncement::publish({{address(), "K2602B", 0}}, &why, dir)) << why;
    EXPECT_FALSE(fs::exists(stale));

    // Text that would break the format is refused.
    EXPECT_FALSE(sim::LocalAnnouncement::publish({{address(), "bad\tmodel", 0}}, &why, dir));
    EXPECT_FALSE(sim::LocalAnnouncement::publish({{"GPIB0::5", "", 0}}, &why, dir));
}

TEST_F(Announcements, AForeignDirectoryIsNotTrusted) {
    const std::string dir = dir_ + "/open";
    fs::create_directory(dir);
    const std::string text = "zeta-instruments 1\npid\t" + std::to_string(::getpid()) + "\ninstrument\t" + address() +
                             "\tK2602B\n";
    write_file(dir + "/" + std::to_string(::getpid()) + ".instruments", text);
    fs::permissions(dir, fs::perms(0755));
    std::string why;
    EXPECT_TRUE(sim::read_local_instruments(&why, dir).empty());
    EXPECT_NE(why.find("open to other users"), std::string::npos) << why;
    EXPECT_FALSE(sim::LocalAnnouncement::publish({{address(), "K2602B", 0}}, &why, dir));

    fs::permissions(dir, fs::perms(0700));
    EXPECT_EQ(sim::read_local_instruments(&why, dir).size(), 1u) << why;
    if (::geteuid() == 0) {  // only root can hand a directory to another user
        ASSERT_EQ(::chown(dir.c_str(), 12345, 12345), 0);
        why.clear();
        EXPECT_TRUE(sim::read_local_instruments(&why, dir).empty());
        EXPECT_NE(why.find("not owned by this user"), std::string::npos) << why;
    }
    // A symbolic link in place of the directory is refused too.
    const std::string link = dir_ + "/linked";
    fs::create_directory_symlink(dir, link);
    EXPECT_TRUE(sim::read_local_instruments(&why, link).empty());
}

}  // namespace

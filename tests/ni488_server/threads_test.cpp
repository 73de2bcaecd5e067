// Calls from several threads: one object shared by threads that each ask and read
// their own answers, and objects of their own (one device each: two controllers
// asking one device at once would interrupt each other's queries) on several threads.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ni488_test_support.h"

namespace zeta::ni488 {
namespace {

using namespace testing;

class ThreadsTest : public SimBusTest {
protected:
    void SetUp() override {
        SimBusTest::SetUp();
        configure("board 0 pad 0; device 0 5; device 0 7; device 0 9; device 0 18");
    }
};

TEST_F(ThreadsTest, OneObjectManyThreadsEachGetTheirOwnAnswer) {
    ComPtr<IIOGpib> io = connect(u"GPIB0::18::INSTR");
    ASSERT_TRUE(io);
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread sets its own value and reads it back in one Query; a Query
            // split by another thread's would answer with that thread's value.
            const int value = t * 10 + 1;
            const Bstr command = Bstr::from_utf8("*SRE " + std::to_string(value) + ";*SRE?");
            const Bstr expected = Bstr::from_utf8(std::to_string(value) + "\n");
            for (int i = 0; i < kRounds; ++i) {
                Variant answer;
                if (automation::failed(io->Query(Variant(command), &answer)) || answer.as_bstr() != expected) ++wrong;
                automation::clear_error_info();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    ComPtr<io::IInitialize> init;
    io->get_Initializer(init.put());
    init->Close();
}

TEST_F(ThreadsTest, ObjectsOfTheirOwnOnSeveralThreads) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (const char16_t* address : {u"GPIB0::5::INSTR", u"GPIB0::7::INSTR", u"GPIB0::9::INSTR", u"GPIB0::18::INSTR"}) {
        threads.emplace_back([&, address] {
            for (int i = 0; i < 10; ++i) {
                ComPtr<IIOGpib> io = make_gpib();
                Variant answer;
                if (!io || automation::failed(io->Connect(Variant(address))) ||
                    automation::failed(io->Query(Variant(u"*IDN?"), &answer)) || answer.as_bstr().empty())
                    ++failures;
                automation::clear_error_info();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zeta::ni488

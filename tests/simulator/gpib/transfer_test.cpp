// Writes and reads over the simulated bus: END, end-of-string, time limits,
// missing listeners and talkers, and concurrent use from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/simulator/gpib/sim_gpib_test_support.h"

namespace zeta::sim::gpib_test {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the system time cannot distort a measured wait. The double
// keeps fractions, needed for limits as short as 0.1 ms.
double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

TEST_F(SimGpibTest, DefaultAnalyzerAnswersIdentificationWithEndOnTheLastByte) {
    EXPECT_EQ(gpib_.ibfind("GPIB0"), 0);
    int value = -1;
    gpib_.ibask(0, IbcPAD, &value);
    EXPECT_EQ(value, 0);

    const int ud = open(18);
    // Low numbers serve as board indexes in the same calls, so a device descriptor has to lie
    // above them.
    ASSERT_GE(ud, 32);
    EXPECT_EQ(gpib_.write(ud, "*IDN?\n") & (ERR | CMPL), CMPL);
    EXPECT_EQ(cnt(), 6);
    const std::string answer = gpib_.read(ud);
    EXPECT_EQ(answer, "Norvale Technologies,K2602B,US00000001,A.03.05\n");
    // The mask includes ERR, so the comparison also proves that no error bit is set beside END and
    // CIC.
    EXPECT_EQ(sta() & (ERR | END | CIC), END | CIC);
    EXPECT_EQ(cnt(), static_cast<int>(answer.size()));
    EXPECT_EQ(gpib_.ThreadIbcnt(), cnt());
    // Asked of a device descriptor, this gives the index of the board it was opened on.
    gpib_.ibask(ud, IbaBNAME, &value);
    EXPECT_EQ(value, 0);
}

TEST_F(SimGpibTest, ReadsInPiecesReportEndOnlyWithTheLastByte) {
    // Replaces the default bus, whose analyzer holds address 18, so that the fake can be attached
    // there.
    configure("board 0");
    auto dev = fake(18);
    const int ud = open(18, T100ms);
    dev->answer("0123456789");
    EXPECT_EQ(gpib_.read(ud, 4), "0123");
    EXPECT_EQ(sta() & (ERR | END), 0);
    EXPECT_EQ(gpib_.read(ud, 4), "4567");
    EXPECT_EQ(sta() & (ERR | END), 0);
    EXPECT_EQ(gpib_.read(ud, 4), "89");
    EXPECT_EQ(sta() & (ERR | END), END);
    EXPECT_EQ(cnt(), 2);

    // A message that fills the piece exactly still ends with END; only a further read waits.
    dev->answer("abcd");
    EXPECT_EQ(gpib_.read(ud, 4), "abcd");
    EXPECT_EQ(sta() & (ERR | END), END);
    // Nothing is queued any more, so the read runs to its limit, T100ms at 1/100, or 1 ms.
    EXPECT_EQ(gpib_.read(ud, 4), "");
    EXPECT_EQ(sta() & (ERR | TIMO), ERR | TIMO);
    EXPECT_EQ(err(), EABO);
    EXPECT_EQ(cnt(), 0);
}

// The same border case as the exactly filled piece above, but with the full analyzer: 3069 bytes
// in pieces of 1023 must give END with the third piece, not a fourth empty read.
TEST_F(SimGpibTest, AnalyzerAnswerOfWholePiecesEndsWithTheLastPiece) {
    auto analyzer = control_.instrument(0, 18);
    ASSERT_NE(analyzer, nullptr);
    Faults faults;
    faults.oversized_reply = 3 * 1023;  // the answer, padded, fills three pieces exactly
    analyzer->set_faults(faults);
    const int ud = open(18);
    gpib_.write(ud, "*IDN?\n");
    std::string all;
    for (int piece = 0; piece < 3; ++piece) {
        all += gpib_.read(ud, 1023);
        EXPECT_EQ(cnt(), 1023);
        EXPECT_EQ(sta() & (ERR | END), piece == 2 ? END : 0) << piece;
    }
    EXPECT_EQ(all.rfind("Norvale Technologies,K2602B,", 0), 0u);
    EXPECT_EQ(all.back(), '\n');
}

TEST_F(SimGpibTest, EndOfStringModesDecideWhereAReadStops) {
    struct Case {
        const char* name;
        int eos;
        std::string sent;
        std::string first;
    };
    // The literal is split after \x8A because c and d are hex digits and would be taken into the
    // escape. The byte 0x8A is a newline (0x0A) with bit 7 set, so it matches when 7 bits are
    // compared and not when all 8 are.
    const Case cases[] = {
        {"no EOS", 0, "ab\x8A" "cd\n", "ab\x8A" "cd\n"},
        {"7-bit compare also stops at the byte with bit 7 set", REOS | '\n', "ab\x8A" "cd\n", "ab\x8A"},
        {"8-bit compare", REOS | BIN | '\n', "ab\x8A" "cd\n", "ab\x8A" "cd\n"},
        {"comma", REOS | ',', "1,2,3", "1,"},
        {"XEOS alone does not stop reads", XEOS | ',', "1,2,3", "1,2,3"},
    };
    configure("board 0");
    auto dev = fake(18);
    const int ud = open(18, T100ms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gpib_.ibeos(ud, c.eos);
        dev->answer(c.sent);
        EXPECT_EQ(gpib_.read(ud), c.first);
        // END is reported both when the EOS byte stopped the read and when the message ran out, so
        // the status alone cannot tell the two apart.
        EXPECT_EQ(sta() & (ERR | END), END);
        // What the EOS byte left behind comes with the next read, END on its last byte.
        const std::string rest = c.sent.substr(c.first.size());
        // Matching is switched off before the remainder is read; otherwise "2,3" would stop again
        // after "2,". When nothing is left the read is skipped, as it would only time out.
        gpib_.ibeos(ud, 0);
        if (!rest.empty()) {
            EXPECT_EQ(gpib_.read(ud), rest);
            EXPECT_EQ(sta() & (ERR | END), END);
        }
    }
}

TEST_F(SimGpibTest, WritesCarryEndAsEotAndXeosSay) {
    configure("board 0");
    auto dev = fake(18);
    const int ud = open(18);
    gpib_.write(ud, "abc");
    gpib_.ibeot(ud, 0);
    // A successful ibeot puts the old value in iberr; open() had set 1.
    EXPECT_EQ(err(), 1);  // the previous setting
    gpib_.write(ud, "def");
    gpib_.ibeos(ud, XEOS | ';');
    // With XEOS each semicolon carries END, so the device sees "a;", "b;" and "c". The last has no
    // END because EOT is still off and it does not finish with the EOS byte.
    gpib_.write(ud, "a;b;c");
    gpib_.ibeot(ud, 1);
    // EOT and XEOS both ask for END on the same final byte, and that must still give one write.
    gpib_.write(ud, "x;");

    const std::vector<FakeInstrument::Write> expected = {
        {"abc", true}, {"def", false}, {"a;", true}, {"b;", true}, {"c", false}, {"x;", true}};
    const auto got = dev->writes();
    // Has to be fatal, since the loop indexes both lists by the length of one.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, expected[i].bytes) << i;
        EXPECT_EQ(got[i].end, expected[i].end) << i;
    }
}

TEST_F(SimGpibTest, TimeLimitCodesWaitTheirScaledTime) {
    configure("board 0");
    // The fake has no answer queued, so each read below lasts until its limit.
    fake(18);
    const int ud = open(18);
    struct Case {
        int code;
        double ms;
    };
    for (const Case c : {Case{T10ms, 10}, Case{T100ms, 100}, Case{T300ms, 300}, Case{T1s, 1000}, Case{T3s, 3000}}) {
        SCOPED_TRACE(c.code);
        gpib_.ibtmo(ud, c.code);
        char byte = 0;
        const auto start = Clock::now();
        gpib_.ibrd(ud, &byte, 1);
        // Only a lower bound is checked, as a busy machine may take longer. T10ms has to last at
        // least 0.1 ms here and T3s at least 30 ms.
        EXPECT_GE(elapsed_ms(start), c.ms * 0.01);
        EXPECT_EQ(sta() & (ERR | TIMO), ERR | TIMO);
        EXPECT_EQ(err(), EABO);
    }
    // The scale really shortens the wait: 10 s at 1/1000.
    ASSERT_TRUE(control_.set_time_scale(0.001));
    gpib_.ibtmo(ud, T10s);
    char byte = 0;
    const auto start = Clock::now();
    gpib_.ibrd(ud, &byte, 1);
    EXPECT_GE(elapsed_ms(start), 10.0);
    // Generous for a loaded machine, yet half of the unscaled 10 s, so a scale that was ignored
    // would fail.
    EXPECT_LT(elapsed_ms(start), 5000.0);

    // One above the highest code. The refused call must leave the setting alone, which the next
    // ibtmo confirms by reporting T10s as the previous code.
    EXPECT_EQ(gpib_.ibtmo(ud, T1000s + 1) & ERR, ERR);
    EXPECT_EQ(err(), EARG);
    gpib_.ibtmo(ud, T1s);
    EXPECT_EQ(err(), T10s);  // the previous code
}

TEST_F(SimGpibTest, ReadWithoutTimeLimitEndsWithAbortWhenTheBusIsReset) {
    configure("board 0");
    fake(18);
    const int ud = open(18, TNONE);
    // Status 0 stands for "not finished": the read can end here only with an error, which makes
    // the word nonzero.
    std::atomic<int> status{0}, error{-1};
    std::thread reader([&] {
        char buffer[8];
        gpib_.ibrd(ud, buffer, sizeof buffer);
        // These words belong to the calling thread, so they have to be fetched here; the main
        // thread would get its own.
        status = gpib_.ThreadIbsta();
        error = gpib_.ThreadIberr();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(status.load(), 0);  // still waiting
    // Must come before the join: the read has no time limit and the device stays silent, so
    // nothing else would end it.
    control_.reset();
    reader.join();
    // EABO covers both a timeout and an abort. The absent TIMO bit shows that this was an abort.
    EXPECT_EQ(status & (ERR | TIMO), ERR);
    EXPECT_EQ(error.load(), EABO);
}

TEST_F(SimGpibTest, NothingAtTheAddressMeansNoListenerAndNoTalker) {
    // Board 0 holds only the analyzer at 18.
    const int ud = open(5, T100ms);
    // Opening the empty address worked; the fault shows with the first transfer. A write notices
    // at once that nobody listens, while the read below waits out its limit for a talker.
    EXPECT_EQ(gpib_.write(ud, "*IDN?\n") & ERR, ERR);
    EXPECT_EQ(err(), ENOL);
    EXPECT_EQ(cnt(), 0);
    char byte = 0;
    gpib_.ibrd(ud, &byte, 1);
    EXPECT_EQ(sta() & (ERR | TIMO), ERR | TIMO);
    EXPECT_EQ(err(), EABO);

    // On a bus with nothing attached even the commands find nobody.
    configure("board 0");
    const int empty = open(18);
    EXPECT_EQ(gpib_.write(empty, "x") & ERR, ERR);
    EXPECT_EQ(err(), ENOL);
    // ibcmd takes a pointer to the command bytes, so the macro needs a variable of its own.
    const std::uint8_t unl = UNL;
    EXPECT_EQ(gpib_.ibcmd(0, &unl, 1) & ERR, ERR);
    EXPECT_EQ(err(), ENOL);
}

TEST_F(SimGpibTest, BadDescriptorsAndArgumentsFailWithTheirErrors) {
    struct Case {
        const char* name;
        int board, pad, sad, tmo, eos;
        int error;
    };
    // Each row spoils one argument and keeps the others valid, so the expected error can come only
    // from that one.
    for (const Case& c : {Case{"no board 3", 3, 5, 0, T1s, 0, ENEB}, Case{"pad 31", 0, 31, 0, T1s, 0, EARG},
                          Case{"sad 5", 0, 5, 5, T1s, 0, EARG}, Case{"code 18", 0, 5, 0, 18, 0, EARG},
                          Case{"eos bits", 0, 5, 0, T1s, 0x2000, EARG}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gpib_.ibdev(c.board, c.pad, c.sad, c.tmo, 1, c.eos), -1);
        EXPECT_EQ(sta() & ERR, ERR);
        EXPECT_EQ(err(), c.error);
    }
    // 99 is no open descriptor and gives EDVR, whereas 5 lies in the range of board indexes and so
    // gives ENEB.
    EXPECT_EQ(gpib_.write(99, "x") & ERR, ERR);
    EXPECT_EQ(err(), EDVR);
    EXPECT_EQ(gpib_.write(5, "x") & ERR, ERR);  // a board index with no board
    EXPECT_EQ(err(), ENEB);
    const int ud = open(18);
    EXPECT_EQ(gpib_.ibwrt(ud, nullptr, 4) & ERR, ERR);
    EXPECT_EQ(err(), EARG);
    EXPECT_EQ(gpib_.ibrd(ud, nullptr, -1) & ERR, ERR);
    EXPECT_EQ(err(), EARG);
    // The board descriptor writes only when addressed to talk.
    EXPECT_EQ(gpib_.write(0, "x") & ERR, ERR);
    EXPECT_EQ(err(), EADR);
}

TEST_F(SimGpibTest, ReceiveReadsFromAnAddressUntilEndOrTheStopByte) {
    configure("board 0");
    auto dev = fake(9);
    dev->answer("12,34\n");
    char buffer[32] = {};
    gpib_.Receive(0, 9, buffer, sizeof buffer, ',');
    // Receive returns nothing, so length and status come from the status words. The buffer must be
    // cut to the count, because the second call leaves bytes of the first behind its own.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(cnt())), "12,");
    EXPECT_EQ(sta() & (ERR | END), END);
    gpib_.Receive(0, 9, buffer, sizeof buffer, STOPend);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(cnt())), "34\n");
    EXPECT_EQ(sta() & (ERR | END), END);
}

TEST_F(SimGpibTest, ThreadsTalkToTwoAnalyzersAtOnceWithStatusWordsOfTheirOwn) {
    // Added to the default bus, beside the analyzer at 18. The shorter serial number makes this
    // answer six bytes shorter than the other, so a count taken from the wrong thread would be
    // noticed.
    ASSERT_TRUE(control_.attach(0, 5, 0, "model=K2604B serial=US55"));
    const int uds[2] = {open(18), open(5)};
    const std::string expected[2] = {"Norvale Technologies,K2602B,US00000001,A.03.05\n",
                                      "Norvale Technologies,K2604B,US55,A.03.05\n"};
    // The threads only count mismatches; the one check follows after both have been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                gpib_.write(uds[t], "*IDN?\n");
                const std::string answer = gpib_.read(uds[t]);
                // Each round compares text, count and status, so a mix-up in any one of them
                // counts as a failure even if the other two are right.
                if (answer != expected[t] || gpib_.ThreadIbcnt() != static_cast<int>(expected[t].size()) ||
                    (gpib_.ThreadIbsta() & (ERR | END)) != END)
                    ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zeta::sim::gpib_test

// Bus control over the simulated bus: serial polls and service requests, waits,
// triggers, remote and lockout state, listener checks, control passing, device
// clear, options, descriptors, the call log and injected errors.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/simulator/gpib/sim_gpib_test_support.h"

namespace zeta::sim::gpib_test {
namespace {

using Clock = std::chrono::steady_clock;

// A request for service belongs to one poll: the first serial poll returns the status byte with
// the request bit and withdraws the request, later ones return the plain byte.
TEST_F(SimGpibTest, SerialPollReturnsTheStatusByteWithRqsOnce) {
    configure("board 0");
    auto dev = fake(18);
    const int ud = open(18);
    // The request adds 0x40 to the device's own 0x10, so the first poll reads 0x50.
    dev->set_status(0x10, true);
    EXPECT_EQ(gpib_.ibwait(ud, RQS | TIMO) & (RQS | TIMO | ERR), RQS);
    char stb = 0;
    gpib_.ibrsp(ud, &stb);
    EXPECT_EQ(static_cast<unsigned char>(stb), 0x50);
    // The poll also takes RQS out of the descriptor's status, so a later wait would not end on a
    // request already served.
    EXPECT_EQ(sta() & (ERR | RQS), 0);
    gpib_.ibrsp(ud, &stb);
    EXPECT_EQ(static_cast<unsigned char>(stb), 0x10);
    short word = 0;
    // The 488.2 call names the device by board and address and fills a short, but it sees the same
    // status byte as ibrsp.
    gpib_.ReadStatusByte(0, 18, &word);
    EXPECT_EQ(word, 0x10);
    EXPECT_EQ(gpib_.ibrsp(0, &stb) & ERR, ERR);  // polls need a device descriptor
    EXPECT_EQ(err(), EARG);
}

// No configure() here: the default bus already has an analyzer at address 18.
TEST_F(SimGpibTest, AnalyzerRequestsServiceWhenItsAnswerIsReady) {
    const int ud = open(18);
    gpib_.write(ud, "*SRE 16;*IDN?\n");  // service request on message available
    // The answer must not be read before this wait, because the unread answer is what raises the
    // request.
    EXPECT_EQ(gpib_.ibwait(ud, RQS | TIMO) & (RQS | TIMO), RQS);
    char stb = 0;
    gpib_.ibrsp(ud, &stb);
    // 0x50 is the request bit 0x40 plus message available, 0x10, the bit *SRE 16 enabled.
    EXPECT_EQ(stb & 0x50, 0x50);
    // Polling does not consume the answer. rfind from position 0 matches only at the start of the
    // text.
    EXPECT_EQ(gpib_.read(ud).rfind("Norvale", 0), 0u);
}

TEST_F(SimGpibTest, WaitingForSrqTimesOutOnAQuietBusAndEndsWhenADeviceAsks) {
    configure("board 0");
    auto dev = fake(18);
    const int ud = open(18, T1s);
    auto start = Clock::now();
    EXPECT_EQ(gpib_.ibwait(ud, RQS | TIMO) & (RQS | TIMO | ERR), TIMO);  // no ERR: a wait that ends is no failure
    // A loose lower bound, far under the nominal second: it only shows that the wait blocked and
    // did not return at once.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(10));
    // Board and device descriptors have separate timeouts, so the wait on the board needs its own.
    gpib_.ibtmo(0, T3s);
    EXPECT_EQ(gpib_.ibwait(0, SRQI | TIMO) & (SRQI | TIMO | ERR), TIMO);

    // The request has to come from a second thread, as this one is blocked in ibwait.
    std::thread asker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        dev->set_status(0x04, true);
    });
    // Long enough that only the service request can end the wait, even if the thread starts late.
    gpib_.ibtmo(0, T100s);
    EXPECT_EQ(gpib_.ibwait(0, SRQI | TIMO) & (SRQI | TIMO | ERR), SRQI);
    // The thread uses dev by reference, so it must finish before the test's locals go.
    asker.join();
    short lines = 0;
    gpib_.iblines(0, &lines);
    // A valid bit says the line's state can be read, the bus bit that it is asserted. Nobody has
    // polled the device, so its request still stands.
    EXPECT_EQ(lines & (ValidSRQ | BusSRQ), ValidSRQ | BusSRQ);

    EXPECT_EQ(gpib_.ibwait(0, RQS) & ERR, ERR);  // RQS belongs to devices, SRQI to boards
    EXPECT_EQ(err(), EARG);
    // An empty mask waits for nothing and just reports the current status.
    EXPECT_EQ(gpib_.ibwait(ud, 0) & (ERR | CMPL), CMPL);
}

TEST_F(SimGpibTest, TriggerListTriggersTheListedDevicesOnly) {
    configure("board 0");
    auto d5 = fake(5), d7 = fake(7), d9 = fake(9);
    // NOADDR ends the list; the call takes no length.
    const Addr4882_t list[] = {5, 7, NOADDR};
    gpib_.TriggerList(0, list);
    EXPECT_EQ(sta() & ERR, 0);
    EXPECT_EQ(d5->triggers(), 1);
    EXPECT_EQ(d7->triggers(), 1);
    EXPECT_EQ(d9->triggers(), 0);
    // Addressing 9 also replaces 5 and 7 as listeners, which the call without an address then
    // depends on.
    gpib_.Trigger(0, 9);
    EXPECT_EQ(d9->triggers(), 1);
    // No address: the devices still listening (9) are triggered again.
    gpib_.Trigger(0, NOADDR);
    EXPECT_EQ(d9->triggers(), 2);
    EXPECT_EQ(d5->triggers(), 1);
    gpib_.ibtrg(open(7));
    EXPECT_EQ(d7->triggers(), 2);

    // 31 is no primary address. The list is checked before anything is sent, so device 5, though
    // valid and listed first, is not triggered.
    const Addr4882_t bad[] = {5, 31, NOADDR};
    gpib_.TriggerList(0, bad);
    EXPECT_EQ(sta() & ERR, ERR);
    EXPECT_EQ(err(), EARG);
    EXPECT_EQ(d5->triggers(), 1);
}

TEST_F(SimGpibTest, LocalLockoutHoldsUntilRenGoesAndGoToLocalKeepsIt) {
    configure("board 0");
    auto dev = fake(18);
    const int ud = open(18);
    // A named constant because ibcmd takes a pointer to the command bytes.
    const std::uint8_t llo = LLO;

    // Without REN, being addressed or LLO changes nothing.
    gpib_.write(ud, "x");
    gpib_.ibcmd(0, &llo, 1);
    EXPECT_FALSE(dev->remote());
    EXPECT_FALSE(dev->local_lockout());

    gpib_.ibsre(0, 1);
    EXPECT_EQ(sta() & (REM | LOK), REM);
    // Asserting REN alone does not put the device in remote; it changes over when it is next
    // addressed to listen.
    gpib_.write(ud, "x");
    EXPECT_TRUE(dev->remote());
    EXPECT_EQ(sta() & (REM | LOK), REM);
    gpib_.ibcmd(0, &llo, 1);
    EXPECT_EQ(sta() & (REM | LOK), REM | LOK);
    EXPECT_TRUE(dev->local_lockout());

    gpib_.ibloc(ud);
    EXPECT_FALSE(dev->remote());
    // Going to local ends the remote state but not the lockout, so the next write brings the
    // device back to remote with lockout still in force.
    EXPECT_TRUE(dev->local_lockout());
    EXPECT_EQ(sta() & (REM | LOK), LOK);

    gpib_.write(ud, "x");
    EXPECT_TRUE(dev->remote());
    // GTL acts on the addressed listeners only. UNL first removes any others, and LAD + 18 then
    // makes this device the sole listener.
    const std::uint8_t gtl[] = {UNL, LAD + 18, GTL};
    gpib_.ibcmd(0, gtl, 3);
    EXPECT_EQ(cnt(), 3);
    EXPECT_FALSE(dev->remote());

    gpib_.ibsre(0, 0);
    EXPECT_EQ(err(), 1);  // REN was on
    EXPECT_EQ(sta() & (REM | LOK), 0);
    // Dropping REN is what releases the lockout; neither ibloc nor GTL did.
    EXPECT_FALSE(dev->local_lockout());
}

TEST_F(SimGpibTest, IblnFindsListenersByPrimaryAndSecondaryAddress) {
    configure("board 0");
    fake(5);
    // With a secondary address set, this device is found only under 0x62 or ALL_SAD, not by
    // primary address alone. Device 5 has none and answers whichever secondary is asked for.
    fake(7, 0x62);
    struct Case {
        int pad, sad;
        short listener;
    };
    for (const Case c : {Case{5, NO_SAD, 1}, Case{6, NO_SAD, 0}, Case{7, NO_SAD, 0}, Case{7, 0x62, 1},
                         Case{7, 0x63, 0}, Case{7, ALL_SAD, 1}, Case{5, 0x60, 1}, Case{0, NO_SAD, 0}}) {
        SCOPED_TRACE(testing::Message() << c.pad << "/" << c.sad);
        // Starting from -1 tells a written 0 from an output that was never set.
        short listener = -1;
        EXPECT_EQ(gpib_.ibln(0, c.pad, c.sad, &listener) & ERR, 0);
        EXPECT_EQ(listener, c.listener);
    }
    short listener = -1;
    gpib_.ibln(open(9), 5, NO_SAD, &listener);  // a device descriptor checks on its board
    EXPECT_EQ(listener, 1);
    EXPECT_EQ(gpib_.ibln(0, 31, 0, &listener) & ERR, ERR);
    EXPECT_EQ(err(), EARG);

    // Reconfiguring leaves the bus without devices. That is an error, ENOL, whereas a vacant
    // address on a bus with other devices is simply reported as 0.
    configure("board 0");
    EXPECT_EQ(gpib_.ibln(0, 18, 0, &listener) & ERR, ERR);
    EXPECT_EQ(err(), ENOL);
}

TEST_F(SimGpibTest, FindLstnListsTheListenersOfABoard) {
    configure("board 0");
    fake(5);
    fake(18);
    fake(7, 0x61);
    std::vector<Addr4882_t> pads;
    // Address 0 is left out because it is the board's own.
    for (Addr4882_t pad = 1; pad <= 30; ++pad) pads.push_back(pad);
    pads.push_back(NOADDR);
    Addr4882_t found[31] = {};
    gpib_.FindLstn(0, pads.data(), found, 31);
    EXPECT_EQ(sta() & ERR, 0);
    ASSERT_EQ(cnt(), 3);
    EXPECT_EQ(found[0], 5);
    // Found by its secondary address, and returned with both parts packed into one value. Results
    // follow the order of the pad list, not the order in which the devices were added.
    EXPECT_EQ(found[1], MakeAddr(7, 0x61));
    EXPECT_EQ(found[2], 18);

    // Room for one result with three listeners: the call fails with ETAB but still stores what
    // fits.
    gpib_.FindLstn(0, pads.data(), found, 1);
    EXPECT_EQ(sta() & ERR, ERR);
    EXPECT_EQ(err(), ETAB);
    EXPECT_EQ(found[0], 5);

    configure("board 0");
    gpib_.FindLstn(0, pads.data(), found, 31);
    EXPECT_EQ(sta() & ERR, ERR);
    EXPECT_EQ(err(), ENOL);
}

TEST_F(SimGpibTest, PassingControlLeavesTheBoardWithoutItUntilInterfaceClear) {
    // Board 1 is not system controller, yet has a device at address 4, so its failures below are
    // due to its role and not to an empty bus.
    configure("board 0; board 1 pad 2 sc=no; device 1 4");
    fake(18);
    const int ud = open(18);
    gpib_.PassControl(0, 18);
    EXPECT_EQ(sta() & (ERR | CIC), 0);
    EXPECT_EQ(gpib_.write(ud, "x") & ERR, ERR);
    EXPECT_EQ(err(), ECIC);
    // As system controller, board 0 can take control back by interface clear without the device's
    // cooperation.
    gpib_.SendIFC(0);
    EXPECT_EQ(sta() & (ERR | CIC), CIC);
    EXPECT_EQ(gpib_.write(ud, "x") & ERR, 0);

    // A board that is not system controller can neither clear the interface nor drive REN.
    gpib_.SendIFC(1);
    EXPECT_EQ(err(), ESAC);
    EXPECT_EQ(gpib_.ibsre(1, 1) & ERR, ERR);
    EXPECT_EQ(err(), ESAC);
    const int on_one = gpib_.ibdev(1, 4, 0, T1s, 1, 0);
    EXPECT_EQ(gpib_.write(on_one, "x") & ERR, ERR);
    // Opening a device needs no control of the bus; the write does, and board 1 does not have it.
    EXPECT_EQ(err(), ECIC);
}

TEST_F(SimGpibTest, DeviceClearReachesTheDevicesAndDropsWhatWasReadAhead) {
    configure("board 0");
    auto d5 = fake(5), d18 = fake(18);
    const int ud = open(18, T100ms);
    gpib_.ibclr(ud);
    EXPECT_EQ(d18->clears(), 1);
    EXPECT_EQ(d5->clears(), 0);
    // No address means every device on the bus: 18 is now cleared a second time, 5 for the first.
    gpib_.DevClear(0, NOADDR);
    EXPECT_EQ(d18->clears(), 2);
    EXPECT_EQ(d5->clears(), 1);

    // Reads now end at a newline, so the first one returns "ab\n" and leaves "cd" behind for the
    // clear to discard.
    gpib_.ibeos(ud, REOS | '\n');
    d18->answer("ab\ncd");
    EXPECT_EQ(gpib_.read(ud), "ab\n");
    gpib_.ibclr(ud);
    EXPECT_EQ(gpib_.read(ud), "");
    // Nothing is left to read, so the call runs into the timeout; the short one set at open keeps
    // this quick.
    EXPECT_EQ(sta() & (ERR | TIMO), ERR | TIMO);
}

TEST_F(SimGpibTest, IbaskAndIbconfigKeepEveryOptionAndReturnThePreviousValue) {
    // The last argument sets several options at once: REOS turns on ending reads at the character
    // in the low byte, and the write and 8-bit compare flags stay off. The table below reads each
    // of them back.
    const int ud = gpib_.ibdev(0, 18, 0x61, T3s, 1, REOS | '\n');
    ASSERT_GE(ud, 0);
    struct Case {
        int ud, option, value;
    };
    for (const Case c : {Case{ud, IbcPAD, 18}, Case{ud, IbcSAD, 0x61}, Case{ud, IbcTMO, T3s}, Case{ud, IbcEOT, 1},
                         Case{ud, IbcEOSrd, 1}, Case{ud, IbcEOSwrt, 0}, Case{ud, IbcEOScmp, 0},
                         Case{ud, IbcEOSchar, '\n'}, Case{ud, IbaBNAME, 0}, Case{0, IbcPAD, 0}, Case{0, IbcSC, 1},
                         Case{0, IbcSRE, 0}, Case{0, IbcTIMING, 1}, Case{0, IbaBNAME, 0}}) {
        SCOPED_TRACE(testing::Message() << c.ud << " option " << c.option);
        int value = -1;
        EXPECT_EQ(gpib_.ibask(c.ud, c.option, &value) & ERR, 0);
        EXPECT_EQ(value, c.value);
    }
    gpib_.ibconfig(ud, IbcTMO, T100ms);
    // After a successful ibconfig, iberr holds the previous value and is not an error code, so
    // check ERR first.
    EXPECT_EQ(err(), T3s);
    gpib_.ibconfig(ud, IbcEOScmp, 1);
    EXPECT_EQ(err(), 0);
    gpib_.ibconfig(ud, IbcAUTOPOLL, 0);  // a board option through a device descriptor
    int value = -1;
    gpib_.ibask(0, IbcAUTOPOLL, &value);
    EXPECT_EQ(value, 0);
    gpib_.ibconfig(0, IbcTIMING, 3);
    EXPECT_EQ(err(), 1);
    // Each case breaks one rule: a character beyond one byte, an unknown option, a timing above
    // the range and a primary address past 30.
    for (const Case c : {Case{ud, IbcEOSchar, 256}, Case{ud, 0x99, 0}, Case{0, IbcTIMING, 4}, Case{ud, IbcPAD, 31}}) {
        SCOPED_TRACE(testing::Message() << "option " << c.option << " value " << c.value);
        EXPECT_EQ(gpib_.ibconfig(c.ud, c.option, c.value) & ERR, ERR);
        EXPECT_EQ(err(), EARG);
    }
    EXPECT_EQ(gpib_.ibask(ud, IbcPAD, nullptr) & ERR, ERR);
}

TEST_F(SimGpibTest, IbonlFreesDeviceDescriptorsAndRestoresSettings) {
    const int a = open(18), b = open(18);
    // Opening the same address twice gives two descriptors with settings of their own.
    EXPECT_NE(a, b);
    EXPECT_EQ(control_.open_descriptors(), 2);
    gpib_.ibtmo(b, T10ms);
    // Going online again puts back the settings the descriptor was opened with, so the 10 ms
    // timeout is gone.
    gpib_.ibonl(b, 1);
    int tmo = -1;
    gpib_.ibask(b, IbcTMO, &tmo);
    EXPECT_EQ(tmo, T10s);

    EXPECT_EQ(gpib_.ibonl(a, 0) & ERR, 0);
    EXPECT_EQ(control_.open_descriptors(), 1);
    // A freed descriptor is refused with EDVR; it does not reach the device any more.
    EXPECT_EQ(gpib_.write(a, "x") & ERR, ERR);
    EXPECT_EQ(err(), EDVR);
    // A board index stays usable after going offline.
    gpib_.ibonl(0, 0);
    EXPECT_EQ(gpib_.ibask(0, IbcPAD, &tmo) & ERR, 0);
}

TEST_F(SimGpibTest, CallLogRecordsCallsAndInjectedErrorsFailOnce) {
    const int ud = open(18);
    // Drops the record of opening the device, so the log holds only the writes that follow.
    control_.clear_call_log();
    ASSERT_TRUE(control_.inject_error("ibwrt", EBUS, 1));
    EXPECT_EQ(gpib_.write(ud, "*CLS\n") & ERR, ERR);
    EXPECT_EQ(err(), EBUS);
    EXPECT_EQ(gpib_.write(ud, "*CLS\n") & ERR, 0);
    const std::string log = control_.call_log();
    // The log escapes the newline but counts the real 5 bytes. 0x8100 is ERR (0x8000) plus CMPL
    // (0x0100), and 14 is EBUS.
    EXPECT_NE(log.find("ibwrt(" + std::to_string(ud) + ", \"*CLS\\n\", 5) -> ibsta=0x8100 iberr=14"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("(injected)"), std::string::npos);

    // Errors are injected under the name of the entry point, and ibfind goes through ibfindA.
    ASSERT_TRUE(control_.inject_error("ibfindA", EABO, 1));
    EXPECT_EQ(gpib_.ibfind("gpib0"), -1);
    // An injected EABO brings TIMO along, as a real timeout does.
    EXPECT_EQ(sta() & (ERR | TIMO), ERR | TIMO);
    EXPECT_EQ(gpib_.ibfind("gpib0"), 0);
    // An unknown call name is refused at once, so a misspelt injection cannot pass unnoticed if
    // the result is checked.
    EXPECT_FALSE(control_.inject_error("ibnothing", EBUS, 1));
    EXPECT_NE(control_.last_error().find("ibnothing"), std::string::npos);
}

}  // namespace
}  // namespace zeta::sim::gpib_test

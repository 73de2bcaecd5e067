// The simulated analyzer's command set as command/answer pairs, each on a fresh
// instrument, and its errors with the event status bits they set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/models.h"
#include "tests/simulator/sim_test_support.h"

namespace zeta::sim::test {
namespace {

// One message and its complete expected answer. A message may first change settings and then query
// them, and the answers of several queries arrive joined by ';'.
struct Exchange {
    const char* message;
    // Compared character for character, so digits, exponent form, quotes and separators all count
    // as part of the contract.
    const char* answer;
};

// A K2602B (3.1 GHz) with firmware A.03.05, no options, as it powers up.
const Exchange kExchanges[] = {
    // Identity, options, personalities.
    {"*IDN?", "Norvale Technologies,K2602B,US00000001,A.03.05"},
    {":SYST:OPT?", "\"\""},
    {"*OPT?", "0"},
    {"*TST?", "0"},
    {":SYST:VERS?", "1999.0"},
    {":CONF?", "SAN"},
    {":CONF:GSM;:CONF?", "GSM"},
    {":CONFIGURE NFIG;:CONF?", "NFIG"},
    // Frequencies: preset is full span, couplings of center, span, start and stop.
    {":SENS:FREQ:STAR?;STOP?;CENT?;SPAN?",
     "+0.00000000000E+00;+3.10000000000E+09;+1.55000000000E+09;+3.10000000000E+09"},
    {":FREQ:CENT 1GHZ;SPAN 10 MHZ;STAR?;STOP?", "+9.95000000000E+08;+1.00500000000E+09"},
    {":sense:frequency:center 2.5e8;:SENSE:FREQUENCY:CENTER?", "+2.50000000000E+08"},
    {":FREQ:STAR 100 MHZ;STOP 200000 KHZ;CENT?;SPAN?", "+1.50000000000E+08;+1.00000000000E+08"},
    {":FREQ:STAR 2 GHZ;:FREQ:STOP 1 GHZ;:FREQ:STAR?;STOP?", "+9.99999900000E+08;+1.00000000000E+09"},
    {":FREQ:CENT 50 MHZ;SPAN 0;STAR?;STOP?;SPAN?", "+5.00000000000E+07;+5.00000000000E+07;+0.00000000000E+00"},
    {":FREQ:CENT 3.1GHZ;CENT?;SPAN?", "+3.09999995000E+09;+1.00000000000E+02"},
    {":FREQ:CENT 1GHZ;SPAN 1MHZ;CENT UP;CENT?", "+1.00010000000E+09"},
    {":FREQ:SPAN 1MHZ;SPAN:FULL;:FREQ:SPAN?", "+3.10000000000E+09"},
    {":FREQ:CENT? MAX;:FREQ:CENT? MIN", "+3.10000000000E+09;-8.00000000000E+07"},
    // Attenuation and reference level, with auto coupling and units.
    {":SENS:POW:RF:ATT?;ATT:AUTO?", "+1.00000000000E+01;1"},
    {":POW:ATT 25;ATT?;ATT:AUTO?", "+2.50000000000E+01;0"},
    {":DISP:WIND:TRAC:Y:RLEV 20;:POW:ATT?", "+3.00000000000E+01"},
    {":DISP:WIND:TRAC:Y:RLEV -32.5;RLEV?", "-3.25000000000E+01"},
    {":UNIT:POW DBMV;:UNIT:POW?;:DISP:WIND:TRAC:Y:RLEV?", "DBMV;+4.69897000434E+01"},
    {":UNIT:POW DBUV;:DISP:WIND:TRAC:Y:RLEV 100;:UNIT:POW DBM;:DISP:WIND:TRAC:Y:RLEV?", "-6.98970004336E+00"},
    {":DISP:WIND:TRAC:Y:RLEV -10 DBM;:UNIT:POW W;:DISP:WIND:TRAC:Y:RLEV?", "+1.00000000000E-04"},
    {":DISP:TRAC:Y:SCAL:RLEV 5;:DISP:WIND:TRAC:Y:RLEV?", "+5.00000000000E+00"},
    // Bandwidths in 1-3-10 steps, auto coupling to the span, video following resolution.
    {":SENS:BAND:RES?;VID?;:BAND:AUTO?;:BAND:VID:AUTO?", "+3.00000000000E+06;+3.00000000000E+06;1;1"},
    {":FREQ:SPAN 1MHZ;:BAND?;:BAND:VID?", "+1.00000000000E+04;+1.00000000000E+04"},
    {":BAND 2MHZ;BAND?;BAND:AUTO?", "+3.00000000000E+06;0"},
    {":BAND:RES 10 KHZ;:BAND:RES UP;:BAND:RES?", "+3.00000000000E+04"},
    {":BWID:RES 300 KHZ;:SENS:BAND:RES?", "+3.00000000000E+05"},
    {":BAND:VID 1KHZ;:BAND:VID?;:BAND:VID:AUTO?;:BAND?", "+1.00000000000E+03;0;+3.00000000000E+06"},
    // Sweep time, auto and manual.
    {":SWE:TIME?;TIME:AUTO?", "+7.75000000000E-02;1"},
    {":SWE:TIME 1.5;TIME?;TIME:AUTO?", "+1.50000000000E+00;0"},
    {":SWE:TIME 20MS;TIME?", "+2.00000000000E-02"},
    {":SWE:TIME 1;:SWE:TIME:AUTO ON;:SWE:TIME?", "+7.75000000000E-02"},
    // Sweep points (this firmware has the command).
    {":SWEEP:POINTS?", "401"},
    {":SWE:POIN 1001;POIN?", "1001"},
    // Display.
    {":DISP:WIND:TRAC:Y:SPAC?", "LOG"},
    {":DISP:WIND:TRAC:Y:SPAC LIN;SPAC?", "LIN"},
    {":DISP:WIND:TRAC:Y:PDIV?", "+1.00000000000E+01"},
    {":DISP:WIND:TRAC:Y:PDIV 2 DB;PDIV?", "+2.00000000000E+00"},
    {":DISP:ENAB?", "1"},
    {":DISP:ENAB OFF;ENAB?", "0"},
    {":DISP:ENAB ON;:DISP:ANN:TITL:DATA \"Bench 3\";:DISP:ANN:TITL:DATA?", "\"Bench 3\""},
    {":DISP:ANN:TITL:DATA 'say \"hi\"';DATA?", "\"say \"\"hi\"\"\""},
    // Traces and sweep mode.
    {":TRAC1:MODE?;:TRAC2:MODE?;:TRAC3:MODE?", "WRIT;BLAN;BLAN"},
    {":TRAC2:MODE MAXH;:TRAC2:MODE?", "MAXH"},
    {":TRACE3:MODE minhold;MODE?;:TRAC:MODE?", "MINH;WRIT"},
    {":TRAC1:MODE VIEW;MODE?", "VIEW"},
    {":INIT:CONT?", "1"},
    {":INIT:CONT OFF;:INIT:CONT?", "0"},
    {"*RST;:INIT:CONT?", "0"},
    {"*RST;:SYST:PRES;:INIT:CONT?", "1"},
    // Data format.
    {":FORM?", "ASC,8"},
    {":FORM:TRAC:DATA REAL,32;:FORM:TRAC:DATA?", "REAL,32"},
    {":FORM REAL,64;:FORM?", "REAL,64"},
    {":FORM INT,32;:FORM?", "INT,32"},
    {":FORM:BORD?", "NORM"},
    {":FORM:BORD SWAP;BORD?", "SWAP"},
    {":FORM REAL,32;:FORM:BORD SWAP;*RST;:FORM?;:FORM:BORD?", "ASC,8;NORM"},
    // Status registers.
    {"*ESE 36;*ESE?;*SRE 48;*SRE?", "36;48"},
    {"*SRE 255;*SRE?", "191"},
    {"*ESR?;*ESR?", "128;0"},
    {"*CLS;*ESR?", "0"},
    {"*OPC?", "1"},
    {":SYST:ERR?", "0,\"No error\""},
    {":SYST:ERR:COUN?", "0"},
    // Compound messages: common commands keep the path; queries join with ';'.
    {":FREQ:CENT 1GHZ;*CLS;SPAN 1MHZ;:FREQ:SPAN?", "+1.00000000000E+06"},
    {"*IDN?;*OPC?;:CONF?", "Norvale Technologies,K2602B,US00000001,A.03.05;1;SAN"},
    // Memory.
    {":MMEM:MSIS?", "\"C:\""},
    {":MMEM:CAT? \"C:\"", "0,4194304"},
    {":MMEM:CAT? \"R:\"", "0,2097152"},
    {":MMEM:DATA \"r:\\note.txt\",#15hello;:MMEM:CAT? \"R:\"", "5,2097147,\"NOTE.TXT,BIN,5\""},
    {":MMEM:DATA \"C:A.STA\",#13abc;:MMEM:COPY \"C:A.STA\", \"R:B.STA\";:MMEM:DATA? \"R:B.STA\"", "#13abc"},
    {":MMEM:DATA \"C:A.BIN\",#12ab;:MMEM:DEL \"C:A.BIN\";:MMEM:CAT?", "0,4194304"},
    {":MMEM:MSIS \"R:\";:MMEM:DATA \"X.BIN\",#11z;:MMEM:CAT?", "1,2097151,\"X.BIN,BIN,1\""},
    {"*SAV 3;:MMEM:CAT? \"C:\"", "159,4194145,\"REG03.STA,STAT,159\""},
};

// Some answers follow from coupled limits. Center 3.1 GHz on a 3.1 GHz model leaves room only for
// the minimum span of 100 Hz, so the center moves to 3.1 GHz - 50 Hz. A start of 2 GHz followed by
// a stop of 1 GHz pulls the start down to 100 Hz below the stop. A reference level of 100 dBuV
// reads 100 - 106.9897 = -6.9897 in dBm.
TEST(SimCommands, AnswerAsAnAnalyzerDoes) {
    for (const auto& e : kExchanges) {
        // A new instrument per row keeps settings, files and status bits of one exchange from
        // leaking into the next, so rows can be added or reordered freely.
        Bench bench;
        EXPECT_EQ(bench.query(e.message), e.answer) << e.message;
        // An answer can be right although part of the message was refused, so an empty error list
        // is required as well.
        EXPECT_EQ(bench.errors(), std::vector<int>{}) << e.message;
    }
}

// The two option queries format the same list differently: the SCPI one quotes it, the common one
// does not. With no options they differ more, giving an empty quoted string and a plain 0, as
// kExchanges shows.
TEST(SimCommands, SystemOptionsAreQuotedAndCommaSeparated) {
    Bench bench(config_for_model("K2604B", "A.03.05", {"NBW", "TG5", "DSP"}));
    EXPECT_EQ(bench.query(":SYST:OPT?"), "\"NBW,TG5,DSP\"");
    EXPECT_EQ(bench.query("*OPT?"), "NBW,TG5,DSP");
    // Any option opens the narrow resolution bandwidths and the fast sweeps.
    EXPECT_EQ(bench.query(":BAND 10HZ;BAND?;:SWE:TIME 20US;TIME?"), "+1.00000000000E+01;+2.00000000000E-05");
    // The empty list matters because values outside the limits are reported: without options even
    // 100 Hz of resolution bandwidth gives -222, as kFailures shows.
    EXPECT_EQ(bench.errors(), std::vector<int>{});
}

TEST(SimCommands, ModelsHaveTheirOwnLimitsAndIdentity) {
    Bench microwave(config_for_model("K3040A"));
    // The 28 characters cover manufacturer, model and both commas, leaving serial number and
    // firmware out of the comparison.
    EXPECT_EQ(microwave.query("*IDN?").substr(0, 28), "Norvale Technologies,K3040A,");
    EXPECT_EQ(microwave.query(":FREQ:STAR?;STOP?;:SWE:POIN?"), "+3.00000000000E+00;+2.65000000000E+10;601");
    // The K2602B accepts a center down to -80 MHz; this model's range begins at 3 Hz, so a
    // negative start is an error here.
    microwave.send(":FREQ:STAR -1MHZ");
    EXPECT_EQ(microwave.errors(), std::vector<int>{-222});
    EXPECT_EQ(microwave.query(":FREQ:STAR?"), "+3.00000000000E+00");

    Bench small(config_for_model("K2601B"));
    // Out-of-range numbers are reported and then set to the nearest limit, not ignored:
    // attenuation goes to 60 dB and the reference level to 50 dBm, though both were asked for
    // more.
    small.send(":POW:ATT 70;:DISP:WIND:TRAC:Y:RLEV 55");
    EXPECT_EQ(small.errors(), (std::vector<int>{-222, -222}));
    EXPECT_EQ(small.query(":POW:ATT?;:DISP:WIND:TRAC:Y:RLEV?"), "+6.00000000000E+01;+5.00000000000E+01");

    // Built by hand instead of through config_for_model(), to show that an unknown model still
    // answers and that its identity comes straight from the config. Serial number and firmware
    // keep the config's defaults.
    InstrumentConfig odd;
    odd.model = "X9999Z";
    odd.manufacturer = "Other Instruments";
    Bench unsupported(odd);
    EXPECT_EQ(unsupported.query("*IDN?"), "Other Instruments,X9999Z,US00000001,A.03.05");
}

TEST(SimCommands, SweepPointsFollowTheFirmware) {
    // Up to A.03.03 the point count is fixed and the header unknown.
    for (const char* firmware : {"A.03.03", "A.02.10", "A.03.0"}) {
        // The K3040A is used because its fixed 601 points differ from the 401 of the K2602B, which
        // makes the block length below telling.
        Bench old(config_for_model("K3040A", firmware));
        old.send(":SWE:POIN?");
        // The unknown header produced no answer, so this read adds a query error of its own. That
        // is the -420 between the two -113 entries.
        EXPECT_TRUE(old.silent());
        old.send(":SWE:POIN 101");
        EXPECT_EQ(old.errors(), (std::vector<int>{-113, -420, -113})) << firmware;
        EXPECT_EQ(old.query(":TRAC:DATA? TRACE1").size() > 0, true);
        // A block header is '#', the number of length digits, then the length: 601 points of 4
        // bytes are 2404 bytes, hence "#42404".
        EXPECT_EQ(old.query(":FORM REAL,32;:TRAC:DATA? TRACE1").substr(0, 6), "#42404") << firmware;
    }
    // The accepted versions show how firmware is ordered: a letter suffix makes A.03.03a later
    // than A.03.03, and B.01.00 outranks every A version despite its smaller numbers.
    for (const char* firmware : {"A.03.04", "A.03.03a", "B.01.00"}) {
        Bench newer(config_for_model("K2602B", firmware));
        // 2001 points of 4 bytes give 8004, so "#48004". The 11 characters take in the point
        // count, the ';' and the block header without any samples.
        EXPECT_EQ(newer.query(":SWE:POIN 2001;POIN?;:FORM REAL,32;:TRAC:DATA? TRACE1").substr(0, 11), "2001;#48004")
            << firmware;
    }
}

TEST(SimCommands, DateAndTimeCanBeSet) {
    Bench bench;
    EXPECT_EQ(bench.query(":SYST:DATE 2000,12,20;:SYST:DATE?"), "2000,12,20");
    const std::string t = bench.query(":SYST:TIME 16,15,38;:SYST:TIME?");
    // The clock runs on; the set time reads back within its second or the next.
    EXPECT_TRUE(t == "16,15,38" || t == "16,15,39") << t;
    // 2001 is no leap year and hours end at 23. Unlike single numbers, which go to the nearest
    // limit, a bad date is refused whole, so the earlier date must still read back.
    bench.send(":SYST:DATE 2001,2,29;:SYST:TIME 24,0,0");
    EXPECT_EQ(bench.errors(), (std::vector<int>{-222, -222}));
    EXPECT_EQ(bench.query(":SYST:DATE?"), "2000,12,20");
    const auto parts = bench.query(":SYST:DATE?;:SYST:TIME?");
    // Two commas belong to the date and two to the time; the answers themselves are joined by ';'.
    EXPECT_EQ(std::count(parts.begin(), parts.end(), ','), 4);
}

// One failing message with every error it queues and the event status it leaves. A message may
// queue several errors, and their bits are combined.
struct Failure {
    const char* message;
    // In the order they occurred, oldest first; repeats are kept, so two refused spans give two
    // -222 entries.
    std::vector<int> errors;
    int esr;  // event status after the message (power-on bit cleared first)
};

// Codes in the -100s set the command error bit 0x20, those in the -200s the execution error bit
// 0x10. A bad trace number shows the difference: in the header (:TRAC4:MODE) it is a syntax
// matter, -114, while as an argument (TRACE4) it is an illegal value, -224. The last row mixes
// both kinds: the refused span lets the message go on, FOO ends it, and the final span is never
// tried, leaving two errors and 0x30.
const Failure kFailures[] = {
    {"FOO", {-113}, 0x20},
    {":FREQ:CENT", {-109}, 0x20},
    {":FREQ:CENT 1 GHZ, 2", {-108}, 0x20},
    {"*IDN? 1", {-108}, 0x20},
    {":FREQ:CENT 1 FOO", {-131}, 0x20},
    {":FORM:BORD 3", {-104}, 0x20},
    {":FREQ:CENT \"abc\"", {-104}, 0x20},
    {":POW:ATT 10 HZ", {-131}, 0x20},
    {":SWE:POIN 401 S", {-138}, 0x20},
    {":FREQ:CENT 1e999", {-123}, 0x20},
    {":TRAC4:MODE WRIT", {-114}, 0x20},
    {":TRAC0:MODE WRIT", {-114}, 0x20},
    {":TRAC4:MODE?", {-114}, 0x20},
    {":TRAC:DATA? TRACE4", {-224}, 0x10},
    {":TRAC:DATA? TRACE0", {-224}, 0x10},
    {":TRAC:DATA? TRACE12", {-224}, 0x10},
    {":TRAC:DATA? TRAC9", {-224}, 0x10},
    {":TRAC TRACE4,-50,-51", {-224}, 0x10},
    {"ABC:", {-102}, 0x20},
    {":FREQ:CENT 1GHZ;FOO;SPAN 1MHZ", {-113}, 0x20},
    {":TRAC2:MODE XYZ", {-224}, 0x10},
    {":FREQ:SPAN 50", {-222}, 0x10},
    {":FREQ:SPAN 50;:FREQ:SPAN 20", {-222, -222}, 0x10},
    {":BAND 100HZ", {-222}, 0x10},
    {":BAND:VID 5MHZ", {-222}, 0x10},
    {"*SAV 100", {-222}, 0x10},
    {"*RCL 5", {-256}, 0x10},
    {":MMEM:DEL \"C:NOFILE.STA\"", {-256}, 0x10},
    {":MMEM:DATA? \"R:NOFILE.WMF\"", {-256}, 0x10},
    {":MMEM:COPY \"C:NONE\",\"C:X\"", {-256}, 0x10},
    {":MMEM:CAT? \"Q:\"", {-252}, 0x10},
    {":MMEM:DATA \"C:BAD*NAME\",#10", {-257}, 0x10},
    {":SYST:SET #13abc", {-200}, 0x10},
    {":DISP:ANN:TITL:DATA \"0123456789012345678901234567890123456789012345678901234567890\"", {-223}, 0x10},
    {":CONF XYZ", {-224}, 0x10},
    {":DISP:ANN:TITL:DATA \"tab\there\"", {-151}, 0x20},
    {":FREQ:SPAN 50;FOO;:FREQ:SPAN 20", {-222, -113}, 0x30},
};

TEST(SimCommands, ErrorsGoToTheQueueAndTheEventStatusRegister) {
    for (const auto& f : kFailures) {
        Bench bench;
        // Power-up leaves 128 in the event status register. Without this clear, a command error
        // would read back as 160 instead of 32.
        bench.send("*CLS");
        // A failing query answers nothing, so the next query finds nothing to interrupt.
        bench.send(f.message);
        // The register is answered in decimal, so 0x30 is expected as "48".
        EXPECT_EQ(bench.query("*ESR?"), std::to_string(f.esr)) << f.message;
        EXPECT_EQ(bench.errors(), f.errors) << f.message;
    }
}

TEST(SimCommands, CommandErrorDropsTheRestOfTheMessageExecutionErrorDoesNot) {
    Bench bench;
    // Units before FOO have already taken effect and stay so; the 1 MHz span after it is never
    // executed, which is why 2 MHz reads back.
    bench.send(":FREQ:CENT 1GHZ;:FREQ:SPAN 2MHZ;FOO;:FREQ:SPAN 1MHZ");
    EXPECT_EQ(bench.query(":FREQ:SPAN?"), "+2.00000000000E+06");
    // The refused span still ends up at the 100 Hz minimum, and the center that follows in the
    // same message is carried out.
    bench.send(":FREQ:SPAN 50;:FREQ:CENT 2GHZ");
    EXPECT_EQ(bench.query(":FREQ:CENT?;SPAN?"), "+2.00000000000E+09;+1.00000000000E+02");
    EXPECT_EQ(bench.errors(), (std::vector<int>{-113, -222}));
}

TEST(SimCommands, QueryAndDeviceErrorsSetTheirBits) {
    Bench bench;
    bench.send("*CLS");
    EXPECT_TRUE(bench.silent());  // read with nothing asked: -420
    // Pushed straight into the instrument, since no command brings about a device fault here. The
    // text holds a ';' to check that it survives inside the quoted answer.
    bench.in->push_error(-300, "Device-specific error;fan stopped");
    // 0x04 is the query error bit, from the read with nothing asked, and 0x08 the device error
    // bit; together they read as "12".
    EXPECT_EQ(bench.query("*ESR?"), std::to_string(0x04 | 0x08));
    // The queue is first in, first out, and each :SYST:ERR? removes the entry it reports, so the
    // second query gets the device error.
    EXPECT_EQ(bench.query(":SYST:ERR?"), "-420,\"Query UNTERMINATED\"");
    EXPECT_EQ(bench.query(":SYST:ERR?"), "-300,\"Device-specific error;fan stopped\"");
}

}  // namespace
}  // namespace zeta::sim::test

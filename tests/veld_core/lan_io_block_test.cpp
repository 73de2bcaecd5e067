// Block answers through the LAN I/O object over the real nvtcpi31 driver: once a
// definite-length block's header has arrived, the rest is asked for in large reads,
// whatever the buffer size, and the block arrives whole and decoded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/automation/error_info.h"
#include "platform/io_library/io_manager.h"
#include "platform/veld_core/lan_io.h"
#include "simulator/instrument.h"
#include "simulator/vxi11/vxi11_server.h"

namespace {

using namespace zeta;
using automation::Bstr;
using automation::ComPtr;
using automation::Variant;

/// Counts the reads that reach the simulated analyzer (one per device_read) and the
/// largest count one asked for.
class ReadCountingInstrument final : public sim::Instrument {
public:
    explicit ReadCountingInstrument(std::shared_ptr<sim::Instrument> inner) : inner_(std::move(inner)) {}
    void write(std::span<const std::uint8_t> bytes, bool end) override { inner_->write(bytes, end); }
    // Counts the request before passing it on, so a read that times out or is aborted counts too.
    // What is recorded is the size asked for, not the number of bytes that came back.
    sim::ReadResult read(std::size_t max_bytes, std::optional<std::uint8_t> term_char, std::chrono::milliseconds timeout,
                         const std::atomic<bool>* abort) override {
        ++reads;
        if (max_bytes > largest) largest = max_bytes;
        return inner_->read(max_bytes, term_char, timeout, abort);
    }
    std::uint8_t serial_poll() override { return inner_->serial_poll(); }
    void device_clear() override { inner_->device_clear(); }
    void trigger() override { inner_->trigger(); }
    void set_remote(bool remote) override { inner_->set_remote(remote); }
    void set_local_lockout(bool lockout) override { inner_->set_local_lockout(lockout); }
    bool remote() const override { return inner_->remote(); }
    bool local_lockout() const override { return inner_->local_lockout(); }
    bool service_request() const override { return inner_->service_request(); }
    void on_service_request(std::function<void()> handler) override { inner_->on_service_request(std::move(handler)); }
    const sim::InstrumentConfig& config() const override { return inner_->config(); }
    sim::Faults faults() const override { return inner_->faults(); }
    void set_faults(const sim::Faults& faults) override { inner_->set_faults(faults); }
    void push_error(int number, const std::string& text) override { inner_->push_error(number, text); }
    std::vector<std::string> received_messages() const override { return inner_->received_messages(); }
    std::optional<std::vector<std::uint8_t>> file(const std::string& name) const override { return inner_->file(name); }
    void put_file(const std::string& name, std::vector<std::uint8_t> bytes) override {
        inner_->put_file(name, std::move(bytes));
    }
    void set_signals(std::vector<sim::Signal> signals) override { inner_->set_signals(std::move(signals)); }
    void clear_received_messages() override { inner_->clear_received_messages(); }

    // Atomic because the server's side updates them while the test's thread resets and reads them.
    std::atomic<int> reads{0};
    std::atomic<std::size_t> largest{0};

private:
    std::shared_ptr<sim::Instrument> inner_;
};

class LanIOBlocks : public ::testing::Test {
protected:
    // The driver path and the class registrations come before the connect that relies on them. The
    // server gets the counting wrapper instead of the bare analyzer, so each read it makes passes
    // the counters.
    void SetUp() override {
        ::setenv("ZETA_LAN_IO_DRIVER", NVTCPI31_PATH, 1);
        ASSERT_EQ(io::register_io_library_classes(), automation::S_OK);
        ASSERT_EQ(veld::register_lan_io_classes(), automation::S_OK);
        instrument_ = std::make_shared<ReadCountingInstrument>(sim::Instrument::create());
        sim::vxi11::ServerConfig sc;
        sc.instruments.push_back({instrument_, -1});
        std::string why;
        server_ = sim::vxi11::Server::start(sc, &why);
        ASSERT_TRUE(server_) << why;
        // The server's own port goes into the address after the host, so the server must be
        // running before the address can be built.
        io_ = veld::connect_lan_io(fmt::format("TCPIP0::127.0.0.1,{}::inst0::INSTR", server_->core_port()));
        ASSERT_TRUE(io_);
        // Twenty seconds leaves room for the three-million-byte block on a slow machine, so a
        // timeout does not hide what the test measures.
        ASSERT_EQ(io_->put_Timeout(20000), automation::S_OK);
    }
    // The link is let go while its server still runs. The server is null here when SetUp stopped
    // before starting it.
    void TearDown() override {
        io_.reset();
        if (server_) server_->stop();
    }

    std::shared_ptr<ReadCountingInstrument> instrument_;
    std::unique_ptr<sim::vxi11::Server> server_;
    ComPtr<io::IIO> io_;
};

// Runs the same block with two buffer sizes. At 1024 bytes a read per buffer would need about 2930
// reads and at 10240 about 293, so the limit of 4 passes only if the buffer size stops mattering
// once the length is known.
TEST_F(LanIOBlocks, ABlockIsReadInLargePiecesWhateverTheBufferSize) {
    constexpr std::size_t kBytes = 3'000'000;
    for (std::int32_t buffer : {1024, 10240}) {
        SCOPED_TRACE(buffer);
        ASSERT_EQ(io_->put_BufferSize(buffer), automation::S_OK);
        // Output only sends the query; the answer is fetched by Enter below. The counters are
        // cleared between the two, so they cover the fetching of this one block and nothing from
        // the connect or the previous round.
        ASSERT_EQ(io_->Output(Variant(Bstr::from_utf8(fmt::format(":SIM:BLOC? {}", kBytes)))), automation::S_OK);
        instrument_->reads = 0;
        instrument_->largest = 0;
        Variant value;
        ASSERT_EQ(io_->Enter(&value, Bstr(u"I1")), automation::S_OK)
            << automation::read_error_fields(automation::take_error_info().get()).description.utf8();
        // Stops here if the value is no array, since the next line asks for its size through the
        // array pointer.
        ASSERT_TRUE(value.is_array());
        EXPECT_EQ(value.as_array()->size(), kBytes);
        // The header's piece, then the rest in at most a few reads (pieces of the buffer
        // size would take about 3000 or 300).
        EXPECT_LE(instrument_->reads.load(), 4);
        // Half the block is 1,500,000 bytes, far above both buffer sizes, so a request this large
        // can only have been sized from the block's length.
        EXPECT_GT(instrument_->largest.load(), kBytes / 2);
    }
}

// Checks the other side of large reads: asking for too much must not swallow or wait for bytes
// beyond the answer. All exchanges share one link, so a miscount in one shows up in the next.
TEST_F(LanIOBlocks, ShortAnswersAndBlocksBackToBackStillEndWhereTheyEnd) {
    ASSERT_EQ(io_->put_BufferSize(16), automation::S_OK);
    Variant idn;
    ASSERT_EQ(io_->Query(Variant(u"*IDN?"), &idn), automation::S_OK);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(idn.as_bstr().utf8().rfind("Norvale Technologies,", 0), 0u);
    // The sizes lie around the 16-byte buffer. In the standard form the header for 15 bytes is
    // #215, four characters, so that block already spills into a second piece, while the one-byte
    // block fits in the first with room to spare.
    for (std::size_t n : {1u, 15u, 16u, 17u, 100'000u}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(io_->Output(Variant(Bstr::from_utf8(fmt::format(":SIM:BLOC? {}", n)))), automation::S_OK);
        Variant value;
        ASSERT_EQ(io_->Enter(&value, Bstr(u"I1")), automation::S_OK);
        EXPECT_EQ(value.as_array()->size(), n);
    }
    // Asked again after the last block: bytes left over from it would come ahead of the name and
    // break the prefix.
    ASSERT_EQ(io_->Query(Variant(u"*IDN?"), &idn), automation::S_OK);
    EXPECT_EQ(idn.as_bstr().utf8().rfind("Norvale Technologies,", 0), 0u);
}

}  // namespace

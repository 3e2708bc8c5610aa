// The request path: frames cut out of a client's stream, the check that a
// request carries its fields, and the answers on a socket pair.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "request.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A Modbus TCP frame: MBAP header with the length field from the PDU, unit 1.
Bytes frame(const Bytes& pdu, int transaction = 1)
{
    const int following = static_cast<int>(pdu.size()) + 1;
    Bytes bytes(kMbapLength + pdu.size());
    bytes[0] = static_cast<uint8_t>(transaction >> 8);
    bytes[1] = static_cast<uint8_t>(transaction);
    bytes[4] = static_cast<uint8_t>(following >> 8);
    bytes[5] = static_cast<uint8_t>(following);
    bytes[6] = 1;
    std::copy(pdu.begin(), pdu.end(), bytes.begin() + kMbapLength);
    return bytes;
}

TEST(RequestFrame, LengthComesFromTheHeader)
{
    struct Case {
        const char* what;
        Bytes bytes;
        int length;
    };
    const Bytes read = frame({0x01, 0x00, 0x00, 0x00, 0x08});
    Bytes twoFrames = read;
    twoFrames.insert(twoFrames.end(), read.begin(), read.end());
    Bytes largest = frame(Bytes(253, 0x42));
    Bytes tooLarge = {0, 1, 0, 0, 0x00, 0xff, 1, 0x03};
    const Case cases[] = {
        {"nothing yet", {}, 0},
        {"header cut off", {0, 1, 0, 0, 0}, 0},
        {"frame not whole yet", Bytes(read.begin(), read.end() - 1), 0},
        {"whole frame", read, 12},
        {"the first of two frames", twoFrames, 12},
        {"largest frame", largest, 260},
        {"length field beyond any frame", tooLarge, -1},
        {"length field without a function code", {0, 1, 0, 0, 0x00, 0x01, 1}, -1},
        {"length field zero", {0, 1, 0, 0, 0x00, 0x00}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frameLength(c.bytes.data(), static_cast<int>(c.bytes.size())), c.length) << c.what;
}

// What the bridge answers itself rather than hand to libmodbus's reply:
// requests short of a field their function reads, quantities out of range
// (which libmodbus refuses only after a pause), unknown functions.
TEST(RequestFrame, ExceptionsTheBridgeAnswersItself)
{
    constexpr int kValue = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    constexpr int kFunction = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    struct Case {
        const char* what;
        Bytes pdu;
        int exception;
    };
    const Case cases[] = {
        {"read coils", {0x01, 0x00, 0x00, 0x00, 0x08}, 0},
        {"read coils without its quantity", {0x01, 0x00, 0x00}, kValue},
        {"read coils, quantity 0", {0x01, 0x00, 0x00, 0x00, 0x00}, kValue},
        {"read discrete inputs, quantity 2000", {0x02, 0x00, 0x00, 0x07, 0xd0}, 0},
        {"read discrete inputs, quantity 2001", {0x02, 0x00, 0x00, 0x07, 0xd1}, kValue},
        {"read holding registers, quantity 126", {0x03, 0x00, 0x00, 0x00, 0x7e}, kValue},
        {"read input registers one byte short", {0x04, 0x00, 0x00, 0x00}, kValue},
        {"write single coil", {0x05, 0x00, 0x03, 0xff, 0x00}, 0},
        {"write single register without its value", {0x06, 0x00, 0x03}, kValue},
        {"write coils with their values", {0x0f, 0x00, 0x00, 0x00, 0x0a, 0x02, 0xff, 0x03}, 0},
        {"write coils, byte count past the frame", {0x0f, 0x00, 0x00, 0x07, 0xb0, 0xf6}, kValue},
        {"write coils, byte count short of the quantity", {0x0f, 0x00, 0x00, 0x00, 0x0a, 0x01, 0xff}, kValue},
        {"write coils, byte count past the quantity", {0x0f, 0x00, 0x00, 0x00, 0x0a, 0x03, 0xff, 0x03, 0x00}, kValue},
        {"write coils without a byte count", {0x0f, 0x00, 0x00, 0x00, 0x0a}, kValue},
        {"write registers with their values", {0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 1, 2, 3, 4}, 0},
        {"write registers, values cut off", {0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 1, 2}, kValue},
        {"write registers, byte count short of the quantity", {0x10, 0x00, 0x00, 0x00, 0x02, 0x02, 1, 2}, kValue},
        {"mask write register", {0x16, 0x00, 0x01, 0x00, 0xf2, 0x00, 0x25}, 0},
        {"mask write register without its or-mask", {0x16, 0x00, 0x01, 0x00, 0xf2}, kValue},
        {"write and read registers", {0x17, 0, 0, 0, 2, 0, 5, 0, 1, 0x02, 0x12, 0x34}, 0},
        {"write and read registers, values cut off", {0x17, 0, 0, 0, 2, 0, 5, 0, 2, 0x04, 0x12, 0x34}, kValue},
        {"write and read registers without a byte count", {0x17, 0, 0, 0, 2, 0, 5, 0, 1}, kValue},
        {"report slave id", {0x11}, 0},
        {"read exception status", {0x07}, kFunction},
        {"unknown function", {0x55, 0x00, 0x00}, kFunction},
        {"function with the top bit set", {0x83, 0x00, 0x00, 0x00, 0x01}, kFunction},
    };
    for (const Case& c : cases) {
        const Bytes bytes = frame(c.pdu);
        EXPECT_EQ(requestException(bytes.data(), static_cast<int>(bytes.size())), c.exception) << c.what;
    }
}

struct ModbusFree {
    void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};
struct MappingFree {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};

// The bridge's side of a connection on one end of a socket pair, the
// client's on the other.
class Connection : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        ASSERT_TRUE(ctx);
        ASSERT_TRUE(mapping);
    }
    void TearDown() override
    {
        for (int end : ends)
            if (end != -1)
                close(end);
    }

    void send(const Bytes& bytes) { ASSERT_EQ(::send(ends[1], bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }

    ClientState serve() { return serveReadable(ends[0], client, ctx.get(), mapping.get()); }

    // Every answer that arrived, as one byte string; empty after 100 ms
    // without any.
    Bytes answers()
    {
        Bytes all;
        pollfd entry = {ends[1], POLLIN, 0};
        while (poll(&entry, 1, 100) == 1) {
            uint8_t chunk[512];
            const ssize_t n = recv(ends[1], chunk, sizeof(chunk), 0);
            if (n <= 0)
                break;
            all.insert(all.end(), chunk, chunk + n);
        }
        return all;
    }

    int ends[2] = {-1, -1};
    std::unique_ptr<modbus_t, ModbusFree> ctx{modbus_new_tcp("127.0.0.1", 1502)};
    std::unique_ptr<modbus_mapping_t, MappingFree> mapping{modbus_mapping_new(1000, 1000, 1000, 1000)};
    ClientFrames client;
};

TEST_F(Connection, FramesSentTogetherAreAnsweredInOrder)
{
    mapping->tab_bits[7] = 1;
    Bytes both = frame({0x05, 0x00, 0x03, 0xff, 0x00}, 1);
    const Bytes read = frame({0x01, 0x00, 0x03, 0x00, 0x05}, 2);
    both.insert(both.end(), read.begin(), read.end());
    send(both);

    EXPECT_EQ(serve(), ClientState::Open);
    EXPECT_EQ(mapping->tab_bits[3], 1);
    // The write is echoed; the read gives coils 3 to 7: 1, 0, 0, 0, 1.
    Bytes expected = frame({0x05, 0x00, 0x03, 0xff, 0x00}, 1);
    const Bytes readAnswer = frame({0x01, 0x01, 0x11}, 2);
    expected.insert(expected.end(), readAnswer.begin(), readAnswer.end());
    EXPECT_EQ(answers(), expected);
    EXPECT_EQ(client.count, 0);
}

TEST_F(Connection, AFrameInPiecesIsAnsweredOnceWhole)
{
    const Bytes write = frame({0x06, 0x00, 0x0a, 0x12, 0x34});
    send(Bytes(write.begin(), write.begin() + 3));
    EXPECT_EQ(serve(), ClientState::Open);
    send(Bytes(write.begin() + 3, write.end() - 1));
    EXPECT_EQ(serve(), ClientState::Open);
    EXPECT_EQ(answers(), Bytes());
    EXPECT_EQ(mapping->tab_registers[10], 0);

    send(Bytes(write.end() - 1, write.end()));
    EXPECT_EQ(serve(), ClientState::Open);
    EXPECT_EQ(answers(), write);
    EXPECT_EQ(mapping->tab_registers[10], 0x1234);
}

TEST_F(Connection, ARequestWithoutItsValuesGetsAnExceptionAndChangesNothing)
{
    mapping->tab_registers[0] = 0x0101;
    // Quantity 2 needs 4 value bytes; the byte count says 2 and the frame
    // carries 2.
    send(frame({0x10, 0x00, 0x00, 0x00, 0x02, 0x02, 0xaa, 0xbb}, 9));
    EXPECT_EQ(serve(), ClientState::Open);
    EXPECT_EQ(answers(), frame({0x90, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE}, 9));
    EXPECT_EQ(mapping->tab_registers[0], 0x0101);
    EXPECT_EQ(mapping->tab_registers[1], 0);
}

// libmodbus would refuse the quantity only after half a second, and then
// throw away the next request as well.
TEST_F(Connection, AQuantityOutOfRangeIsRefusedAtOnceAndTheNextRequestServed)
{
    Bytes both = frame({0x01, 0x00, 0x00, 0x07, 0xd1}, 1);
    const Bytes next = frame({0x03, 0x00, 0x00, 0x00, 0x01}, 2);
    both.insert(both.end(), next.begin(), next.end());
    send(both);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(serve(), ClientState::Open);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    Bytes expected = frame({0x81, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE}, 1);
    const Bytes nextAnswer = frame({0x03, 0x02, 0x00, 0x00}, 2);
    expected.insert(expected.end(), nextAnswer.begin(), nextAnswer.end());
    EXPECT_EQ(answers(), expected);
}

// An exception answer is the function code with its top bit set; a code
// that has it already keeps it rather than wrapping to another function.
TEST_F(Connection, ExceptionAnswersKeepTheTopBitOfTheFunctionCode)
{
    struct Case {
        uint8_t function;
        uint8_t answered;
    };
    const Case cases[] = {{0x55, 0xd5}, {0x7f, 0xff}, {0x80, 0x80}, {0x83, 0x83}, {0xff, 0xff}};
    int transaction = 1;
    for (const Case& c : cases) {
        send(frame({c.function, 0x00, 0x00, 0x00, 0x01}, transaction));
        EXPECT_EQ(serve(), ClientState::Open);
        EXPECT_EQ(answers(), frame({c.answered, MODBUS_EXCEPTION_ILLEGAL_FUNCTION}, transaction))
            << "function " << int(c.function);
        ++transaction;
    }
}

TEST_F(Connection, ReportSlaveIdIsAnsweredFromItsOneByteRequest)
{
    send(frame({0x11}, 4));
    EXPECT_EQ(serve(), ClientState::Open);
    const Bytes answer = answers();
    ASSERT_GT(answer.size(), 9u);
    EXPECT_EQ(answer[7], 0x11);
}

TEST_F(Connection, EndsOnAHeaderNoFrameCanHaveAndWhenThePeerGoes)
{
    send({0, 1, 0, 0, 0xff, 0xff, 1, 0x03});
    EXPECT_EQ(serve(), ClientState::Closed);
    EXPECT_EQ(answers(), Bytes());

    client = ClientFrames();
    close(ends[1]);
    ends[1] = -1;
    EXPECT_EQ(serve(), ClientState::Closed);
}

TEST_F(Connection, NothingToReadLeavesTheConnectionOpen)
{
    EXPECT_EQ(serve(), ClientState::Open);
    EXPECT_EQ(client.count, 0);
}

}  // namespace
